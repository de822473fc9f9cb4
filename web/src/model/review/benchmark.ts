// The benchmark comparison without its views: the two sides and their turn
// ranges, the check that what the runtime will review is what the user saw,
// the pairing of baseline and candidate tasks, the verdicts and rates of the
// report, and the user's stored judgement of the comparison.
import { error_text } from '../commands'
import { has_text, type Translate } from '../i18n'
import { SECONDS, type EvidenceRef, type ExecutionFacts, type ResultRow } from './facts'
import { format_duration_ms } from '../stats/format'
// A watch digest is stored as its 64 lower-case hexadecimal characters.
export { digest_hex } from './facts'
import { percent_of, type EvidenceItem, type ReviewReport } from './report'
import type { SegmentDetail } from './statistics'
import { format_locale } from '../format'

export type Side = 'baseline' | 'candidate'
export const SIDES: readonly Side[] = ['baseline', 'candidate']
export const SIDE_LABELS: Record<Side, string> = { baseline: '基线', candidate: '候选' }

// ---- selections and the draft ---------------------------------------------------------

export interface SessionRecord {
  id?: string
  path: string
  title?: string
  fileName?: string
  [key: string]: unknown
}

export interface SideSelection {
  agent: 'claude' | 'codex'
  project: string
  session: SessionRecord
  firstRound: number
  lastRound: number
  digest: string
}

export type RoundField = 'firstRound' | 'lastRound'

export const DRAFT_KEY = 'tallowmere:benchmark:draft'

// Setting one end of the range; a number outside the turns is ignored (null),
// and an end that would leave the range unset or reversed pulls the other
// end along, so the range is always usable.
export function set_round(sel: SideSelection, field: RoundField, n: number, turnCount: number): SideSelection | null {
  if (!Number.isInteger(n) || n < 1 || n > turnCount) return null
  const next = { ...sel, [field]: n }
  if (next.firstRound <= 0 || next.lastRound <= 0 || next.lastRound < next.firstRound) {
    next.firstRound = n
    next.lastRound = n
  }
  return next
}

export function range_valid(sel: SideSelection | null, turnCount: number): boolean {
  return !!sel && sel.firstRound > 0 && sel.lastRound >= sel.firstRound && sel.lastRound <= turnCount
}

// A side's selection once its session was read: a range chosen in another
// version of the session (another digest) or beyond its turns is unset, and
// the selection takes the digest that was read.
export function reread_selection(sel: SideSelection, digest: string, turnCount: number): { selection: SideSelection; stale: boolean } {
  const stale = (sel.digest !== '' && sel.digest !== digest) || sel.lastRound > turnCount
  return { selection: { ...sel, digest, ...(stale ? { firstRound: 0, lastRound: 0 } : {}) }, stale }
}

// A stored side is taken again only when it names a session of a known agent;
// the rest of the draft is whatever was written, so every field is checked.
export function draft_selection(v: unknown): SideSelection | null {
  if (!v || typeof v !== 'object') return null
  const o = v as Record<string, unknown>
  if (o.agent !== 'claude' && o.agent !== 'codex') return null
  const s = o.session as Record<string, unknown> | null | undefined
  if (!s || typeof s !== 'object' || typeof s.path !== 'string' || s.path === '') return null
  const round = (x: unknown) => (typeof x === 'number' && Number.isInteger(x) && x > 0 ? x : 0)
  return {
    agent: o.agent,
    project: typeof o.project === 'string' ? o.project : '',
    session: { ...(s as SessionRecord) },
    firstRound: round(o.firstRound),
    lastRound: round(o.lastRound),
    digest: typeof o.digest === 'string' && /^[0-9a-f]{64}$/.test(o.digest) ? o.digest : '',
  }
}

export function read_draft(raw: string | null): Record<Side, SideSelection | null> {
  let v: unknown = null
  try {
    v = raw ? JSON.parse(raw) : null
  } catch {
    v = null
  }
  const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {}
  return { baseline: draft_selection(o.baseline), candidate: draft_selection(o.candidate) }
}

export function session_title(session: SessionRecord): string {
  if (session.title) return session.title
  if (session.fileName) return session.fileName
  const parts = session.path.split('/')
  return parts[parts.length - 1] || session.path
}

// ---- failures -------------------------------------------------------------------------

const BENCHMARK_CODE = /(?:REVIEW|EVIDENCE|BENCHMARK)_[A-Z_]+/

// The code of a failure, or its whole text when it carries none.
export function benchmark_error(err: unknown): string {
  const text = error_text(err)
  const m = BENCHMARK_CODE.exec(text)
  return m ? m[0] : text
}

export function benchmark_error_text(code: string, t: Translate): string {
  if (code === 'REVIEW_PREVIEW_STALE') return '评审范围或模型配置已变化，请重新核对。'
  const key = 'report.error.' + code
  return has_text(key) ? t(key) : code
}

export function side_error_text(code: string, t: Translate): string {
  if (code === 'REVIEW_STALE') return '会话已变化，请重新选择轮次。'
  if (code === 'BENCHMARK_DUPLICATE_SESSION') return '请选择另一条会话。'
  return benchmark_error_text(code, t)
}

// ---- the start check ------------------------------------------------------------------

export interface LocalPreview {
  inputTokens?: number
  segmentCount?: number
  omittedBlocks?: number
}

export interface RuntimePreview {
  inputTokens?: number
  segmentCount?: number
  omittedBlocks?: number
  modelVersion?: number
  promptVersion?: string | number
}

// True when the runtime would review something other than what both local
// previews showed, or with another model or rubric; the comparison is then
// never saved. A count the local preview lacks is 0 there, while the
// runtime's own must be given.
export function previews_stale(
  local: Record<Side, LocalPreview>,
  runtime: Record<Side, RuntimePreview>,
  modelVersion: number,
): boolean {
  if (runtime.baseline.promptVersion !== runtime.candidate.promptVersion) return true
  for (const side of SIDES) {
    const l = local[side]
    const r = runtime[side]
    if (r.modelVersion !== modelVersion) return true
    if (r.inputTokens !== (l.inputTokens ?? 0)) return true
    if (r.segmentCount !== (l.segmentCount ?? 0)) return true
    if (r.omittedBlocks !== (l.omittedBlocks ?? 0)) return true
  }
  return false
}

// ---- comparability --------------------------------------------------------------------

export type Comparability = 'automatic' | 'comparable' | 'different'
export type RetryJudgement = 'avoidable' | 'reasonable' | 'insufficient'

export interface BenchmarkReview {
  judgments: Record<string, RetryJudgement>
  comparability: Comparability
  taskPairs: Record<string, string>
}

type RequirementFacts = Pick<ExecutionFacts, 'requirements' | 'requirementsDigest'> | null | undefined

export function requirements_match(baseline: RequirementFacts, candidate: RequirementFacts): boolean {
  if (baseline?.requirements && candidate?.requirements) return baseline.requirements === candidate.requirements
  const digest = baseline?.requirementsDigest
  return !!digest && digest === candidate?.requirementsDigest
}

export function sessions_comparable(comparability: Comparability, match: boolean): boolean {
  return comparability === 'comparable' || (comparability === 'automatic' && match)
}

export function comparability_line(comparability: Comparability, match: boolean): string {
  if (comparability === 'comparable') return '用户已确认可比'
  if (comparability === 'different') return '用户标记任务或条件不同'
  return match ? '用户要求一致，执行起点待核实' : '可比性待核实'
}

export function empty_review(): BenchmarkReview {
  return { judgments: {}, comparability: 'automatic', taskPairs: {} }
}

const JUDGEMENTS: ReadonlySet<string> = new Set(['avoidable', 'reasonable', 'insufficient'])

// The runtime hands back what was stored; only entries of the known shapes are kept.
export function read_review(v: unknown): BenchmarkReview {
  const out = empty_review()
  if (!v || typeof v !== 'object') return out
  const o = v as Record<string, unknown>
  if (o.comparability === 'comparable' || o.comparability === 'different') out.comparability = o.comparability
  if (o.judgments && typeof o.judgments === 'object') {
    for (const [k, j] of Object.entries(o.judgments as Record<string, unknown>)) {
      if (typeof j === 'string' && JUDGEMENTS.has(j)) out.judgments[k] = j as RetryJudgement
    }
  }
  if (o.taskPairs && typeof o.taskPairs === 'object') {
    for (const [k, c] of Object.entries(o.taskPairs as Record<string, unknown>)) {
      if (typeof c === 'string') out.taskPairs[k] = c
    }
  }
  return out
}

export function retry_key(side: Side, retryId: string): string {
  return `${side}:${retryId}`
}

// "" is "待复核": the entry is removed rather than stored empty.
export function judge_retry(review: BenchmarkReview, side: Side, retryId: string, value: RetryJudgement | ''): BenchmarkReview {
  const judgments = { ...review.judgments }
  const key = retry_key(side, retryId)
  if (value === '') delete judgments[key]
  else judgments[key] = value
  return { ...review, judgments }
}

// "auto" hands the task back to automatic pairing; "" keeps it unpaired.
export function pair_task(review: BenchmarkReview, baselineId: string, value: string): BenchmarkReview {
  const taskPairs = { ...review.taskPairs }
  if (value === 'auto') delete taskPairs[baselineId]
  else taskPairs[baselineId] = value
  return { ...review, taskPairs }
}

// ---- ratings and verdicts -------------------------------------------------------------

const RATING_ORDER: Record<string, number> = { 未达成: 0, 部分达成: 1, 已达成: 2 }

export function rating_rank(rating: string | null | undefined): number | null {
  return rating != null && rating in RATING_ORDER ? RATING_ORDER[rating] : null
}

function compare(baseline: string, candidate: string): string {
  const b = RATING_ORDER[baseline]
  const c = RATING_ORDER[candidate]
  if (b === c) return '持平'
  if (c < b) return '退化'
  return candidate === '已达成' ? '修复' : '部分改善'
}

// The verdict of the two sides' segment outcomes, shown always: an automatic
// match of requirements is not enough to call one side better.
export function segment_verdict(baseline: string | null, candidate: string | null, comparability: Comparability, match: boolean): string {
  if (!sessions_comparable(comparability, match)) return '待核实'
  if (rating_rank(baseline) === null || rating_rank(candidate) === null) return '待核实'
  if (baseline === candidate) return '持平'
  if (comparability !== 'comparable') return '待核实'
  return compare(baseline!, candidate!)
}

// ---- task pairing ---------------------------------------------------------------------

export interface BenchTask {
  id: string
  title?: string | null
  rating?: string | null
  requirement?: string | null
}

export interface TaskRow<T extends BenchTask = BenchTask> {
  baseline: T | null
  candidate: T | null
  automatic: boolean
}

// Requirements that differ only in spacing or in full-width forms name one task.
export function requirement_key(requirement: string | null | undefined): string {
  return (requirement ?? '').normalize('NFKC').replace(/\s+/g, ' ').trim()
}

export function pair_tasks<T extends BenchTask>(baseline: readonly T[], candidate: readonly T[], taskPairs: Readonly<Record<string, string>>): TaskRow<T>[] {
  const taken = new Set<string>()
  for (const [b, c] of Object.entries(taskPairs)) if (c !== '' && baseline.some((t) => t.id === b)) taken.add(c)
  const count = (tasks: readonly T[]) => {
    const m = new Map<string, T[]>()
    for (const t of tasks) {
      const key = requirement_key(t.requirement)
      if (!key) continue
      const list = m.get(key)
      if (list) list.push(t)
      else m.set(key, [t])
    }
    return m
  }
  const baseKeys = count(baseline)
  const candKeys = count(candidate)
  const rows: TaskRow<T>[] = []
  for (const b of baseline) {
    let c: T | null = null
    let automatic = false
    if (!Object.prototype.hasOwnProperty.call(taskPairs, b.id)) {
      const key = requirement_key(b.requirement)
      const same = key ? candKeys.get(key) : undefined
      if (key && same && same.length === 1 && baseKeys.get(key)!.length === 1 && !taken.has(same[0].id)) {
        c = same[0]
        automatic = true
      }
    } else {
      const id = taskPairs[b.id]
      c = id === '' ? null : (candidate.find((t) => t.id === id) ?? null)
    }
    if (c) taken.add(c.id)
    rows.push({ baseline: b, candidate: c, automatic })
  }
  for (const c of candidate) if (!taken.has(c.id)) rows.push({ baseline: null, candidate: c, automatic: false })
  return rows
}

export function task_verdict(row: TaskRow, comparability: Comparability, pending: boolean): string {
  if (!row.baseline || !row.candidate) return pending ? '待评审' : '单侧任务'
  const b = row.baseline.rating ?? null
  const c = row.candidate.rating ?? null
  if (comparability === 'different' || rating_rank(b) === null || rating_rank(c) === null) return '待核实'
  return compare(b!, c!)
}

export interface TaskRates {
  baseline: string
  candidate: string
  paired: number
  coverage: string
  fixed: number
  regressed: number
  // False when the 修复/退化 counts are not to be shown.
  showChanges: boolean
}

export function task_rates(rows: readonly TaskRow[], comparability: Comparability, pending: boolean, locale?: string): TaskRates {
  const pairs = rows.filter((r) => r.baseline && r.candidate)
  const judged = pairs.filter((r) => rating_rank(r.baseline!.rating) !== null && rating_rank(r.candidate!.rating) !== null)
  const counted = comparability === 'different' ? [] : judged
  const achieved = (side: Side) => counted.filter((r) => r[side]!.rating === '已达成').length
  const verdicts = rows.map((r) => task_verdict(r, comparability, pending))
  const fixed = verdicts.filter((v) => v === '修复').length
  const regressed = verdicts.filter((v) => v === '退化').length
  return {
    baseline: counted.length ? percent_of(achieved('baseline'), counted.length, locale) : '—',
    candidate: counted.length ? percent_of(achieved('candidate'), counted.length, locale) : '—',
    paired: pairs.length,
    coverage: pairs.length ? `${judged.length}/${pairs.length}` : '—',
    fixed,
    regressed,
    showChanges: judged.length > 0 && fixed + regressed > 0,
  }
}

// ---- execution metrics ----------------------------------------------------------------

function fully_covered(r: ResultRow): boolean {
  return !r.coverage || r.coverage[0] === r.coverage[1]
}

// The candidate's change against the baseline, under the candidate's value;
// empty when the two cannot be set against each other or did not change.
export function metric_difference(baseline: ResultRow | null, candidate: ResultRow | null, comparable: boolean, t: Translate, locale?: string): string {
  if (!comparable || !baseline || !candidate) return ''
  if (baseline.value === null || candidate.value === null) return ''
  if (!Number.isFinite(baseline.value) || !Number.isFinite(candidate.value)) return ''
  if (!fully_covered(baseline) || !fully_covered(candidate)) return ''
  // Rounded first, so that float noise such as 22.5 - 10.000000001 reads as the user expects.
  const d = Math.round((candidate.value - baseline.value) * 100) / 100
  if (d === 0) return ''
  const sign = d > 0 ? '+' : '\u2212'
  if (candidate.unit === SECONDS) return sign + format_duration_ms(Math.abs(d) * 1000, '')
  const size = new Intl.NumberFormat(locale ?? format_locale(), { maximumFractionDigits: 2 }).format(Math.abs(d))
  const unit = candidate.unit === '%' ? ' 个百分点' : candidate.unit ? ' ' + t(candidate.unit) : ''
  return sign + size + unit
}

// ---- outcomes -------------------------------------------------------------------------

export type OutcomeState = 'waiting' | 'running' | 'detached' | 'complete' | 'failed'

export const STATE_LABELS: Record<OutcomeState, string> = {
  waiting: '待评审',
  running: '评审中',
  detached: '后台评审中',
  complete: '已完成',
  failed: '评审失败',
}

export function is_pending(state: OutcomeState): boolean {
  return state === 'waiting' || state === 'running' || state === 'detached'
}

export interface BenchmarkSide {
  title: string
  firstRound: number
  lastRound: number
  agent: string
  path: string
  digest: string
  captureId: string
  requestId: string
}

export interface BenchmarkComparison {
  id: string
  baseline: BenchmarkSide
  candidate: BenchmarkSide
  modelVersion: number
  promptVersion: string
  metricsVersion: number
}

export interface BenchmarkOutcome {
  state: OutcomeState
  error: string
  report: ReviewReport | null
  facts: ExecutionFacts | null
  segmentDetails: SegmentDetail[]
  progress: { completed: number; total: number } | null
}

export function waiting_outcome(): BenchmarkOutcome {
  return { state: 'waiting', error: '', report: null, facts: null, segmentDetails: [], progress: null }
}

// What a citation of the report hands to the evidence dialog: an evidence item
// of the review material, or a block located in the transcript itself.
export type BenchmarkEvidence = EvidenceItem | EvidenceRef

interface OutcomeReport {
  segments?: { assessments?: { dimension?: string; rating?: string | null }[] | null }[] | null
}

// What one side's segments say about the task as a whole.
export function side_outcome(report: OutcomeReport | null | undefined, state: OutcomeState): string {
  const ratings: string[] = []
  for (const s of report?.segments ?? []) {
    for (const a of s.assessments ?? []) if (a.dimension === '任务结果') ratings.push(a.rating ?? '')
  }
  if (ratings.length === 1) return ratings[0]
  if (ratings.length > 1) return `分段结论 · ${ratings.length} 段`
  return state === 'complete' ? '证据不足' : STATE_LABELS[state]
}

export function round_text(first: number, last: number): string {
  return first === last ? `第 ${first} 轮` : `第 ${first}–${last} 轮`
}

// ---- the stored judgement -------------------------------------------------------------

export interface JudgementState {
  review: BenchmarkReview
  loaded: boolean
  error: string
}

export const JUDGEMENT_READ_FAILED = '无法读取已保存的复核。'
export const JUDGEMENT_SAVE_FAILED = '复核尚未保存。'

// Keeps one comparison's judgement in step with the runtime: saves reach it in
// the order they were made, a load waits for the saves before it, and answers
// for a comparison no longer shown change nothing.
export class JudgementSync {
  private generation = 0
  private chain: Promise<void> = Promise.resolve()
  private id = ''

  constructor(
    readonly state: JudgementState,
    private readonly call: (args: Record<string, unknown>) => Promise<unknown>,
  ) {}

  load(id: string): Promise<void> {
    const g = ++this.generation
    this.id = id
    this.state.loaded = false
    this.state.error = ''
    this.state.review = empty_review()
    this.chain = this.chain.then(async () => {
      try {
        const reply = await this.call({ id })
        if (g !== this.generation) return
        this.state.review = read_review(reply)
        this.state.loaded = true
      } catch {
        if (g === this.generation) this.state.error = JUDGEMENT_READ_FAILED
      }
    })
    return this.chain
  }

  save(review: BenchmarkReview): Promise<void> {
    this.state.review = review
    const g = this.generation
    const copy = { judgments: { ...review.judgments }, comparability: review.comparability, taskPairs: { ...review.taskPairs } }
    const id = this.id
    this.chain = this.chain.then(async () => {
      try {
        await this.call({ id, review: copy })
        if (g === this.generation) this.state.error = ''
      } catch {
        if (g === this.generation) this.state.error = JUDGEMENT_SAVE_FAILED
      }
    })
    return this.chain
  }

  retry(): Promise<void> {
    return this.state.loaded ? this.save(this.state.review) : this.load(this.id)
  }
}

// ---- the evidence dialog --------------------------------------------------------------

// The stored digest as the 32 numbers the reader matches against, or null.
export function digest_numbers(hex: string): number[] | null {
  if (!/^[0-9a-f]{64}$/.test(hex)) return null
  const out: number[] = []
  for (let i = 0; i < 64; i += 2) out.push(parseInt(hex.slice(i, i + 2), 16))
  return out
}

interface MatchReply<M> {
  messages?: M[] | null
  watchDigest?: number[] | null
  matchedMessageCount?: number | null
}

// The messages of the version that was reviewed: all of them when the file is
// unchanged, else the part that still matches it; null when nothing does.
export function matched_messages<M>(reply: MatchReply<M> | null | undefined, digest: readonly number[]): M[] | null {
  const msgs = Array.isArray(reply?.messages) ? reply!.messages : []
  const same = Array.isArray(reply?.watchDigest) && reply!.watchDigest.length === digest.length && reply!.watchDigest.every((x, i) => x === digest[i])
  const count = same ? msgs.length : typeof reply?.matchedMessageCount === 'number' ? reply.matchedMessageCount : 0
  if (count <= 0 || count > msgs.length) return null
  return msgs.slice(0, count)
}

// The session record the dialog's transcript shows when the side's pane holds another session.
export function side_session_record(side: Pick<BenchmarkSide, 'path' | 'title'>, messageCount: number): SessionRecord {
  const last = side.path.split('/').pop()
  return {
    id: side.path,
    path: side.path,
    title: side.title,
    fileName: last || side.title,
    messageCount,
    modified: 0,
    size: 0,
    codexInternal: false,
    codexArchived: false,
  }
}
