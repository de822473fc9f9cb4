// The model calls and history events of the session's request traces, as the
// rows offer them: the messages a call refers to are located and flashed,
// and a call or event itself is highlighted and scrolled into the middle.
import { markRaw, nextTick, provide, reactive, shallowRef, watch, type ComputedRef, type Ref, type ShallowRef } from 'vue'
import { reveal, tool_use_shown, message_key } from '../../model/transcript/viewmodel'
import type { Msg } from '../../model/transcript/types'
import type { TraceCallNode, TraceEventNode, TraceTarget } from '../../model/transcript/trace'
import type { TranscriptRows } from './transcript_rows'
import { TRACE_VIEW, type DetailsState, type TraceHighlight, type TraceView } from '../../composables/transcript_context'

const LOCATE_FRAMES = 12

export interface ModelCallsDeps extends TranscriptRows {
  msgs: ComputedRef<readonly Msg[]>
  hidden: ShallowRef<ReadonlySet<string>>
  showHidden: Ref<boolean>
  details: DetailsState
  flashMessage: (index: number, uuid?: string | null, part?: 'process' | 'final' | null) => Promise<boolean>
  // Counts the view's jumps: a newer one abandons this one's frames.
  jump_generation: () => number
}

export function use_model_calls(deps: ModelCallsDeps) {
  const { msgs, rows, collapsedTurns, expandedGroups, details } = deps
  const traceHighlight = shallowRef<TraceHighlight | null>(null)
  watch(msgs, () => (traceHighlight.value = null))

  function target_shown(target: TraceTarget): boolean {
    const m = msgs.value[target.index]
    if (!m) return false
    if (deps.hidden.value.has(message_key(m, target.index)) && !deps.showHidden.value) return false
    return !target.block || tool_use_shown(target.block, deps.ctx.value)
  }
  function target_part(target: TraceTarget): 'process' | null {
    if (!target.block) return null
    const t = deps.turns.value.find((x) => x.finalMessage === target.index)
    return t?.split?.process.message.blocks.includes(target.block) ? 'process' : null
  }
  function locate(target: TraceTarget) {
    traceHighlight.value = null
    if (target.block) {
      const key = details.block_key(target.block)
      if (key) details.set_open(key, true)
    }
    void deps.flashMessage(target.index, null, target_part(target))
  }
  async function locate_tools(node: TraceCallNode) {
    await show_trace_node(node, markRaw({ node, openTools: true }))
  }
  // Highlights a model call or history event, opens its row and scrolls its
  // marked part into the middle; false when the row never shows.
  async function show_trace_node(node: TraceCallNode | TraceEventNode, highlight: TraceHighlight): Promise<boolean> {
    deps.abandon_jump()
    const opened = reveal(deps.rowList.value, node_index(node), collapsedTurns.value, expandedGroups.value)
    if (opened) {
      collapsedTurns.value = opened.collapsedTurns
      expandedGroups.value = opened.expandedGroups
    }
    traceHighlight.value = highlight
    const generation = deps.jump_generation()
    await nextTick()
    const at = rows.value.findIndex((r) => (r.kind === 'llm-call' || r.kind === 'history-event') && r.node === node)
    if (at < 0 || generation !== deps.jump_generation()) return false
    return follow_mark(at, '[data-review-target]', generation)
  }
  function node_index(node: TraceCallNode | TraceEventNode): number {
    if ('sourceIndex' in node) return node.sourceIndex
    return rows.value.find((r) => r.kind === 'history-event' && r.node === node)?.sourceIndex ?? -1
  }
  // Centres a row, then during the next frames looks for its marked element,
  // opens what encloses it and centres that.
  async function follow_mark(at: number, selector: string | null, generation: number): Promise<boolean> {
    const key = rows.value[at]?.key ?? ''
    deps.centre_row(at, key)
    for (let frame = 0; frame < LOCATE_FRAMES; frame++) {
      await new Promise((done) => requestAnimationFrame(() => done(null)))
      if (generation !== deps.jump_generation()) return false
      const row = deps.row_element(key)
      const el = selector ? row?.querySelector<HTMLElement>(selector) : row
      if (!el) {
        deps.centre_row(at, key)
        continue
      }
      for (let d = el.closest('details'); d; d = d.parentElement?.closest('details') ?? null) d.open = true
      el.scrollIntoView({ block: 'center' })
      return true
    }
    return false
  }

  const traceView: TraceView = reactive({
    can_locate: target_shown,
    locate,
    locate_tools: (node: TraceCallNode) => void locate_tools(node),
    highlight: traceHighlight,
  }) as unknown as TraceView
  provide(TRACE_VIEW, traceView)

  return { traceHighlight, target_part, show_trace_node, follow_mark }
}
