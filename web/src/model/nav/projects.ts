// The sidebar's project list as pure data: the order (pins, manual order,
// arrival), grouping worktrees under their parent project, shown names, the
// pin dot colour, preference toggling, manual reordering and the Ctrl+digit
// shortcut keys. Components only render what these functions return.
import { folder_name } from '../format'

export type AgentId = 'claude' | 'codex'
export type ProjectState = 'pinned' | 'sunk'
export type ProjectPrefs = Record<string, ProjectState>

export interface ProjectSummary {
  dirName: string
  displayPath: string
  sessionCount?: number
  exists?: boolean
  parentDirName?: string | null
  worktreeName?: string | null
}

export type EntryKind = 'solo' | 'parent' | 'child'
export interface ProjectEntry {
  kind: EntryKind
  project: ProjectSummary
}

const NOT_ORDERED = Number.MAX_SAFE_INTEGER // 2^53 - 1: after every ordered project

// The arguments of the project list for an agent, with the reader's Codex
// choices: the interface asks with these, and the start asks ahead with them.
export function project_list_args(
  agent: AgentId,
  prefs: { readonly codexShowInternal: boolean; readonly codexShowArchived: boolean },
): Record<string, unknown> {
  return { agent, includeCodexInternal: prefs.codexShowInternal, includeCodexArchived: prefs.codexShowArchived }
}

// The arguments of one page of a project's session list, with the same choices.
export function session_page_args(
  agent: AgentId,
  projectKey: string | null,
  offset: number,
  limit: number,
  prefs: { readonly codexShowInternal: boolean; readonly codexShowArchived: boolean },
): Record<string, unknown> {
  return {
    agent,
    projectKey,
    offset,
    limit,
    includeCodexInternal: prefs.codexShowInternal,
    includeCodexArchived: prefs.codexShowArchived,
  }
}

export function pref_key(agent: AgentId, dirName: string): string {
  return `${agent}::${dirName}`
}

export function pin_group(state: ProjectState | undefined): number {
  return state === 'pinned' ? 0 : state === 'sunk' ? 2 : 1
}

// Pinned, plain, sunk; then the manual order (a worktree sorts at its
// parent's place); then the order the list arrived in (newest first).
export function sort_projects(
  projects: readonly ProjectSummary[],
  agent: AgentId,
  order: readonly string[],
  prefs: ProjectPrefs,
): ProjectSummary[] {
  const position = new Map<string, number>()
  order.forEach((dir, i) => {
    if (!position.has(dir)) position.set(dir, i)
  })
  const keyed = projects.map((p, arrival) => ({
    p,
    arrival,
    group: pin_group(prefs[pref_key(agent, p.dirName)]),
    place: position.get(p.parentDirName || p.dirName) ?? NOT_ORDERED,
  }))
  keyed.sort((a, b) => a.group - b.group || a.place - b.place || a.arrival - b.arrival)
  return keyed.map((k) => k.p)
}

// Worktree projects follow their parent (unless it is collapsed); a worktree
// whose parent is not in the list is shown on its own at the end.
export function group_entries(sorted: readonly ProjectSummary[], collapsed: ReadonlySet<string> = new Set()): ProjectEntry[] {
  const present = new Set(sorted.map((p) => p.dirName))
  const children = new Map<string, ProjectSummary[]>()
  const orphans: ProjectSummary[] = []
  for (const p of sorted) {
    if (!p.parentDirName) continue
    if (!present.has(p.parentDirName)) {
      orphans.push(p)
      continue
    }
    const list = children.get(p.parentDirName)
    if (list) list.push(p)
    else children.set(p.parentDirName, [p])
  }
  const out: ProjectEntry[] = []
  for (const p of sorted) {
    if (p.parentDirName) continue
    const kids = children.get(p.dirName)
    if (!kids) {
      out.push({ kind: 'solo', project: p })
      continue
    }
    out.push({ kind: 'parent', project: p })
    if (!collapsed.has(p.dirName)) for (const k of kids) out.push({ kind: 'child', project: k })
  }
  for (const p of orphans) out.push({ kind: 'solo', project: p })
  return out
}

export function entry_name(entry: ProjectEntry): string {
  if (entry.kind === 'child' && entry.project.worktreeName) return entry.project.worktreeName
  return folder_name(entry.project.displayPath)
}

// A stable colour per project: a 31-multiplier hash of the UTF-16 code units
// wrapped to signed 32 bits, taken as a hue.
export function pin_dot_color(dirName: string): string {
  let h = 0
  for (let i = 0; i < dirName.length; i++) h = (Math.imul(h, 31) + dirName.charCodeAt(i)) | 0
  const hue = ((h % 360) + 360) % 360
  return `hsl(${hue}, 72%, 52%)`
}

// Choosing the state a project already has removes it; otherwise it replaces
// whatever was stored. Returns a new map.
export function toggle_project_pref(prefs: ProjectPrefs, agent: AgentId, dirName: string, state: ProjectState): ProjectPrefs {
  const key = pref_key(agent, dirName)
  const next: ProjectPrefs = { ...prefs }
  if (next[key] === state) delete next[key]
  else next[key] = state
  return next
}

// Drop of a dragged solo or parent entry before or after another one; null
// when the order does not change.
export function reorder_projects(shown: readonly string[], dragged: string, target: string, before: boolean): string[] | null {
  if (dragged === target || !shown.includes(dragged) || !shown.includes(target)) return null
  const rest = shown.filter((d) => d !== dragged)
  const at = rest.indexOf(target) + (before ? 0 : 1)
  rest.splice(at, 0, dragged)
  return rest.every((d, i) => d === shown[i]) ? null : rest
}

export interface ShortcutKey {
  key: string
  code?: string
  ctrlKey: boolean
  metaKey: boolean
  shiftKey: boolean
  altKey: boolean
  repeat?: boolean
}

// The 1-based entry a key press selects (Ctrl, or Command on macOS, with
// 1..9 from the top row, the keypad or a key typing that digit), else 0.
export function shortcut_digit(e: ShortcutKey, mac: boolean): number {
  const primary = mac ? e.metaKey : e.ctrlKey
  const other = mac ? e.ctrlKey : e.metaKey
  if (!primary || other || e.shiftKey || e.altKey || e.repeat) return 0
  const m = /^(?:Digit|Numpad)([1-9])$/.exec(e.code ?? '')
  if (m) return Number(m[1])
  return /^[1-9]$/.test(e.key) ? Number(e.key) : 0
}

export function context_menu_position(x: number, y: number, width: number, height: number): { x: number; y: number } {
  return { x: Math.max(8, Math.min(x, width - 220)), y: Math.max(8, Math.min(y, height - 180)) }
}

// Preferences and order as stored; anything else reads as empty.
export function parse_project_prefs(raw: string | null): ProjectPrefs {
  const out: ProjectPrefs = {}
  const value = parse_object(raw)
  for (const [k, v] of Object.entries(value)) if (v === 'pinned' || v === 'sunk') out[k] = v
  return out
}

export function parse_project_order(raw: string | null): Record<string, string[]> {
  const out: Record<string, string[]> = {}
  for (const [k, v] of Object.entries(parse_object(raw))) {
    if (Array.isArray(v)) out[k] = v.filter((d): d is string => typeof d === 'string')
  }
  return out
}

function parse_object(raw: string | null): Record<string, unknown> {
  if (raw === null) return {}
  try {
    const v: unknown = JSON.parse(raw)
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {}
  } catch {
    return {}
  }
}

// A press on a drag handle becomes a drag once the pointer has moved this far.
export const DRAG_THRESHOLD_PX = 4

export function drag_started(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD_PX
}

// A dragged entry can land only next to another draggable entry of its own
// pin group.
export function can_drop(dragged: string, target: string, targetDraggable: boolean, draggedGroup: number, targetGroup: number): boolean {
  return targetDraggable && dragged !== target && draggedGroup === targetGroup
}

// The hint shown in place of an entry's session count while the shortcut
// modifier is held.
export function shortcut_hint(n: number, mac: boolean): string {
  return mac ? `⌘${n}` : `Ctrl+${n}`
}

// The stored navigation, order and preferences are read as one step: the
// first value that is not JSON ends it, and the values after it are taken as
// absent (their defaults). Returns the texts of order and preferences to read.
export function chained_reader_values(
  nav: string | null,
  order: string | null,
  prefs: string | null,
): { order: string | null; prefs: string | null } {
  const parses = (raw: string | null) => {
    if (raw === null) return true
    try {
      JSON.parse(raw)
      return true
    } catch {
      return false
    }
  }
  if (!parses(nav)) return { order: null, prefs: null }
  if (!parses(order)) return { order: null, prefs: null }
  return { order, prefs }
}
