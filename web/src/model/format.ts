// Shared formats of the interface: dates with times of day, byte sizes,
// compact token counts, durations, folder names and shortened paths.
import type { Translate } from './i18n'
import type { IdleHost } from './transcript/find'

const two = (n: number) => String(n).padStart(2, '0')

// Numbers are grouped and punctuated by the interface language, never by the
// process locale: the desktop window under a bare session runs as C.UTF-8,
// whose default format has no grouping at all.
let formatLocale = 'en'
const localeListeners: Array<() => void> = []

export function format_locale(): string {
  return formatLocale
}

export function set_format_locale(code: string): void {
  if (code === formatLocale) return
  formatLocale = code
  for (const f of localeListeners) f()
}

// Called when the format locale changes (for caches of formatters).
export function on_format_locale(f: () => void): void {
  localeListeners.push(f)
}

function day_key(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`
}

// A timestamp in milliseconds, or a text of digits holding one.
export function format_date_time(value: unknown, t: Translate, now: Date = new Date()): string {
  if (value === null || value === undefined || value === '') return '—'
  let ms: number
  if (typeof value === 'number') ms = value
  else if (typeof value === 'string' && /^\d+$/.test(value)) ms = Number(value)
  else return '—'
  const d = new Date(ms)
  if (!Number.isFinite(ms) || Number.isNaN(d.getTime())) return '—'
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`
  const day = day_key(d)
  if (day === day_key(now)) return `${t('time.today')} ${time}`
  if (day === day_key(new Date(now.getTime() - 24 * 3600 * 1000))) return `${t('time.yesterday')} ${time}`
  return `${day} ${time}`
}

export function format_bytes(n: number): string {
  const k = 1024
  if (n < k) return `${n} B`
  if (n < k * k) return `${(n / k).toFixed(1)} KB`
  if (n < k * k * k) return `${(n / (k * k)).toFixed(1)} MB`
  return `${(n / (k * k * k)).toFixed(1)} GB`
}

function one_decimal(v: number): string {
  const s = v.toFixed(1)
  return s.endsWith('.0') ? s.slice(0, -2) : s
}

export function format_tokens(n: number): string {
  if (!Number.isFinite(n) || !(n > 0)) return '0'
  if (n < 1000) return String(Math.round(n))
  if (n < 1_000_000) return one_decimal(n / 1000) + 'K'
  return one_decimal(n / 1_000_000) + 'M'
}

export function format_duration(seconds: number): string {
  if (!Number.isFinite(seconds) || !(seconds > 0)) return '0s'
  const s = Math.floor(seconds)
  if (s < 60) return `${s}s`
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`
  return `${Math.floor(s / 3600)}h ${two(Math.floor((s % 3600) / 60))}m`
}

export function folder_name(path: string): string {
  const pieces = path.split(/[\\/]/).filter((p) => p !== '')
  return pieces.length ? pieces[pieces.length - 1] : path
}

// Keeps the first segment (two when the path begins with the separator) and
// the last two, with "…" between them, when there are more.
export function shorten_path(path: string): string {
  const sep = path.includes('\\') && !path.includes('/') ? '\\' : '/'
  const parts = path.split(sep)
  const head = path.startsWith(sep) ? 2 : 1
  if (parts.length <= head + 2) return path
  return [...parts.slice(0, head), '…', ...parts.slice(-2)].join(sep)
}

// The first number format a page makes loads the locale's data, a long task of
// its own (about a tenth of a second, more on a busy machine); every later one
// is quick. Made once when the page is first idle after start-up (or after
// `fallback_ms` where idle callbacks do not exist), so that the statistics
// view does not pay it while its run streams.
export function load_number_data_when_idle(
  host: Pick<IdleHost, 'requestIdleCallback' | 'setTimeout'> = window,
  fallback_ms = 1000,
): void {
  const load = () => void new Intl.NumberFormat(formatLocale, { maximumFractionDigits: 2 }).format(0)
  if (typeof host.requestIdleCallback === 'function') host.requestIdleCallback(load, { timeout: 5000 })
  else host.setTimeout(load, fallback_ms)
}

// A long path cut in its middle so that the file name stays whole: the start
// of the path, "…", then the last segment (itself cut at its start only when
// it alone is longer than the room). Paths that share a long prefix can then
// still be told apart in a narrow column.
export function middle_cut_path(path: string, max = 60): string {
  if (path.length <= max) return path
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  const name = cut >= 0 ? path.slice(cut) : path
  if (name.length + 1 >= max) return '…' + name.slice(name.length - (max - 1))
  return path.slice(0, max - name.length - 1) + '…' + name
}
