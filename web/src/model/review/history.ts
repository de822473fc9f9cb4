// Stored reviews and saved comparisons as lists: entries grouped by session,
// each session labelled from the desktop's metadata, the review-origin record
// or the review's own scope; which paths still need metadata; comparisons
// merged page by page without repeats.
import { AGENT_LABELS, is_agent } from '../commands'
import type { ReviewOrigin } from './scope'

export const HISTORY_PAGE = 20

export interface HistoryScope {
  title?: string | null
  firstRound?: number | null
  lastRound?: number | null
}

export interface HistoryEntry {
  id: string
  sourceAgent: string
  sessionPath: string
  captureId: string
  scope?: HistoryScope | null
  question?: string | null
  createdAt?: string | null
  modelId?: string | null
}

export interface HistoryMetadata {
  path: string
  title?: string | null
  project?: string | null
  projectPath?: string | null
}

export interface HistoryGroup {
  agent: string
  path: string
  entries: HistoryEntry[]
}

export interface SessionLabel {
  agent: string
  title: string
  project: string | null
  projectPath: string | null
}

export const meta_key = (agent: string, path: string) => JSON.stringify([agent, path])

// Entries of a reply page that can be listed at all.
export function read_entries(reply: unknown): HistoryEntry[] {
  if (!Array.isArray(reply)) return []
  return reply.filter(
    (e): e is HistoryEntry =>
      !!e && typeof e === 'object' && typeof e.id === 'string' && typeof e.sourceAgent === 'string' && typeof e.sessionPath === 'string',
  )
}

// Groups by [agent, path] in the order in which the pairs first appear.
export function group_entries(entries: readonly HistoryEntry[], excluded: ReadonlySet<string> = new Set()): HistoryGroup[] {
  const groups = new Map<string, HistoryGroup>()
  for (const e of entries) {
    if (excluded.has(e.id)) continue
    const key = meta_key(e.sourceAgent, e.sessionPath)
    let g = groups.get(key)
    if (!g) groups.set(key, (g = { agent: e.sourceAgent, path: e.sessionPath, entries: [] }))
    g.entries.push(e)
  }
  return [...groups.values()]
}

const ROLLOUT_NAME = /^rollout-.+\.jsonl(\.zst)?$/i

function last_segment(path: string): string {
  const parts = path.split(/[\\/]/).filter(Boolean)
  return parts.length ? parts[parts.length - 1] : path
}

// A title says something only when it is more than the file's own name.
export function usable_title(title: unknown, path: string): title is string {
  if (typeof title !== 'string') return false
  const s = title.trim()
  return s !== '' && s !== path && s !== last_segment(path) && !ROLLOUT_NAME.test(s)
}

export function agent_label(agent: string): string {
  return is_agent(agent) ? AGENT_LABELS[agent].label : agent
}

export function session_label(
  agent: string,
  path: string,
  scopeTitle: string | null | undefined,
  meta: HistoryMetadata | undefined,
  origin: ReviewOrigin | null,
  untitled: string,
): SessionLabel {
  const title = usable_title(meta?.title, path) ? meta!.title!.trim() : usable_title(scopeTitle, path) ? scopeTitle!.trim() : untitled
  const session = origin?.session as Record<string, unknown> | undefined
  const cwd = typeof session?.cwd === 'string' && session.cwd ? session.cwd : null
  const projectPath = meta?.projectPath || cwd || origin?.projectKey || null
  const project = meta?.project || (projectPath ? last_segment(projectPath) : null)
  return { agent: agent_label(agent), title, project, projectPath }
}

// "Turn {n}", "Turns {first}–{last}", or null when the scope lacks them.
export function turns_of(scope: HistoryScope | null | undefined): { first: number; last: number } | null {
  const first = scope?.firstRound
  const last = scope?.lastRound
  if (typeof first !== 'number' || typeof last !== 'number') return null
  return { first, last }
}

// The paths of one agent not asked for yet, marked as asked now; a caller
// whose call fails gives them back with `unmark`.
export function paths_to_ask(
  pairs: readonly { agent: string; path: string }[],
  agent: string,
  asked: Set<string>,
): string[] {
  const out: string[] = []
  for (const p of pairs) {
    if (p.agent !== agent) continue
    const key = meta_key(agent, p.path)
    if (asked.has(key)) continue
    asked.add(key)
    out.push(p.path)
  }
  return out
}

export function unmark(asked: Set<string>, agent: string, paths: readonly string[]): void {
  for (const p of paths) asked.delete(meta_key(agent, p))
}

// ---- benchmark comparisons ----------------------------------------------------------

export interface ComparisonSide {
  agent: string
  path: string
  captureId?: string
  title?: string | null
  firstRound?: number | null
  lastRound?: number | null
  requestId?: string | null
}

export interface ComparisonEntry {
  id: string
  baseline: ComparisonSide
  candidate: ComparisonSide
  [more: string]: unknown
}

function is_side(v: unknown): v is ComparisonSide {
  const s = v as Record<string, unknown> | null
  return !!s && typeof s === 'object' && typeof s.agent === 'string' && typeof s.path === 'string'
}

// Appends the comparisons of a page not held yet; `added` counts them.
export function merge_comparisons(held: readonly ComparisonEntry[], reply: unknown): { list: ComparisonEntry[]; added: ComparisonEntry[] } {
  const ids = new Set(held.map((c) => c.id))
  const added: ComparisonEntry[] = []
  if (Array.isArray(reply)) {
    for (const c of reply) {
      if (!c || typeof c !== 'object' || typeof c.id !== 'string' || ids.has(c.id)) continue
      if (!is_side(c.baseline) || !is_side(c.candidate)) continue
      ids.add(c.id)
      added.push(c as ComparisonEntry)
    }
  }
  return { list: [...held, ...added], added }
}

// The requestIds of both sides of every comparison: runs made for a
// comparison are not listed as session reviews.
export function comparison_runs(list: readonly ComparisonEntry[]): Set<string> {
  const out = new Set<string>()
  for (const c of list) {
    for (const side of [c.baseline, c.candidate]) if (typeof side.requestId === 'string') out.add(side.requestId)
  }
  return out
}

// "第 N 轮" or "第 N–M 轮".
export function comparison_turns(side: ComparisonSide): string {
  const first = side.firstRound
  const last = side.lastRound
  if (typeof first !== 'number') return ''
  return typeof last !== 'number' || last === first ? `第 ${first} 轮` : `第 ${first}–${last} 轮`
}
