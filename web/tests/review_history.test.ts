import { describe, expect, it } from 'vitest'
import {
  comparison_runs,
  comparison_turns,
  group_entries,
  merge_comparisons,
  paths_to_ask,
  read_entries,
  session_label,
  unmark,
  usable_title,
  type HistoryEntry,
} from '../src/model/review/history'
import type { ReviewOrigin } from '../src/model/review/scope'

const entry = (id: string, agent: string, path: string, title?: string): HistoryEntry => ({
  id,
  sourceAgent: agent,
  sessionPath: path,
  captureId: 'c'.repeat(64),
  scope: { title, firstRound: 1, lastRound: 2 },
})
const ROLLOUT = '/h/.codex/sessions/2026/05/01/rollout-2026-05-01T08-00-00-abc.jsonl'

describe('review history lists', () => {
  it('groups entries by agent and path in first-seen order, leaving out excluded ids', () => {
    const list = [entry('1', 'claude', '/a'), entry('2', 'codex', '/a'), entry('3', 'claude', '/b'), entry('4', 'claude', '/a')]
    const groups = group_entries(list, new Set(['3']))
    expect(groups.map((g) => [g.agent, g.path, g.entries.map((e) => e.id)])).toEqual([
      ['claude', '/a', ['1', '4']],
      ['codex', '/a', ['2']],
    ])
  })

  it('keeps only entries it can list from a reply page', () => {
    expect(read_entries([entry('1', 'claude', '/a'), null, 7, { id: 2 }])).toHaveLength(1)
    expect(read_entries({ not: 'a list' })).toEqual([])
  })

  it.each([
    ['Fix the login form', true],
    ['   ', false],
    ['/s/abc.jsonl', false],
    ['abc.jsonl', false],
    ['rollout-2026-05-01T08-00-00-abc.jsonl', false],
    ['ROLLOUT-x.JSONL.ZST', false],
    ['rollout-.jsonl', true],
    ['rollout notes.jsonl draft', true],
  ])('title %j is usable for /s/abc.jsonl: %s', (title, usable) => {
    expect(usable_title(title, '/s/abc.jsonl')).toBe(usable)
  })

  it('labels a session from its metadata, else its scope title, else as untitled', () => {
    const meta = { path: ROLLOUT, title: 'Port the parser', project: 'demo', projectPath: '/work/demo' }
    expect(session_label('codex', ROLLOUT, 'rollout-2026-05-01T08-00-00-abc.jsonl', meta, null, 'Untitled session')).toEqual({
      agent: 'Codex',
      title: 'Port the parser',
      project: 'demo',
      projectPath: '/work/demo',
    })
    expect(session_label('codex', ROLLOUT, 'rollout-2026-05-01T08-00-00-abc.jsonl', undefined, null, 'Untitled session')).toEqual({
      agent: 'Codex',
      title: 'Untitled session',
      project: null,
      projectPath: null,
    })
  })

  it('takes the project from the review-origin record when the metadata is missing', () => {
    const origin = (cwd?: string): ReviewOrigin => ({
      projectKey: '-work-demo',
      agent: 'claude',
      session: { path: '/s/abc.jsonl', ...(cwd ? { cwd } : {}) },
      digest: new Array(32).fill(0),
    })
    expect(session_label('claude', '/s/abc.jsonl', 'Tidy', undefined, origin('/work/demo/app'), 'U')).toMatchObject({
      agent: 'Claude Code',
      title: 'Tidy',
      project: 'app',
      projectPath: '/work/demo/app',
    })
    expect(session_label('claude', '/s/abc.jsonl', 'Tidy', undefined, origin(), 'U')).toMatchObject({ project: '-work-demo' })
    expect(session_label('other', '/s/abc.jsonl', null, undefined, null, 'U').agent).toBe('other')
  })

  it('asks for the metadata of each path once per agent, and again after a failed call', () => {
    const asked = new Set<string>()
    const pairs = [
      { agent: 'claude', path: '/a' },
      { agent: 'codex', path: '/a' },
      { agent: 'claude', path: '/a' },
      { agent: 'claude', path: '/b' },
    ]
    expect(paths_to_ask(pairs, 'claude', asked)).toEqual(['/a', '/b'])
    expect(paths_to_ask(pairs, 'codex', asked)).toEqual(['/a'])
    expect(paths_to_ask(pairs, 'claude', asked)).toEqual([])
    unmark(asked, 'claude', ['/b'])
    expect(paths_to_ask(pairs, 'claude', asked)).toEqual(['/b'])
  })
})

describe('benchmark comparisons in the history view', () => {
  const side = (requestId: string, firstRound = 2, lastRound = 2) => ({ agent: 'claude', path: '/p', firstRound, lastRound, requestId })
  const cmp = (id: string) => ({ id, baseline: side(id + '-b'), candidate: side(id + '-c', 1, 3) })

  it('appends only comparisons not held yet and counts what was new', () => {
    const first = merge_comparisons([], [cmp('a'), cmp('b')])
    expect(first.added.map((c) => c.id)).toEqual(['a', 'b'])
    const second = merge_comparisons(first.list, [cmp('b'), cmp('c'), { id: 'broken' }])
    expect(second.list.map((c) => c.id)).toEqual(['a', 'b', 'c'])
    expect(second.added.map((c) => c.id)).toEqual(['c'])
  })

  it('names the runs of both sides, which are not listed as session reviews', () => {
    expect([...comparison_runs([cmp('a')])]).toEqual(['a-b', 'a-c'])
  })

  it('writes one turn or a range of turns', () => {
    expect(comparison_turns(side('x'))).toBe('第 2 轮')
    expect(comparison_turns(side('x', 1, 3))).toBe('第 1–3 轮')
  })
})
