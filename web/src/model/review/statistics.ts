// Execution statistics of a previewed selection or of a report, as the
// native planner sends them per segment, and their sum over segments.
// A segment without modelCalls recorded nothing usable and is left out of
// every sum; a sum over segments where one lacks the field is unknown.
import { format_locale } from '../format'

export interface NamedCount {
  name: string
  count: number
}

export interface ToolDistribution {
  coreTools: NamedCount[]
  shellCommands: NamedCount[]
  mcpServices: NamedCount[]
  mcpTools: NamedCount[]
}

export interface SegmentStatistics {
  modelCalls?: number | null
  tools?: NamedCount[] | null
  toolDistribution?: ToolDistribution | null
  inputTokens?: number | null
  outputTokens?: number | null
  cacheReadTokens?: number | null
  cacheWriteTokens?: number | null
  totalTokens?: number | null
  cacheHit?: number | null
  estimatedCost?: number | null
}

export interface SegmentDetail {
  number: number
  firstMessage?: number
  lastMessage?: number
  statistics?: SegmentStatistics | null
}

export type SummedField = 'modelCalls' | 'inputTokens' | 'outputTokens' | 'cacheReadTokens' | 'cacheWriteTokens' | 'totalTokens' | 'estimatedCost'

function present(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v)
}

export function segment_sum(details: readonly SegmentDetail[], field: SummedField): number | null {
  let sum = 0
  let any = false
  for (const d of details) {
    const s = d.statistics
    if (!s || !present(s.modelCalls)) continue
    const v = s[field]
    if (!present(v)) return null
    sum += v
    any = true
  }
  return any ? sum : null
}

// Lists merged by name with their counts added, most used first, ties by
// name in the locale's order.
export function merge_tools(lists: readonly (readonly NamedCount[] | null | undefined)[], locale?: string): NamedCount[] {
  const counts = new Map<string, number>()
  for (const list of lists) {
    for (const x of list ?? []) {
      if (!x || typeof x.name !== 'string' || !present(x.count)) continue
      counts.set(x.name, (counts.get(x.name) ?? 0) + x.count)
    }
  }
  return [...counts]
    .map(([name, count]) => ({ name, count }))
    .sort((a, b) => b.count - a.count || a.name.localeCompare(b.name, locale))
}

export interface SelectionStatistics {
  modelCalls: number | null
  inputTokens: number | null
  outputTokens: number | null
  cacheReadTokens: number | null
  cacheWriteTokens: number | null
  totalTokens: number | null
  estimatedCost: number | null
  cacheHit: number | null
  tools: NamedCount[]
  toolCalls: number
  // The four groups, only when every segment carries a distribution.
  distribution: ToolDistribution | null
}

const SUMMED: readonly SummedField[] = ['modelCalls', 'inputTokens', 'outputTokens', 'cacheReadTokens', 'cacheWriteTokens', 'totalTokens', 'estimatedCost']
const GROUPS = ['coreTools', 'shellCommands', 'mcpServices', 'mcpTools'] as const

function num(v: unknown): number | null {
  return present(v) ? v : null
}

export function aggregate_statistics(details: readonly SegmentDetail[], locale?: string): SelectionStatistics | null {
  if (details.length === 0) return null
  const stats = details.map((d) => d.statistics ?? {})
  const out = {} as SelectionStatistics
  if (stats.length === 1) {
    const s = stats[0]
    for (const f of SUMMED) out[f] = num(s[f])
    out.cacheHit = num(s.cacheHit)
    out.tools = merge_tools([s.tools], locale)
  } else {
    for (const f of SUMMED) out[f] = segment_sum(details, f)
    out.tools = merge_tools(
      stats.map((s) => s.tools),
      locale,
    )
    const i = out.inputTokens
    const r = out.cacheReadTokens
    const w = out.cacheWriteTokens
    out.cacheHit = i !== null && r !== null && w !== null && i + r + w !== 0 ? r / (i + r + w) : null
  }
  out.toolCalls = out.tools.reduce((s, x) => s + x.count, 0)
  out.distribution = null
  if (stats.every((s) => s.toolDistribution && typeof s.toolDistribution === 'object')) {
    const d = {} as ToolDistribution
    for (const g of GROUPS) d[g] = merge_tools(stats.map((s) => s.toolDistribution![g]), locale)
    out.distribution = d
  }
  return out
}

// The call unit's text key: one call, else calls.
export function call_unit(n: number | null): string {
  return n === 1 ? 'report.callUnitOne' : 'report.callUnitMany'
}

export function format_count(n: number, locale?: string): string {
  return new Intl.NumberFormat(locale ?? format_locale()).format(n)
}

export function format_percent(fraction: number, locale?: string): string {
  return new Intl.NumberFormat(locale ?? format_locale(), { style: 'percent', maximumFractionDigits: 1 }).format(fraction)
}

export function format_usd(cost: number, locale?: string): string {
  const f = new Intl.NumberFormat(locale ?? format_locale(), { style: 'currency', currency: 'USD', maximumFractionDigits: 6 })
  if (cost > 0 && cost < 0.000001) return '< ' + f.format(0.000001)
  return f.format(cost)
}
