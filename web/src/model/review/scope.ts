// The review panel's choice of turns: the turn list and its picker options,
// the range and the index lists sent to the native side, the record that
// ties a capture to its session and project, and what a failure reads.
import { model_failure_key } from './model_settings'
import type { Msg } from '../transcript/types'
import { build_turns, type ExecutionTurn } from '../transcript/viewmodel'
import { error_text } from '../commands'
import { has_text } from '../i18n'

// Turns with at least one prompt; a group holding only a prompt counts too.
export function review_turns(msgs: readonly Msg[]): ExecutionTurn[] {
  return build_turns(msgs, true).filter((t) => t.promptIndices.length > 0)
}

export interface PickerOption {
  value: number | string
  label: string
  detail?: string
  title?: string
  disabled?: boolean
}

const DETAIL_CHARS = 110

export function turn_options(msgs: readonly Msg[], turns: readonly ExecutionTurn[], label: (n: number) => string): PickerOption[] {
  return turns.map((t, i) => {
    const first = msgs[t.promptIndices[0]]
    const block = first?.blocks.find((b) => b.kind === 'text' && typeof b.text === 'string' && b.text.trim() !== '')
    const full = block?.text ?? first?.blocks.find((b) => b.filePath)?.filePath ?? ''
    return { value: i + 1, label: label(i + 1), detail: [...full].slice(0, DETAIL_CHARS).join(''), title: full }
  })
}

export interface TurnRange {
  firstRound: number
  lastRound: number
  indices: number[]
}

export function make_range(turns: readonly ExecutionTurn[], firstRound: number, lastRound: number): TurnRange | null {
  if (!Number.isInteger(firstRound) || !Number.isInteger(lastRound)) return null
  if (firstRound < 1 || lastRound < firstRound || lastRound > turns.length) return null
  const indices: number[] = []
  for (let n = firstRound; n <= lastRound; n++) indices.push(...turns[n - 1].indices)
  indices.sort((a, b) => a - b)
  return { firstRound, lastRound, indices }
}

export function same_range(a: TurnRange | null, b: TurnRange | null): boolean {
  if (!a || !b) return a === b
  return a.firstRound === b.firstRound && a.lastRound === b.lastRound && a.indices.length === b.indices.length && a.indices.every((x, i) => x === b.indices[i])
}

export interface IndexLists {
  selectedIndices: number[]
  contextIndices: number[]
  turnStarts: number[]
}

export function index_lists(turns: readonly ExecutionTurn[], range: TurnRange): IndexLists {
  return {
    selectedIndices: [...range.indices],
    // The interface never sends context blocks.
    contextIndices: [],
    turnStarts: turns.slice(range.firstRound - 1, range.lastRound).map((t) => t.indices[0]),
  }
}

export function range_turns(turns: readonly ExecutionTurn[], range: TurnRange): ExecutionTurn[] {
  return turns.slice(range.firstRound - 1, range.lastRound)
}

// The 1-based number of the turn that holds a message index, or null.
export function turn_number_of(turns: readonly ExecutionTurn[], index: number): number | null {
  for (let n = 0; n < turns.length; n++) if (turns[n].indices.includes(index)) return n + 1
  return null
}

export function same_digest(a: readonly number[] | null | undefined, b: readonly number[] | null | undefined): boolean {
  return !!a && !!b && a.length === b.length && a.every((x, i) => x === b[i])
}

export function session_key(agent: string, path: string): string {
  return JSON.stringify([agent, path])
}

export function history_title(title: string | null | undefined, path: string): string {
  if (title) return title
  const last = path.split('/').pop()
  return last || path
}

// ---- review origin -----------------------------------------------------------------

export const ORIGIN_PREFIX = 'review-origin:'

export interface ReviewOrigin {
  projectKey: string
  agent: string
  session: Record<string, unknown> & { path: string }
  digest: number[]
}

export function origin_record(projectKey: string, agent: string, session: Record<string, unknown> & { path: string; fileName?: string; title?: string }, digest: readonly number[]): ReviewOrigin {
  return { projectKey, agent, session: { ...session, title: session.fileName ?? session.title }, digest: [...digest] }
}

function is_digest(v: unknown): v is number[] {
  return Array.isArray(v) && v.length === 32 && v.every((x) => Number.isInteger(x) && x >= 0 && x <= 255)
}

// A JSON object kept in local storage, or null when missing or unreadable.
export function stored_object(raw: string | null): Record<string, unknown> | null {
  if (!raw) return null
  let v: unknown
  try {
    v = JSON.parse(raw)
  } catch {
    return null
  }
  return v && typeof v === 'object' ? (v as Record<string, unknown>) : null
}

// The stored record of a review, or null when it is missing, unreadable or
// does not belong to that review's agent and session.
export function read_origin(raw: string | null, stored: { sourceAgent: string; sessionPath: string }): ReviewOrigin | null {
  const o = stored_object(raw)
  if (!o) return null
  const session = o.session as Record<string, unknown> | null
  if (typeof o.projectKey !== 'string' || o.projectKey === '') return null
  if (o.agent !== stored.sourceAgent) return null
  if (!session || typeof session !== 'object' || session.path !== stored.sessionPath) return null
  if (!is_digest(o.digest)) return null
  return o as unknown as ReviewOrigin
}

// ---- failures -------------------------------------------------------------------------

export type ScopeError = { stale: true } | { stale: false; key: string }

const REVIEW_CODE = /(?:REVIEW|EVIDENCE)_[A-Z_]+/

export function scope_error(err: unknown): ScopeError {
  const m = REVIEW_CODE.exec(error_text(err))
  const code = m ? m[0] : null
  if (code === 'REVIEW_STALE') return { stale: true }
  if (code === 'REVIEW_TOO_LARGE') return { stale: false, key: 'review.tooLarge' }
  if (code === 'REVIEW_RUNTIME_PORT_IN_USE') return { stale: false, key: 'review.portInUse' }
  if (code === 'REVIEW_RUNTIME_UNAVAILABLE') return { stale: false, key: 'review.runtime' }
  if (code && has_text('report.error.' + code)) return { stale: false, key: 'report.error.' + code }
  const model = code ? model_failure_key(code) : null
  if (model && has_text(model)) return { stale: false, key: model }
  return { stale: false, key: 'review.failed' }
}

// ---- picker search --------------------------------------------------------------------

export function filter_options(options: readonly PickerOption[], query: string, locale?: string): PickerOption[] {
  const q = query.trim().toLocaleLowerCase(locale)
  if (!q) return [...options]
  const has = (s: string | undefined) => !!s && s.toLocaleLowerCase(locale).includes(q)
  return options.filter((o) => has(o.label) || has(o.detail) || has(o.title))
}
