// How the agent worked in a selection of turns, measured from the transcript
// itself: tool calls, known results, failures, same-argument retries after a
// failure, the duration and what the user asked for. The facts travel to the
// native side as a compact snapshot (at most 50 locations per list, so its
// size does not grow with the selection) and come back from stored reports,
// where they are turned into display rows.
import type { Block, Msg } from '../transcript/types'
import { nest_scripts, pair_tools, type ExecutionTurn } from '../transcript/viewmodel'
import { translate, type Translate } from '../i18n'
import { merge_tools, segment_sum, type NamedCount, type SegmentDetail } from './statistics'
import { format_locale } from '../format'
import { format_duration_ms } from '../stats/format'

export interface EvidenceRef {
  id: string
  msgId?: string
  blockId?: string
  messageIndex: number
  blockIndex: number
  label: string
}

export interface RetryRef {
  id: string
  feedback: EvidenceRef
  action: EvidenceRef
}

export interface ExecutionFacts {
  tools: NamedCount[]
  calls: number
  knownResults: number
  failures: EvidenceRef[]
  retries: RetryRef[]
  comparableRetries: number
  knownRetries: number
  duration: number | null
  requirements: string | null
  toolEvidence: EvidenceRef[]
  // Only in facts restored from a snapshot.
  failureCount?: number
  retryCount?: number
  requirementsDigest?: string | null
}

export interface ExecutionLocation {
  messageIndex: number
  blockIndex: number
  msgId: string
  blockId: string
}

export interface ExecutionSnapshot {
  version: number
  calls: number
  knownResults: number
  failureCount: number
  comparableRetries: number
  knownRetries: number
  retryCount: number
  duration: number | null
  requirementsDigest: string | null
  failures: ExecutionLocation[]
  toolEvidence: ExecutionLocation[]
  retries: { feedback: ExecutionLocation; action: ExecutionLocation }[]
}

export type ResultStatus = 'failed' | 'succeeded' | 'unknown'

const SNAPSHOT_LIST_LIMIT = 50

export function evidence_ref(m: Msg, messageIndex: number, b: Block, blockIndex: number): EvidenceRef {
  const ref: EvidenceRef = {
    id: `${m.msgId || messageIndex}:${b.blockId || blockIndex}`,
    messageIndex,
    blockIndex,
    label: b.toolName || b.toolId || b.kind,
  }
  if (m.msgId) ref.msgId = m.msgId
  if (b.blockId) ref.blockId = b.blockId
  return ref
}

// Calls of the main conversation, of each sub-agent author and of side
// chains are kept apart; an absent side-chain flag is a value of its own.
function owner_of(m: Msg, b: Block): string {
  const side = m.sidechain === undefined || m.sidechain === null ? 'u' : m.sidechain ? 't' : 'f'
  return `${side}\u0000${b.agentAuthor ?? ''}\u0000${m.sourceLocator?.path ?? ''}`
}

function parse_json(text: string | null | undefined): unknown {
  if (typeof text !== 'string') return undefined
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

function is_object(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

export function result_status(result: Block, call: Block | null | undefined, agent: string): ResultStatus {
  if (agent === 'claude' && result.isError) return 'failed'
  if (result.exitCode !== undefined && result.exitCode !== null) return result.exitCode === 0 ? 'succeeded' : 'failed'
  // Only an object can tell: long plain outputs are not parsed at all.
  const body = result.text
  if (typeof body !== 'string' || !/^\s*\{/.test(body)) return 'unknown'
  const r = parse_json(body)
  if (!is_object(r)) return 'unknown'
  const error = r.error
  if (
    r.success === false ||
    r.isError === true ||
    r.status === 'failed' ||
    (typeof error === 'string' && error.trim() !== '') ||
    is_object(error)
  ) {
    return 'failed'
  }
  if (r.success === true || r.isError === false || r.status === 'succeeded') return 'succeeded'
  // A lookup that answers with a count for exactly the names it was asked about.
  const input = parse_json(call?.toolInput)
  if (is_object(input) && typeof r.count === 'number' && Number.isFinite(r.count)) {
    const entries = Object.entries(input)
    if (entries.length > 0 && entries.every(([k, v]) => typeof v === 'string' && r[k] === v)) return 'succeeded'
  }
  return 'unknown'
}

function canonical_value(v: unknown): unknown {
  if (Array.isArray(v)) return v.map(canonical_value)
  if (is_object(v)) {
    const out: Record<string, unknown> = {}
    for (const k of Object.keys(v).sort()) out[k] = canonical_value(v[k])
    return out
  }
  return v
}

// The input with the keys of every object sorted; the raw text when it does
// not parse; null without an input.
export function canonical_input(toolInput: string | null | undefined): string | null {
  if (toolInput === undefined || toolInput === null) return null
  try {
    return JSON.stringify(canonical_value(JSON.parse(toolInput)))
  } catch {
    return toolInput
  }
}

interface Output {
  evidence: EvidenceRef
  order: number
  status: ResultStatus
}
interface CountedCall {
  block: Block
  canonical?: string | null
  evidence: EvidenceRef
  owner: string
  turn: number
  order: number
  outputs: Output[]
}

export function by_count_then_name(locale?: string): (a: NamedCount, b: NamedCount) => number {
  return (a, b) => b.count - a.count || a.name.localeCompare(b.name, locale)
}

function timestamp_ms(m: Msg | undefined): number | null {
  if (!m?.timestamp) return null
  const v = Date.parse(m.timestamp)
  return Number.isFinite(v) ? v : null
}

function requirements_of(msgs: readonly Msg[], turns: readonly ExecutionTurn[]): string | null {
  const out: string[][] = []
  for (const t of turns) {
    for (const i of t.promptIndices) {
      const m = msgs[i]
      if (m.sidechain === true || m.blocks.length === 0) return null
      const texts: string[] = []
      for (const b of m.blocks) {
        if (b.kind !== 'text' || typeof b.text !== 'string' || b.text.trim() === '') return null
        texts.push(b.text.trim())
      }
      out.push(texts)
    }
  }
  return out.length > 0 ? JSON.stringify(out) : null
}

export function compute_facts(msgs: readonly Msg[], turns: readonly ExecutionTurn[], agent: string, locale?: string): ExecutionFacts {
  const pairing = pair_tools(msgs, turns)
  const scripts = nest_scripts(msgs, turns).nested
  const counted: CountedCall[] = []
  const byKey = new Map<string, CountedCall>()
  const callOf = new Map<Block, CountedCall>()
  const counts = new Map<string, number>()
  let order = 0
  turns.forEach((turn, u) => {
    for (const i of turn.indices) {
      const m = msgs[i]
      m.blocks.forEach((b, bi) => {
        order += 1
        if (b.kind === 'tool_use') {
          if (scripts.has(b)) return
          const owner = owner_of(m, b)
          const key = b.toolId ? `${u}\u0000${b.toolId}\u0000${owner}` : null
          const known = key ? byKey.get(key) : undefined
          if (known) {
            callOf.set(b, known)
            return
          }
          const call: CountedCall = { block: b, evidence: evidence_ref(m, i, b, bi), owner, turn: u, order, outputs: [] }
          counted.push(call)
          callOf.set(b, call)
          if (key) byKey.set(key, call)
          const name = b.toolName || '—'
          counts.set(name, (counts.get(name) ?? 0) + 1)
        } else if (b.kind === 'tool_result') {
          const paired = pairing.calls.get(b)
          const call = paired ? callOf.get(paired) : undefined
          if (!call || call.turn !== u || call.owner !== owner_of(m, b)) return
          call.outputs.push({ evidence: evidence_ref(m, i, b, bi), order, status: result_status(b, paired, agent) })
        }
      })
    }
  })

  const failures: EvidenceRef[] = []
  const retries: RetryRef[] = []
  let knownResults = 0
  let comparableRetries = 0
  let knownRetries = 0
  const recent = new Map<string, CountedCall>()
  const canonical_of = (c: CountedCall) => (c.canonical === undefined ? (c.canonical = canonical_input(c.block.toolInput)) : c.canonical)
  const firstFailed = (c: CountedCall) => c.outputs.find((o) => o.status === 'failed')
  for (const call of counted) {
    const failed = firstFailed(call)
    if (failed) failures.push(failed.evidence)
    if (call.outputs.some((o) => o.status !== 'unknown')) knownResults += 1
    const name = call.block.toolName
    if (!name) continue
    const key = `${call.turn}\u0000${name}\u0000${call.block.mcpService ?? ''}\u0000${call.owner}`
    const prev = recent.get(key)
    recent.set(key, call)
    if (!prev) continue
    comparableRetries += 1
    const before = canonical_of(prev)
    const now = canonical_of(call)
    const bothKnown = before !== null && now !== null
    const prevFailed = firstFailed(prev)
    if (prev.outputs.some((o) => o.status === 'succeeded') || (prevFailed && prevFailed.order >= call.order) || (bothKnown && before !== now)) {
      knownRetries += 1
    } else if (prevFailed && bothKnown && before === now) {
      knownRetries += 1
      retries.push({ id: call.evidence.id, feedback: prevFailed.evidence, action: call.evidence })
    }
  }

  let duration: number | null = null
  const first = turns[0]
  const last = turns[turns.length - 1]
  if (first && last && first.promptIndices.length > 0 && last.finalMessage !== null) {
    const from = timestamp_ms(msgs[first.promptIndices[0]])
    const to = timestamp_ms(msgs[last.finalMessage])
    if (from !== null && to !== null && to >= from) duration = (to - from) / 1000
  }

  return {
    tools: [...counts].map(([name, count]) => ({ name, count })).sort(by_count_then_name(locale)),
    calls: counted.length,
    knownResults,
    failures,
    retries,
    comparableRetries,
    knownRetries,
    duration,
    requirements: requirements_of(msgs, turns),
    toolEvidence: counted.map((c) => c.evidence),
  }
}

function location_of(ref: EvidenceRef): ExecutionLocation | null {
  if (!ref.msgId || !ref.blockId) return null
  return { messageIndex: ref.messageIndex, blockIndex: ref.blockIndex, msgId: ref.msgId, blockId: ref.blockId }
}

function locations(refs: readonly EvidenceRef[]): ExecutionLocation[] {
  const out: ExecutionLocation[] = []
  for (const r of refs.slice(0, SNAPSHOT_LIST_LIMIT)) {
    const at = location_of(r)
    if (at) out.push(at)
  }
  return out
}

// A digest's bytes as lower-case hexadecimal, two characters a byte.
export function digest_hex(digest: ArrayLike<number>): string {
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('')
}

async function sha256_hex(text: string): Promise<string | null> {
  try {
    const bytes = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text))
    return digest_hex(new Uint8Array(bytes))
  } catch {
    return null
  }
}

export async function make_snapshot(facts: ExecutionFacts): Promise<ExecutionSnapshot> {
  const retries: ExecutionSnapshot['retries'] = []
  for (const r of facts.retries.slice(0, SNAPSHOT_LIST_LIMIT)) {
    const feedback = location_of(r.feedback)
    const action = location_of(r.action)
    if (feedback && action) retries.push({ feedback, action })
  }
  return {
    version: 1,
    calls: facts.calls,
    knownResults: facts.knownResults,
    failureCount: facts.failures.length,
    comparableRetries: facts.comparableRetries,
    knownRetries: facts.knownRetries,
    retryCount: facts.retries.length,
    duration: facts.duration,
    requirementsDigest: facts.requirements === null ? null : await sha256_hex(facts.requirements),
    failures: locations(facts.failures),
    toolEvidence: locations(facts.toolEvidence),
    retries,
  }
}

const english: Translate = (key, values) => translate('en', key, values)

function count_of(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0
}

function restored_ref(v: unknown, label: string): EvidenceRef | null {
  if (!is_object(v)) return null
  const msgId = typeof v.msgId === 'string' ? v.msgId : ''
  const blockId = typeof v.blockId === 'string' ? v.blockId : ''
  return {
    id: `${msgId}:${blockId}`,
    msgId,
    blockId,
    messageIndex: count_of(v.messageIndex),
    blockIndex: count_of(v.blockIndex),
    label,
  }
}

function list_of(v: unknown): unknown[] {
  return Array.isArray(v) ? v : []
}

// Facts of a stored snapshot: only version 1 is understood.
export function restore_facts(
  snapshot: unknown,
  details: readonly SegmentDetail[] | null | undefined,
  t: Translate = english,
  locale?: string,
): ExecutionFacts | null {
  if (!is_object(snapshot) || snapshot.version !== 1) return null
  const call = t('report.short.toolCall')
  const result = t('report.short.toolResult')
  const refs = (v: unknown, label: string) => list_of(v).flatMap((x) => restored_ref(x, label) ?? [])
  const retries: RetryRef[] = []
  for (const r of list_of(snapshot.retries)) {
    if (!is_object(r)) continue
    const action = restored_ref(r.action, call)
    const feedback = restored_ref(r.feedback, result)
    if (action && feedback) retries.push({ id: action.id, action, feedback })
  }
  const optional = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined)
  const duration = snapshot.duration
  return {
    tools: tool_ranking(null, details, locale),
    calls: count_of(snapshot.calls),
    knownResults: count_of(snapshot.knownResults),
    failures: refs(snapshot.failures, result),
    retries,
    comparableRetries: count_of(snapshot.comparableRetries),
    knownRetries: count_of(snapshot.knownRetries),
    duration: typeof duration === 'number' && Number.isFinite(duration) ? duration : null,
    requirements: null,
    toolEvidence: refs(snapshot.toolEvidence, call),
    failureCount: optional(snapshot.failureCount),
    retryCount: optional(snapshot.retryCount),
    requirementsDigest: typeof snapshot.requirementsDigest === 'string' ? snapshot.requirementsDigest : null,
  }
}

export function tool_ranking(facts: ExecutionFacts | null, details: readonly SegmentDetail[] | null | undefined, locale?: string): NamedCount[] {
  if (facts) return facts.tools
  return merge_tools((details ?? []).map((d) => d.statistics?.tools), locale)
}

// ---- result rows -------------------------------------------------------------------

export interface ResultRow {
  label: string
  value: number | null
  unit: string | null
  coverage: [number, number] | null
  fraction: [number, number] | null
}

export interface ResultRows {
  results: ResultRow[]
  retries: ResultRow[]
  usage: ResultRow[]
}

const CALLS = 'review.result.times'
export const SECONDS = 'review.result.seconds'

function row(label: string, value: number | null, unit: string | null, coverage: [number, number] | null = null, fraction: [number, number] | null = null): ResultRow {
  return { label, value, unit, coverage, fraction }
}

export function result_rows(facts: ExecutionFacts | null, details: readonly SegmentDetail[] | null | undefined): ResultRows {
  const segments = details ?? []
  const modelCalls = segment_sum(segments, 'modelCalls')
  const totalTokens = segment_sum(segments, 'totalTokens')
  if (!facts) {
    const toolSum = segments.length > 0 ? merge_tools(segments.map((d) => d.statistics?.tools)).reduce((s, x) => s + x.count, 0) : null
    return {
      results: [row('review.result.failureCount', null, CALLS), row('review.result.failureRate', null, '%')],
      retries: [row('review.result.retryCount', null, CALLS)],
      usage: [
        row('review.result.toolCalls', toolSum, CALLS),
        row('review.result.modelCalls', modelCalls, CALLS),
        row('review.result.agentTokens', totalTokens, null),
        row('review.result.duration', null, SECONDS),
      ],
    }
  }
  const n = facts.failureCount ?? facts.failures.length
  const r = facts.retryCount ?? facts.retries.length
  const known = facts.knownResults
  return {
    results: [
      row('review.result.failureCount', known > 0 || facts.calls === 0 ? n : null, CALLS),
      row('review.result.failureRate', known > 0 ? (n / known) * 100 : null, '%', [known, facts.calls], known > 0 ? [n, known] : null),
    ],
    retries: [
      row(
        'review.result.retryCount',
        facts.knownRetries > 0 || facts.comparableRetries === 0 ? r : null,
        CALLS,
        [facts.knownRetries, facts.comparableRetries],
      ),
    ],
    usage: [
      row('review.result.toolCalls', facts.calls, CALLS),
      row('review.result.modelCalls', modelCalls, CALLS),
      row('review.result.agentTokens', totalTokens, null),
      row('review.result.duration', facts.duration, SECONDS),
    ],
  }
}

export interface RowTextOptions {
  fraction?: boolean
  coverage?: boolean
  locale?: string
}

export function row_text(r: ResultRow, t: Translate, options: RowTextOptions = {}): string {
  if (r.value === null || !Number.isFinite(r.value)) return t('report.notRecorded')
  let out = ''
  if (options.fraction && r.fraction) out += `${r.fraction[0]}/${r.fraction[1]} · `
  // A duration reads as the program's durations do everywhere else (2m 5s).
  if (r.unit === SECONDS) out += format_duration_ms(r.value * 1000, t('report.notRecorded'))
  else out += new Intl.NumberFormat(options.locale ?? format_locale(), { maximumFractionDigits: 2 }).format(r.value)
  if (r.unit === '%') out += '%'
  else if (r.unit && r.unit !== SECONDS) out += ' ' + t(r.unit)
  if (options.coverage && r.coverage && r.coverage[1] !== 0) {
    out += ` · ${t('review.result.coverage')} ${r.coverage[0]}/${r.coverage[1]}`
  }
  return out
}
