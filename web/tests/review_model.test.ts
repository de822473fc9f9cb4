import { describe, expect, it } from 'vitest'
import { createHash } from 'node:crypto'
import type { Block, Msg } from '../src/model/transcript/types'
import { build_turns } from '../src/model/transcript/viewmodel'
import { translate } from '../src/model/i18n'
import {
  canonical_input,
  compute_facts,
  make_snapshot,
  restore_facts,
  result_rows,
  result_status,
  row_text,
  tool_ranking,
  type ExecutionFacts,
} from '../src/model/review/facts'
import { aggregate_statistics, format_usd, type SegmentDetail } from '../src/model/review/statistics'
import {
  filter_options,
  index_lists,
  make_range,
  origin_record,
  read_origin,
  review_turns,
  scope_error,
  turn_options,
} from '../src/model/review/scope'

const LOCALE = 'en-US'
const t = (key: string, values?: Record<string, unknown>) => translate('en', key, values)
let ids = 0
const text = (s: string): Block => ({ kind: 'text', text: s, blockId: `b${++ids}` })
const use = (toolId: string, toolName: string | null, input: unknown, extra: Partial<Block> = {}): Block => ({
  kind: 'tool_use',
  toolId,
  toolName,
  toolInput: typeof input === 'string' ? input : JSON.stringify(input),
  blockId: `b${++ids}`,
  ...extra,
})
const result = (toolId: string, body: string, extra: Partial<Block> = {}): Block => ({ kind: 'tool_result', toolId, text: body, blockId: `b${++ids}`, ...extra })
const msg = (role: string, blocks: Block[], extra: Partial<Msg> = {}): Msg => ({ role, blocks, msgId: `m${++ids}`, ...extra })
const at = (s: number) => new Date(Date.UTC(2026, 0, 5, 9, 0, s)).toISOString()
const FAIL = JSON.stringify({ success: false })
const OK = JSON.stringify({ success: true })

function facts_of(msgs: Msg[], agent = 'claude'): ExecutionFacts {
  return compute_facts(msgs, build_turns(msgs, true), agent, LOCALE)
}

describe('result status', () => {
  const call = use('c', 'Lookup', { name: 'x' })
  it.each<[string, Partial<Block>, string, string]>([
    ['claude isError before an exit code of 0', { isError: true, exitCode: 0, text: OK }, 'claude', 'failed'],
    ['codex isError is not looked at first', { isError: true, exitCode: 0 }, 'codex', 'succeeded'],
    ['exit code 0 wins over the text', { exitCode: 0, text: '{"success":false}' }, 'codex', 'succeeded'],
    ['exit code other than 0', { exitCode: 2, text: OK }, 'codex', 'failed'],
    ['text not JSON', { text: 'oops' }, 'claude', 'unknown'],
    ['an array is no object', { text: '[{"success":false}]' }, 'claude', 'unknown'],
    ['status failed', { text: '{"status":"failed"}' }, 'claude', 'failed'],
    ['blank error text is no failure', { text: '{"error":"  ","status":"succeeded"}' }, 'claude', 'succeeded'],
    ['error object', { text: '{"error":{}}' }, 'claude', 'failed'],
    ['error array is no failure', { text: '{"error":[]}' }, 'claude', 'unknown'],
    ['count with the asked names', { text: '{"count":3,"name":"x"}' }, 'claude', 'succeeded'],
    ['count with another name', { text: '{"count":3,"name":"y"}' }, 'claude', 'unknown'],
  ])('%s', (_, over, agent, want) => {
    expect(result_status({ kind: 'tool_result', toolId: 'c', ...over }, call, agent)).toBe(want)
  })
})

describe('execution facts', () => {
  it('inputs that differ only in key order are the same canonical input', () => {
    expect(canonical_input('{"b":1,"a":{"d":[2,{"z":1,"y":0}],"c":3}}')).toBe(canonical_input('{"a":{"c":3,"d":[2,{"y":0,"z":1}]},"b":1}'))
    expect(canonical_input('not json')).toBe('not json')
    expect(canonical_input(null)).toBeNull()
  })

  // Two calls of one tool by one owner in one turn: [comparable, known, retries].
  it.each<[string, string, unknown, unknown, [number, number, number]]>([
    ['equal inputs after a failure', FAIL, { a: 1, b: 2 }, { b: 2, a: 1 }, [1, 1, 1]],
    ['different inputs after a failure', FAIL, { a: 1 }, { a: 2 }, [1, 1, 0]],
    ['equal inputs after an unknown result', 'plain text', { a: 1 }, { a: 1 }, [1, 0, 0]],
    ['equal inputs after a success', OK, { a: 1 }, { a: 1 }, [1, 1, 0]],
  ])('retry: %s', (_, first, in1, in2, want) => {
    const msgs = [
      msg('user', [text('do it')], { timestamp: at(0) }),
      msg('assistant', [use('t1', 'Read', in1)]),
      msg('user', [result('t1', first)]),
      msg('assistant', [use('t2', 'Read', in2)]),
      msg('user', [result('t2', OK)]),
    ]
    const f = facts_of(msgs)
    expect([f.comparableRetries, f.knownRetries, f.retries.length]).toEqual(want)
    if (want[2]) expect(f.retries[0]).toMatchObject({ id: f.toolEvidence[1].id, feedback: { messageIndex: 2 }, action: { messageIndex: 3 } })
  })

  it('a failure reported after the repeated call was made is no retry', () => {
    const msgs = [msg('user', [text('go')]), msg('assistant', [use('t1', 'Read', { a: 1 }), use('t2', 'Read', { a: 1 })]), msg('user', [result('t1', FAIL), result('t2', OK)])]
    const f = facts_of(msgs)
    expect([f.comparableRetries, f.knownRetries, f.retries.length]).toEqual([1, 1, 0])
  })

  it('a call without a tool name counts in calls and failures, never in retries', () => {
    const msgs = [
      msg('user', [text('go')]),
      msg('assistant', [use('t1', null, { a: 1 })]),
      msg('user', [result('t1', FAIL)]),
      msg('assistant', [use('t2', null, { a: 1 })]),
      msg('user', [result('t2', FAIL)]),
    ]
    const f = facts_of(msgs)
    expect(f.calls).toBe(2)
    expect(f.failures).toHaveLength(2)
    expect(f.tools).toEqual([{ name: '—', count: 2 }])
    expect([f.comparableRetries, f.knownRetries, f.retries.length]).toEqual([0, 0, 0])
  })

  it('a repeated toolId in one turn and owner is one call; owners are kept apart', () => {
    const msgs = [
      msg('user', [text('go')]),
      msg('assistant', [use('t1', 'Bash', { c: 'ls' })]),
      msg('assistant', [use('t1', 'Bash', { c: 'ls' })]),
      msg('user', [result('t1', FAIL)]),
      msg('assistant', [use('t1', 'Bash', { c: 'ls' }, { agentAuthor: 'helper' })]),
    ]
    const f = facts_of(msgs)
    expect(f.calls).toBe(2)
    expect(f.tools).toEqual([{ name: 'Bash', count: 2 }])
  })

  it('a script call is not counted, the calls made inside it are', () => {
    const msgs = [
      msg('user', [text('go')]),
      msg('assistant', [use('x1', 'exec', 'code'), use('n1', 'Read', { p: 1 }, { codeModeParentId: 'x1' })]),
    ]
    const f = facts_of(msgs, 'codex')
    expect(f.tools).toEqual([{ name: 'Read', count: 1 }])
  })

  it('60 failures give failureCount 60 and at most 50 locations; a failure without msgId has none', async () => {
    const msgs: Msg[] = [msg('user', [text('go')])]
    for (let i = 0; i < 60; i++) {
      msgs.push(msg('assistant', [use(`t${i}`, `Tool${i}`, { i })]))
      msgs.push(msg('user', [result(`t${i}`, FAIL)], i === 0 ? { msgId: undefined } : {}))
    }
    const f = facts_of(msgs)
    expect(f.failures).toHaveLength(60)
    const snap = await make_snapshot(f)
    expect(snap.failureCount).toBe(60)
    expect(snap.failures).toHaveLength(49)
    expect(snap.toolEvidence).toHaveLength(50)
    expect(snap.failures[0]).toEqual({ messageIndex: 4, blockIndex: 0, msgId: msgs[4].msgId, blockId: msgs[4].blocks[0].blockId })
  })

  it('requirements: the texts of every prompt; an image makes them and their digest null', async () => {
    const plain = [msg('user', [text('  fix the bug ')], { timestamp: at(0) }), msg('assistant', [text('done')], { timestamp: at(42) })]
    const f = facts_of(plain)
    expect(f.requirements).toBe('[["fix the bug"]]')
    expect(f.duration).toBe(42)
    const snap = await make_snapshot(f)
    expect(snap.requirementsDigest).toBe(createHash('sha256').update('[["fix the bug"]]', 'utf8').digest('hex'))
    const image = [msg('user', [text('look'), { kind: 'image', imageSrc: 'x.png' }]), msg('assistant', [text('ok')])]
    const g = facts_of(image)
    expect(g.requirements).toBeNull()
    expect((await make_snapshot(g)).requirementsDigest).toBeNull()
  })

  it('a last turn without a final message gives no duration', () => {
    const msgs = [msg('user', [text('go')], { timestamp: at(0) }), msg('assistant', [use('t1', 'Read', {})], { timestamp: at(5) })]
    expect(facts_of(msgs).duration).toBeNull()
  })
})

describe('snapshot, restore and rows', () => {
  const details: SegmentDetail[] = [
    { number: 1, statistics: { modelCalls: 2, totalTokens: 100, tools: [{ name: 'Read', count: 3 }] } },
    { number: 2, statistics: { modelCalls: 1, totalTokens: 50, tools: [{ name: 'Bash', count: 3 }, { name: 'Read', count: 1 }] } },
  ]

  it('a snapshot of version 2 gives no facts; rows built from facts read "Not recorded"', () => {
    expect(restore_facts({ version: 2, calls: 3 }, details)).toBeNull()
    const rows = result_rows(null, details)
    expect(rows.results.map((r) => row_text(r, t, { locale: LOCALE }))).toEqual(['Not recorded', 'Not recorded'])
    expect(rows.usage.map((r) => r.value)).toEqual([7, 3, 150, null])
  })

  it('restores a version 1 snapshot with its labels and counts', () => {
    const loc = (m: number) => ({ messageIndex: m, blockIndex: 0, msgId: `m${m}`, blockId: `b${m}` })
    const f = restore_facts(
      { version: 1, calls: 4, knownResults: 3, failureCount: 60, comparableRetries: 1, knownRetries: 1, retryCount: 1, duration: 9, requirementsDigest: null, failures: [loc(2)], toolEvidence: [loc(1)], retries: [{ feedback: loc(2), action: loc(3) }] },
      details,
      t,
      LOCALE,
    )!
    expect(f.failures[0]).toMatchObject({ id: 'm2:b2', label: 'Tool result' })
    expect(f.toolEvidence[0].label).toBe('Tool call')
    expect(f.retries[0]).toMatchObject({ id: 'm3:b3', action: { label: 'Tool call' }, feedback: { label: 'Tool result' } })
    expect(f.tools).toEqual([{ name: 'Read', count: 4 }, { name: 'Bash', count: 3 }])
    expect(result_rows(f, details).results[0].value).toBe(60)
  })

  it('one failure among 3 known results of 4 calls', () => {
    const facts: ExecutionFacts = { ...restore_facts({ version: 1, calls: 4, knownResults: 3, failureCount: 1 }, [])!, failures: [] }
    const rate = result_rows(facts, []).results[1]
    expect(rate.value).toBeCloseTo(33.333, 3)
    expect(rate.fraction).toEqual([1, 3])
    expect(rate.coverage).toEqual([3, 4])
    expect(row_text(rate, t, { locale: LOCALE })).toBe('33.33%')
    expect(row_text(rate, t, { locale: LOCALE, fraction: true, coverage: true })).toBe('1/3 · 33.33% · Assessment coverage 3/4')
  })

  it('unknown results leave the failure rows unrecorded, no comparable pair gives 0 retries', () => {
    const facts = restore_facts({ version: 1, calls: 2, knownResults: 0, comparableRetries: 0, knownRetries: 0 }, [])!
    const rows = result_rows(facts, [])
    expect(rows.results.map((r) => r.value)).toEqual([null, null])
    expect(row_text(rows.retries[0], t, { locale: LOCALE, coverage: true })).toBe('0 calls')
  })

  it('the selection duration reads as the program\'s durations', () => {
    const duration = (value: number | null) => ({ label: 'review.result.duration', value, unit: 'review.result.seconds', coverage: null, fraction: null })
    const cases: [number | null, string][] = [[863.63, '14m 23s'], [8766.5, '2h 26m'], [42, '42s'], [0.25, '250 ms'], [null, 'Not recorded']]
    for (const [value, text] of cases) expect(row_text(duration(value), t, { locale: LOCALE })).toBe(text)
  })

  it('tool ranking without facts merges the segments', () => {
    expect(tool_ranking(null, details, LOCALE)).toEqual([{ name: 'Read', count: 4 }, { name: 'Bash', count: 3 }])
  })
})

describe('selection statistics', () => {
  it('three segments whose second lacks modelCalls sum the first and the third', () => {
    const s = aggregate_statistics([
      { number: 1, statistics: { modelCalls: 2, inputTokens: 10, outputTokens: 5, cacheReadTokens: 30, cacheWriteTokens: 0, totalTokens: 45, tools: [{ name: 'b', count: 1 }] } },
      { number: 2, statistics: { inputTokens: 1000, outputTokens: 1000, tools: [{ name: 'a', count: 1 }] } },
      { number: 3, statistics: { modelCalls: 1, inputTokens: 20, cacheReadTokens: 40, cacheWriteTokens: 0, totalTokens: 60 } },
    ], LOCALE)!
    expect([s.modelCalls, s.inputTokens, s.totalTokens, s.outputTokens]).toEqual([3, 30, 105, null])
    expect(s.cacheHit).toBeCloseTo(70 / 100)
    expect(s.tools).toEqual([{ name: 'a', count: 1 }, { name: 'b', count: 1 }])
    expect(s.toolCalls).toBe(2)
    expect(s.distribution).toBeNull()
    expect(aggregate_statistics([])).toBeNull()
  })

  it.each([
    [0.5, '$0.50'],
    [0.0000001, '< $0.000001'],
    [1.2345678, '$1.234568'],
  ])('cost %s reads %s', (cost, want) => expect(format_usd(cost, LOCALE)).toBe(want))
})

describe('scope', () => {
  // Turn n starts at message index 2(n-1): a prompt and an answer each.
  const session = (n: number) => Array.from({ length: n }, (_, i) => [msg('user', [text(`prompt ${i + 1}`)]), msg('assistant', [text('ok')])]).flat()

  it('first turn 3, then last turn 5, give three turnStarts and no context', () => {
    const msgs = session(6)
    const turns = review_turns(msgs)
    expect(turns).toHaveLength(6)
    const one = make_range(turns, 3, 3)!
    expect(index_lists(turns, one)).toEqual({ selectedIndices: [4, 5], contextIndices: [], turnStarts: [4] })
    const three = make_range(turns, 3, 5)!
    expect(index_lists(turns, three)).toEqual({ selectedIndices: [4, 5, 6, 7, 8, 9], contextIndices: [], turnStarts: [4, 6, 8] })
    expect([make_range(turns, 0, 1), make_range(turns, 3, 2), make_range(turns, 1, 7)]).toEqual([null, null, null])
  })

  it('turn options carry the first prompt text cut to 110 characters', () => {
    const long = 'x'.repeat(150)
    const msgs = [msg('user', [{ kind: 'text', text: '  ' }, text(long)]), msg('assistant', [text('ok')]), msg('user', [{ kind: 'file', filePath: '/a/b.txt' }])]
    const opts = turn_options(msgs, review_turns(msgs), (n) => t('review.round', { n }))
    expect(opts[0]).toEqual({ value: 1, label: 'Turn 1', detail: 'x'.repeat(110), title: long })
    expect(opts[1]).toMatchObject({ label: 'Turn 2', detail: '/a/b.txt' })
  })

  it('picker search looks in label, detail and title', () => {
    const opts = [{ value: 1, label: 'Turn 1', detail: 'Fix Login' }, { value: 2, label: 'Turn 2', title: 'deploy' }]
    expect(filter_options(opts, ' login ', LOCALE).map((o) => o.value)).toEqual([1])
    expect(filter_options(opts, '2', LOCALE).map((o) => o.value)).toEqual([2])
    expect(filter_options(opts, 'zzz', LOCALE)).toEqual([])
  })

  it.each<[string, unknown, string | null]>([
    ['REVIEW_TOO_LARGE', 'REVIEW_TOO_LARGE', 'review.tooLarge'],
    ['port in use', new Error('x REVIEW_RUNTIME_PORT_IN_USE'), 'review.portInUse'],
    ['unavailable', 'REVIEW_RUNTIME_UNAVAILABLE', 'review.runtime'],
    ['known text', 'REVIEW_INVALID_PLAN', 'report.error.REVIEW_INVALID_PLAN'],
    ['code without text', 'REVIEW_WHATEVER', 'review.failed'],
    ['no code', 'INVALID_REQUEST', 'review.failed'],
    ['stale', 'REVIEW_STALE', null],
  ])('error mapping: %s', (_, err, key) => {
    const e = scope_error(err)
    if (key === null) expect(e.stale).toBe(true)
    else expect(e).toEqual({ stale: false, key })
  })

  describe('review origin', () => {
    const digest = Array.from({ length: 32 }, (_, i) => i * 8)
    const session = { path: '/h/s.jsonl', fileName: 's.jsonl', title: 'A title', id: 's' }
    const stored = { sourceAgent: 'claude', sessionPath: '/h/s.jsonl' }
    it('the record names the file, not the title, and reads back', () => {
      const rec = origin_record('proj', 'claude', session, digest)
      expect(rec.session.title).toBe('s.jsonl')
      expect(read_origin(JSON.stringify(rec), stored)).toEqual(rec)
    })
    it.each<[string, (r: Record<string, unknown>) => void]>([
      ['31 digest numbers', (r) => (r.digest = digest.slice(1))],
      ['an empty projectKey', (r) => (r.projectKey = '')],
      ['a number over 255', (r) => (r.digest = [...digest.slice(1), 256])],
      ['another agent', (r) => (r.agent = 'codex')],
      ['another session', (r) => ((r.session as { path: string }).path = '/other')],
    ])('a record with %s is absent', (_, spoil) => {
      const rec = JSON.parse(JSON.stringify(origin_record('proj', 'claude', session, digest)))
      spoil(rec)
      expect(read_origin(JSON.stringify(rec), stored)).toBeNull()
    })
    it('an unreadable record is absent', () => expect(read_origin('{', stored)).toBeNull())
  })
})
