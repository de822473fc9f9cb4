import { describe, expect, it } from 'vitest'
import { waiting_outcome, type BenchmarkComparison } from '../src/model/review/benchmark'
import { restore_side, run_side, start_comparison, type StartSide } from '../src/model/review/benchmark_runs'
import type { ExecutionFacts } from '../src/model/review/facts'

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
      let a = answers[command]
      if (typeof a === 'function') a = a(args)
      if (a instanceof Error) throw a
      return a as T
    },
    call_direct<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
      return this.call<T>(command, args)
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

describe('starting a comparison', () => {
  const facts: ExecutionFacts = { tools: [], calls: 2, knownResults: 2, failures: [], retries: [], comparableRetries: 0, knownRetries: 0, duration: 1, requirements: '[["do it"]]', toolEvidence: [] }
  const start_side = (name: string, local: StartSide['local']): StartSide => ({
    agent: 'claude',
    project: 'proj-' + name,
    session: { path: `/${name}.jsonl`, title: 'Session ' + name },
    firstRound: 2,
    lastRound: 3,
    digest: Array.from({ length: 32 }, (_, i) => i),
    selectedIndices: [4, 5, 6],
    turnStarts: [4, 6],
    facts,
    local,
  })
  const runtime = (extra: Record<string, unknown> = {}) => ({ inputTokens: 50, segmentCount: 1, omittedBlocks: 0, modelVersion: 7, promptVersion: 'execution-3', segmentDetails: [{ number: 1 }], ...extra })
  function runtime_fake(previews: Record<string, Record<string, unknown>>) {
    return fake({
      capture_review_evidence: (a: Record<string, unknown>) => ({ captureId: 'cap' + a.path }),
      review_preview: (a: Record<string, unknown>) => previews[a.captureId as string],
      save_benchmark_comparison: (a: Record<string, unknown>) => a.comparison,
    })
  }
  let n = 0
  const deps = (origins: Record<string, unknown>) => ({ newId: () => `id-${++n}`, writeOrigin: (id: string, o: unknown) => (origins[id] = o) })

  it('captures both sides, saves one comparison with metricsVersion 1 and records where each capture came from', async () => {
    const rt = runtime_fake({ 'cap/b.jsonl': runtime(), 'cap/c.jsonl': runtime() })
    const origins: Record<string, unknown> = {}
    const local = { inputTokens: 50, segmentCount: 1 }
    const { comparison, outcomes } = await start_comparison(rt, { baseline: start_side('b', local), candidate: start_side('c', local) }, 7, deps(origins))
    const saves = rt.calls.filter((c) => c[0] === 'save_benchmark_comparison')
    expect(saves).toHaveLength(1)
    expect(comparison).toMatchObject({ modelVersion: 7, promptVersion: 'execution-3', metricsVersion: 1 })
    expect(comparison.baseline).toMatchObject({ title: 'Session b', firstRound: 2, lastRound: 3, path: '/b.jsonl', captureId: 'cap/b.jsonl', digest: '000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f' })
    expect(comparison.baseline.requestId).not.toBe(comparison.candidate.requestId)
    // The two captures run at once, so their order is not fixed.
    const capture = rt.calls.find((c) => c[0] === 'capture_review_evidence' && c[1].path === '/b.jsonl')![1]
    expect(capture).toMatchObject({ contextIndices: [], selectedIndices: [4, 5, 6], turnStarts: [4, 6], historyScope: { title: 'Session b', firstRound: 2, lastRound: 3 } })
    expect(Object.keys(origins).sort()).toEqual(['cap/b.jsonl', 'cap/c.jsonl'])
    expect(origins['cap/c.jsonl']).toMatchObject({ projectKey: 'proj-c', agent: 'claude', session: { path: '/c.jsonl' } })
    expect(outcomes.baseline).toMatchObject({ state: 'waiting', segmentDetails: [{ number: 1 }] })
    expect(typeof outcomes.baseline.facts?.requirementsDigest).toBe('string')
  })

  it.each([
    ['the prompt versions differ', { promptVersion: 'execution-4' }, { inputTokens: 50, segmentCount: 1 }],
    ['the model changed after the scope page', { modelVersion: 8 }, { inputTokens: 50, segmentCount: 1 }],
    ['the runtime omits what the local preview did not', { omittedBlocks: 2 }, { inputTokens: 50, segmentCount: 1 }],
  ])('saves nothing when %s', async (_name, extra, local) => {
    const rt = runtime_fake({ 'cap/b.jsonl': runtime(), 'cap/c.jsonl': runtime(extra) })
    const origins: Record<string, unknown> = {}
    await expect(start_comparison(rt, { baseline: start_side('b', local), candidate: start_side('c', local) }, 7, deps(origins))).rejects.toThrow('REVIEW_PREVIEW_STALE')
    expect(rt.calls.some((c) => c[0] === 'save_benchmark_comparison')).toBe(false)
    expect(origins).toEqual({})
  })
})
