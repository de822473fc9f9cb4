import { describe, expect, it } from 'vitest'
import {
  codex_tag,
  footer,
  highlight,
  initial_controls,
  controls_active,
  parse_stars,
  serialize_stars,
  short_id,
  should_load_more,
  shown_rows,
  star_key,
  type SessionSummary,
} from '../src/model/nav/sessions'

const row = (path: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  id: path, path, title: path, modified: 0, size: 0, messageCount: 0, ...extra,
})

describe('shown session rows', () => {
  const rows = [
    row('a', { modified: 3, size: 10, messageCount: 1, created: '100' }),
    row('b', { modified: 5, size: 10, messageCount: 9, created: 'not a date' }),
    row('c', { modified: 1, size: 99, messageCount: 9, created: '2020-01-01T00:00:00Z' }),
  ]
  const show = (sort: string, prefs = {}, extra = {}) =>
    shown_rows(rows, [], { ...initial_controls(), sort: sort as never, ...extra }, 'claude', new Set(), prefs).map((r) => r.path)

  it.each([
    ['recent', ['b', 'a', 'c']],
    ['oldest', ['c', 'a', 'b']],
    // "a" was created at 100 ms; "b" has an unreadable creation time and
    // sorts by its modified time (5).
    ['createdRecent', ['c', 'a', 'b']],
    ['createdOldest', ['b', 'a', 'c']],
    ['size', ['c', 'b', 'a']],
    ['messages', ['b', 'c', 'a']],
  ])('orders by %s', (sort, want) => {
    expect(show(sort)).toEqual(want)
  })

  it('keeps pinned rows on top and sunk rows last under every order', () => {
    const prefs = { 'claude::c': 'pinned', 'claude::b': 'sunk' }
    expect(show('recent', prefs)).toEqual(['c', 'a', 'b'])
    expect(show('size', prefs)).toEqual(['c', 'a', 'b'])
  })

  it('filters from the search hits only for queries of two characters or more', () => {
    const hits = [row('z')]
    const controls = (query: string) => ({ ...initial_controls(), query })
    expect(shown_rows(rows, hits, controls('x'), 'claude', new Set(), {}).length).toBe(3)
    expect(shown_rows(rows, hits, controls(' xy '), 'claude', new Set(), {}).map((r) => r.path)).toEqual(['z'])
  })

  it('stars by id, or by path when there is none', () => {
    expect(star_key('codex', { id: '', path: '/p' })).toBe('["codex","path","/p"]')
    const stars = new Set([star_key('claude', { id: '', path: 'a' })])
    const only = { ...initial_controls(), starredOnly: true }
    expect(shown_rows([row('a', { id: '' }), row('b')], [], only, 'claude', stars, {}).map((r) => r.path)).toEqual(['a'])
    // Given an id later, the same session is no longer starred.
    expect(shown_rows([row('a', { id: 'x' })], [], only, 'claude', stars, {})).toEqual([])
  })

  it('reads and writes the star set, refusing unreadable values', () => {
    expect(parse_stars(null)).toEqual(new Set())
    expect(parse_stars('{')).toBeNull()
    expect(parse_stars('[1]')).toBeNull()
    expect(serialize_stars(new Set(['b', 'a', 'B']))).toBe('["B","a","b"]')
  })
})

describe('session list texts and paging', () => {
  it('picks the footer line', () => {
    expect(footer(true, true, 1, 1, 1)).toEqual({ key: 'list.footer.loading' })
    expect(footer(false, controls_active({ ...initial_controls(), sort: 'oldest' }), 50, 50, 120)).toEqual({ key: 'list.footer.matched', n: 50 })
    expect(footer(false, false, 50, 50, 120)).toEqual({ key: 'list.footer.partial', shown: 50, total: 120 })
    expect(footer(false, false, 120, 120, 120)).toEqual({ key: 'list.footer.all', total: 120 })
  })

  it('tags Codex rows, history only first', () => {
    expect(codex_tag('codex', row('codex://t1', { codexArchived: true }))).toBe('list.codex.historyOnly')
    expect(codex_tag('codex', row('/r', { codexArchived: true, codexInternal: true }))).toBe('list.codex.archived')
    expect(codex_tag('codex', row('/r', { codexInternal: true }))).toBe('list.codex.internal')
    expect(codex_tag('claude', row('codex://x'))).toBeNull()
  })

  it.each([
    ['0199a-b2-c3d4', 'c3d4'],
    ['abc/', 'abc'],
    ['x-', 'x-'],
    ['plain', 'plain'],
  ])('shortens id %s to %s', (id, want) => {
    expect(short_id(id)).toBe(want)
  })

  it('asks for the next page only near the end, once per interval, with rows left', () => {
    expect(should_load_more(false, 50, 120, 300, 279)).toBe(true)
    expect(should_load_more(false, 50, 120, 300, 280)).toBe(false)
    expect(should_load_more(false, 50, 120, 299, 0)).toBe(false)
    expect(should_load_more(true, 50, 120, 999, 0)).toBe(false)
    expect(should_load_more(false, 120, 120, 999, 0)).toBe(false)
  })

  it('marks every case-insensitive occurrence of the query', () => {
    expect(highlight('Fix fix FIX', ' fix ')).toEqual([
      { text: 'Fix', hit: true }, { text: ' ', hit: false }, { text: 'fix', hit: true }, { text: ' ', hit: false }, { text: 'FIX', hit: true },
    ])
    expect(highlight('abc', '')).toEqual([{ text: 'abc', hit: false }])
  })
})
