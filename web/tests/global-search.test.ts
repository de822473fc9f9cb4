import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  GlobalSearch,
  add_recent,
  group_hits,
  hit_title,
  last_segment,
  parse_recent,
  step_selection,
  type GlobalHit,
} from '../src/model/nav/global_search'

function hit(project: string, id: string, field: GlobalHit['matchedField'] = 'title', title = 'T ' + id): GlobalHit {
  return {
    projectKey: 'key-' + project,
    projectDisplay: '/work/' + project,
    session: { id, path: `/p/${id}.jsonl`, title, modified: 0, size: 0, messageCount: 0 },
    matchedField: field,
    snippet: 'snip',
  }
}

function harness() {
  const calls: { query: string; scope: string; id: number; answer: (h: GlobalHit[]) => void; fail: (e: unknown) => void }[] = []
  let cancels = 0
  let ids = 0
  const s = new GlobalSearch({
    search: (query, scope, id) =>
      new Promise((answer, fail) => {
        calls.push({ query, scope, id, answer, fail })
      }),
    cancel: () => {
      cancels += 1
      return Promise.resolve()
    },
    next_request_id: () => ++ids,
    error_text: (e) => String((e as Error).message ?? e),
    set_timer: (fn, ms) => setTimeout(fn, ms),
    clear_timer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  })
  return { s, calls, cancels: () => cancels }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('GlobalSearch scheduling', () => {
  it('sends nothing for one character and one search 350 ms after the last key', async () => {
    const { s, calls } = harness()
    s.set_query('a')
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls).toHaveLength(0)
    expect(s.searching).toBe(false)
    s.set_query('ab')
    await vi.advanceTimersByTimeAsync(349)
    expect(calls).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls.map((c) => [c.query, c.scope, c.id])).toEqual([['ab', 'keyword', 1]])
  })

  it('typing quickly sends one request for the final text; an older reply is never shown', async () => {
    const { s, calls, cancels } = harness()
    s.set_query('ab')
    await vi.advanceTimersByTimeAsync(350)
    s.set_query('abc')
    await vi.advanceTimersByTimeAsync(100)
    s.set_query('abcd')
    await vi.advanceTimersByTimeAsync(350)
    expect(calls.map((c) => c.query)).toEqual(['ab', 'abcd'])
    expect(cancels()).toBe(1) // the first was still running
    calls[0].answer([hit('A', 'old')])
    await vi.advanceTimersByTimeAsync(0)
    expect(s.hits).toEqual([])
    expect(s.searching).toBe(true)
    calls[1].answer([hit('A', 'new')])
    await vi.advanceTimersByTimeAsync(0)
    expect(s.hits.map((h) => h.session.id)).toEqual(['new'])
    expect(s.searching).toBe(false)
  })

  it('keeps the previous hits while a new search runs, and shows a failure with no hits', async () => {
    const { s, calls } = harness()
    s.set_query('ab')
    await vi.advanceTimersByTimeAsync(350)
    calls[0].answer([hit('A', '1')])
    await vi.advanceTimersByTimeAsync(0)
    s.set_query('abc')
    expect(s.hits).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(350)
    calls[1].fail(new Error('Search query is too long'))
    await vi.advanceTimersByTimeAsync(0)
    expect(s.error).toBe('Search query is too long')
    expect(s.hits).toEqual([])
    s.schedule() // retry clears the error
    expect(s.error).toBe('')
  })

  it('stopping mid-search cancels natively and drops the reply', async () => {
    const { s, calls, cancels } = harness()
    s.set_query('ab')
    await vi.advanceTimersByTimeAsync(350)
    s.stop()
    expect(cancels()).toBe(1)
    calls[0].answer([hit('A', '1')])
    await vi.advanceTimersByTimeAsync(0)
    expect(s.hits).toEqual([])
    // A pending timer is cleared too: nothing is sent afterwards.
    s.set_query('xy')
    s.stop()
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls).toHaveLength(1)
    expect(cancels()).toBe(1)
  })

  it('changing the scope resets the selection and searches again with the scope', async () => {
    const { s, calls } = harness()
    s.set_query('ab')
    s.selected = 3
    s.set_scope('id')
    expect(s.selected).toBe(0)
    await vi.advanceTimersByTimeAsync(350)
    expect(calls.map((c) => c.scope)).toEqual(['id'])
  })
})

describe('presenting hits', () => {
  it('groups A, B, A as A, A, B and numbers the rows in that order', () => {
    const v = group_hits([hit('A', '1'), hit('B', '2'), hit('A', '3')])
    expect(v.groups.map((g) => [g.heading, g.rows.map((r) => [r.hit.session.id, r.index])])).toEqual([
      ['A', [['1', 0], ['3', 1]]],
      ['B', [['2', 2]]],
    ])
    expect(v.order.map((h) => h.session.id)).toEqual(['1', '3', '2'])
    expect(v.hidden).toBe(0)
  })

  it('shows 80 of 200 hits and counts the rest', () => {
    const hits = Array.from({ length: 200 }, (_, i) => hit('P' + (i % 3), String(i)))
    const v = group_hits(hits)
    expect(v.order).toHaveLength(80)
    expect(v.hidden).toBe(120)
  })

  it.each([
    [0, 1, 3, 1],
    [2, 1, 3, 0],
    [0, -1, 3, 2],
    [1, -1, 3, 0],
    [0, 1, 0, 0],
  ])('step_selection(%i, %i, %i) = %i', (at, d, n, want) => {
    expect(step_selection(at, d, n)).toBe(want)
  })

  it.each([
    ['/work/a/b', 'b'],
    ['C:\\code\\proj\\', 'proj'],
    ['', ''],
  ])('heading of %j is %j', (path, want) => expect(last_segment(path)).toBe(want))

  it('titles fall back to the short id, then a dash', () => {
    expect(hit_title(hit('A', '1', 'title', 'Named'))).toBe('Named')
    expect(hit_title(hit('A', 'abcdef0123456789', 'title', ''))).not.toBe('')
    expect(hit_title({ ...hit('A', '', 'title', ''), session: { ...hit('A', '').session, id: '', title: '' } })).toBe('—')
  })
})

describe('recent queries', () => {
  it.each([
    [null, []],
    ['not json', []],
    ['{"a":1}', []],
    ['["x", 3, "y", null]', ['x', 'y']],
    [JSON.stringify(['1', '2', '3', '4', '5', '6', '7']), ['1', '2', '3', '4', '5', '6']],
  ])('parse_recent(%j)', (raw, want) => expect(parse_recent(raw)).toEqual(want))

  it('puts the query first, removes an older equal entry and keeps six', () => {
    expect(add_recent(['a', 'b', 'c'], ' b ')).toEqual(['b', 'a', 'c'])
    expect(add_recent(['1', '2', '3', '4', '5', '6'], 'new')).toEqual(['new', '1', '2', '3', '4', '5'])
    expect(add_recent(['a'], '  ')).toEqual(['a'])
  })
})
