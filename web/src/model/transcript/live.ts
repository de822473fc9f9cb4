// Following the open session while its agent writes it: the payloads of the
// three watch events, whether an append continues what a tab holds, what each
// event does to the tabs that show its session, and the chain of watch
// requests in which only the latest one runs.
import type { Msg } from './types'

export const SESSION_APPEND = 'session:append'
export const SESSION_RESET = 'session:reset'
export const SESSION_GONE = 'session:gone'
export const SESSION_GONE_NOTICE = '会话来源已不存在，保留当前阅读内容；请刷新项目列表。'

export type WatchDigest = number[]

export interface SessionAppend {
  path: string
  startIndex: number
  previousWatchDigest: WatchDigest | null
  watchDigest: WatchDigest | null
  messages: Msg[]
}

// What live following needs of a session tab.
export interface LiveTab {
  sessionPath: string
  msgs: readonly Msg[]
  msgsLoaded: boolean
  loadingMsgs: boolean
  watchDigest: WatchDigest | null
  pendingReloads: number
  liveTailing?: boolean
}

// What the events do to tabs, supplied by the owner of the tabs.
export interface LiveActions<T extends LiveTab> {
  // A forced reload: runs now when the tab is shown, else waits in its
  // pending counter until it is.
  force_reload(tab: T): void
  // The tab's messages and watch digest after an append.
  set_messages(tab: T, msgs: Msg[], digest: WatchDigest | null): void
  visible(tab: T): boolean
  notice(text: string): void
}

function is_digest(v: unknown): v is WatchDigest {
  return Array.isArray(v) && v.length === 32 && v.every((n) => Number.isInteger(n) && n >= 0 && n <= 255)
}

function optional_digest(v: unknown): WatchDigest | null | undefined {
  if (v === undefined || v === null) return null
  return is_digest(v) ? v : undefined
}

// The payload of "session:append", or null when it is not one.
export function parse_append(payload: unknown): SessionAppend | null {
  if (payload === null || typeof payload !== 'object') return null
  const p = payload as Record<string, unknown>
  if (typeof p.path !== 'string' || !Number.isSafeInteger(p.startIndex) || (p.startIndex as number) < 0) return null
  if (!Array.isArray(p.messages)) return null
  const previous = optional_digest(p.previousWatchDigest)
  const digest = optional_digest(p.watchDigest)
  if (previous === undefined || digest === undefined) return null
  return { path: p.path, startIndex: p.startIndex as number, previousWatchDigest: previous, watchDigest: digest, messages: p.messages as Msg[] }
}

// The path of "session:reset" and "session:gone", or null.
export function parse_path_event(payload: unknown): string | null {
  if (payload === null || typeof payload !== 'object') return null
  const path = (payload as Record<string, unknown>).path
  return typeof path === 'string' ? path : null
}

// Both present and equal element by element.
export function same_digest(a: readonly number[] | null | undefined, b: readonly number[] | null | undefined): boolean {
  if (!a || !b || a.length !== b.length) return false
  return a.every((n, i) => n === b[i])
}

// 'apply' when the append continues exactly what the tab holds, 'reload' when
// the tab must be read again in full instead, 'ignore' when the tab neither
// holds nor is loading this session.
export function append_outcome(tab: LiveTab, ev: SessionAppend): 'apply' | 'reload' | 'ignore' {
  if (tab.sessionPath !== ev.path || !(tab.msgsLoaded || tab.loadingMsgs)) return 'ignore'
  if (tab.loadingMsgs || tab.pendingReloads > 0) return 'reload'
  if (ev.startIndex !== tab.msgs.length || !same_digest(ev.previousWatchDigest, tab.watchDigest)) return 'reload'
  return 'apply'
}

export function on_session_append<T extends LiveTab>(tabs: Iterable<T>, payload: unknown, actions: LiveActions<T>): void {
  const ev = parse_append(payload)
  if (!ev) return
  for (const tab of [...tabs]) {
    const outcome = append_outcome(tab, ev)
    if (outcome === 'apply') actions.set_messages(tab, [...tab.msgs, ...ev.messages], ev.watchDigest)
    else if (outcome === 'reload') actions.force_reload(tab)
  }
}

export function on_session_reset<T extends LiveTab>(tabs: Iterable<T>, payload: unknown, actions: LiveActions<T>): void {
  const path = parse_path_event(payload)
  if (path === null) return
  for (const tab of [...tabs]) if (tab.sessionPath === path) actions.force_reload(tab)
}

// The tabs keep what they show; one notice however many shown tabs had it.
export function on_session_gone<T extends LiveTab>(tabs: Iterable<T>, payload: unknown, actions: LiveActions<T>): void {
  const path = parse_path_event(payload)
  if (path === null) return
  let shown = false
  for (const tab of tabs) {
    if (tab.sessionPath !== path) continue
    tab.liveTailing = false
    if (actions.visible(tab)) shown = true
  }
  if (shown) actions.notice(SESSION_GONE_NOTICE)
}

// What the native side is told of the watched tab; two equal keys need no
// new request.
export interface WatchTarget {
  agent: string
  path: string
  knownCount: number
  knownDigest: WatchDigest | null
}

export function watch_key(t: WatchTarget | null): string {
  return t === null ? '' : JSON.stringify([t.agent, t.path, t.knownCount, t.knownDigest])
}

// Watch requests run one after another; a request that is no longer the
// latest when its turn comes does nothing. `run` learns whether it is still
// the latest after each of its awaits.
export class RequestChain {
  private tail: Promise<void> = Promise.resolve()
  private latest = 0

  queue(run: (still_latest: () => boolean) => Promise<void>): Promise<void> {
    const id = ++this.latest
    const still = () => id === this.latest
    const step = this.tail.then(async () => {
      if (!still()) return
      try {
        await run(still)
      } catch {
        // a request's own failure is handled inside it; the chain goes on
      }
    })
    this.tail = step
    return step
  }
}
