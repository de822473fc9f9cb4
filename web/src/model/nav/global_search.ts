// Search across every session of one agent: the scheduling of the native
// search (a pause after typing, the latest search only, a running search
// cancelled before the next), the grouping of hits by project and the
// recent queries kept for as long as the application runs.
import type { SessionSummary } from './sessions'
import { short_id } from './sessions'

export const GLOBAL_MIN_QUERY = 2
export const GLOBAL_SEARCH_MS = 350
export const GLOBAL_MAX_ROWS = 80
export const RECENT_KEY = 'qlb:global-search:recent'
export const RECENT_MAX = 6

export type GlobalScope = 'keyword' | 'id'
export type MatchedField = 'id' | 'title' | 'text' | 'path'

export interface GlobalHit {
  projectKey: string
  projectDisplay: string
  session: SessionSummary
  matchedField: MatchedField
  snippet?: string | null
  matchMsgIndex?: number | null
  matchMsgUuid?: string | null
}

export interface HitGroup {
  heading: string
  display: string
  // Each row with its place in the navigation order.
  rows: { hit: GlobalHit; index: number }[]
}

// The first rows grouped by project in the order of their first hit; the
// rows read group by group form the navigation order.
export function group_hits(hits: readonly GlobalHit[]): { groups: HitGroup[]; order: GlobalHit[]; hidden: number } {
  const shown = hits.slice(0, GLOBAL_MAX_ROWS)
  const byDisplay = new Map<string, HitGroup>()
  const groups: HitGroup[] = []
  for (const hit of shown) {
    const display = hit.projectDisplay ?? ''
    let group = byDisplay.get(display)
    if (!group) {
      group = { heading: last_segment(display), display, rows: [] }
      byDisplay.set(display, group)
      groups.push(group)
    }
    group.rows.push({ hit, index: 0 })
  }
  const order: GlobalHit[] = []
  for (const g of groups) {
    for (const row of g.rows) {
      row.index = order.length
      order.push(row.hit)
    }
  }
  return { groups, order, hidden: Math.max(0, hits.length - GLOBAL_MAX_ROWS) }
}

export function last_segment(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p !== '')
  return parts.length > 0 ? parts[parts.length - 1] : path
}

export function hit_title(hit: GlobalHit): string {
  if (hit.session.title) return hit.session.title
  if (hit.session.id) return short_id(hit.session.id)
  return '—'
}

export function shows_snippet(hit: GlobalHit): boolean {
  return hit.matchedField === 'text' || hit.matchedField === 'path' || hit.matchedField === 'id'
}

export const FIELD_LABEL_KEYS: Readonly<Record<MatchedField, string>> = {
  title: 'search.global.field.title',
  id: 'search.global.field.id',
  path: 'search.global.field.path',
  text: 'search.global.field.text',
}

// Moves the selected position through `count` rows, wrapping at both ends.
export function step_selection(selected: number, delta: number, count: number): number {
  if (count <= 0) return selected
  return (((selected + delta) % count) + count) % count
}

export function parse_recent(raw: string | null): string[] {
  if (raw === null) return []
  let value: unknown
  try {
    value = JSON.parse(raw)
  } catch {
    return []
  }
  if (!Array.isArray(value)) return []
  return value.filter((v): v is string => typeof v === 'string').slice(0, RECENT_MAX)
}

export function add_recent(list: readonly string[], query: string): string[] {
  const q = query.trim()
  if (q === '') return [...list]
  return [q, ...list.filter((x) => x !== q)].slice(0, RECENT_MAX)
}

export interface GlobalSearchDeps {
  search(query: string, scope: GlobalScope, requestId: number): Promise<GlobalHit[]>
  cancel(): Promise<unknown>
  next_request_id(): number
  error_text(err: unknown): string
  set_timer(fn: () => void, ms: number): unknown
  clear_timer(handle: unknown): void
}

// The dialog's search state. Only the reply of the latest scheduled search
// is used; a search still running natively is cancelled before the next is
// sent and when the dialog closes.
export class GlobalSearch {
  query = ''
  scope: GlobalScope = 'keyword'
  hits: GlobalHit[] = []
  searching = false
  error = ''
  selected = 0
  private counter = 0
  private inFlight = false
  private timer: unknown = null

  constructor(private readonly deps: GlobalSearchDeps) {}

  // Each opening starts empty; the scope keeps its last value.
  reset(): void {
    this.clear_timer()
    this.query = ''
    this.error = ''
    this.hits = []
    this.selected = 0
    this.searching = false
    this.counter += 1
  }

  set_query(text: string): void {
    this.query = text
    this.selected = 0
    this.schedule()
  }

  set_scope(scope: GlobalScope): void {
    this.scope = scope
    this.selected = 0
    this.schedule()
  }

  get trimmed(): string {
    return this.query.trim()
  }

  get too_short(): boolean {
    return this.trimmed.length < GLOBAL_MIN_QUERY
  }

  schedule(): void {
    this.clear_timer()
    if (this.too_short) {
      this.hits = []
      this.searching = false
      this.counter += 1
      return
    }
    this.error = ''
    this.searching = true
    this.counter += 1
    this.timer = this.deps.set_timer(() => {
      this.timer = null
      void this.run()
    }, GLOBAL_SEARCH_MS)
  }

  // The clear button: nothing left, the running search stopped.
  clear(): void {
    this.error = ''
    this.query = ''
    this.hits = []
    this.searching = false
    this.selected = 0
    this.stop()
  }

  // Closing or destroying the dialog.
  stop(): void {
    this.clear_timer()
    this.counter += 1
    this.searching = false
    if (this.inFlight) {
      this.inFlight = false
      this.deps.cancel().catch(() => {})
    }
  }

  private clear_timer(): void {
    if (this.timer !== null) this.deps.clear_timer(this.timer)
    this.timer = null
  }

  private async run(): Promise<void> {
    if (this.inFlight) this.deps.cancel().catch(() => {})
    const mine = ++this.counter
    const id = this.deps.next_request_id()
    this.inFlight = true
    let hits: GlobalHit[] | null = null
    let failure: unknown = null
    try {
      const reply = await this.deps.search(this.trimmed, this.scope, id)
      hits = Array.isArray(reply) ? reply : []
    } catch (err) {
      failure = err
    }
    if (mine !== this.counter) return
    if (hits) this.hits = hits
    else {
      this.error = this.deps.error_text(failure)
      this.hits = []
    }
    this.inFlight = false
    this.searching = false
  }
}

