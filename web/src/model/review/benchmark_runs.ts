// Running and restoring the two reviews of a benchmark comparison against the
// review runtime: one side's run with its progress, and what a stored
// comparison's sides have become since (finished, still running, failed or
// never started).
import type { Channel, CommandLayer } from '../commands'
import { make_snapshot, restore_facts, type ExecutionFacts } from './facts'
import type { ReviewReport } from './report'
import { origin_record, type ReviewOrigin } from './scope'
import type { SegmentDetail } from './statistics'
import {
  benchmark_error,
  digest_hex,
  previews_stale,
  session_title,
  waiting_outcome,
  type BenchmarkComparison,
  type BenchmarkOutcome,
  type BenchmarkSide,
  type LocalPreview,
  type RuntimePreview,
  type SessionRecord,
  type Side,
} from './benchmark'

type Commands = Pick<CommandLayer, 'call'> & { channel<T>(handler: (m: T) => void): Channel<T> }

interface ProgressMessage {
  completed?: number
  total?: number
  segments?: unknown[]
}

function progress_of(v: { completed?: unknown; total?: unknown } | null | undefined): BenchmarkOutcome['progress'] {
  if (!v || typeof v.completed !== 'number' || typeof v.total !== 'number') return null
  return { completed: v.completed, total: v.total }
}

// Runs one side; the outcome object is changed in place as the run goes on.
export async function run_side(commands: Commands, comparison: BenchmarkComparison, side: Side, resume: boolean, outcome: BenchmarkOutcome): Promise<void> {
  outcome.state = 'running'
  outcome.error = ''
  const s = comparison[side]
  try {
    const channel = commands.channel<ProgressMessage>((m) => {
      if (m && typeof m === 'object' && Array.isArray(m.segments)) outcome.progress = progress_of(m) ?? outcome.progress
    })
    const reply = await commands.call<ReviewReport>('review_start', {
      captureId: s.captureId,
      modelVersion: comparison.modelVersion,
      promptVersion: comparison.promptVersion,
      requestId: s.requestId,
      resume,
      onAssessment: channel,
    })
    outcome.report = reply && typeof reply === 'object' ? reply : {}
    outcome.state = 'complete'
  } catch (err) {
    const code = benchmark_error(err)
    // Another window or an earlier start still runs it: follow it instead.
    if (code === 'REVIEW_IN_PROGRESS') {
      outcome.state = 'detached'
      outcome.error = ''
    } else {
      outcome.state = 'failed'
      outcome.error = code
    }
  }
}

interface ProgressReply {
  state?: string
  failureCode?: string | null
  segmentDetails?: SegmentDetail[] | null
  executionSnapshot?: unknown
  extraction?: { completed?: number | null; total?: number | null } | null
}

function details_of(v: unknown): SegmentDetail[] {
  return Array.isArray(v) ? (v as SegmentDetail[]) : []
}

// The capture itself tells the segments and facts of a side whose run the
// runtime does not know (yet); the side waits to be run.
async function restore_from_capture(commands: Commands, captureId: string, outcome: BenchmarkOutcome): Promise<void> {
  try {
    const preview = await commands.call<{ segmentDetails?: unknown; executionSnapshot?: unknown }>('review_preview', { captureId })
    outcome.segmentDetails = details_of(preview?.segmentDetails)
    outcome.facts = restore_facts(preview?.executionSnapshot, outcome.segmentDetails)
  } catch {
    // Without its preview the side still runs; only the figures are missing.
  }
}

export async function restore_side(commands: Commands, comparison: BenchmarkComparison, side: Side): Promise<BenchmarkOutcome> {
  const outcome = waiting_outcome()
  const s = comparison[side]
  let reply: ProgressReply
  try {
    reply = (await commands.call<ProgressReply>('review_progress', { requestId: s.requestId })) ?? {}
  } catch (err) {
    const code = benchmark_error(err)
    // The runtime's answer for a run it never saw: the same as "NOT_FOUND".
    if (code === 'REVIEW_NOT_FOUND') await restore_from_capture(commands, s.captureId, outcome)
    else {
      outcome.state = 'failed'
      outcome.error = code
    }
    return outcome
  }
  if (reply.state === 'COMPLETE') {
    try {
      const report = (await commands.call<ReviewReport>('review_detail', { id: s.requestId })) ?? {}
      outcome.report = report
      outcome.segmentDetails = details_of(report.segmentDetails)
      outcome.facts = restore_facts(report.executionSnapshot, outcome.segmentDetails)
      outcome.state = 'complete'
    } catch (err) {
      outcome.state = 'failed'
      outcome.error = benchmark_error(err)
    }
    return outcome
  }
  if (reply.state === 'NOT_FOUND') {
    await restore_from_capture(commands, s.captureId, outcome)
    return outcome
  }
  outcome.segmentDetails = details_of(reply.segmentDetails)
  outcome.facts = restore_facts(reply.executionSnapshot, outcome.segmentDetails)
  if (reply.state === 'PENDING' || reply.state === 'CANCELLING') {
    outcome.state = 'detached'
    outcome.progress = progress_of(reply.extraction) ?? (typeof reply.extraction?.completed === 'number' ? { completed: reply.extraction.completed, total: outcome.segmentDetails.length } : null)
  } else {
    outcome.state = 'failed'
    outcome.error = typeof reply.failureCode === 'string' && reply.failureCode ? reply.failureCode : 'REVIEW_FAILED'
  }
  return outcome
}

// ---- starting a comparison ------------------------------------------------------------

export interface StartSide {
  agent: 'claude' | 'codex'
  project: string
  session: SessionRecord
  firstRound: number
  lastRound: number
  // The watch digest of the transcript the range was chosen in (32 numbers).
  digest: readonly number[]
  selectedIndices: number[]
  turnStarts: number[]
  facts: ExecutionFacts
  local: LocalPreview & { segmentDetails?: SegmentDetail[] }
}

export interface StartDeps {
  newId: () => string
  writeOrigin: (captureId: string, origin: ReviewOrigin) => void
}

async function capture_side(commands: Commands, s: StartSide, newId: () => string) {
  const snapshot = await make_snapshot(s.facts)
  const scope = { title: session_title(s.session), firstRound: s.firstRound, lastRound: s.lastRound }
  const receipt = await commands.call<{ captureId?: string }>('capture_review_evidence', {
    agent: s.agent,
    path: s.session.path,
    watchDigest: [...s.digest],
    selectedIndices: s.selectedIndices,
    contextIndices: [],
    turnStarts: s.turnStarts,
    historyScope: scope,
    executionSnapshot: snapshot,
  })
  const captureId = receipt?.captureId
  if (typeof captureId !== 'string' || captureId === '') throw new Error('REVIEW_INVALID_PLAN')
  const runtime = (await commands.call<RuntimePreview & { segmentDetails?: SegmentDetail[] }>('review_preview', { captureId })) ?? {}
  const side: BenchmarkSide = { ...scope, agent: s.agent, path: s.session.path, digest: digest_hex(s.digest), captureId, requestId: newId() }
  const facts: ExecutionFacts = { ...s.facts, requirementsDigest: snapshot.requirementsDigest }
  return { side, runtime, facts }
}

// Captures both sides at once, refuses a start whose runtime previews differ
// from what the user checked, and stores the comparison; the sides are then
// ready to run. Failures are thrown with their code in the message.
export async function start_comparison(
  commands: Commands & Pick<CommandLayer, 'call_direct'>,
  sides: Record<Side, StartSide>,
  modelVersion: number,
  deps: StartDeps,
): Promise<{ comparison: BenchmarkComparison; outcomes: Record<Side, BenchmarkOutcome> }> {
  const [b, c] = await Promise.all([capture_side(commands, sides.baseline, deps.newId), capture_side(commands, sides.candidate, deps.newId)])
  const local = { baseline: sides.baseline.local, candidate: sides.candidate.local }
  if (previews_stale(local, { baseline: b.runtime, candidate: c.runtime }, modelVersion)) throw new Error('REVIEW_PREVIEW_STALE')
  const own: BenchmarkComparison = {
    id: deps.newId(),
    baseline: b.side,
    candidate: c.side,
    modelVersion,
    promptVersion: String(b.runtime.promptVersion ?? ''),
    metricsVersion: 1,
  }
  const saved = await commands.call_direct<BenchmarkComparison>('save_benchmark_comparison', { comparison: own })
  const comparison = saved && typeof saved === 'object' && typeof saved.id === 'string' && saved.baseline && saved.candidate ? saved : own
  const outcomes = {} as Record<Side, BenchmarkOutcome>
  for (const [side, got] of [['baseline', b], ['candidate', c]] as const) {
    const s = sides[side]
    const details = s.local.segmentDetails?.length ? s.local.segmentDetails : details_of(got.runtime.segmentDetails)
    outcomes[side] = { ...waiting_outcome(), facts: got.facts, segmentDetails: details }
    deps.writeOrigin(got.side.captureId, origin_record(s.project, s.agent, s.session, s.digest))
  }
  return { comparison, outcomes }
}
