import { describe, expect, it } from 'vitest'
import { waiting_outcome, type BenchmarkComparison } from '../src/model/review/benchmark'
import { restore_side, run_side } from '../src/model/review/benchmark_runs'

const side = (n: string) => ({ title: n, firstRound: 1, lastRound: 1, agent: 'codex', path: `/${n}.jsonl`, digest: 'a'.repeat(64), captureId: `cap-${n}`, requestId: `req-${n}` })
const comparison: BenchmarkComparison = { id: 'c', baseline: side('b'), candidate: side('c'), modelVersion: 2, promptVersion: 'execution-1', metricsVersion: 1 }
const snapshot = { version: 1, calls: 4, knownResults: 4, failureCount: 1, comparableRetries: 0, knownRetries: 0, retryCount: 0, duration: 3, requirementsDigest: 'd', failures: [], toolEvidence: [], retries: [] }

// Answers by command: a value, or an Error to throw.
function fake(answers: Record<string, unknown>, messages: unknown[] = []) {
  const calls: [string, Record<string, unknown>][] = []
  return {
    calls,
    channel<T>(handler: (m: T) => void) {
      for (const m of messages) handler(m as T)
      return { id: 1 } as never
    },
    async call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push([command, args])
      const a = answers[command]
      if (a instanceof Error) throw a
      return a as T
    },
  }
}

describe('running a side', () => {
  it('sends the side and the comparison, follows progress and completes with the report', async () => {
    const rt = fake({ review_start: { segments: [] } }, [{ completed: 1, total: 2, segments: [{}] }, { completed: 9, total: 9 }])
    const o = waiting_outcome()
    await run_side(rt, comparison, 'candidate', true, o)
    expect(rt.calls[0][1]).toMatchObject({ captureId: 'cap-c', requestId: 'req-c', modelVersion: 2, promptVersion: 'execution-1', resume: true })
    expect(rt.calls[0][1]).not.toHaveProperty('question')
    expect(o).toMatchObject({ state: 'complete', error: '', progress: { completed: 1, total: 2 }, report: { segments: [] } })
  })

  it.each([
    ['REVIEW_IN_PROGRESS: already running', 'detached', ''],
    ['runtime: REVIEW_MODEL_FAILED', 'failed', 'REVIEW_MODEL_FAILED'],
  ])('a failure "%s" leaves the side %s', async (message, state, error) => {
    const o = waiting_outcome()
    await run_side(fake({ review_start: new Error(message) }), comparison, 'baseline', false, o)
    expect([o.state, o.error]).toEqual([state, error])
  })
})

describe('restoring a side', () => {
  it('a finished run reads its report and the facts of its snapshot', async () => {
    const rt = fake({ review_progress: { state: 'COMPLETE' }, review_detail: { executionSnapshot: snapshot, segmentDetails: [{ number: 1 }] } })
    const o = await restore_side(rt, comparison, 'baseline')
    expect(rt.calls.map((c) => c[0])).toEqual(['review_progress', 'review_detail'])
    expect(rt.calls[1][1]).toEqual({ id: 'req-b' })
    expect(o.state).toBe('complete')
    expect(o.facts?.calls).toBe(4)
  })

  it.each([
    ['an unknown state', { state: 'NOT_FOUND' }],
    ['the runtime\'s unknown-run failure', new Error('REVIEW_NOT_FOUND')],
  ])('%s waits, with the capture\'s figures', async (_name, progress) => {
    const rt = fake({ review_progress: progress, review_preview: { executionSnapshot: snapshot, segmentDetails: [] } })
    const o = await restore_side(rt, comparison, 'candidate')
    expect(rt.calls[1]).toEqual(['review_preview', { captureId: 'cap-c' }])
    expect([o.state, o.error, o.facts?.calls]).toEqual(['waiting', '', 4])
  })

  it('a failed capture preview still leaves the side waiting', async () => {
    const o = await restore_side(fake({ review_progress: { state: 'NOT_FOUND' }, review_preview: new Error('EVIDENCE_GONE') }), comparison, 'candidate')
    expect([o.state, o.facts]).toEqual(['waiting', null])
  })

  it.each([
    [{ state: 'PENDING', extraction: { completed: 1, total: 3 }, executionSnapshot: snapshot }, 'detached', ''],
    [{ state: 'FAILED', failureCode: 'REVIEW_MODEL_FAILED' }, 'failed', 'REVIEW_MODEL_FAILED'],
    [{ state: 'CANCELLED' }, 'failed', 'REVIEW_FAILED'],
    [new Error('REVIEW_RUNTIME_UNAVAILABLE'), 'failed', 'REVIEW_RUNTIME_UNAVAILABLE'],
  ])('progress %j makes the side %s', async (progress, state, error) => {
    const o = await restore_side(fake({ review_progress: progress }), comparison, 'baseline')
    expect([o.state, o.error]).toEqual([state, error])
    if (state === 'detached') expect([o.progress, o.facts?.calls]).toEqual([{ completed: 1, total: 3 }, 4])
  })
})
