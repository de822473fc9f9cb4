// Session tabs as pure data: the window's tab list (creation order), finding
// a session's tab, what a pane shows after a close, the strip's titles and
// order, and where a dragged tab lands.
import type { AgentId } from './projects'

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
