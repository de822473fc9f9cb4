// Times shown beside messages: the message time, the execution time of an
// answer or tool result since its prompt, and how long a thinking block took.
import type { Translate } from '../i18n'
import { format_date_time, format_duration } from '../format'
import { is_caveat_wrapper, is_question_instruction, system_event } from './viewmodel'
import type { Msg } from './types'

// A message time in milliseconds: a text of digits is milliseconds, any other
// text is read as a date; null when empty or unreadable.
export function read_time(value: string | number | null | undefined): number | null {
  if (value === null || value === undefined || value === '') return null
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  const utc = utc_time(value)
  if (utc !== null) return utc
  if (/^\d+$/.test(value)) return Number(value)
  const ms = Date.parse(value)
  return Number.isNaN(ms) ? null : ms
}

// The n digits at `at` as a number; -1 when one of them is no digit.
function digits_at(s: string, at: number, n: number): number {
  let v = 0
  for (let k = at; k < at + n; k++) {
    const d = s.charCodeAt(k) - 48
    if (d < 0 || d > 9) return -1
    v = v * 10 + d
  }
  return v
}

// The time of the form every session writes ("2026-01-05T09:00:00.000Z",
// with or without the milliseconds) read without Date.parse, which a long
// session calls for every message; null for any other text (Date.parse reads
// it then) and for the days beyond the 28th, the only ones it could read
// otherwise.
function utc_time(s: string): number | null {
  const n = s.length
  if ((n !== 24 && n !== 20) || s.charCodeAt(n - 1) !== 90 /* Z */) return null
  if (s[4] !== '-' || s[7] !== '-' || s[10] !== 'T' || s[13] !== ':' || s[16] !== ':' || (n === 24 && s[19] !== '.')) return null
  const year = digits_at(s, 0, 4)
  const month = digits_at(s, 5, 2)
  const day = digits_at(s, 8, 2)
  const hour = digits_at(s, 11, 2)
  const minute = digits_at(s, 14, 2)
  const second = digits_at(s, 17, 2)
  const ms = n === 24 ? digits_at(s, 20, 3) : 0
  if (year < 1000 || month < 1 || month > 12 || day < 1 || day > 28 || hour < 0 || hour > 23) return null
  if (minute < 0 || minute > 59 || second < 0 || second > 59 || ms < 0) return null
  return Date.UTC(year, month - 1, day, hour, minute, second, ms)
}

// "Today HH:MM", "Yesterday HH:MM" or "YYYY-MM-DD HH:MM"; "—" when unreadable.
export function message_time(value: string | number | null | undefined, t: Translate, now?: Date): string {
  const ms = read_time(value)
  return ms === null ? '—' : format_date_time(ms, t, now)
}

// Durations under a second still show as one second.
export function duration_label(ms: number): string {
  return format_duration(Math.max(1, Math.floor(ms / 1000)))
}

// A prompt for the clock: a user message without tool results, metaKind,
// caveat, question instruction or system-event text.
function starts_clock(m: Msg): boolean {
  if (m.role !== 'user' || m.metaKind) return false
  if (m.blocks.some((b) => b.kind === 'tool_result')) return false
  return !is_caveat_wrapper(m) && !is_question_instruction(m) && system_event(m) === null
}

// Execution time of each message that has one: the time elapsed since the
// latest prompt, for assistant messages and messages holding a tool result.
// Asked message by message, as the rows shown need them: a long transcript
// is not walked whole for the few rows mounted. The latest prompt found for
// a message is kept for every message walked over on the way back to it.
export class ExecutionTimes {
  // Per message, the index of the latest prompt at or before it: -1 none,
  // -2 not known yet.
  private readonly clockAt: Int32Array
  private readonly clocks = new Map<number, number | null>()

  constructor(private readonly msgs: readonly Msg[]) {
    this.clockAt = new Int32Array(msgs.length).fill(-2)
  }

  get(i: number): number | undefined {
    const msgs = this.msgs
    if (!(i >= 0 && i < msgs.length)) return undefined
    const start = this.clock_at(i)
    if (start < 0 || start === i) return undefined
    const m = msgs[i]
    if (m.role !== 'assistant' && !m.blocks.some((b) => b.kind === 'tool_result')) return undefined
    let clock = this.clocks.get(start)
    if (clock === undefined) this.clocks.set(start, (clock = read_time(msgs[start].timestamp)))
    if (clock === null) return undefined
    const at = read_time(m.timestamp)
    return at !== null && at - clock >= 0 ? at - clock : undefined
  }

  private clock_at(i: number): number {
    const known = this.clockAt
    let j = i
    while (j >= 0 && known[j] === -2 && !starts_clock(this.msgs[j])) j--
    const start = j < 0 ? -1 : known[j] === -2 ? j : known[j]
    for (let k = Math.max(j, 0); k <= i; k++) known[k] = start
    return start
  }
}

// Every execution time of the messages, in their order.
export function execution_times(msgs: readonly Msg[]): Map<number, number> {
  const times = new ExecutionTimes(msgs)
  const out = new Map<number, number>()
  for (let i = 0; i < msgs.length; i++) {
    const ms = times.get(i)
    if (ms !== undefined) out.set(i, ms)
  }
  return out
}

const THINKING_MIN_MS = 400
const THINKING_MAX_MS = 300_000

// Thinking time of a message: from the nearest earlier message with a
// readable time to this one, in whole seconds (at least one); null when a
// time is missing or the gap is under 400 ms or over five minutes.
export function thinking_seconds(msgs: readonly Msg[], index: number): number | null {
  const at = read_time(msgs[index]?.timestamp)
  if (at === null) return null
  for (let j = index - 1; j >= 0; j--) {
    const before = read_time(msgs[j].timestamp)
    if (before === null) continue
    const gap = at - before
    if (gap < THINKING_MIN_MS || gap > THINKING_MAX_MS) return null
    return Math.max(1, Math.round(gap / 1000))
  }
  return null
}

// The text copied for a message: its text blocks joined by a blank line.
export function message_copy_text(m: Msg): string {
  return m.blocks
    .filter((b) => b.kind === 'text')
    .map((b) => b.text ?? '')
    .join('\n\n')
    .trim()
}

// A time as HH:MM and in full (YYYY-MM-DD HH:MM:SS, the tooltip); null when
// it cannot be read.
export function clock_times(ts: string | null | undefined): { short: string; full: string } | null {
  const d = ts ? new Date(ts) : null
  if (!d || Number.isNaN(d.getTime())) return null
  const p = (n: number) => String(n).padStart(2, '0')
  return {
    short: `${p(d.getHours())}:${p(d.getMinutes())}`,
    full: `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`,
  }
}
