// Running and restoring the two reviews of a benchmark comparison against the
// review runtime: one side's run with its progress, and what a stored
// comparison's sides have become since (finished, still running, failed or
// never started).
import type { Channel, CommandLayer } from '../commands'
import { restore_facts } from './facts'
import type { ReviewReport } from './report'
import type { SegmentDetail } from './statistics'
import { benchmark_error, waiting_outcome, type BenchmarkComparison, type BenchmarkOutcome, type Side } from './benchmark'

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
