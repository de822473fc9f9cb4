// Shared formats of the interface: dates with times of day, byte sizes,
// compact token counts, durations, folder names and shortened paths.
import type { Translate } from './i18n'

const two = (n: number) => String(n).padStart(2, '0')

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
