import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  DETAIL_CONCURRENCY,
  FilterSearch,
  PendingQuery,
  RowDetails,
  type SearchHit,
  type SessionSummary,
} from '../src/model/nav/sessions'

const row = (path: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  id: path, path, title: path, modified: 1, size: 1, messageCount: 0, ...extra,
})

// A promise that the test settles by hand.
function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

const flush = () => vi.advanceTimersByTimeAsync(0)

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('filter search', () => {
  function setup() {
    const calls: { query: string; id: number; reply: ReturnType<typeof deferred<SearchHit[]>> }[] = []
    let ids = 100
    const cancel = vi.fn(() => Promise.resolve(null))
    const fs = new FilterSearch({
      search: (query, id) => {
        const reply = deferred<SearchHit[]>()
        calls.push({ query, id, reply })
        return reply.promise
      },
      cancel,
      next_request_id: () => ++ids,
      error_text: (e) => String((e as Error).message),
    })
    return { fs, calls, cancel }
  }

  it('sends one search after the pause, with a fresh request id, and shows its hits in order', async () => {
    const { fs, calls } = setup()
    fs.set_query('a')
    expect(fs.searching).toBe(false)
    fs.set_query('ab')
    fs.set_query(' abc ')
    expect(fs.searching).toBe(true)
    await vi.advanceTimersByTimeAsync(279)
    expect(calls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls.map((c) => [c.query, c.id])).toEqual([['abc', 101]])
    calls[0].reply.resolve([{ session: row('y') }, { session: row('x') }])
    await flush()
    expect(fs.matched.map((r) => r.path)).toEqual(['y', 'x'])
    expect(fs.searching).toBe(false)
  })

  it('drops the reply of an abandoned search and cancels it while in flight', async () => {
    const { fs, calls, cancel } = setup()
    fs.set_query('first')
    await vi.advanceTimersByTimeAsync(280)
    fs.set_query('second')
    expect(cancel).toHaveBeenCalledTimes(1)
    calls[0].reply.resolve([{ session: row('stale') }])
    await flush()
    expect(fs.matched).toEqual([])
    expect(fs.searching).toBe(true)
    await vi.advanceTimersByTimeAsync(280)
    calls[1].reply.resolve([{ session: row('fresh') }])
    await flush()
    expect(fs.matched.map((r) => r.path)).toEqual(['fresh'])
    // Nothing is in flight now: a change sends no cancel.
    fs.set_query('x')
    expect(cancel).toHaveBeenCalledTimes(1)
    expect(fs.matched).toEqual([])
  })

  it('keeps the error of a failed search and retries at once', async () => {
    const { fs, calls } = setup()
    fs.set_query('boom')
    await vi.advanceTimersByTimeAsync(280)
    calls[0].reply.reject(new Error('Search failed: disk'))
    await flush()
    expect([fs.error, fs.searching, fs.matched]).toEqual(['Search failed: disk', false, []])
    fs.retry()
    expect(fs.error).toBe('')
    await flush()
    expect(calls).toHaveLength(2)
  })

  it('refreshes hits from new pages and searches again at once', async () => {
    const { fs, calls } = setup()
    fs.set_query('ab')
    await vi.advanceTimersByTimeAsync(280)
    calls[0].reply.resolve([{ session: row('p', { title: 'old' }) }, { session: row('q') }])
    await flush()
    fs.loaded_changed([row('p', { title: 'new' })])
    expect(fs.matched.map((r) => r.title)).toEqual(['new', 'q'])
    await flush()
    expect(calls).toHaveLength(2)
  })

  it('forgets everything on reset, and a pending timer never fires', async () => {
    const { fs, calls } = setup()
    fs.set_query('ab')
    fs.reset()
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls).toHaveLength(0)
    expect(fs.searching).toBe(false)
  })
})

describe('pending filter text', () => {
  it('commits 220 ms after the last change, and not while composing', async () => {
    const commit = vi.fn()
    const p = new PendingQuery(commit)
    p.input('a')
    await vi.advanceTimersByTimeAsync(200)
    p.input('ab')
    await vi.advanceTimersByTimeAsync(219)
    expect(commit).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(commit).toHaveBeenLastCalledWith('ab')
    p.composition_start()
    p.input('abに')
    await vi.advanceTimersByTimeAsync(1000)
    expect(commit).toHaveBeenCalledTimes(1)
    p.composition_end('ab日本')
    await vi.advanceTimersByTimeAsync(220)
    expect(commit).toHaveBeenLastCalledWith('ab日本')
  })

  it('clears at once and takes a query set elsewhere', async () => {
    const commit = vi.fn()
    const p = new PendingQuery(commit)
    p.input('abc')
    p.clear()
    expect([p.text, commit.mock.calls]).toEqual(['', [['']]])
    await vi.advanceTimersByTimeAsync(500)
    expect(commit).toHaveBeenCalledTimes(1)
    p.input('zz')
    p.external('')
    expect(p.text).toBe('')
    await vi.advanceTimersByTimeAsync(500)
    expect(commit).toHaveBeenCalledTimes(1)
  })
})

describe('row token totals and last prompts', () => {
  function setup(rows: SessionSummary[]) {
    const current = new Map(rows.map((r) => [r.path, r]))
    const usage: { path: string; reply: ReturnType<typeof deferred<{ total?: unknown } | null>> }[] = []
    const prompts: { path: string; reply: ReturnType<typeof deferred<string | null>> }[] = []
    const details = new RowDetails({
      usage: (path) => {
        const reply = deferred<{ total?: unknown } | null>()
        usage.push({ path, reply })
        return reply.promise
      },
      last_prompt: (path) => {
        const reply = deferred<string | null>()
        prompts.push({ path, reply })
        return reply.promise
      },
      row: (path) => current.get(path),
      changed: () => {},
    })
    return { details, current, usage, prompts }
  }

  it('asks each path once, and a failed total is not asked again', async () => {
    const a = row('a')
    const { details, usage, prompts } = setup([a])
    details.visible(a)
    details.visible(a)
    expect([usage.length, prompts.length]).toEqual([1, 1])
    usage[0].reply.reject(new Error('gone'))
    prompts[0].reply.resolve('last words')
    await flush()
    details.visible(a)
    expect([usage.length, prompts.length]).toEqual([1, 1])
    expect(Number.isNaN(details.totals.get('a'))).toBe(true)
    expect(details.prompts.get('a')).toEqual({ text: 'last words', revision: '1:1' })
  })

  it('asks a prompt again when the row changed meanwhile or later', async () => {
    const a = row('a')
    const { details, current, prompts } = setup([a])
    details.visible(a)
    current.set('a', row('a', { size: 2 }))
    prompts[0].reply.resolve('stale')
    await flush()
    expect(prompts).toHaveLength(2)
    expect(details.prompts.has('a')).toBe(false)
    prompts[1].reply.resolve('fresh')
    await flush()
    expect(details.prompts.get('a')?.text).toBe('fresh')
    current.set('a', row('a', { size: 2, modified: 9 }))
    details.rows_changed()
    expect(prompts).toHaveLength(3)
    prompts[2].reply.resolve('')
    await flush()
    expect(details.prompts.has('a')).toBe(false)
  })

  it('keeps a bounded number of requests out and forgets all on reset', async () => {
    const rows = Array.from({ length: 10 }, (_, i) => row(`r${i}`))
    const { details, usage, prompts } = setup(rows)
    rows.forEach((r) => details.visible(r))
    expect(usage.length + prompts.length).toBe(DETAIL_CONCURRENCY)
    usage[0].reply.resolve({ total: 12345 })
    await flush()
    expect(usage.length + prompts.length).toBe(DETAIL_CONCURRENCY + 1)
    expect(details.totals.get('r0')).toBe(12345)
    details.reset()
    for (const u of usage) u.reply.resolve({ total: 1 })
    for (const p of prompts) p.reply.resolve('x')
    await flush()
    expect([details.totals.size, details.prompts.size]).toEqual([0, 0])
  })
})
