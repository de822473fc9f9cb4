// What a review report says and how it reads: ratings and their tones, the
// assessed dimensions, evidence labels and positions, comments split into
// labelled paragraphs without their citation markers, task counts, the
// outcome and findings of each segment, and the figures a report view shows
// from a stored report or from a job still running. Reports come from the
// review runtime, outside the program: every field is checked before use.
import { has_text, type Translate } from '../i18n'
import type { EvidenceRef, ExecutionFacts } from './facts'
import type { SegmentDetail } from './statistics'
import { format_locale } from '../format'

export interface Assessment {
  dimension: string
  rating?: string | null
  comment?: string | null
  evidenceIds?: string[] | null
}

export interface SegmentReview {
  number: number
  firstMessage?: number | null
  lastMessage?: number | null
  assessments?: Assessment[] | null
}

export interface EvidenceItem {
  id: string
  label?: string | null
  msgId?: string | null
  blockId?: string | null
  messageIndex?: number | null
  blockIndex?: number | null
  traceLine?: number | null
  callId?: string | null
  tracePath?: string | null
}

export interface ReviewTask {
  id?: string | null
  title?: string | null
  rating?: string | null
  comment?: string | null
  goalEvidenceId?: string | null
  evidenceIds?: string[] | null
  requirement?: string | null
}

export interface ReviewReport {
  captureId?: string | null
  scope?: { title?: string | null; firstRound?: number | null; lastRound?: number | null } | null
  question?: string | null
  modelId?: string | null
  createdAt?: string | null
  promptVersion?: string | null
  tasks?: ReviewTask[] | null
  segments?: SegmentReview[] | null
  segmentCount?: number | null
  segmentDetails?: SegmentDetail[] | null
  executionSnapshot?: unknown
  evidence?: EvidenceItem[] | null
}

// ---- ratings and dimensions ---------------------------------------------------------

export type RatingTone = 'positive' | 'attention' | 'negative' | 'neutral'

const TONES: Readonly<Record<string, RatingTone>> = {
  已达成: 'positive',
  部分达成: 'attention',
  未达成: 'negative',
  证据不足: 'neutral',
}

export function rating_tone(rating: string | null | undefined): RatingTone {
  return (rating && TONES[rating]) || 'neutral'
}

// A rating of the report format reads in the interface's language; any
// other rating is shown as the model wrote it.
export function rating_text(rating: string, t: Translate): string {
  return rating in TONES ? t('report.' + rating) : rating
}

export const OUTCOME_DIMENSIONS: ReadonlySet<string> = new Set(['任务结果', '原因分析'])
export const DIAGNOSTIC_DIMENSIONS: ReadonlySet<string> = new Set(['选择', '执行', '调整'])

function known_dimension(d: string): boolean {
  return OUTCOME_DIMENSIONS.has(d) || DIAGNOSTIC_DIMENSIONS.has(d)
}

export function dimension_name(d: string, t: Translate): string {
  return known_dimension(d) ? t('report.' + d) : d
}

export function dimension_tip(d: string, t: Translate): string | null {
  return known_dimension(d) ? t('report.tip.' + d) : null
}

// ---- evidence labels and positions ---------------------------------------------------

// "selected · user · text" names a block of the review material; anything
// else is a label of its own.
export function evidence_label(label: string | null | undefined, t: Translate): string {
  if (label === null || label === undefined) return t('report.sourceLink')
  const parts = label.split(' · ')
  // Background of the model requests: "context · <kind> · …", a request's own
  // record "context · 已关联请求 · <kind> · …", a category cut short, or a
  // block copied from an earlier segment ("context · 前段 · <its label>").
  if (parts[0] === 'context' && parts.length >= 3) {
    if (parts[1] === '前段') return evidence_label(parts.slice(2).join(' · '), t)
    if (parts[1] === '背景缺口') return t('report.short.backgroundCut')
    const kind = parts[1] === '已关联请求' || parts[1] === '轮次记录' ? parts[2] : parts[1]
    if (has_text('trace.kind.' + kind)) return t('trace.kind.' + kind)
  }
  if (parts.length >= 3 && (parts[0] === 'selected' || parts[0] === 'context')) {
    const role = parts[1]
    const kind = parts[2]
    if (kind === 'tool_use') return t('report.short.toolCall')
    if (kind === 'tool_result') return t('report.short.toolResult')
    if (role === 'system') return t('report.short.systemMessage')
    if (role === 'user') return t('report.short.userMessage')
    return t('report.short.assistantMessage')
  }
  return label
}

const EVIDENCE_ID = /^(?:P\d+\.)?M(\d+)\.B(\d+)$/

// "#4" for M4.B1, "#3.2" for M3.B2; an id of another form has no position.
export function default_position(id: string): string {
  const m = EVIDENCE_ID.exec(id)
  if (!m) return ''
  return '#' + m[1] + (m[2] === '1' ? '' : '.' + m[2])
}

// The position of a located block: 1-based message, and block unless first.
export function ref_position(ref: { messageIndex: number; blockIndex: number }): string {
  return '#' + (ref.messageIndex + 1) + (ref.blockIndex !== 0 ? '.' + (ref.blockIndex + 1) : '')
}

// ---- comments -----------------------------------------------------------------------

export const COMMENT_LABELS = ['当时的线索', '实际影响', '可采取的做法', '依据', '待核实'] as const

export interface Paragraph {
  label: string | null
  text: string
}

export interface ParsedComment {
  headline: string | null
  paragraphs: Paragraph[]
}

const LABEL_LINE = new RegExp('^(' + COMMENT_LABELS.join('|') + ')[：:]\\s*')
const CITATION_MARKER = / \[([A-Za-z0-9_.@-]+)\]/g
const HEADLINE_CHARS = 56

export function strip_citations(text: string, ids: ReadonlySet<string>): string {
  return text.replace(CITATION_MARKER, (whole, id: string) => (ids.has(id) ? '' : whole))
}

// A comment as paragraphs: labelled lines lose their label prefix, citation
// markers of the cited ids go when strip is set (the citations are shown
// beside it), and a short first line may become the headline.
export function parse_comment(comment: string | null | undefined, ids: readonly string[], strip: boolean, outcome: boolean): ParsedComment {
  const idSet = new Set(ids)
  const paragraphs: Paragraph[] = []
  for (const raw of (comment ?? '').trim().split(/[\r\n]+/)) {
    let line = raw.trim()
    let label: string | null = null
    const m = LABEL_LINE.exec(line)
    if (m) {
      label = m[1]
      line = line.slice(m[0].length)
    }
    if (strip) line = strip_citations(line, idSet).trim()
    if (line === '') continue
    paragraphs.push({ label, text: line })
  }
  const first = paragraphs[0]
  const short = first && [...first.text].length <= HEADLINE_CHARS
  if (first && first.label === null && (!outcome || (paragraphs.length > 1 && short))) {
    return { headline: first.text, paragraphs: paragraphs.slice(1) }
  }
  return { headline: null, paragraphs }
}

// ---- tasks --------------------------------------------------------------------------

export interface TaskSummary {
  achieved: number
  partly: number
  notAchieved: number
  insufficient: number
  judged: number
  all: number
}

export function task_summary(tasks: readonly ReviewTask[]): TaskSummary {
  const count = (r: string) => tasks.filter((x) => x.rating === r).length
  const achieved = count('已达成')
  const partly = count('部分达成')
  const notAchieved = count('未达成')
  const judged = achieved + partly + notAchieved
  return { achieved, partly, notAchieved, insufficient: tasks.length - judged, judged, all: tasks.length }
}

// "Achieved 2 · Insufficient evidence 1": the non-zero counts.
export function task_meta(s: TaskSummary, t: Translate): string {
  const parts: [string, number][] = [
    ['已达成', s.achieved],
    ['部分达成', s.partly],
    ['未达成', s.notAchieved],
    ['证据不足', s.insufficient],
  ]
  return parts
    .filter(([, n]) => n > 0)
    .map(([r, n]) => `${rating_text(r, t)} ${n}`)
    .join(' · ')
}

// A share with its fraction: "100% (2/2)", with full-width brackets in
// Chinese and Japanese text, where they belong.
export function percent_of(part: number, whole: number, locale: string = format_locale()): string {
  const pct = new Intl.NumberFormat(locale, { maximumFractionDigits: 2 }).format((part / whole) * 100)
  return /^(zh|ja)\b/i.test(locale) ? `${pct}%（${part}/${whole}）` : `${pct}% (${part}/${whole})`
}

export function task_completion(s: TaskSummary, locale?: string): string {
  if (s.judged === 0) return '—'
  return percent_of(s.achieved, s.judged, locale)
}

export function task_coverage(s: TaskSummary): string {
  return `${s.judged}/${s.all}`
}

// The ids a task cites: its goal first, each id once.
export function task_ids(task: ReviewTask): string[] {
  const out: string[] = []
  for (const id of [task.goalEvidenceId, ...(task.evidenceIds ?? [])]) if (typeof id === 'string' && id !== '' && !out.includes(id)) out.push(id)
  return out
}

// ---- segments -----------------------------------------------------------------------

export interface SegmentView {
  segment: SegmentReview
  outcome: Assessment | null
  findings: Assessment[]
}

// A segment's outcome counts once the segment is finished (completed null:
// a stored report, where every segment is); segments with nothing to show
// are left out.
export function segment_views(notes: readonly SegmentReview[], completed: number | null): SegmentView[] {
  const out: SegmentView[] = []
  for (const segment of notes) {
    const list = segment.assessments ?? []
    const finished = completed === null || segment.number <= completed
    const outcomeAt = list.findIndex((a) => OUTCOME_DIMENSIONS.has(a.dimension))
    const outcome = finished && outcomeAt >= 0 ? list[outcomeAt] : null
    const findings = list.filter((_, i) => i !== outcomeAt)
    if (!outcome && findings.length === 0) continue
    out.push({ segment, outcome, findings })
  }
  return out
}

// Findings of the execution section: the diagnostic assessments in segment order.
export function diagnostic_findings(notes: readonly SegmentReview[]): Assessment[] {
  return notes.flatMap((s) => (s.assessments ?? []).filter((a) => DIAGNOSTIC_DIMENSIONS.has(a.dimension)))
}

// Segments replaced or joined by number, sorted by number.
export function merge_segments(held: readonly SegmentReview[], incoming: readonly SegmentReview[]): SegmentReview[] {
  const byNumber = new Map<number, SegmentReview>()
  for (const s of held) byNumber.set(s.number, s)
  for (const s of incoming) if (s && typeof s.number === 'number') byNumber.set(s.number, s)
  return [...byNumber.values()].sort((a, b) => a.number - b.number)
}

// ---- execution evidence ---------------------------------------------------------------

export interface LabelledRef {
  ref: EvidenceRef
  labelKey: string
}

// Failures and retry feedback read "Failure feedback", retry actions
// "Same-argument call"; one entry per id, at its first place, with the
// label of its last mention.
export function failure_retry_refs(facts: ExecutionFacts): LabelledRef[] {
  const byId = new Map<string, LabelledRef>()
  const put = (ref: EvidenceRef, labelKey: string) => {
    const held = byId.get(ref.id)
    if (held) held.labelKey = labelKey
    else byId.set(ref.id, { ref, labelKey })
  }
  for (const f of facts.failures) put(f, 'review.result.failureEvidence')
  for (const r of facts.retries) {
    put(r.feedback, 'review.result.failureEvidence')
    put(r.action, 'review.result.retryEvidence')
  }
  return [...byId.values()]
}

// ---- what a report view shows ---------------------------------------------------------

export interface JobData {
  captureId: string
  total: number
  question: string | null
  segments: readonly SegmentReview[]
  segmentDetails: readonly SegmentDetail[]
  evidence: ReadonlyMap<string, EvidenceItem>
}

export interface ShownData {
  segments: readonly SegmentReview[]
  details: readonly SegmentDetail[]
  evidence: ReadonlyMap<string, EvidenceItem>
  captureId: string | null
  total: number
  question: string | null
}

function list<T>(v: T[] | null | undefined): T[] {
  return Array.isArray(v) ? v : []
}

export function evidence_map(items: readonly EvidenceItem[] | null | undefined): Map<string, EvidenceItem> {
  const map = new Map<string, EvidenceItem>()
  for (const e of list(items as EvidenceItem[])) if (e && typeof e.id === 'string') map.set(e.id, e)
  return map
}

export function shown_data(report: ReviewReport | null, job: JobData | null): ShownData {
  if (report) {
    const segments = list(report.segments)
    const total = (typeof report.segmentCount === 'number' && report.segmentCount > 0 ? report.segmentCount : list(report.segmentDetails).length) || job?.total || segments.length
    return {
      segments,
      details: list(report.segmentDetails),
      evidence: evidence_map(report.evidence),
      captureId: report.captureId ?? job?.captureId ?? null,
      total,
      question: report.question ?? null,
    }
  }
  return {
    segments: job?.segments ?? [],
    details: job?.segmentDetails ?? [],
    evidence: job?.evidence ?? new Map(),
    captureId: job?.captureId ?? null,
    total: job?.total || job?.segments.length || 0,
    question: job?.question ?? null,
  }
}

// "Turn 3" or "Turns 2–5".
export function turn_range_text(first: number, last: number, t: Translate): string {
  return first === last ? t('review.round', { n: first }) : t('report.roundRange', { first, last })
}
