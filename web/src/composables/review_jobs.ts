// Review jobs of the window. A review runs in the review runtime for as long
// as its model needs and may outlive the page that started it: each run is a
// job, shared by every view of the window, whose essentials are kept in
// local storage so that a reload finds it again (detached) and asks the
// runtime how far it got. Jobs are started, followed over the progress
// channel, polled, stopped and resumed here.
import { markRaw, nextTick, reactive, shallowReactive } from 'vue'
import { error_code, type CommandLayer } from '../model/commands'
import type { SegmentDetail } from '../model/review/statistics'
import { evidence_map, merge_segments, type EvidenceItem, type ReviewReport, type SegmentReview } from '../model/review/report'
import { stored_object } from '../model/review/scope'
import { storage_get, storage_remove, storage_set } from './preferences'

// What is kept across a reload.
export interface ReviewJobFields {
  captureId: string
  digest: number[]
  modelVersion: number
  promptVersion: string | number
  question: string | null
  requestId: string
  total: number
  firstRound: number
  lastRound: number
  completed: number
  started: number
}

export type JobState = 'running' | 'detached' | 'paused' | 'complete'

export interface ReviewJob extends ReviewJobFields {
  state: JobState
  error: string
  segmentDetails: readonly SegmentDetail[]
  evidence: ReadonlyMap<string, EvidenceItem>
  segments: readonly SegmentReview[]
  report: ReviewReport | null
  cancellable: boolean
  cancelling: boolean
  cancelError: boolean
}

export interface JobRange {
  firstRound: number
  lastRound: number
  digest: readonly number[]
}

export const LATEST_PREFIX = 'execution-review-latest:'
export const PENDING_PREFIX = 'execution-review-pending:'

export const startsInProgress: Set<string> = reactive(new Set<string>())
const jobs = shallowReactive(new Map<string, ReviewJob>())
const latest = shallowReactive(new Map<string, string>())
// The session each job belongs to, for the per-session checks.
const sessions = new WeakMap<ReviewJob, string>()

export function job_key(sessionKey: string, range: JobRange): string {
  return JSON.stringify([sessionKey, range.digest.join(','), range.firstRound, range.lastRound])
}

function key_of(job: ReviewJob): string {
  return job_key(sessions.get(job) ?? '', job)
}

function persistent(job: ReviewJob): ReviewJobFields {
  return {
    captureId: job.captureId,
    digest: [...job.digest],
    modelVersion: job.modelVersion,
    promptVersion: job.promptVersion,
    question: job.question,
    requestId: job.requestId,
    total: job.total,
    firstRound: job.firstRound,
    lastRound: job.lastRound,
    completed: job.completed,
    started: job.started,
  }
}

function write_pending(job: ReviewJob) {
  const key = PENDING_PREFIX + key_of(job)
  if (job.state === 'complete') storage_remove(key)
  else storage_set(key, JSON.stringify(persistent(job)))
}

function make_job(sessionKey: string, fields: ReviewJobFields, state: JobState, details: readonly SegmentDetail[]): ReviewJob {
  const job = shallowReactive<ReviewJob>({
    ...fields,
    digest: [...fields.digest],
    state,
    error: '',
    segmentDetails: markRaw([...details]),
    evidence: markRaw(new Map()),
    segments: markRaw([]),
    report: null,
    cancellable: false,
    cancelling: false,
    cancelError: false,
  }) as ReviewJob
  sessions.set(job, sessionKey)
  return job
}

function is_int(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v)
}

// A stored entry as job fields, or null when it cannot be a job.
export function read_pending(raw: string | null): ReviewJobFields | null {
  const o = stored_object(raw)
  if (!o) return null
  if (typeof o.requestId !== 'string' || !Array.isArray(o.digest)) return null
  if (!is_int(o.firstRound) || o.firstRound < 1 || !is_int(o.lastRound) || o.lastRound < o.firstRound) return null
  return {
    captureId: typeof o.captureId === 'string' ? o.captureId : '',
    digest: (o.digest as unknown[]).filter((x): x is number => typeof x === 'number'),
    modelVersion: typeof o.modelVersion === 'number' ? o.modelVersion : 0,
    promptVersion: typeof o.promptVersion === 'string' || typeof o.promptVersion === 'number' ? o.promptVersion : '',
    question: typeof o.question === 'string' ? o.question : null,
    requestId: o.requestId,
    total: typeof o.total === 'number' ? o.total : 0,
    firstRound: o.firstRound,
    lastRound: o.lastRound,
    completed: typeof o.completed === 'number' ? o.completed : 0,
    started: typeof o.started === 'number' ? o.started : Date.now(),
  }
}

// The job of a range, or the session's latest job without one. A job found
// only in storage comes back detached and asks the runtime where it is.
export function find_review_job(commands: CommandLayer | null, sessionKey: string, range?: JobRange | null): ReviewJob | null {
  const key = range ? job_key(sessionKey, range) : (latest.get(sessionKey) ?? storage_get(LATEST_PREFIX + sessionKey))
  if (!key) return null
  const held = jobs.get(key)
  if (held) return held
  const fields = read_pending(storage_get(PENDING_PREFIX + key))
  if (!fields) return null
  const job = make_job(sessionKey, fields, 'detached', [])
  jobs.set(key, job)
  if (!latest.has(sessionKey) && !range) latest.set(sessionKey, key)
  if (commands) void poll_review_job(commands, sessionKey, job)
  return job
}

export function create_review_job(commands: CommandLayer, sessionKey: string, fields: ReviewJobFields, details: readonly SegmentDetail[]): ReviewJob {
  const job = make_job(sessionKey, fields, 'running', details)
  jobs.set(job_key(sessionKey, job), job)
  void run_review_job(commands, sessionKey, job, false)
  return job
}

interface ProgressMessage {
  completed?: number
  total?: number
  segments?: SegmentReview[]
  evidence?: EvidenceItem[]
  dimension?: unknown
}

function apply_progress(job: ReviewJob, message: ProgressMessage) {
  if (job.state !== 'running' || !message || typeof message !== 'object' || 'dimension' in message) return
  job.cancellable = true
  if (Array.isArray(message.evidence) && message.evidence.length > 0) {
    const next = new Map(job.evidence)
    for (const [id, item] of evidence_map(message.evidence)) next.set(id, item)
    job.evidence = markRaw(next)
  }
  if (Array.isArray(message.segments) && message.segments.length > 0) job.segments = markRaw(merge_segments(job.segments, message.segments))
  if (typeof message.completed === 'number') job.completed = message.completed
  if (typeof message.total === 'number') job.total = message.total
  write_pending(job)
}

function cut_segments(job: ReviewJob) {
  job.segments = markRaw(job.segments.filter((s) => s.number <= job.completed))
}

function clear_flags(job: ReviewJob) {
  job.cancellable = false
  job.cancelling = false
  job.cancelError = false
}

export async function run_review_job(commands: CommandLayer, sessionKey: string, job: ReviewJob, resume: boolean): Promise<void> {
  if (resume && job.state !== 'paused') return
  const key = job_key(sessionKey, job)
  latest.set(sessionKey, key)
  storage_set(LATEST_PREFIX + sessionKey, key)
  job.state = 'running'
  if (resume) job.started = Date.now()
  job.error = ''
  clear_flags(job)
  write_pending(job)
  try {
    const channel = commands.channel<ProgressMessage>((m) => apply_progress(job, m))
    const reply = await commands.call<ReviewReport>('review_start', {
      captureId: job.captureId,
      modelVersion: job.modelVersion,
      promptVersion: job.promptVersion,
      requestId: job.requestId,
      resume,
      question: job.question,
      onAssessment: channel,
    })
    job.report = markRaw(reply && typeof reply === 'object' ? reply : ({} as ReviewReport))
    job.state = 'complete'
  } catch (err) {
    job.error = error_code(err)
    cut_segments(job)
    job.state = 'paused'
  }
  clear_flags(job)
  if (job.state === 'complete') {
    // The report view takes the report on this update; the job then keeps
    // only its essentials.
    void nextTick(() => {
      if (job.state !== 'complete') return
      job.evidence = markRaw(new Map())
      job.segments = markRaw([])
      job.report = null
    })
  }
  write_pending(job)
}

interface ProgressReply {
  state?: string
  failureCode?: string | null
  segmentDetails?: SegmentDetail[] | null
  extraction?: { evidence?: EvidenceItem[] | null; completed?: number | null; segments?: SegmentReview[] | null } | null
}

export async function poll_review_job(commands: CommandLayer, _sessionKey: string, job: ReviewJob): Promise<void> {
  let reply: ProgressReply
  try {
    reply = (await commands.call<ProgressReply>('review_progress', { requestId: job.requestId })) ?? {}
  } catch (err) {
    job.error = error_code(err)
    job.state = 'paused'
    return
  }
  if (Array.isArray(reply.segmentDetails)) job.segmentDetails = markRaw(reply.segmentDetails)
  const x = reply.extraction
  if (x && typeof x === 'object') {
    job.evidence = markRaw(evidence_map(x.evidence))
    if (typeof x.completed === 'number') job.completed = x.completed
    job.segments = markRaw(merge_segments([], Array.isArray(x.segments) ? x.segments : []))
  }
  if (reply.state === 'PENDING' || reply.state === 'CANCELLING') {
    job.state = 'detached'
    job.cancellable = true
    if (reply.state === 'CANCELLING') job.cancelling = true
  } else {
    job.cancellable = false
    job.cancelling = false
    job.state = reply.state === 'COMPLETE' ? 'complete' : 'paused'
    job.error = typeof reply.failureCode === 'string' ? reply.failureCode : ''
    if (job.state === 'paused') cut_segments(job)
  }
  write_pending(job)
}

export async function stop_review_job(commands: CommandLayer, job: ReviewJob): Promise<void> {
  if (!job.cancellable || job.cancelling || (job.state !== 'running' && job.state !== 'detached')) return
  job.cancelling = true
  job.cancelError = false
  try {
    await commands.call('review_cancel', { requestId: job.requestId })
  } catch {
    if (job.state === 'running' || job.state === 'detached') {
      job.cancelling = false
      job.cancelError = true
    }
  }
}

// ---- what the review panel may offer ------------------------------------------------

export function job_active(job: ReviewJob | null | undefined): boolean {
  return !!job && (job.state === 'running' || job.state === 'detached')
}

// A job of the session that runs or waits detached.
export function session_job_busy(sessionKey: string): boolean {
  for (const job of jobs.values()) if (sessions.get(job) === sessionKey && job_active(job)) return true
  return false
}

// Resuming: a paused job whose plan still holds, under the same model.
export function resume_allowed(job: ReviewJob, configVersion: number | null | undefined): boolean {
  if (job.state !== 'paused' || job.error === 'REVIEW_INVALID_PLAN' || job.error === 'REVIEW_PREVIEW_STALE') return false
  return configVersion === null || configVersion === undefined || job.modelVersion === configVersion
}

// A new start of a range: none yet, finished, stale, or under another model.
export function new_start_allowed(job: ReviewJob | null, configVersion: number | null | undefined): boolean {
  if (!job || job.state === 'complete') return true
  if (job.state === 'paused' && (job.error === 'REVIEW_STALE' || job.error === 'REVIEW_PREVIEW_STALE')) return true
  return typeof configVersion === 'number' && job.modelVersion !== configVersion
}

// Elapsed whole seconds as m:ss.
export function elapsed_text(startedMs: number, nowMs: number): string {
  const s = Math.max(0, Math.floor((nowMs - startedMs) / 1000))
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

// For tests: forget every job of the window.
export function forget_review_jobs(): void {
  jobs.clear()
  latest.clear()
  startsInProgress.clear()
}
