import { afterEach, describe, expect, it, vi } from 'vitest'
import type { Block, Msg } from '../src/model/transcript/types'
import { build_context, type ViewInputs } from '../src/model/transcript/viewmodel'
import {
  current_after,
  dot_width,
  filter_entries,
  find_matches,
  rail_entries,
  rail_settle,
  rail_window_start,
  scope_passes,
  step_match,
} from '../src/model/transcript/find'

const text = (s: string): Block => ({ kind: 'text', text: s })
const msg = (role: string, blocks: Block[], extra: Partial<Msg> = {}): Msg => ({ role, blocks, ...extra })
const inputs = (over: Partial<ViewInputs> = {}): ViewInputs => ({
  agent: 'claude',
  showToolCalls: true,
  showThinking: true,
  hidden: new Set(),
  showHidden: false,
  collapsedTurns: new Set(),
  expandedGroups: new Set(),
  ...over,
})

// A prompt, a tool call with its result, an edit, and a final answer that
// also carries a tool call (a split final message).
const msgs: Msg[] = [
  msg('user', [text('please grep the needle')], { uuid: 'u1' }),
  msg('assistant', [{ kind: 'tool_use', toolId: 't1', toolName: 'Bash', toolInput: '{"command":"grep needle"}' }], { uuid: 'a1', parentUuid: 'u1' }),
  msg('user', [{ kind: 'tool_result', toolId: 't1', text: 'found needle here' }], { uuid: 'r1', parentUuid: 'a1' }),
  msg('assistant', [{ kind: 'tool_use', toolId: 't2', toolName: 'Edit', toolInput: '{"old":"needle"}' }], { uuid: 'a2', parentUuid: 'r1' }),
  msg('assistant', [{ kind: 'thinking', text: 'haystack thoughts' }, text('The answer is hay.')], { uuid: 'a3', parentUuid: 'a2', phase: 'final' }),
  msg('user', [text('secret word zebra')], { uuid: 'u2' }),
  msg('assistant', [text('ok')], { uuid: 'a4', parentUuid: 'u2' }),
]

describe('find matches', () => {
  it.each([
    ['all', 'needle', [{ index: 0 }, { index: 1 }, { index: 3 }]],
    ['user', 'needle', [{ index: 0 }]],
    ['tools', 'needle', [{ index: 1 }]],
    ['agent', 'needle', [{ index: 3 }]],
    ['all', 'haystack', [{ index: 4, part: 'process' }]],
    ['all', 'HAY.', [{ index: 4, part: 'final' }]],
    ['all', '   ', []],
  ] as const)('scope %s, query %j', (scope, q, want) => {
    expect(find_matches(build_context(msgs, inputs()), q, scope)).toEqual(want)
  })

  it('finds text of hidden messages only once they are shown', () => {
    const hidden = new Set(['u2'])
    expect(find_matches(build_context(msgs, inputs({ hidden })), 'zebra', 'all')).toEqual([])
    expect(find_matches(build_context(msgs, inputs({ hidden, showHidden: true })), 'zebra', 'all')).toEqual([{ index: 5 }])
  })

  it('skips thinking while it is hidden and tool calls while they are hidden', () => {
    const ctx = build_context(msgs, inputs({ showThinking: false, showToolCalls: false }))
    expect(find_matches(ctx, 'haystack', 'all')).toEqual([])
    expect(find_matches(ctx, 'grep needle', 'all')).toEqual([])
    // An edit call stays shown.
    expect(find_matches(ctx, 'old', 'all')).toEqual([{ index: 3 }])
  })

  it.each([
    ['all', 'x', true],
    ['user', 'user', true],
    ['user', 'assistant', false],
    ['agent', 'tools-edit', true],
    ['agent', 'tools-other', false],
    ['tools', 'tools-other', true],
    ['tools', 'user', false],
    ['tools', null, false],
  ] as const)('scope %s passes %s: %s', (scope, s, want) => expect(scope_passes(scope, s)).toBe(want))

  it.each([
    [1, 1, 3, 2],
    [3, 1, 3, 1],
    [1, -1, 3, 3],
    [2, -1, 3, 1],
    [0, 1, 0, 0],
  ])('stepping from %i by %i of %i lands on %i', (cur, by, n, want) => expect(step_match(cur, by, n)).toBe(want))

  it.each([
    [0, 5, 1],
    [4, 2, 2],
    [3, 0, 0],
  ])('current %i of %i matches becomes %i', (cur, n, want) => expect(current_after(cur, n)).toBe(want))
})

describe('prompt rail', () => {
  const ctx = build_context(msgs, inputs())
  it('lists prompts with the first answer text after each, "#n" for an empty prompt', () => {
    const list = [...msgs, msg('user', [text('<b></b>')], { uuid: 'u3' }), msg('assistant', [text('')], { uuid: 'a5', parentUuid: 'u3' })]
    const c = build_context(list, inputs())
    const entries = rail_entries(list, c.turns, () => 'T')
    expect(entries.map((e) => [e.idx, e.seq, e.text, e.summary])).toEqual([
      [0, 1, 'please grep the needle', 'The answer is hay.'],
      [5, 2, 'secret word zebra', 'ok'],
      [7, 3, '#3', ''],
    ])
    expect(rail_entries(msgs, ctx.turns, () => 'T')[0]).toMatchObject({ uuid: 'u1', time: 'T' })
  })

  it.each([
    [100, 0, 0],
    [100, 19, 0],
    [100, 50, 30],
    [100, 80, 59],
    [100, 99, 59],
    [30, 29, 0],
  ])('with %i prompts and the active at %i the 41-dot window starts at %i', (total, active, want) => {
    const start = rail_window_start(total, active, 41)
    expect(start).toBe(want)
    if (total > 41 && active >= 20 && active <= total - 21) expect(active - start).toBe(20) // centred
  })

  it.each([
    [true, null, 25],
    [false, null, 5],
    [false, 0, 25],
    [false, 3, 5],
    [false, 1, 5 + 20 * (2 / 3) ** 2],
  ])('dot width (active %s, distance %s) is %f', (active, d, want) => expect(dot_width(active, d)).toBeCloseTo(want))

  describe('waits before showing', () => {
    afterEach(() => vi.useRealTimers())
    const timers = () => ({ setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (id: never) => clearTimeout(id) })
    // An idle host that runs its callbacks only when told the page is idle,
    // or at the timeout it was given.
    const idleHost = () => {
      const waiting = new Map<number, { fn: () => void; timer: ReturnType<typeof setTimeout> }>()
      let next = 0
      return {
        ...timers(),
        waiting,
        requestIdleCallback: (fn: () => void, o?: { timeout: number }) => {
          const id = ++next
          waiting.set(id, { fn, timer: setTimeout(() => (waiting.delete(id), fn()), o?.timeout ?? 1e9) })
          return id
        },
        cancelIdleCallback: (id: number) => {
          clearTimeout(waiting.get(id)?.timer)
          waiting.delete(id)
        },
        idle: () => {
          for (const [id, w] of waiting) {
            clearTimeout(w.timer)
            waiting.delete(id)
            w.fn()
          }
        },
      }
    }

    it.each([
      ['an idle moment', (h: ReturnType<typeof idleHost>) => h.idle(), 10],
      ['at most 500 ms when the page is never idle', () => {}, 500],
    ])('with idle callbacks: settles at %s', (_, idle, at) => {
      vi.useFakeTimers()
      const host = idleHost()
      const settled = vi.fn()
      rail_settle(host, settled)
      vi.advanceTimersByTime(at - 1)
      if (at < 500) idle(host)
      else expect(settled).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(settled).toHaveBeenCalledTimes(1)
      vi.advanceTimersByTime(1000)
      expect(settled).toHaveBeenCalledTimes(1)
    })

    it('without idle callbacks: settles after 120 ms', () => {
      vi.useFakeTimers()
      const settled = vi.fn()
      rail_settle(timers(), settled)
      vi.advanceTimersByTime(119)
      expect(settled).not.toHaveBeenCalled()
      vi.advanceTimersByTime(1)
      expect(settled).toHaveBeenCalledTimes(1)
    })

    it.each([
      ['with', true],
      ['without', false],
    ])('%s idle callbacks: a cancelled wait never settles', (_, withIdle) => {
      vi.useFakeTimers()
      const host = withIdle ? idleHost() : timers()
      const settled = vi.fn()
      rail_settle(host, settled)()
      if ('idle' in host) {
        expect(host.waiting.size).toBe(0)
        host.idle()
      }
      vi.advanceTimersByTime(1000)
      expect(settled).not.toHaveBeenCalled()
    })
  })

  it('filters the jump menu by any-case substring', () => {
    const entries = rail_entries(msgs, ctx.turns, () => '')
    expect(filter_entries(entries, 'ZEBRA').map((e) => e.seq)).toEqual([2])
    expect(filter_entries(entries, ' ').length).toBe(2)
  })
})
