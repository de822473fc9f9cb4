import { describe, expect, it } from 'vitest'
import { translate } from '../src/model/i18n'
import type { ResultRow } from '../src/model/review/facts'
import {
  benchmark_error,
  benchmark_error_text,
  judge_retry,
  pair_task,
  pair_tasks,
  previews_stale,
  read_draft,
  reread_selection,
  read_review,
  requirement_key,
  requirements_match,
  segment_verdict,
  set_round,
  side_error_text,
  side_outcome,
  task_rates,
  task_verdict,
  empty_review,
  digest_numbers,
  matched_messages,
  side_session_record,
  JudgementSync,
  type JudgementState,
  metric_difference,
  type BenchTask,
  type Comparability,
  type SideSelection,
} from '../src/model/review/benchmark'

const LOCALE = 'en-US'
const t = (key: string, values?: Record<string, unknown>) => translate('en', key, values)

const task = (id: string, requirement: string, rating = '已达成', title = id): BenchTask => ({ id, title, requirement, rating })
const ids = (rows: ReturnType<typeof pair_tasks>) => rows.map((r) => [r.baseline?.id ?? null, r.candidate?.id ?? null])

describe('task pairing', () => {
  it('pairs one task per side whose requirements differ only in spacing and full-width forms', () => {
    expect(requirement_key('  修复\u3000登录  页面\n的 ＢＵＧ１ ')).toBe('修复 登录 页面 的 BUG1')
    const rows = pair_tasks([task('b1', 'Fix  the login\tbug（ＩＤ１）')], [task('c1', ' Fix the login bug(ID1)')], {})
    expect(ids(rows)).toEqual([['b1', 'c1']])
    expect(rows[0].automatic).toBe(true)
  })

  it('never pairs automatically two baseline tasks with one requirement key', () => {
    const base = [task('b1', 'same task'), task('b2', 'same  task')]
    expect(ids(pair_tasks(base, [task('c1', 'same task')], {}))).toEqual([
      ['b1', null],
      ['b2', null],
      [null, 'c1'],
    ])
    // A manual choice takes the candidate even from an earlier baseline task.
    expect(ids(pair_tasks(base, [task('c1', 'same task')], { b2: 'c1' }))).toEqual([
      ['b1', null],
      ['b2', 'c1'],
    ])
  })

  it('"不配对" leaves the baseline task alone and lists the candidate as its own row; "auto" restores the pair', () => {
    const base = [task('b1', 'x')]
    const cand = [task('c1', 'x')]
    const unpaired = pair_task(empty_review(), 'b1', '')
    expect(unpaired.taskPairs).toEqual({ b1: '' })
    expect(ids(pair_tasks(base, cand, unpaired.taskPairs))).toEqual([
      ['b1', null],
      [null, 'c1'],
    ])
    expect(pair_task(unpaired, 'b1', 'auto').taskPairs).toEqual({})
    // An unknown candidate id pairs with nothing.
    expect(ids(pair_tasks(base, cand, { b1: 'gone' }))).toEqual([
      ['b1', null],
      [null, 'c1'],
    ])
  })
})

describe('verdicts and rates', () => {
  const row = (b: string | null, c: string | null) => ({
    baseline: b === null ? null : task('b', 'r', b),
    candidate: c === null ? null : task('c', 'r', c),
    automatic: false,
  })

  it.each([
    ['部分达成', '部分达成', 'comparable', '持平'],
    ['已达成', '部分达成', 'automatic', '退化'],
    ['未达成', '已达成', 'automatic', '修复'],
    ['未达成', '部分达成', 'comparable', '部分改善'],
    ['未达成', '证据不足', 'comparable', '待核实'],
    ['未达成', '已达成', 'different', '待核实'],
  ] as const)('task %s → %s with %s reads %s', (b, c, comparability, verdict) => {
    expect(task_verdict(row(b, c), comparability as Comparability, false)).toBe(verdict)
  })

  it('one-sided rows wait while a side is pending', () => {
    expect(task_verdict(row('已达成', null), 'automatic', true)).toBe('待评审')
    expect(task_verdict(row(null, '已达成'), 'automatic', false)).toBe('单侧任务')
  })

  it('with "different" both rates are "—", every two-sided row is "待核实"', () => {
    const rows = [row('已达成', '未达成'), row('部分达成', '已达成'), row(null, '已达成')]
    const rates = task_rates(rows, 'different', false, LOCALE)
    expect(rates.baseline).toBe('—')
    expect(rates.candidate).toBe('—')
    expect(rates.coverage).toBe('2/2')
    expect(rates.showChanges).toBe(false)
    expect(rows.slice(0, 2).map((r) => task_verdict(r, 'different', false))).toEqual(['待核实', '待核实'])
  })

  it('counts achieved tasks among judged pairs only', () => {
    const rows = [row('已达成', '未达成'), row('部分达成', '已达成'), row('未达成', '已达成'), row('证据不足', '已达成')]
    const rates = task_rates(rows, 'automatic', false, LOCALE)
    expect(rates.baseline).toBe('33.33% (1/3)')
    expect(rates.candidate).toBe('66.67% (2/3)')
    expect([rates.paired, rates.coverage, rates.fixed, rates.regressed, rates.showChanges]).toEqual([4, '3/4', 2, 1, true])
    expect(task_rates([], 'automatic', false).coverage).toBe('—')
  })

  it('the segment verdict stays "待核实" on an automatic match and reads "修复" once confirmed', () => {
    const facts = { requirements: '[["a"]]', requirementsDigest: null }
    const match = requirements_match(facts, { ...facts })
    expect(match).toBe(true)
    expect(segment_verdict('部分达成', '已达成', 'automatic', match)).toBe('待核实')
    expect(segment_verdict('部分达成', '已达成', 'comparable', match)).toBe('修复')
    expect(segment_verdict('已达成', '已达成', 'automatic', match)).toBe('持平')
    expect(segment_verdict('已达成', '已达成', 'automatic', false)).toBe('待核实')
    expect(segment_verdict('分段结论 · 2 段', '已达成', 'comparable', false)).toBe('待核实')
  })

  it.each([
    [{ requirements: 'a' }, { requirements: 'b', requirementsDigest: 'd' }, false],
    [{ requirements: null, requirementsDigest: 'd' }, { requirements: 'b', requirementsDigest: 'd' }, true],
    [{ requirements: null, requirementsDigest: '' }, { requirements: null, requirementsDigest: '' }, false],
    [null, null, false],
  ])('requirements match %#', (b, c, expected) => {
    expect(requirements_match(b, c)).toBe(expected)
  })

  it('a side outcome is its one rating, a count of several, or its state', () => {
    const seg = (...ratings: string[]) => ({ assessments: ratings.map((rating) => ({ dimension: '任务结果', rating })) })
    expect(side_outcome({ segments: [seg('已达成'), { assessments: [{ dimension: '执行', rating: '未达成' }] }] }, 'complete')).toBe('已达成')
    expect(side_outcome({ segments: [seg('已达成'), seg('未达成')] }, 'complete')).toBe('分段结论 · 2 段')
    expect(side_outcome({ segments: [] }, 'complete')).toBe('证据不足')
    expect(side_outcome(null, 'detached')).toBe('后台评审中')
  })
})

describe('metric differences', () => {
  const rate = (value: number | null, coverage: [number, number] | null = [4, 4]): ResultRow => ({
    label: 'review.result.failureRate',
    value,
    unit: '%',
    coverage,
    fraction: null,
  })

  it('shows "+12.5 个百分点" under the candidate for fully covered comparable rates', () => {
    expect(metric_difference(rate(10), rate(22.5), true, t, LOCALE)).toBe('+12.5 个百分点')
    expect(metric_difference(rate(22.5), rate(10, null), true, t, LOCALE)).toBe('\u221212.5 个百分点')
  })

  it.each([
    ['not comparable', rate(10), rate(22.5), false],
    ['partly covered', rate(10, [3, 4]), rate(22.5), true],
    ['missing value', rate(null), rate(22.5), true],
    ['no change', rate(10), rate(10), true],
  ] as const)('shows nothing when %s', (_name, b, c, comparable) => {
    expect(metric_difference(b, c, comparable, t, LOCALE)).toBe('')
  })

  it('adds the unit of counted rows and nothing for unitless ones', () => {
    const calls = (value: number): ResultRow => ({ label: 'x', value, unit: 'review.result.seconds', coverage: null, fraction: null })
    expect(metric_difference(calls(5), calls(2.25), true, t, LOCALE)).toBe('\u22122s')
    expect(metric_difference(calls(10), calls(8776.5), true, t, LOCALE)).toBe('+2h 26m')
    const plain = (value: number): ResultRow => ({ label: 'x', value, unit: null, coverage: null, fraction: null })
    expect(metric_difference(plain(1000), plain(3500), true, t, LOCALE)).toBe('+2,500')
  })
})

describe('judgement', () => {
  it('a retry rated "可避免" and set back to "待复核" leaves the judgments without it', () => {
    const rated = judge_retry(empty_review(), 'candidate', 'r1', 'avoidable')
    expect(rated.judgments).toEqual({ 'candidate:r1': 'avoidable' })
    expect(judge_retry(rated, 'candidate', 'r1', '').judgments).toEqual({})
  })

  it('reads back only known values', () => {
    expect(read_review({ judgments: { 'baseline:a': 'reasonable', 'x:y': 'bogus' }, comparability: 'odd', taskPairs: { b: 'c', d: 3 } })).toEqual({
      judgments: { 'baseline:a': 'reasonable' },
      comparability: 'automatic',
      taskPairs: { b: 'c' },
    })
    expect(read_review(null)).toEqual(empty_review())
  })
})

describe('turn ranges and the draft', () => {
  const sel = (firstRound: number, lastRound: number): SideSelection => ({
    agent: 'codex',
    project: 'p',
    session: { path: '/s.jsonl' },
    firstRound,
    lastRound,
    digest: '',
  })

  it.each([
    ['7 as first while the last is 5', sel(3, 5), 'firstRound', 7, [7, 7]],
    ['a first turn with the range unset', sel(0, 0), 'firstRound', 2, [2, 2]],
    ['a later last turn', sel(2, 2), 'lastRound', 6, [2, 6]],
    ['an earlier first turn', sel(4, 6), 'firstRound', 1, [1, 6]],
  ] as const)('%s', (_name, s, field, n, [first, last]) => {
    const next = set_round(s, field, n, 8)!
    expect([next.firstRound, next.lastRound]).toEqual([first, last])
  })

  it('ignores turns outside the session', () => {
    expect(set_round(sel(1, 1), 'lastRound', 9, 8)).toBeNull()
    expect(set_round(sel(1, 1), 'firstRound', 0, 8)).toBeNull()
  })

  it('restores only sides that name a session of a known agent', () => {
    const good = { agent: 'claude', project: 'p', session: { path: '/a.jsonl', title: 'A' }, firstRound: 2, lastRound: 3, digest: 'f'.repeat(64) }
    const draft = read_draft(JSON.stringify({ baseline: good, candidate: { ...good, agent: 'gemini' } }))
    expect(draft.baseline).toMatchObject({ agent: 'claude', firstRound: 2, lastRound: 3, digest: 'f'.repeat(64) })
    expect(draft.candidate).toBeNull()
    expect(read_draft('{not json')).toEqual({ baseline: null, candidate: null })
    expect(read_draft(JSON.stringify({ baseline: { ...good, digest: 'XYZ', firstRound: -1 } })).baseline).toMatchObject({ digest: '', firstRound: 0 })
  })

  const A = 'a'.repeat(64)
  const B = 'b'.repeat(64)
  it.each([
    ['a fresh choice takes the digest read', { ...sel(0, 0), digest: '' }, A, 8, false, [0, 0]],
    ['the same version keeps the range', { ...sel(2, 4), digest: A }, A, 8, false, [2, 4]],
    ['a grown session unsets the range', { ...sel(2, 4), digest: A }, B, 9, true, [0, 0]],
    ['a range beyond the turns read is unset', { ...sel(2, 9), digest: '' }, A, 8, true, [0, 0]],
  ] as const)('re-reading a side: %s', (_name, s, digest, turns, stale, [first, last]) => {
    const next = reread_selection(s, digest, turns)
    expect(next.stale).toBe(stale)
    expect([next.selection.firstRound, next.selection.lastRound, next.selection.digest]).toEqual([first, last, digest])
  })
})

describe('the start check', () => {
  const runtime = (extra: Record<string, unknown> = {}) => ({ inputTokens: 100, segmentCount: 1, modelVersion: 3, promptVersion: 'execution-1', ...extra })

  it('a local preview without omittedBlocks fails unless the runtime reports 0', () => {
    const local = { baseline: { inputTokens: 100, segmentCount: 1 }, candidate: { inputTokens: 100, segmentCount: 1 } }
    expect(previews_stale(local, { baseline: runtime(), candidate: runtime({ omittedBlocks: 0 }) }, 3)).toBe(true)
    expect(previews_stale(local, { baseline: runtime({ omittedBlocks: 0 }), candidate: runtime({ omittedBlocks: 0 }) }, 3)).toBe(false)
  })

  it.each([
    ['prompt versions differ', { promptVersion: 'execution-2' }, 3],
    ['model changed since the scope page', {}, 4],
    ['token counts differ', { inputTokens: 101 }, 3],
  ] as const)('fails when %s', (_name, extra, version) => {
    const local = { baseline: { inputTokens: 100, segmentCount: 1, omittedBlocks: 0 }, candidate: { inputTokens: 100, segmentCount: 1, omittedBlocks: 0 } }
    expect(previews_stale(local, { baseline: runtime({ omittedBlocks: 0 }), candidate: runtime({ omittedBlocks: 0, ...extra }) }, version)).toBe(true)
  })

  it('reads failure codes and shows them', () => {
    expect(benchmark_error(new Error('runtime said BENCHMARK_NOT_FOUND: gone'))).toBe('BENCHMARK_NOT_FOUND')
    expect(benchmark_error('plain failure')).toBe('plain failure')
    expect(benchmark_error_text('REVIEW_PREVIEW_STALE', t)).toBe('评审范围或模型配置已变化，请重新核对。')
    expect(benchmark_error_text('plain failure', t)).toBe('plain failure')
    expect(side_error_text('REVIEW_STALE', t)).toBe('会话已变化，请重新选择轮次。')
    expect(side_error_text('BENCHMARK_DUPLICATE_SESSION', t)).toBe('请选择另一条会话。')
  })
})

describe('judgement sync', () => {
  // A runtime whose answers the test releases one by one, in any order.
  function fake(stored: Record<string, unknown> = {}) {
    const calls: Record<string, unknown>[] = []
    const waiting: (() => void)[] = []
    let fail = false
    const call = (args: Record<string, unknown>) => {
      calls.push(args)
      return new Promise<unknown>((resolve, reject) => {
        waiting.push(() => {
          if (fail) reject(new Error('BENCHMARK_UNAVAILABLE'))
          else if (args.review) {
            stored[args.id as string] = args.review
            resolve(null)
          } else resolve(stored[args.id as string] ?? null)
        })
      })
    }
    const tick = () => new Promise((r) => setTimeout(r, 0))
    const flush = async () => {
      await tick()
      while (waiting.length) {
        waiting.shift()!()
        await tick()
      }
    }
    return { calls, call, flush, stored, setFail: (f: boolean) => (fail = f) }
  }
  const state = (): JudgementState => ({ review: empty_review(), loaded: false, error: '' })

  it('writes saves in order and reads after the saves queued before it', async () => {
    const rt = fake({ c1: { comparability: 'comparable', judgments: {}, taskPairs: { b: 'c' } } })
    const s = state()
    const sync = new JudgementSync(s, rt.call)
    sync.load('c1')
    await rt.flush()
    expect(s).toMatchObject({ loaded: true, review: { comparability: 'comparable', taskPairs: { b: 'c' } } })
    sync.save(judge_retry(s.review, 'baseline', 'r1', 'avoidable'))
    sync.save(judge_retry(s.review, 'baseline', 'r1', ''))
    sync.load('c1')
    await rt.flush()
    expect(rt.calls.map((c) => ('review' in c ? 'save' : 'read'))).toEqual(['read', 'save', 'save', 'read'])
    expect(rt.stored.c1).toEqual({ comparability: 'comparable', judgments: {}, taskPairs: { b: 'c' } })
    expect(s.review.judgments).toEqual({})
  })

  it('reports read and save failures, keeps the choice, and retries what failed', async () => {
    const rt = fake()
    const s = state()
    const sync = new JudgementSync(s, rt.call)
    rt.setFail(true)
    sync.load('c2')
    await rt.flush()
    expect([s.loaded, s.error]).toEqual([false, '无法读取已保存的复核。'])
    rt.setFail(false)
    sync.retry()
    await rt.flush()
    expect([s.loaded, s.error]).toEqual([true, ''])
    rt.setFail(true)
    sync.save({ ...s.review, comparability: 'different' })
    await rt.flush()
    expect([s.review.comparability, s.error]).toEqual(['different', '复核尚未保存。'])
    rt.setFail(false)
    sync.retry()
    await rt.flush()
    expect([rt.stored.c2, s.error]).toEqual([{ judgments: {}, comparability: 'different', taskPairs: {} }, ''])
  })

  it('drops answers for a comparison no longer shown', async () => {
    const rt = fake({ old: { comparability: 'different' }, now: { comparability: 'comparable' } })
    const s = state()
    const sync = new JudgementSync(s, rt.call)
    sync.load('old')
    sync.load('now')
    await rt.flush()
    expect(s.review.comparability).toBe('comparable')
  })
})

describe('the evidence dialog', () => {
  const digest = Array.from({ length: 32 }, (_, i) => i * 8)
  const hex = digest.map((b) => b.toString(16).padStart(2, '0')).join('')

  it('turns the stored digest into 32 numbers and refuses anything else', () => {
    expect(digest_numbers(hex)).toEqual(digest)
    expect(digest_numbers(hex.toUpperCase())).toBeNull()
    expect(digest_numbers(hex.slice(2))).toBeNull()
  })

  it.each([
    ['an unchanged file gives all its messages', { messages: [1, 2, 3], watchDigest: digest }, [1, 2, 3]],
    ['a grown file gives the matching part', { messages: [1, 2, 3], watchDigest: [9], matchedMessageCount: 2 }, [1, 2]],
    ['a replaced file gives nothing', { messages: [1, 2, 3], watchDigest: [9], matchedMessageCount: 0 }, null],
    ['a count past the messages gives nothing', { messages: [1], watchDigest: [9], matchedMessageCount: 4 }, null],
  ])('%s', (_name, reply, expected) => {
    expect(matched_messages(reply, digest)).toEqual(expected)
  })

  it('makes a session record from the side', () => {
    expect(side_session_record({ path: '/a/b/rollout.jsonl', title: 'Fix' }, 5)).toMatchObject({ id: '/a/b/rollout.jsonl', fileName: 'rollout.jsonl', title: 'Fix', messageCount: 5, codexArchived: false })
  })
})
