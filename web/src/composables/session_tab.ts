// The transcript held by one session tab: its messages and watch digest, how
// it is read (with forced reloads queued while a read runs), and the memory
// limit that unloads hidden tabs. Messages stay out of deep reactivity: each
// list is replaced whole. Live following edits the same fields.
import { markRaw, shallowReactive } from 'vue'
import { check_transcript, error_text, type CommandLayer } from '../model/commands'
import { same_digest, type LiveTab, type WatchDigest } from '../model/transcript/live'
import { MEMORY_TICK_MS, memory_tick } from '../model/transcript/memory'
import type { Msg } from '../model/transcript/types'
import { prepare_model } from '../model/transcript/prepare'

export interface SessionTabHooks {
  // A read failed while the tab was shown: the notice line shows the text.
  error?: (text: string) => void
  // A read succeeded; wasLoaded and changed tell whether an already loaded
  // tab got other messages (the live watch is renewed then).
  loaded?: (info: { wasLoaded: boolean; changed: boolean; clearedError: boolean }) => void
}

// The transcript fields of a session tab. The record is shallowly reactive:
// msgs is replaced whole, never edited in place.
export interface SessionTab extends LiveTab {
  readonly agent: string
  readonly sessionPath: string
  // The session file's size as listed, 0 when not known.
  readonly sizeHint: number
  msgs: readonly Msg[]
  msgsLoaded: boolean
  loadingMsgs: boolean
  readError: string | null
  watchDigest: WatchDigest | null
  liveTailing: boolean
  // The tab is the active tab of a pane of the current layout.
  shown: boolean
  lastShownAt: number
  pendingReloads: number
  hooks: SessionTabHooks
}

interface TranscriptReply {
  messages?: unknown
  watchDigest?: unknown
}

const EMPTY: readonly Msg[] = markRaw([])

// How much of the session's file the first read of a tab takes for the rows
// shown first: a few screens of messages even where tool results are long.
export const HEAD_BYTES = 1 << 20

export function create_session_tab(agent: string, sessionPath: string, hooks: SessionTabHooks = {}, sizeHint = 0): SessionTab {
  return shallowReactive<SessionTab>({
    agent,
    sessionPath,
    sizeHint,
    msgs: EMPTY,
    msgsLoaded: false,
    loadingMsgs: false,
    readError: null,
    watchDigest: null,
    liveTailing: false,
    shown: true,
    lastShownAt: 0,
    pendingReloads: 0,
    hooks: markRaw(hooks),
  })
}

function read_digest(v: unknown): WatchDigest | null {
  return Array.isArray(v) && v.every((x) => typeof x === 'number') ? markRaw(v as number[]) : null
}

// Reads the transcript into the tab. A forced load is queued when a read is
// running and makes that read run again afterwards; a load of a hidden,
// loading or already loaded tab (without a forced reload pending) does nothing.
export async function load_session_tab(tab: SessionTab, commands: CommandLayer, force = false): Promise<void> {
  if (force) tab.pendingReloads += 1
  if (!tab.shown || tab.loadingMsgs) return
  if (tab.msgsLoaded && tab.pendingReloads === 0) return
  const pendingAtStart = tab.pendingReloads
  tab.loadingMsgs = true
  const hadError = tab.readError !== null
  tab.readError = null
  // A long transcript read afresh shows its first messages while the rest of
  // the reply arrives; the whole reply then replaces them.
  let early = false
  let reading = true
  const showStart = (prefix: unknown) => {
    if (!reading || !tab.shown || tab.msgsLoaded || tab.msgs.length > 0) return
    try {
      const start = check_transcript(prefix, tab.agent) as TranscriptReply
      if (Array.isArray(start.messages) && start.messages.length > 0) {
        tab.msgs = markRaw(start.messages as Msg[])
        early = true
      }
    } catch {
      // the whole reply tells
    }
  }
  const args = { agent: tab.agent, path: tab.sessionPath }
  // A tab with nothing to show yet asks besides for the session's start alone,
  // read in a moment where the whole of a long session takes seconds.
  if (tab.msgs.length === 0 && !tab.msgsLoaded && !(tab.sizeHint > 0 && tab.sizeHint <= HEAD_BYTES))
    commands.call('read_session', { ...args, headBytes: HEAD_BYTES }).then(showStart, () => {})
  try {
    const reply = check_transcript(
      await commands.call_in_parts('read_session', args, showStart),
      tab.agent,
    ) as TranscriptReply
    const messages = Array.isArray(reply.messages) ? (reply.messages as Msg[]) : []
    const digest = read_digest(reply.watchDigest)
    const differs = () => tab.msgs.length === 0 || tab.msgs.length !== messages.length || !same_digest(tab.watchDigest, digest)
    // A long list's view model is built a part per task before the view
    // takes it.
    if (tab.shown && differs()) await prepare_model(messages)
    if (tab.shown) {
      const wasLoaded = tab.msgsLoaded
      const changed = differs()
      if (changed) tab.msgs = markRaw(messages)
      tab.watchDigest = digest
      tab.msgsLoaded = true
      if (tab.pendingReloads === pendingAtStart) tab.pendingReloads = 0
      tab.hooks.loaded?.({ wasLoaded, changed, clearedError: hadError })
    }
  } catch (err) {
    if (early) tab.msgs = EMPTY
    if (tab.shown) {
      tab.readError = error_text(err)
      tab.hooks.error?.(tab.readError)
    }
  } finally {
    reading = false
    tab.loadingMsgs = false
  }
  if (tab.pendingReloads > pendingAtStart) await load_session_tab(tab, commands)
}

export function unload_session_tab(tab: SessionTab): void {
  tab.msgs = EMPTY
  tab.watchDigest = null
  tab.msgsLoaded = false
}

// ---- the open tabs and their memory limit ---------------------------------

const open = new Set<SessionTab>()
let timer: ReturnType<typeof setInterval> | null = null

interface Memory {
  tab: SessionTab
  shown: boolean
  loaded: boolean
  lastShownAt: number
}

export function run_memory_tick(now = Date.now()): void {
  const entries: Memory[] = [...open].map((tab) => ({ tab, shown: tab.shown, loaded: tab.msgsLoaded, lastShownAt: tab.lastShownAt }))
  const drop = memory_tick(entries, now)
  for (const e of entries) e.tab.lastShownAt = e.lastShownAt
  for (const e of drop) unload_session_tab(e.tab)
}

// Tabs take part in live events and the memory limit while registered.
export function register_session_tab(tab: SessionTab): void {
  open.add(tab)
  if (timer === null) timer = setInterval(() => run_memory_tick(), MEMORY_TICK_MS)
}

export function release_session_tab(tab: SessionTab): void {
  open.delete(tab)
  if (open.size === 0 && timer !== null) {
    clearInterval(timer)
    timer = null
  }
}

// Every registered tab (the live events look for their session's tabs here).
export function open_session_tabs(): SessionTab[] {
  return [...open]
}
