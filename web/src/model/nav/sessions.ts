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
  cwd?: string | null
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

// One hit of `search_sessions`; the list uses only the session.
export interface SearchHit {
  session: SessionSummary
}

export interface FilterSearchDeps {
  // Sends `search_sessions` for the list's agent and project.
  search(query: string, requestId: number): Promise<SearchHit[]>
  cancel(): Promise<unknown>
  next_request_id(): number
  error_text(err: unknown): string
}

// The filter of one list: after a typing pause the shared query goes to the
// native search restricted to the project. Each run takes the list's counter;
// a reply is used only while the counter has not moved, so an abandoned or
// superseded search never shows. An abandoned request in flight is
// cancelled, since the native side runs one search at a time.
export class FilterSearch {
  matched: SessionSummary[] = []
  searching = false
  error = ''
  private query = ''
  private counter = 0
  private inFlight = false
  private timer: ReturnType<typeof setTimeout> | null = null

  constructor(private readonly deps: FilterSearchDeps) {}

  set_query(query: string): void {
    this.query = query
    this.abandon()
    if (!search_applies(query)) {
      this.matched = []
      this.searching = false
      return
    }
    this.schedule(FILTER_SEARCH_MS)
  }

  // The retry button: the same query again at once.
  retry(): void {
    if (!search_applies(this.query)) return
    this.abandon()
    this.schedule(0)
  }

  // New pages arrived: hits show the fresher loaded rows, and the search
  // runs again so that it sees them.
  loaded_changed(loaded: readonly SessionSummary[]): void {
    if (!search_applies(this.query)) return
    const byPath = new Map(loaded.map((r) => [r.path, r]))
    this.matched = this.matched.map((r) => byPath.get(r.path) ?? r)
    this.abandon()
    this.schedule(0)
  }

  // Another project, or the list goes away.
  reset(): void {
    this.abandon()
    this.matched = []
    this.searching = false
  }

  private abandon(): void {
    this.error = ''
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
    this.counter += 1
    if (this.inFlight) {
      this.inFlight = false
      this.deps.cancel().catch(() => {})
    }
  }

  private schedule(ms: number): void {
    this.searching = true
    this.timer = setTimeout(() => {
      this.timer = null
      void this.run()
    }, ms)
  }

  private async run(): Promise<void> {
    const mine = this.counter
    const id = this.deps.next_request_id()
    this.inFlight = true
    let hits: SearchHit[] | null = null
    let failure: unknown = null
    try {
      hits = await this.deps.search(this.query.trim(), id)
    } catch (err) {
      failure = err
    }
    if (mine !== this.counter) return
    if (hits) this.matched = hits.map((h) => h.session)
    else {
      this.matched = []
      this.error = this.deps.error_text(failure)
    }
    this.inFlight = false
    this.searching = false
  }
}

// The filter box's text: it becomes the shared query 220 ms after the last
// change, never while an input method is composing.
export class PendingQuery {
  text = ''
  private composing = false
  private timer: ReturnType<typeof setTimeout> | null = null

  constructor(private readonly commit: (text: string) => void) {}

  input(text: string): void {
    this.text = text
    if (!this.composing) this.schedule()
  }

  composition_start(): void {
    this.composing = true
    this.stop()
  }

  composition_end(text: string): void {
    this.composing = false
    this.text = text
    this.schedule()
  }

  // The shared query changed elsewhere.
  external(query: string): void {
    if (query === this.text) return
    this.stop()
    this.text = query
  }

  clear(): void {
    this.stop()
    this.text = ''
    this.commit('')
  }

  dispose(): void {
    this.stop()
  }

  private schedule(): void {
    this.stop()
    this.timer = setTimeout(() => {
      this.timer = null
      this.commit(this.text)
    }, FILTER_COMMIT_MS)
  }

  private stop(): void {
    if (this.timer !== null) clearTimeout(this.timer)
    this.timer = null
  }
}

export interface RowDetailsDeps {
  usage(path: string): Promise<{ total?: unknown } | null>
  last_prompt(path: string): Promise<string | null>
  // The loaded row with this path now, if any.
  row(path: string): SessionSummary | undefined
  changed(): void
}

// At most this many detail requests are out at once; the rest wait in order.
export const DETAIL_CONCURRENCY = 4

// Token totals and last prompts of rows that came into view, fetched once
// per path (prompts again when the row's modification time or size moves).
export class RowDetails {
  readonly totals = new Map<string, number>()
  readonly prompts = new Map<string, { text: string; revision: string }>()
  private readonly totalsPending = new Set<string>()
  private readonly promptsPending = new Set<string>()
  private readonly queue: (() => Promise<void>)[] = []
  private running = 0
  private generation = 0

  constructor(private readonly deps: RowDetailsDeps) {}

  visible(row: SessionSummary): void {
    if (!this.totals.has(row.path) && !this.totalsPending.has(row.path)) this.fetch_total(row.path)
    this.check_prompt(row)
  }

  // Loaded rows changed: a stored prompt whose row moved on is asked again.
  rows_changed(): void {
    for (const path of [...this.prompts.keys()]) {
      const row = this.deps.row(path)
      if (row) this.check_prompt(row)
    }
  }

  // Another project: everything known or asked for is forgotten.
  reset(): void {
    this.generation += 1
    this.totals.clear()
    this.prompts.clear()
    this.totalsPending.clear()
    this.promptsPending.clear()
    this.queue.length = 0
  }

  private check_prompt(row: SessionSummary): void {
    const known = this.prompts.get(row.path)
    if (this.promptsPending.has(row.path)) return
    if (known && known.revision === prompt_revision(row)) return
    this.fetch_prompt(row.path, prompt_revision(row))
  }

  private fetch_total(path: string): void {
    const gen = this.generation
    this.totalsPending.add(path)
    this.enqueue(async () => {
      try {
        const usage = await this.deps.usage(path)
        if (gen !== this.generation) return
        const total = Number(usage?.total)
        this.totals.set(path, Number.isFinite(total) ? total : 0)
        this.deps.changed()
      } catch {
        // The cell stays empty; not asked again while the list keeps its cache.
        if (gen === this.generation) this.totals.set(path, Number.NaN)
      } finally {
        if (gen === this.generation) this.totalsPending.delete(path)
      }
    })
  }

  private fetch_prompt(path: string, revision: string): void {
    const gen = this.generation
    this.promptsPending.add(path)
    this.enqueue(async () => {
      let text: string | null = null
      let ok = true
      try {
        text = await this.deps.last_prompt(path)
      } catch {
        ok = false
      }
      if (gen !== this.generation) return
      this.promptsPending.delete(path)
      const row = this.deps.row(path)
      if (row && prompt_revision(row) !== revision) {
        this.fetch_prompt(path, prompt_revision(row))
        return
      }
      if (!ok) return
      if (typeof text === 'string' && text !== '') this.prompts.set(path, { text, revision })
      else this.prompts.delete(path)
      this.deps.changed()
    })
  }

  private enqueue(task: () => Promise<void>): void {
    this.queue.push(task)
    this.pump()
  }

  private pump(): void {
    while (this.running < DETAIL_CONCURRENCY && this.queue.length > 0) {
      const task = this.queue.shift()!
      this.running += 1
      task().finally(() => {
        this.running -= 1
        this.pump()
      })
    }
  }
}

// Search request ids are shared by every search of the window, so that the
// native side's single generation always belongs to the latest caller.
let searchRequestId = 0
export function next_search_request_id(): number {
  searchRequestId += 1
  return searchRequestId
}
