// What the statistics view derives from a summary: known and partial costs
// of every row, the hero's figures, bar widths, the model rows with their
// "Others" fold, and the empty state.
import { round4 } from './format'

export interface TokenUsage {
  inputTokens?: number
  outputTokens?: number
  cacheReadInputTokens?: number
  cacheCreationInputTokens?: number
  total?: number
}
export interface ObservedUsage {
  inputTokens?: number | null
  outputTokens?: number | null
  cacheReadInputTokens?: number | null
  cacheCreationInputTokens?: number | null
  total?: number | null
}
export interface CostRow {
  callCount?: number
  costUsd?: number
  unpricedCallCount?: number
}
export interface ProjectStats extends CostRow {
  agent: string
  dirName: string
  displayPath: string
  sessionCount: number
}
export interface DayStats extends CostRow {
  date: string
}
export interface SessionStats extends CostRow {
  agent: string
  path: string
  title: string
  projectDisplay: string
  lastModified?: number | null
}
export interface ModelStats extends CostRow {
  model: string
  label?: string
  estimatedCallCount?: number
}
export interface NameCount {
  name: string
  count: number
}
export interface ActivityStats extends CostRow {
  key: string
}
export interface StatsSummary extends CostRow {
  sessionCount?: number
  usage?: TokenUsage
  observedUsage?: ObservedUsage | null
  sessionDurationMs?: number | null
  usageCoverage?: { skippedSources?: number; skippedFiles?: number }
  estimatedCallCount?: number
  cacheHitRate?: number | null
  projects?: ProjectStats[]
  dailyActivity?: DayStats[]
  topSessions?: SessionStats[]
  byModel?: ModelStats[]
  byTool?: NameCount[]
  byShell?: NameCount[]
  byMcp?: NameCount[]
  byMcpTool?: NameCount[]
  byActivity?: ActivityStats[]
}

export interface PricingStatus {
  loaded: boolean
  fetching: boolean
  lastError: string | null
  modelCount: number
  generation: number
}

// A displayed cost: null when unknown.
export interface Costed {
  cost: number | null
  partial: boolean
  calls: number
}

// A row without its own unpriced count counts all its calls as unpriced when
// the summary has any.
export function known_cost(row: CostRow, summaryUnpriced: number, loaded: boolean): Costed {
  const calls = row.callCount ?? 0
  const unpriced = row.unpricedCallCount ?? (summaryUnpriced > 0 ? calls : 0)
  const ok = loaded && typeof row.costUsd === 'number' && (unpriced === 0 || calls > unpriced)
  return { cost: ok ? row.costUsd! : null, partial: ok && unpriced > 0, calls }
}

export function is_incomplete(s: StatsSummary): boolean {
  const c = s.usageCoverage
  return (c?.skippedFiles ?? 0) > 0 || (c?.skippedSources ?? 0) > 0
}

const n = (v: number | null | undefined): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null)

export interface Hero {
  input: number | null
  output: number | null
  cached: number | null
  written: number | null
  total: number | null
  recorded: boolean // the total is the recorded one
  cost: number | null
  estimated: boolean
  partial: boolean
  calls: number
  sessions: number
  cacheHit: number | null
}

export function hero_values(s: StatsSummary, loaded: boolean): Hero {
  const observed = s.observedUsage ?? null
  const usage = s.usage
  const source: ObservedUsage | null = observed ?? ((usage?.total ?? 0) > 0 ? usage! : null)
  const input = n(source?.inputTokens)
  const output = n(source?.outputTokens)
  const cached = n(source?.cacheReadInputTokens)
  const written = n(source?.cacheCreationInputTokens)
  const incomplete = is_incomplete(s)
  const four = input !== null && output !== null && cached !== null && written !== null
  let total: number | null = null
  let recorded = false
  if (!incomplete) {
    total = n(observed?.total) ?? (four ? input! + output! + cached! + written! : null)
    if (total === null && (usage?.total ?? 0) > 0) {
      total = usage!.total!
      recorded = true
    }
  }
  const summaryUnpriced = s.unpricedCallCount ?? 0
  const c = known_cost(s, summaryUnpriced, loaded)
  const cost = incomplete ? null : c.cost
  const rate = n(s.cacheHitRate)
  return {
    input,
    output,
    cached,
    written,
    total,
    recorded,
    cost,
    estimated: (s.estimatedCallCount ?? 0) > 0,
    partial: cost !== null && c.partial,
    calls: s.callCount ?? 0,
    sessions: s.sessionCount ?? 0,
    // Known whenever the reads and the fresh input are: an agent that never
    // reports cache writes (Codex) still has a known hit rate.
    cacheHit: rate !== null && input !== null && cached !== null ? rate : null,
  }
}

// The hero's cost: "~" for estimated prices, then "+" for a partial sum.
export function hero_cost_text(h: Hero, formatted: string): string {
  if (h.cost === null) return formatted
  return formatted + (h.estimated ? '~' : '') + (h.partial ? '+' : '')
}

export function is_empty_summary(s: StatsSummary, stage: string): boolean {
  return (
    stage === 'done' &&
    (s.sessionCount ?? 0) === 0 &&
    (s.sessionDurationMs === undefined || s.sessionDurationMs === null) &&
    !s.byTool?.length &&
    !s.byShell?.length &&
    !s.byMcp?.length &&
    !s.byMcpTool?.length
  )
}

export interface BarRow<T> extends Costed {
  row: T
  width: number // percent
}

// Sized by cost when any row's cost is known (unknown counting 0), else by calls.
export function bar_rows<T extends CostRow>(rows: readonly T[], summaryUnpriced: number, loaded: boolean): BarRow<T>[] {
  const costed = rows.map((row) => ({ row, ...known_cost(row, summaryUnpriced, loaded) }))
  const byCost = costed.some((r) => r.cost !== null)
  const measure = (r: Costed) => (byCost ? (r.cost ?? 0) : r.calls)
  const top = Math.max(0, ...costed.map(measure))
  return costed.map((r) => ({ ...r, width: (measure(r) * 100) / (top || 1) }))
}

export function count_widths(rows: readonly NameCount[]): { name: string; count: number; width: number }[] {
  const top = Math.max(0, ...rows.map((r) => r.count))
  return rows.map((r) => ({ name: r.name, count: r.count, width: (r.count * 100) / (top || 1) }))
}

export interface LabelRow extends Costed {
  label: string
}

export function model_rows(models: readonly ModelStats[], summaryUnpriced: number, loaded: boolean, others: string): LabelRow[] {
  const rows = models.map((m) => ({ label: m.label || m.model, ...known_cost(m, summaryUnpriced, loaded) }))
  if (rows.length <= 7) return rows
  const folded = rows.slice(6)
  const known = folded.filter((r) => r.cost !== null)
  return [
    ...rows.slice(0, 6),
    {
      label: others,
      cost: known.length ? round4(known.reduce((a, r) => a + r.cost!, 0)) : null,
      // Partial when any folded row's cost is missing from the sum.
      partial: known.length > 0 && (known.length < folded.length || known.some((r) => r.partial)),
      calls: folded.reduce((a, r) => a + r.calls, 0),
    },
  ]
}

export const ACTIVITY_KEYS = [
  'coding',
  'debugging',
  'feature',
  'refactoring',
  'testing',
  'exploration',
  'planning',
  'delegation',
  'git',
  'build_deploy',
  'conversation',
  'brainstorming',
  'general',
] as const
