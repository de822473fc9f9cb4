import { beforeEach, describe, expect, it, vi } from 'vitest'

// Local storage of the page: a map the tests can read.
const stored = vi.hoisted(() => {
  const map = new Map<string, string>()
  const g = globalThis as Record<string, unknown>
  if (!g.navigator) g.navigator = { languages: ['en-US'], language: 'en-US' }
  g.window = {
    localStorage: {
      getItem: (k: string) => map.get(k) ?? null,
      setItem: (k: string, v: string) => void map.set(k, v),
      removeItem: (k: string) => void map.delete(k),
    },
  }
  return map
})
import { nextTick, watch } from 'vue'
import { CommandLayer, type Bridge } from '../src/model/commands'
import {
  LATEST_PREFIX,
  PENDING_PREFIX,
  create_review_job,
  elapsed_text,
  find_review_job,
  forget_review_jobs,
  job_key,
  resume_allowed,
  run_review_job,
  stop_review_job,
  type ReviewJobFields,
} from '../src/composables/review_jobs'

// A bridge whose calls wait until the test answers them, and whose channel
// messages the test sends.
function fake_bridge() {
  const callbacks = new Map<number, (payload: unknown) => void>()
  const calls: { command: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = []
  let nextId = 1
  const bridge: Bridge = {
    invoke: (command, args) =>
      new Promise((resolve, reject) => calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})), resolve, reject })),
    transformCallback: (fn) => {
      const id = nextId++
      callbacks.set(id, fn)
      return id
    },
    unregisterCallback: (id) => void callbacks.delete(id),
    listen: () => Promise.resolve(() => {}),
  }
  let index = 0
  const send = (message: unknown) => {
    const start = calls.find((c) => c.command === 'review_start')
    const id = Number(String(start?.args.onAssessment).split(':')[1])
    callbacks.get(id)?.({ index: index++, message })
  }
  return { layer: new CommandLayer(bridge), calls, send }
}

const SESSION = JSON.stringify(['claude', '/h/.claude/projects/p/s.jsonl'])
const DIGEST = Array.from({ length: 32 }, (_, i) => i)
function fields(extra: Partial<ReviewJobFields> = {}): ReviewJobFields {
  return {
    captureId: 'c'.repeat(64),
    digest: DIGEST,
    modelVersion: 3,
    promptVersion: 'execution-v1',
    question: null,
    requestId: '6f1c0c1e-8f59-4d4f-9a51-2b1e6f3c9d10',
    total: 5,
    firstRound: 1,
    lastRound: 2,
    completed: 0,
    started: 1000,
    ...extra,
  }
}
const seg = (number: number, comment = 'c') => ({ number, firstMessage: 0, lastMessage: 1, assessments: [{ dimension: '任务结果', rating: '已达成', comment, evidenceIds: [] }] })
const settle = () => new Promise((done) => setTimeout(done, 0))

beforeEach(() => {
  forget_review_jobs()
  stored.clear()
})

describe('review runner', () => {
  it('follows progress: a "dimension" message is ignored, Stop waits for the first progress, segments replace by number', async () => {
    const { layer, calls, send } = fake_bridge()
    const job = create_review_job(layer, SESSION, fields(), [])
    expect(job.state).toBe('running')
    expect(calls[0].command).toBe('review_start')
    expect(calls[0].args).toMatchObject({ resume: false, modelVersion: 3, promptVersion: 'execution-v1', question: null })
    expect(String(calls[0].args.onAssessment)).toMatch(/^__CHANNEL__:\d+$/)
    expect(stored.get(LATEST_PREFIX + SESSION)).toBe(job_key(SESSION, job))

    send({ dimension: '选择', rating: '已达成', comment: 'x', evidenceIds: [] })
    expect(job.cancellable).toBe(false)
    await stop_review_job(layer, job)
    expect(calls.some((c) => c.command === 'review_cancel')).toBe(false)

    send({ completed: 1, total: 5, segments: [seg(1)], evidence: [{ id: 'M1.B1', messageIndex: 0, blockIndex: 0 }] })
    send({ completed: 2, total: 5, segments: [seg(2, 'first')] })
    send({ completed: 2, total: 5, segments: [seg(2, 'second')] })
    expect(job.cancellable).toBe(true)
    expect(job.segments.map((s) => [s.number, s.assessments?.[0].comment])).toEqual([
      [1, 'c'],
      [2, 'second'],
    ])
    expect(job.evidence.has('M1.B1')).toBe(true)
    expect(JSON.parse(stored.get(PENDING_PREFIX + job_key(SESSION, job))!).completed).toBe(2)
  })

  it('a failure after 3 of 5 segments keeps segments 1 to 3 and pauses with the code', async () => {
    const { layer, calls, send } = fake_bridge()
    const job = create_review_job(layer, SESSION, fields(), [])
    send({ completed: 3, total: 5, segments: [seg(1), seg(2), seg(3), seg(4)] })
    calls[0].reject(new Error('review failed: REVIEW_CANCELLED (stopped)'))
    await settle()
    expect(job.state).toBe('paused')
    expect(job.error).toBe('REVIEW_CANCELLED')
    expect(job.segments.map((s) => s.number)).toEqual([1, 2, 3])
    expect(resume_allowed(job, 3)).toBe(true)
    expect(resume_allowed(job, 4)).toBe(false)
    // A late message changes nothing once the run has ended.
    send({ completed: 4, total: 5, segments: [seg(4)] })
    expect(job.completed).toBe(3)
  })

  it('a resumed run ends complete: the report is handed over, then the job keeps only its essentials', async () => {
    const { layer, calls } = fake_bridge()
    const job = create_review_job(layer, SESSION, fields({ total: 2 }), [])
    calls[0].reject(new Error('REVIEW_CANCELLED'))
    await settle()
    vi.spyOn(Date, 'now').mockReturnValue(50_000)
    const resumed = run_review_job(layer, SESSION, job, true)
    expect(job.started).toBe(50_000)
    vi.restoreAllMocks()
    expect(calls[1].args.resume).toBe(true)
    let handed: unknown = null
    watch(() => job.report, (r) => (handed = handed ?? r), { flush: 'sync' })
    calls[1].resolve({ captureId: job.captureId, segments: [seg(1), seg(2)] })
    await resumed
    expect(job.state).toBe('complete')
    expect((handed as { segments: unknown[] }).segments.length).toBe(2)
    expect(stored.has(PENDING_PREFIX + job_key(SESSION, job))).toBe(false)
    await nextTick()
    expect(job.report).toBeNull()
  })

  it('a reload finds the stored job detached and polls it once; another state without failureCode pauses with an empty error', async () => {
    const key = job_key(SESSION, fields())
    stored.set(LATEST_PREFIX + SESSION, key)
    stored.set(PENDING_PREFIX + key, JSON.stringify(fields({ completed: 1 })))
    const { layer, calls } = fake_bridge()
    const job = find_review_job(layer, SESSION)!
    expect(job.state).toBe('detached')
    expect(find_review_job(layer, SESSION)).toBe(job)
    expect(calls.map((c) => c.command)).toEqual(['review_progress'])
    calls[0].resolve({ state: 'PENDING', extraction: { completed: 2, segments: [seg(1), seg(2)], evidence: [] } })
    await settle()
    expect(job).toMatchObject({ state: 'detached', cancellable: true, completed: 2 })
    const stopping = stop_review_job(layer, job)
    expect(job.cancelling).toBe(true)
    calls[1].resolve(null)
    await stopping

    const { poll_review_job } = await import('../src/composables/review_jobs')
    const polled = poll_review_job(layer, SESSION, job)
    calls[2].resolve({ state: 'FAILED', extraction: { completed: 1, segments: [seg(1), seg(2)] } })
    await polled
    expect(job).toMatchObject({ state: 'paused', error: '', cancellable: false, cancelling: false })
    expect(job.segments.map((s) => s.number)).toEqual([1])
    expect(resume_allowed(job, undefined)).toBe(true)
  })

  it.each([
    ['firstRound 0', { firstRound: 0 }],
    ['lastRound before firstRound', { firstRound: 3, lastRound: 2 }],
    ['no requestId', { requestId: 7 }],
  ])('a stored entry with %s is ignored', (_name, bad) => {
    const key = job_key(SESSION, fields())
    stored.set(LATEST_PREFIX + SESSION, key)
    stored.set(PENDING_PREFIX + key, JSON.stringify({ ...fields(), ...bad }))
    const { layer, calls } = fake_bridge()
    expect(find_review_job(layer, SESSION)).toBeNull()
    expect(calls).toEqual([])
  })

  it('a failed stop request lets the run go on and can be tried again', async () => {
    const { layer, calls, send } = fake_bridge()
    const job = create_review_job(layer, SESSION, fields(), [])
    send({ completed: 0, total: 5, segments: [] })
    const stopping = stop_review_job(layer, job)
    calls[1].reject(new Error('REVIEW_RUNTIME_UNAVAILABLE'))
    await stopping
    expect(job).toMatchObject({ state: 'running', cancelling: false, cancelError: true })
  })

  it.each([
    [0, '0:00'],
    [125_400, '2:05'],
    [-5_000, '0:00'],
  ])('%i ms elapsed read %s', (ms, text) => {
    expect(elapsed_text(1_000, 1_000 + ms)).toBe(text)
  })
})
