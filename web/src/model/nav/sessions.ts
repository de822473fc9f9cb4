// The session list as pure data: the rows shown (filter source, starred
// only, sort order, session pins), star keys and the stored star set, the
// footer line, the Codex tag of a row, the short id and when to page on.
import type { AgentId, ProjectPrefs, ProjectState } from './projects'
import { pin_group, pref_key } from './projects'

export const PAGE_SIZE = 50
export const FILTER_COMMIT_MS = 220
export const FILTER_SEARCH_MS = 280
export const MIN_QUERY = 2
export const LOAD_MORE_DISTANCE = 280
export const LOAD_MORE_INTERVAL_MS = 300

export interface SessionSummary {
  id: string
  path: string
  title: string
  created?: string | null
  modified: number
  size: number
  messageCount: number
  codexInternal?: boolean
  codexArchived?: boolean
}

export type SortOrder = 'recent' | 'oldest' | 'createdRecent' | 'createdOldest' | 'size' | 'messages'
export const SORT_ORDERS: readonly SortOrder[] = ['recent', 'oldest', 'createdRecent', 'createdOldest', 'size', 'messages']
export const SORT_LABEL_KEYS: Record<SortOrder, string> = {
  recent: 'list.tb.sortRecent',
  oldest: 'list.tb.sortOldest',
  createdRecent: 'list.tb.sortCreatedRecent',
  createdOldest: 'list.tb.sortCreatedOldest',
  size: 'list.tb.sortSize',
  messages: 'list.tb.sortMessages',
}

export interface ListControls {
  query: string
  sort: SortOrder
  starredOnly: boolean
}

export function initial_controls(): ListControls {
  return { query: '', sort: 'recent', starredOnly: false }
}

export function controls_active(c: ListControls): boolean {
  return c.query.trim() !== '' || c.sort !== 'recent' || c.starredOnly
}

export function search_applies(query: string): boolean {
  return query.trim().length >= MIN_QUERY
}

// Digits are Unix milliseconds, anything else a date-time; unreadable or
// missing falls back to the modification time.
export function created_time(row: SessionSummary): number {
  const text = (row.created ?? '').trim()
  if (/^\d+$/.test(text)) return Number(text)
  const parsed = text === '' ? NaN : Date.parse(text)
  return Number.isFinite(parsed) ? parsed : row.modified
}

export function sort_rows(rows: readonly SessionSummary[], order: SortOrder): SessionSummary[] {
  const newest = (a: SessionSummary, b: SessionSummary) => b.modified - a.modified
  const by: Record<SortOrder, (a: SessionSummary, b: SessionSummary) => number> = {
    recent: newest,
    oldest: (a, b) => a.modified - b.modified,
    createdRecent: (a, b) => created_time(b) - created_time(a) || newest(a, b),
    createdOldest: (a, b) => created_time(a) - created_time(b) || newest(a, b),
    size: (a, b) => b.size - a.size || newest(a, b),
    messages: (a, b) => b.messageCount - a.messageCount || newest(a, b),
  }
  return [...rows].sort(by[order])
}

export function star_key(agent: AgentId, row: Pick<SessionSummary, 'id' | 'path'>): string {
  return JSON.stringify(row.id ? [agent, 'id', row.id] : [agent, 'path', row.path])
}

// The rows a list shows: the filter's hits while a query applies, else the
// loaded rows; then starred only, the chosen order, and pins on top, sinks
// at the bottom (the order kept inside each group).
export function shown_rows(
  loaded: readonly SessionSummary[],
  matched: readonly SessionSummary[],
  controls: ListControls,
  agent: AgentId,
  stars: ReadonlySet<string>,
  prefs: ProjectPrefs,
): SessionSummary[] {
  let rows = search_applies(controls.query) ? matched : loaded
  if (controls.starredOnly) rows = rows.filter((r) => stars.has(star_key(agent, r)))
  const sorted = sort_rows(rows, controls.sort)
  const group = (r: SessionSummary) => pin_group(prefs[pref_key(agent, r.path)] as ProjectState | undefined)
  return sorted
    .map((r, i) => ({ r, i, g: group(r) }))
    .sort((a, b) => a.g - b.g || a.i - b.i)
    .map((x) => x.r)
}

// The stored star set: a JSON array of texts. Null when unreadable, which a
// star toggle reports as an error; at start it reads as empty.
export function parse_stars(raw: string | null): Set<string> | null {
  if (raw === null) return new Set()
  try {
    const v: unknown = JSON.parse(raw)
    if (!Array.isArray(v) || !v.every((k) => typeof k === 'string')) return null
    return new Set(v as string[])
  } catch {
    return null
  }
}

export function serialize_stars(stars: ReadonlySet<string>): string {
  return JSON.stringify([...stars].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)))
}

export type Footer =
  | { key: 'list.footer.loading' }
  | { key: 'list.footer.matched'; n: number }
  | { key: 'list.footer.partial'; shown: number; total: number }
  | { key: 'list.footer.all'; total: number }

export function footer(loadingMore: boolean, active: boolean, shown: number, loaded: number, total: number): Footer {
  if (loadingMore) return { key: 'list.footer.loading' }
  if (active) return { key: 'list.footer.matched', n: shown }
  if (loaded < total) return { key: 'list.footer.partial', shown: loaded, total }
  return { key: 'list.footer.all', total }
}

export function codex_tag(agent: AgentId, row: SessionSummary): string | null {
  if (agent !== 'codex') return null
  if (row.path.startsWith('codex://')) return 'list.codex.historyOnly'
  if (row.codexArchived) return 'list.codex.archived'
  if (row.codexInternal) return 'list.codex.internal'
  return null
}

export function short_id(id: string): string {
  const trimmed = id.replace(/[/\\]+$/, '')
  const pieces = trimmed.split(/[-/\\]/)
  const last = pieces[pieces.length - 1]
  return last === '' ? trimmed : last
}

export function should_load_more(
  loadingMore: boolean,
  loaded: number,
  total: number,
  sinceLastMs: number,
  remaining: number,
): boolean {
  return !loadingMore && loaded < total && sinceLastMs >= LOAD_MORE_INTERVAL_MS && remaining < LOAD_MORE_DISTANCE
}

export function prompt_revision(row: Pick<SessionSummary, 'modified' | 'size'>): string {
  return `${row.modified}:${row.size}`
}

// Every case-insensitive occurrence of the trimmed query, as text pieces.
export function highlight(text: string, query: string): { text: string; hit: boolean }[] {
  const q = query.trim().toLowerCase()
  if (q === '') return [{ text, hit: false }]
  const lower = text.toLowerCase()
  const out: { text: string; hit: boolean }[] = []
  let at = 0
  for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, at)) {
    if (i > at) out.push({ text: text.slice(at, i), hit: false })
    out.push({ text: text.slice(i, i + q.length), hit: true })
    at = i + q.length
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at), hit: false })
  return out
}
