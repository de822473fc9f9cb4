// Calendar dates of the statistics view: YYYY-MM-DD texts, month arithmetic,
// the bounds of the named ranges, the custom range's normalising and the
// days the picker disables. All dates are local.

export const NAMED_RANGES = ['today', 'days7', 'days30', 'month', 'months3', 'months6'] as const
export type NamedRange = (typeof NAMED_RANGES)[number]
export const SCOPES = ['all', 'claude', 'codex'] as const

export interface Ymd {
  y: number
  m: number // 1..12
  d: number
}

const two = (n: number) => String(n).padStart(2, '0')

export function ymd_text(v: Ymd): string {
  return `${String(v.y).padStart(4, '0')}-${two(v.m)}-${two(v.d)}`
}

export function ymd_of(date: Date): Ymd {
  return { y: date.getFullYear(), m: date.getMonth() + 1, d: date.getDate() }
}

export function days_in_month(y: number, m: number): number {
  return new Date(y, m, 0).getDate()
}

// Accepted only in the exact form that writing the date back gives.
export function parse_ymd(text: string | null | undefined): Ymd | null {
  if (typeof text !== 'string') return null
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text)
  if (!m) return null
  const v = { y: Number(m[1]), m: Number(m[2]), d: Number(m[3]) }
  if (v.m < 1 || v.m > 12 || v.d < 1 || v.d > days_in_month(v.y, v.m)) return null
  return ymd_text(v) === text ? v : null
}

export function compare_ymd(a: Ymd, b: Ymd): number {
  return a.y - b.y || a.m - b.m || a.d - b.d
}

// The same day of month n months away, or that month's last day when shorter.
export function add_months(v: Ymd, n: number): Ymd {
  const index = v.y * 12 + (v.m - 1) + n
  const y = Math.floor(index / 12)
  const m = index - y * 12 + 1
  return { y, m, d: Math.min(v.d, days_in_month(y, m)) }
}

export function add_days(v: Ymd, n: number): Ymd {
  return ymd_of(new Date(v.y, v.m - 1, v.d + n))
}

export function range_bounds(range: NamedRange, today: Ymd): { start: Ymd; end: Ymd } {
  switch (range) {
    case 'today':
      return { start: today, end: today }
    case 'days7':
      return { start: add_days(today, -6), end: today }
    case 'days30':
      return { start: add_days(today, -29), end: today }
    case 'month':
      return { start: { ...today, d: 1 }, end: today }
    case 'months3':
      return { start: add_months(today, -3), end: today }
    case 'months6':
      return { start: add_months(today, -6), end: today }
  }
}

export function is_named_range(v: string): v is NamedRange {
  return (NAMED_RANGES as readonly string[]).includes(v)
}

// "custom:START:END" split into its two texts (not yet checked as dates).
export function parse_custom(range: string): { start: string; end: string } | null {
  const m = /^custom:([^:]*):([^:]*)$/.exec(range)
  return m ? { start: m[1], end: m[2] } : null
}

export function custom_range(start: string, end: string): string {
  return `custom:${start}:${end}`
}

// The end is cut to today, the start kept within the twelve months before it.
export function normalise_custom(pendingStart: string, pendingEnd: string, today: Ymd): { start: string; end: string } {
  let end = parse_ymd(pendingEnd) ?? today
  if (compare_ymd(end, today) > 0) end = today
  let start = parse_ymd(pendingStart) ?? add_months(end, -6)
  if (compare_ymd(start, end) > 0) start = end
  const earliest = add_months(end, -12)
  if (compare_ymd(start, earliest) < 0) start = earliest
  return { start: ymd_text(start), end: ymd_text(end) }
}

export type ActiveField = 'start' | 'end'

export function day_disabled(day: Ymd, field: ActiveField, pendingStart: string, pendingEnd: string, today: Ymd): boolean {
  if (compare_ymd(day, today) > 0) return true
  if (field === 'start') {
    const end = parse_ymd(pendingEnd) ?? today
    return compare_ymd(day, end) > 0 || compare_ymd(day, add_months(end, -12)) < 0
  }
  const start = parse_ymd(pendingStart) ?? add_months(today, -3)
  return compare_ymd(day, start) < 0 || compare_ymd(day, add_months(start, 12)) > 0
}

// A month grid: blank cells (null) up to the first day's weekday, weeks from
// Sunday, padded with blanks to whole weeks.
export function month_cells(y: number, m: number): (Ymd | null)[] {
  const first = new Date(y, m - 1, 1).getDay()
  const cells: (Ymd | null)[] = Array.from({ length: first }, () => null)
  const n = days_in_month(y, m)
  for (let d = 1; d <= n; d++) cells.push({ y, m, d })
  while (cells.length % 7) cells.push(null)
  return cells
}
