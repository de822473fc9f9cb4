import { describe, expect, it } from 'vitest'
import {
  format_cost,
  format_cost_day,
  format_count,
  format_duration_ms,
  format_rate,
  format_token_count,
} from '../src/model/stats/format'
import {
  add_months,
  day_disabled,
  month_cells,
  normalise_custom,
  parse_ymd,
  range_bounds,
  ymd_text,
  type Ymd,
} from '../src/model/stats/dates'
import { bar_rows, hero_cost_text, hero_values, is_empty_summary, known_cost, model_rows } from '../src/model/stats/summary'
import { StatsRunner } from '../src/model/stats/runner'
import { PricingState, keep_polling, should_recompute } from '../src/model/stats/pricing'

const U = 'Unknown'
const ymd = (s: string): Ymd => parse_ymd(s)!

describe('statistics formats', () => {
  it.each([
    [0.004, '<$0.01'],
    [0, '$0.00'],
    [-1, U],
    [null, U],
    [undefined, U],
    [Number.NaN, U],
    [0.01, '$0.01'],
    [1234.567, '$1,234.57'],
  ])('cost %s → %s', (c, want) => expect(format_cost(c, U)).toBe(want))

  it.each([
    [null, U],
    [0, '$0.00'],
    [0.004, '<$0.01'],
    [9.994, '$9.99'],
    [999.4, '$999'],
    [12_345, '$12.3K'],
  ])('one-day cost %s → %s', (c, want) => expect(format_cost_day(c, U)).toBe(want))

  it.each([
    [null, U],
    [1500, '1.5K'],
    [0, '0'],
  ])('tokens %s → %s', (n, want) => expect(format_token_count(n, U)).toBe(want))

  it.each([
    [null, U],
    [0, '0s'],
    [250, '250 ms'],
    [999.5, '999.5 ms'],
    [61_000, '1m 1s'],
    [3_725_000, '1h 02m'],
  ])('duration %s ms → %s', (ms, want) => expect(format_duration_ms(ms, U)).toBe(want))

  it('counts and rates use the locale', () => {
    expect(format_count(1234567)).toBe('1,234,567')
    expect(format_rate(0, U)).toBe('0%')
    expect(format_rate(0.4567, U)).toBe('45.7%')
    expect(format_rate(null, U)).toBe(U)
  })
})

describe('known and partial costs', () => {
  it.each([
    // row, summary unpriced, loaded → cost, partial
    [{ callCount: 4, costUsd: 1.5, unpricedCallCount: 0 }, 0, true, 1.5, false],
    [{ callCount: 4, costUsd: 1.5, unpricedCallCount: 1 }, 1, true, 1.5, true],
    [{ callCount: 4, costUsd: 0, unpricedCallCount: 4 }, 4, true, null, false],
    [{ callCount: 4, costUsd: 1.5 }, 2, true, null, false], // no own count: all unpriced
    [{ callCount: 4, costUsd: 1.5 }, 0, true, 1.5, false],
    [{ callCount: 4, costUsd: 1.5, unpricedCallCount: 0 }, 0, false, null, false], // table not loaded
  ])('%j with %s unpriced, loaded %s', (row, su, loaded, cost, partial) => {
    expect(known_cost(row, su, loaded)).toEqual({ cost, partial, calls: 4 })
  })

  it('marks estimated before partial', () => {
    const s = { callCount: 4, costUsd: 2, unpricedCallCount: 1, estimatedCallCount: 1, sessionCount: 1 }
    const h = hero_values(s, true)
    expect(hero_cost_text(h, format_cost(h.cost, U))).toBe('$2.00~+')
    const unknown = hero_values({ ...s, unpricedCallCount: 4 }, true)
    expect(hero_cost_text(unknown, format_cost(unknown.cost, U))).toBe(U)
  })

  it('an incomplete summary has no cost and no total', () => {
    const h = hero_values(
      {
        callCount: 2,
        costUsd: 1,
        unpricedCallCount: 0,
        usage: { inputTokens: 1, outputTokens: 2, cacheReadInputTokens: 3, cacheCreationInputTokens: 4, total: 10 },
        usageCoverage: { skippedFiles: 1, skippedSources: 0 },
      },
      true,
    )
    expect([h.cost, h.total, h.input]).toEqual([null, null, 1])
  })

  it('falls back to the recorded total', () => {
    const h = hero_values({ usage: { total: 50 }, observedUsage: { inputTokens: 1, outputTokens: null, total: null } }, true)
    expect([h.total, h.recorded, h.cacheHit]).toEqual([50, true, null])
  })

  it('sizes bars by calls when no row has a known cost', () => {
    const rows = bar_rows([{ callCount: 2, costUsd: 0 }, { callCount: 8, costUsd: 0 }], 10, true)
    expect(rows.map((r) => r.width)).toEqual([25, 100])
    const byCost = bar_rows([{ callCount: 2, costUsd: 1, unpricedCallCount: 0 }, { callCount: 8, costUsd: 0, unpricedCallCount: 8 }], 8, true)
    expect(byCost.map((r) => r.width)).toEqual([100, 0])
  })

  it('the empty state needs no sessions, no duration and no tool rows', () => {
    expect(is_empty_summary({ sessionCount: 0, byTool: [] }, 'done')).toBe(true)
    expect(is_empty_summary({ sessionCount: 0, byTool: [] }, 'computing')).toBe(false)
    expect(is_empty_summary({ sessionCount: 0, sessionDurationMs: 0 }, 'done')).toBe(false)
    expect(is_empty_summary({ sessionCount: 0, byMcp: [{ name: 'x', count: 1 }] }, 'done')).toBe(false)
  })
})

describe('model rows', () => {
  const models = (n: number) =>
    Array.from({ length: n }, (_, i) => ({ model: 'm' + i, label: i === 0 ? '' : 'M' + i, callCount: 1, costUsd: 0.00005, unpricedCallCount: 0 }))
  it('folds the eighth model and after into Others', () => {
    const rows = model_rows(models(8), 0, true, 'Others')
    expect(rows.map((r) => r.label)).toEqual(['m0', 'M1', 'M2', 'M3', 'M4', 'M5', 'Others'])
    expect(rows[6]).toEqual({ label: 'Others', cost: 0.0001, partial: false, calls: 2 })
  })
  it('shows seven models as they are', () => {
    expect(model_rows(models(7), 0, true, 'Others')).toHaveLength(7)
  })
  it('an Others row with no known cost is unknown', () => {
    const rows = model_rows(models(9).map((m) => ({ ...m, unpricedCallCount: 1 })), 9, true, 'Others')
    expect(rows[6].cost).toBeNull()
  })
})

describe('calendar', () => {
  it.each([
    ['2025-03-31', -1, '2025-02-28'],
    ['2024-03-31', -1, '2024-02-29'],
    ['2025-01-31', 1, '2025-02-28'],
    ['2025-06-30', -12, '2024-06-30'],
    ['2025-01-15', -3, '2024-10-15'],
  ])('%s plus %s months is %s', (d, n, want) => expect(ymd_text(add_months(ymd(d), n))).toBe(want))

  it.each(['2025-02-30', '2025-2-1', '2025-13-01', '20250101', '', 'x'])('rejects %j', (s) => expect(parse_ymd(s)).toBeNull())

  const today = ymd('2026-12-14')
  it.each([
    ['2023-01-01', '2025-06-30', '2024-06-30', '2025-06-30'], // more than twelve months
    ['2026-11-01', '2027-01-10', '2026-11-01', '2026-12-14'], // future end
    ['2026-12-10', '2026-12-01', '2026-12-01', '2026-12-01'], // start after end
    ['bad', 'bad', '2026-06-14', '2026-12-14'],
  ])('normalises %s..%s to %s..%s', (s, e, ws, we) => expect(normalise_custom(s, e, today)).toEqual({ start: ws, end: we }))

  it.each([
    // day, field, start, end, disabled
    ['2026-12-15', 'end', '2026-12-01', '2026-12-10', true], // after today
    ['2026-12-11', 'start', '2026-12-01', '2026-12-10', true], // start after end
    ['2025-12-09', 'start', '2026-12-01', '2026-12-10', true], // more than a year before the end
    ['2025-12-10', 'start', '2026-12-01', '2026-12-10', false],
    ['2026-11-30', 'end', '2026-12-01', '2026-12-10', true], // end before start
    ['2026-12-01', 'end', '2026-12-01', '2026-12-10', false],
    ['2026-09-13', 'end', 'bad', 'bad', true], // invalid start: today minus 3 months
  ] as const)('%s as %s in %s..%s disabled: %s', (d, f, s, e, want) => expect(day_disabled(ymd(d), f, s, e, today)).toBe(want))

  it('named ranges and month grids', () => {
    expect(ymd_text(range_bounds('days7', today).start)).toBe('2026-12-08')
    expect(ymd_text(range_bounds('month', today).start)).toBe('2026-12-01')
    expect(ymd_text(range_bounds('months3', ymd('2026-05-31')).start)).toBe('2026-02-28')
    const cells = month_cells(2026, 2) // 1 February 2026 is a Sunday
    expect(cells[0]).toEqual({ y: 2026, m: 2, d: 1 })
    expect(cells).toHaveLength(28)
    expect(month_cells(2026, 12).slice(0, 3)).toEqual([null, null, { y: 2026, m: 12, d: 1 }]) // a Tuesday
    expect(month_cells(2026, 12).length % 7).toBe(0)
  })
})

// A command double: records calls, resolves or holds them, delivers events.
function double() {
  const calls: [string, unknown][] = []
  const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>()
  const held: (() => void)[] = []
  let holdCancel = false
  let failListen = false
  return {
    calls,
    hold_cancel: (on: boolean) => (holdCancel = on),
    fail_listen: (on: boolean) => (failListen = on),
    release: () => held.splice(0).forEach((r) => r()),
    emit: (event: string, payload: unknown) => handlers.get(event)?.({ event, payload }),
    handlers,
    commands: {
      call(command: string, args?: Record<string, unknown>) {
        calls.push([command, args])
        if (command === 'cancel_stats' && holdCancel) return new Promise<never>((res) => held.push(() => res(null as never)))
        return Promise.resolve(null)
      },
      listen(event: string, h: (e: { event: string; payload: unknown }) => void) {
        if (failListen) return Promise.reject(new Error('no bridge'))
        handlers.set(event, h)
        return Promise.resolve(() => handlers.delete(event))
      },
    } as never,
  }
}
const ids = () => {
  let n = 0
  return () => ++n
}
const flush = () => new Promise((r) => setTimeout(r, 0))

describe('statistics runner', () => {
  it('cancels the previous id before starting and drops older events', async () => {
    const d = double()
    const r = new StatsRunner(d.commands, undefined, undefined, ids())
    await r.start('all', 'months3')
    expect(d.calls).toEqual([['start_agent_stats', { scope: 'all', range: 'months3', requestId: 1 }]])
    await r.start('all', 'days7')
    expect(d.calls.slice(1)).toEqual([
      ['cancel_stats', { requestId: 1 }],
      ['start_agent_stats', { scope: 'all', range: 'days7', requestId: 2 }],
    ])
    d.emit('stats://done', { requestId: 1, stats: { sessionCount: 9 } })
    expect(r.state.stage).toBe('computing')
    d.emit('stats://progress', { requestId: 2, processed: 1, total: 3, partial: { sessionCount: 1 } })
    expect([r.state.summary, r.state.progress]).toEqual([{ sessionCount: 1 }, { processed: 1, total: 3 }])
    d.emit('stats://done', { requestId: 2, stats: { sessionCount: 3 } })
    d.emit('stats://progress', { requestId: 2, processed: 2, total: 3, partial: { sessionCount: 2 } })
    d.emit('stats://error', { requestId: 2, error: 'late' })
    expect([r.state.stage, r.state.summary]).toEqual(['done', { sessionCount: 3 }])
  })

  it('a start overtaken while its cancel waits sends nothing', async () => {
    const d = double()
    const r = new StatsRunner(d.commands, undefined, undefined, ids())
    await r.start('all', 'months3')
    d.hold_cancel(true)
    const second = r.start('all', 'days7')
    const third = r.start('all', 'days30')
    d.release()
    await Promise.all([second, third, flush()])
    d.release()
    await flush()
    const starts = d.calls.filter(([c]) => c === 'start_agent_stats').map(([, a]) => (a as { requestId: number }).requestId)
    expect(starts).toEqual([1, 3])
  })

  it('an error event and a failed registration show the error', async () => {
    const d = double()
    const r = new StatsRunner(d.commands, undefined, undefined, ids())
    await r.start('all', 'months3')
    d.emit('stats://error', { requestId: 1, error: 'disk gone' })
    expect([r.state.stage, r.state.error, r.state.summary]).toEqual(['error', 'disk gone', null])
    const f = double()
    f.fail_listen(true)
    const broken = new StatsRunner(f.commands, undefined, undefined, ids())
    await broken.start('all', 'months3')
    expect([broken.state.stage, broken.state.error]).toEqual(['error', 'no bridge'])
    f.fail_listen(false)
    await broken.start('all', 'months3')
    expect(f.handlers.size).toBe(3)
    expect(broken.state.stage).toBe('computing')
  })

  it('taking it down cancels the current id and ignores a late done', async () => {
    const d = double()
    const r = new StatsRunner(d.commands, undefined, undefined, ids())
    await r.start('session:claude:/p.jsonl', 'months3')
    r.dispose()
    expect(d.calls.at(-1)).toEqual(['cancel_stats', { requestId: 1 }])
    expect(d.handlers.size).toBe(0)
    r.on_event('stats://done', { requestId: 1, stats: {} })
    expect(r.state.stage).toBe('computing')
  })
})

describe('pricing status', () => {
  it('keeps the previous status when the read fails and passes a refresh failure on', async () => {
    const p = new PricingState()
    let fail = false
    const commands = {
      call: (c: string) => {
        if (fail) return Promise.reject(new Error('down'))
        if (c === 'refresh_pricing') return Promise.reject(new Error('all pricing sources failed'))
        return Promise.resolve({ loaded: true, fetching: false, lastError: null, modelCount: 3, generation: 2 })
      },
    } as never
    expect((await p.read(commands)).generation).toBe(2)
    fail = true
    expect((await p.read(commands)).generation).toBe(2)
    fail = false
    await expect(p.refresh(commands)).rejects.toThrow('all pricing sources failed')
  })

  it.each([
    [{ loaded: false, fetching: true, lastError: null }, true],
    [{ loaded: false, fetching: false, lastError: null }, true],
    [{ loaded: true, fetching: false, lastError: null }, false],
    [{ loaded: false, fetching: false, lastError: 'x' }, false],
  ])('polls on %j: %s', (s, want) => expect(keep_polling({ modelCount: 0, generation: 0, ...s })).toBe(want))

  it('recomputes only for a new loaded generation', () => {
    const s = { loaded: true, fetching: false, lastError: null, modelCount: 1, generation: 2 }
    expect(should_recompute(s, 1)).toBe(true)
    expect(should_recompute(s, 2)).toBe(false)
    expect(should_recompute({ ...s, fetching: true }, 1)).toBe(false)
  })
})
