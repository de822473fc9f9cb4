// What the transcript view shares with the rows it renders. Which collapsible
// parts are open: the user's choices per part (a block by message and block
// index, or a whole meta message) over each part's default, and the
// view-wide "expand all" mode; block components read and set their part
// through use_detail and fall back to a state of their own outside a view.
// And the per-message facts of the actions line: times, copy, copied mark.
import { computed, inject, ref, shallowRef, type InjectionKey, type Ref, type WritableComputedRef } from 'vue'
import type { Block, Msg } from '../model/transcript/types'
import type { ChildSessionIndex, ChildSessionSummary } from '../model/transcript/children'
import type { TraceCallNode, TraceEventNode, TraceTarget } from '../model/transcript/trace'
import { block_key_at, block_keys_of } from '../model/transcript/prepare'

export interface TranscriptDetails {
  is_open(key: string, fallback: boolean): boolean
  set_open(key: string, open: boolean): void
  // The key of a block of the view's messages, null for a foreign block;
  // `at`, the index of the message that holds it when the caller knows it.
  block_key(block: Block, at?: number): string | null
}

export const TRANSCRIPT_DETAILS: InjectionKey<TranscriptDetails> = Symbol('transcript-details')

export function meta_key(index: number): string {
  return `meta:${index}`
}

// The user's choices of open parts, to be given back to a later view of the
// same messages.
export interface DetailsChoices {
  opened: ReadonlySet<string>
  touched: ReadonlySet<string>
  expandAll: boolean
}

export interface DetailsState extends TranscriptDetails {
  readonly expandAll: Ref<boolean>
  // Forgets every choice; with expand, every part opens by default.
  reset(expand: boolean): void
  choices(): DetailsChoices
  restore(choices: DetailsChoices): void
}

// How far from a row's message its blocks' keys are looked for.
const NEAR_MESSAGES = 32

// The index of the message a row draws, for the blocks drawn inside it.
export const ROW_MESSAGE: InjectionKey<() => number> = Symbol('row-message')

export function create_details(msgs: () => readonly Msg[]): DetailsState {
  const opened = shallowRef<ReadonlySet<string>>(new Set())
  const touched = shallowRef<ReadonlySet<string>>(new Set())
  const expandAll = ref(false)
  let keysFor: readonly Msg[] | null = null
  let keys = new WeakMap<Block, string>()
  return {
    expandAll,
    choices: () => ({ opened: opened.value, touched: touched.value, expandAll: expandAll.value }),
    restore(c) {
      opened.value = c.opened
      touched.value = c.touched
      expandAll.value = c.expandAll
    },
    is_open(key, fallback) {
      if (opened.value.has(key)) return true
      if (touched.value.has(key)) return false
      return expandAll.value || fallback
    },
    set_open(key, open) {
      if (open === opened.value.has(key) && touched.value.has(key)) return
      const o = new Set(opened.value)
      if (open) o.add(key)
      else o.delete(key)
      opened.value = o
      touched.value = new Set(touched.value).add(key)
    },
    block_key(block, at) {
      const list = msgs()
      // A row knows its message, and the results it shows lie a few messages
      // on: the key is found there without the keys of every block of a long
      // session, which only a jump from elsewhere needs. (A block is in one
      // message only.)
      if (at !== undefined) {
        for (let d = 0; d <= NEAR_MESSAGES; d++) {
          for (const i of d === 0 ? [at] : [at + d, at - d]) {
            const j = list[i]?.blocks.indexOf(block) ?? -1
            if (j >= 0) return block_key_at(i, j)
          }
        }
      }
      if (keysFor !== list) {
        keys = block_keys_of(list)
        keysFor = list
      }
      return keys.get(block) ?? null
    },
    reset(expand) {
      opened.value = new Set()
      touched.value = new Set()
      expandAll.value = expand
    },
  }
}

// The open state of one part: the view's when inside a transcript view and
// the part has a key, else a state of its own starting at the default.
export function use_detail(key: () => string | null, fallback: () => boolean): WritableComputedRef<boolean> {
  const details = inject(TRANSCRIPT_DETAILS, null)
  const local = ref<boolean | null>(null)
  return computed({
    get() {
      const k = details ? key() : null
      if (details && k !== null) return details.is_open(k, fallback())
      return local.value ?? fallback()
    },
    set(open: boolean) {
      const k = details ? key() : null
      if (details && k !== null) details.set_open(k, open)
      else local.value = open
    },
  })
}

export interface TranscriptRowFacts {
  // The message time as shown ("Today 10:04", "—").
  time(index: number): string
  // The execution time as a duration label, or null.
  execution_time(index: number): string | null
  // "Thought for 12s" or "Thought" for the thinking of a message.
  thinking_title(index: number): string
  copy_message(index: number, text: string): void
  // The index whose copy button shows "Copied", or null.
  copied: number | null
}

export const TRANSCRIPT_ROW_FACTS: InjectionKey<TranscriptRowFacts> = Symbol('transcript-row-facts')

// The open state of one block of the view's messages.
export function use_block_detail(block: () => Block, fallback: () => boolean): WritableComputedRef<boolean> {
  const details = inject(TRANSCRIPT_DETAILS, null)
  const row = inject(ROW_MESSAGE, null)
  return use_detail(() => details?.block_key(block(), row?.()) ?? null, fallback)
}

// The child sessions of the view's transcript and the side panel's state, for
// the entries drawn under the blocks that started them.
export interface ChildSessions {
  index: ChildSessionIndex
  // The id of the child shown in the panel, or null.
  openId: string | null
  // Opens the child, or closes the panel when it shows that child already.
  toggle(child: ChildSessionSummary, from: HTMLElement | null): void
}

export const CHILD_SESSIONS: InjectionKey<ChildSessions> = Symbol('child-sessions')

// What model-call and history-event rows ask of their view: whether a
// message or tool call can be shown and going there, going to an earlier
// call's tool definitions, and the row the view highlights.
export interface TraceHighlight {
  node: TraceCallNode | TraceEventNode
  line?: number
  openTools: boolean
}
export interface TraceView {
  can_locate(target: TraceTarget): boolean
  locate(target: TraceTarget): void
  locate_tools(node: TraceCallNode): void
  highlight: TraceHighlight | null
}

export const TRACE_VIEW: InjectionKey<TraceView> = Symbol('trace-view')
