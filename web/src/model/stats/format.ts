// Formats of the statistics view: costs (plain, the one-day summary, chart
// axes), token counts and durations that may be unknown, counts and rates in
// the interface language.
import { format_duration, format_locale, format_tokens, on_format_locale } from '../format'

// An unknown value: null or undefined.
export type Maybe = number | null | undefined

// Formatters are dear to make and the charts format many labels: one per shape.
const formatters = new Map<string, Intl.NumberFormat>()
on_format_locale(() => formatters.clear())
function formatter(min: number, max: number): Intl.NumberFormat {
  const key = min + ':' + max
  let f = formatters.get(key)
  if (!f) {
    f = new Intl.NumberFormat(format_locale(), { minimumFractionDigits: min, maximumFractionDigits: max })
    formatters.set(key, f)
  }
  return f
}

// The first number format a page makes loads the locale's data, which takes
// long enough to make a long task of whatever draws the first figure: the
// view makes its formats ahead, in a task of their own.
export function prepare_number_formats(): void {
  for (const [min, max] of [[0, 2], [2, 2], [0, 0], [1, 1]]) formatter(min, max)
}

function locale_number(n: number, fraction: number): string {
  return formatter(fraction, fraction).format(n)
}

function dollars(n: number): string {
  return '$' + locale_number(n, 2)
}

export function format_cost(cost: Maybe, unknown: string): string {
  if (cost === null || cost === undefined || !Number.isFinite(cost) || cost < 0) return unknown
  if (cost > 0 && cost < 0.01) return '<$0.01'
  return dollars(cost)
}

// The daily chart's one-day summary: shorter for large sums.
export function format_cost_day(cost: Maybe, unknown: string): string {
  if (cost === null || cost === undefined) return unknown
  if (!Number.isFinite(cost) || cost === 0) return '$0.00'
  if (cost < 0.01) return '<$0.01'
  if (cost < 10) return dollars(cost)
  if (cost < 1000) return '$' + locale_number(cost, 0)
  return '$' + locale_number(cost / 1000, 1) + 'K'
}

// Axes and tooltips of the charts.
export function format_cost_axis(cost: Maybe, unknown: string): string {
  if (cost === null || cost === undefined || !Number.isFinite(cost)) return unknown
  return dollars(cost)
}

export function format_token_count(n: Maybe, unknown: string): string {
  if (n === null || n === undefined) return unknown
  return format_tokens(n)
}

export function format_duration_ms(ms: Maybe, unknown: string): string {
  if (ms === null || ms === undefined) return unknown
  if (ms > 0 && ms < 1000) return formatter(0, 2).format(ms) + ' ms'
  return format_duration(ms / 1000)
}

export function format_count(n: Maybe): string {
  return formatter(0, 2).format(n ?? 0)
}

export function format_rate(rate: Maybe, unknown: string): string {
  if (rate === null || rate === undefined || !Number.isFinite(rate)) return unknown
  if (rate === 0) return '0%'
  return format_percent(rate * 100)
}

// A share in percent with one decimal.
export function format_percent(pct: number): string {
  return locale_number(pct, 1) + '%'
}

// Costs go to the charts rounded to four decimals.
export function round4(n: number): number {
  return Math.round(n * 1e4) / 1e4
}
