// Session tabs as pure data: the window's tab list (creation order), finding
// a session's tab, what a pane shows after a close, the strip's titles and
// order, and where a dragged tab lands.
import { shortcut_digit, type AgentId, type ShortcutKey } from './projects'
import type { SessionSummary } from './sessions'

export const TITLE_MAX = 22
export const TITLE_CUT = 20
export const DRAG_START_PX = 5

export interface TabRef {
  uiId: number
  agent: AgentId
  projectKey: string
  paneId: number
  createdAt: number
  sessionPath: string
}

// A title longer than 22 characters shows its first 20 and "…"; empty reads
// as null (the caller shows the "View" text).
export function tab_title(title: string): string | null {
  if (title === '') return null
  const chars = Array.from(title)
  return chars.length > TITLE_MAX ? chars.slice(0, TITLE_CUT).join('') + '…' : title
}

export function find_session_tab<T extends TabRef>(tabs: readonly T[], agent: AgentId, projectKey: string, path: string): T | undefined {
  return tabs.find((t) => t.agent === agent && t.projectKey === projectKey && t.sessionPath === path)
}

// The tabs of one pane as its strip shows them: by creation time, ties in
// the window's order.
export function strip_tabs<T extends TabRef>(tabs: readonly T[], agent: AgentId, projectKey: string, paneId: number): T[] {
  return tabs
    .map((t, i) => ({ t, i }))
    .filter(({ t }) => t.agent === agent && t.projectKey === projectKey && t.paneId === paneId)
    .sort((a, b) => a.t.createdAt - b.t.createdAt || a.i - b.i)
    .map(({ t }) => t)
}

// After a pane's shown tab closes: the last remaining tab of the same agent,
// project and pane in the window's order (the most recently opened), or null
// for the list.
export function fallback_after_close(tabs: readonly TabRef[], closed: TabRef): number | null {
  for (let i = tabs.length - 1; i >= 0; i--) {
    const t = tabs[i]
    if (t.uiId !== closed.uiId && t.agent === closed.agent && t.projectKey === closed.projectKey && t.paneId === closed.paneId) {
      return t.uiId
    }
  }
  return null
}

// After a tab leaves its pane by dragging: the remaining tab with the
// highest creation time, or null for the list.
export function fallback_after_move(tabs: readonly TabRef[], moved: TabRef): number | null {
  let best: TabRef | null = null
  for (const t of tabs) {
    if (t.uiId === moved.uiId || t.agent !== moved.agent || t.projectKey !== moved.projectKey || t.paneId !== moved.paneId) continue
    if (!best || t.createdAt > best.createdAt) best = t
  }
  return best ? best.uiId : null
}

export interface DropSlot {
  index: number // insertion index among the strip's tabs
  before: number | null // order value of the tab before the gap
  after: number | null // order value of the tab after the gap
}

// Where a dragged copy (left edge left, width) lands among a strip's tabs,
// given each tab's centre; null when it would land on its own gap.
export function drop_slot(
  centres: readonly number[],
  values: readonly number[],
  sourceIndex: number, // -1 when the source is not in this strip
  left: number,
  width: number,
): DropSlot | null {
  const centre = left + width / 2
  const count = (limit: number, inclusive: boolean) => {
    let n = 0
    while (n < centres.length && (inclusive ? centres[n] <= limit : centres[n] < limit)) n++
    return n
  }
  let index: number
  if (sourceIndex < 0) index = count(centre, true)
  else {
    index = centre < centres[sourceIndex] ? count(left, false) : count(left + width, true)
    if (index === sourceIndex || index === sourceIndex + 1) return null
  }
  return { index, before: index > 0 ? values[index - 1] : null, after: index < values.length ? values[index] : null }
}

// The dragged tab's new creation time between its new neighbours.
export function dropped_created_at(current: number, before: number | null, after: number | null): number {
  if (before !== null && after !== null) return (before + after) / 2
  if (after !== null) return after - 1000
  if (before !== null) return before + 1000
  return current
}

// One stored session tab as the window restores it.
export interface SavedTab<S> {
  agent: AgentId
  projectKey: string
  paneId: number | null
  title: string
  createdAt: number
  session: S
}

function saved_identity(e: Record<string, unknown>, session: Record<string, unknown>): string {
  const id = typeof e.sessionId === 'string' ? e.sessionId : null
  return JSON.stringify([e.type, e.agent, id === null ? 'path' : 'id', id ?? session.path])
}

// The stored tabs: only session tabs of a known agent with a session (one
// that has a path); of repeats of the same session the last one stays, in
// its place. `active` is the restored position of the saved active tab.
export function parse_saved_tabs(raw: string | null): { tabs: SavedTab<Record<string, unknown>>[]; active: number | null } {
  const none = { tabs: [], active: null }
  if (raw === null) return none
  let v: unknown
  try {
    v = JSON.parse(raw)
  } catch {
    return none
  }
  if (v === null || typeof v !== 'object' || !Array.isArray((v as { tabs?: unknown }).tabs)) return none
  const list = (v as { tabs: unknown[] }).tabs
  const activeIdx = (v as { activeIdx?: unknown }).activeIdx
  const kept: { key: string; tab: SavedTab<Record<string, unknown>>; active: boolean }[] = []
  list.forEach((el, pos) => {
    if (el === null || typeof el !== 'object') return
    const e = el as Record<string, unknown>
    const session = e.session
    if (e.type !== 'session' || (e.agent !== 'claude' && e.agent !== 'codex')) return
    if (session === null || typeof session !== 'object' || Array.isArray(session)) return
    const s = session as Record<string, unknown>
    if (typeof s.path !== 'string' || s.path === '') return
    const key = saved_identity(e, s)
    const at = kept.findIndex((k) => k.key === key)
    const wasActive = at >= 0 && kept[at].active
    if (at >= 0) kept.splice(at, 1)
    kept.push({
      key,
      active: pos === activeIdx || wasActive,
      tab: {
        agent: e.agent,
        projectKey: typeof e.projectKey === 'string' ? e.projectKey : '',
        paneId: Number.isSafeInteger(e.paneId) ? (e.paneId as number) : null,
        title: typeof e.title === 'string' ? e.title : typeof s.title === 'string' ? s.title : '',
        createdAt: typeof e.createdAt === 'number' && Number.isFinite(e.createdAt) ? e.createdAt : pos + 1,
        session: s,
      },
    })
  })
  const active = kept.findIndex((k) => k.active)
  return { tabs: kept.map((k) => k.tab), active: active >= 0 ? active : null }
}

export interface StoredTabSource {
  uiId: number
  agent: AgentId
  projectKey: string
  paneId: number
  title: string
  createdAt: number
  session: { id?: string | null; path: string } | null
}

// The stored form of the window's tabs, in the window's order.
export function serialize_tabs(tabs: readonly StoredTabSource[], shown: ReadonlySet<number>, activeUiId: number | null): string {
  const withSession = tabs.filter((t) => t.session !== null)
  const idx = withSession.findIndex((t) => t.uiId === activeUiId)
  return JSON.stringify({
    tabs: withSession.map((t) => ({
      type: 'session',
      agent: t.agent,
      projectKey: t.projectKey,
      paneId: t.paneId,
      title: t.title,
      createdAt: t.createdAt,
      session: t.session,
      sessionId: t.session?.id ?? null,
      isActive: shown.has(t.uiId),
      terminalId: null,
      cwd: null,
    })),
    activeIdx: idx >= 0 ? idx : null,
  })
}

// Ctrl+Shift+digit (Command+Shift on macOS) picks the n-th strip item; 0
// when the key is not such a shortcut. The digit is read as for the
// sidebar's Ctrl+digit, with Shift required instead of refused.
export function strip_shortcut(e: ShortcutKey, mac: boolean): number {
  if (!e.shiftKey) return 0
  // Key events keep their fields on the prototype: copy them by name.
  const { key, code, ctrlKey, metaKey, altKey, repeat } = e
  return shortcut_digit({ key, code, ctrlKey, metaKey, altKey, repeat, shiftKey: false }, mac)
}

export const MENU_WIDTH_ROOM = 228

// A strip menu of height h stays inside the window.
export function strip_menu_position(x: number, y: number, h: number, width: number, height: number): { x: number; y: number } {
  return { x: Math.max(8, Math.min(x, width - MENU_WIDTH_ROOM)), y: Math.max(8, Math.min(y, height - h - 8)) }
}

// The rows of a pane's session navigator: the open session first when the
// loaded pages lack it, then the loaded rows; a search keeps the rows whose
// title, id, working folder and path contain the text (case ignored).
export function navigator_rows(loaded: readonly SessionSummary[], open: SessionSummary | null, query: string): SessionSummary[] {
  const rows = open && !loaded.some((r) => r.path === open.path) ? [open, ...loaded] : [...loaded]
  const q = query.trim().toLowerCase()
  if (q === '') return rows
  return rows.filter((r) => [r.title, r.id, r.cwd ?? '', r.path].join(' ').toLowerCase().includes(q))
}
