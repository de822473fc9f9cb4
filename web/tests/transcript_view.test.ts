import { describe, expect, it } from 'vitest'
import type { Block, Msg } from '../src/model/transcript/types'
import {
  build_context,
  build_rows,
  build_turns,
  first_screen_end,
  jump_row,
  prompt_row_index,
  resolve_jump,
  reveal,
  shown_rows,
  type ViewInputs,
} from '../src/model/transcript/viewmodel'
import { duration_label, execution_times, ExecutionTimes, message_copy_text, message_time, read_time, thinking_seconds } from '../src/model/transcript/timing'
import { memory_tick, type TabMemory } from '../src/model/transcript/memory'
import {
  create_session_tab,
  HEAD_BYTES,
  load_session_tab,
  open_session_tabs,
  register_session_tab,
  release_session_tab,
  run_memory_tick,
} from '../src/composables/session_tab'
import { create_details } from '../src/composables/transcript_context'
import { CommandLayer, TRANSCRIPT_REFUSED } from '../src/model/commands'

const text = (s: string): Block => ({ kind: 'text', text: s })
const msg = (role: string, blocks: Block[], extra: Partial<Msg> = {}): Msg => ({ role, blocks, ...extra })
const at = (s: number) => new Date(Date.UTC(2026, 0, 5, 9, 0, 0) + s).toISOString()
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
const tr = (k: string, v?: Record<string, unknown>) => (v ? `${k}:${JSON.stringify(v)}` : k)

describe('message times', () => {
  it.each([
    ['', null],
    [null, null],
    ['not a date', null],
    ['1767603600000', 1767603600000],
    ['2026-01-05T09:00:00.000Z', 1767603600000],
  ])('reads %j', (value, ms) => {
    expect(read_time(value)).toBe(ms)
  })

  it('reads every text as Date.parse does', () => {
    const texts = [
      '2026-01-05T09:00:00Z', '2026-01-05T09:00:00.5Z', '2026-01-05T09:00:00.123456Z', '2026-01-05T09:00:00.123+02:00',
      '2024-02-29T23:59:59.999Z', '2026-02-29T00:00:00.000Z', '2026-04-31T00:00:00.000Z', '2026-12-28T00:00:00.000Z',
      '0999-01-01T00:00:00.000Z', '0050-01-01T00:00:00.000Z', '2026-13-01T00:00:00.000Z', '2026-00-10T00:00:00.000Z',
      '2026-01-00T00:00:00.000Z', '2026-01-05T24:00:00.000Z', '2026-01-05T09:60:00.000Z', '2026-01-05T09:00:60.000Z',
      '2026-01-05 09:00:00.000Z', '2026-01-05T09:00:00,000Z', '2026-01-05T09:00:0x.000Z', '+2026-01-05T09:00:00.00Z',
      '2026-01-05T09:00:00.000z', '2026-01-05',
    ]
    for (const text of texts) {
      const parsed = Date.parse(text)
      expect([text, read_time(text)]).toEqual([text, Number.isNaN(parsed) ? null : parsed])
    }
  })

  it('labels today, yesterday, other days and unreadable times', () => {
    const now = new Date(2026, 0, 5, 18, 0, 0)
    expect(message_time(String(new Date(2026, 0, 5, 9, 7).getTime()), tr, now)).toBe('time.today 09:07')
    expect(message_time(new Date(2026, 0, 4, 23, 59).toISOString(), tr, now)).toBe('time.yesterday 23:59')
    expect(message_time(new Date(2025, 11, 31, 8, 5).toISOString(), tr, now)).toBe('2025-12-31 08:05')
    expect(message_time('garbage', tr, now)).toBe('—')
  })

  it.each([
    [0, '1s'],
    [999, '1s'],
    [45_900, '45s'],
    [185_000, '3m 5s'],
    [7_500_000, '2h 05m'],
  ])('writes %i ms as %s', (ms, label) => {
    expect(duration_label(ms)).toBe(label)
  })
})

describe('execution times', () => {
  it('times answers and tool results from the latest prompt only', () => {
    const msgs = [
      msg('assistant', [text('before any prompt')], { timestamp: at(0) }),
      msg('user', [text('first')], { timestamp: at(1000) }),
      msg('assistant', [{ kind: 'tool_use', toolId: 't', toolName: 'Bash' }], { timestamp: at(3000) }),
      msg('user', [{ kind: 'tool_result', toolId: 't', text: 'ok' }], { timestamp: at(4000) }),
      msg('user', [text('<local-command-caveat>x</local-command-caveat>')], { timestamp: at(9000) }),
      msg('user', [text('[Request interrupted by user]')], { timestamp: at(9500) }),
      msg('assistant', [text('answer')], { timestamp: at(61_000) }),
      msg('user', [text('second')], { timestamp: at(70_000) }),
      msg('assistant', [text('clock skew')], { timestamp: at(69_000) }),
      msg('assistant', [text('no time')]),
      msg('user', [text('meta')], { timestamp: at(80_000), metaKind: 'meta' }),
      msg('assistant', [text('still from second')], { timestamp: at(75_000) }),
    ]
    expect([...execution_times(msgs)]).toEqual([
      [2, 2000],
      [3, 3000],
      [6, 60_000],
      [11, 5000],
    ])
  })

  it('answers a message asked alone, in any order, as the walk in order does', () => {
    const msgs = [
      msg('assistant', [text('before any prompt')], { timestamp: at(0) }),
      msg('user', [text('first')], { timestamp: at(1000) }),
      ...Array.from({ length: 30 }, (_, k) =>
        k % 7 === 3
          ? msg('user', [text('meta')], { timestamp: at(2000 + k), metaKind: 'meta' })
          : k % 5 === 4
            ? msg('user', [{ kind: 'tool_result', toolId: 't', text: 'ok' }], { timestamp: at(2000 + k * 10) })
            : msg('assistant', [text('a')], k % 6 === 5 ? {} : { timestamp: at(2000 + k * 100) }),
      ),
      msg('user', [text('no time')]),
      msg('assistant', [text('after a prompt without a time')], { timestamp: at(9000) }),
      msg('user', [text('third')], { timestamp: at(10_000) }),
      msg('assistant', [text('late')], { timestamp: at(12_000) }),
    ]
    const walked = execution_times(msgs)
    expect(walked.size).toBeGreaterThan(15)
    const n = msgs.length
    for (const order of [msgs.map((_, i) => n - 1 - i), msgs.map((_, i) => (i * 17) % n), [33, 5, 35, 0, 2, 31]]) {
      const times = new ExecutionTimes(msgs)
      for (const i of order) expect([i, times.get(i)]).toEqual([i, walked.get(i)])
      expect(times.get(n)).toBeUndefined()
    }
  })

  it('reads each time as read_time does while neighbours share their minute', () => {
    const times = [
      '2026-01-05T09:00:07.250Z',
      '2026-01-05T09:00:08Z',
      '2026-01-05T09:00:61.000Z',
      '2026-01-05T09:00:0x.000Z',
      '2026-01-05T09:00:09.5Z',
      '2026-01-05T09:00:10.000+00:00',
      '2026-01-05T09:01:00.000Z',
      '2026-01-29T09:01:03.000Z',
      '2026-01-05T09:01:04.125Z',
    ]
    const start = '2026-01-05T09:00:00.000Z'
    const msgs = [msg('user', [text('go')], { timestamp: start }), ...times.map((ts) => msg('assistant', [text('a')], { timestamp: ts }))]
    const expected = times.flatMap((ts, k) => {
      const t = read_time(ts)
      return t === null ? [] : [[k + 1, t - read_time(start)!]]
    })
    expect(expected.length).toBeGreaterThan(5)
    expect([...execution_times(msgs)]).toEqual(expected)
  })

  it('gives thinking the gap to the nearest earlier timed message within bounds', () => {
    const msgs = [
      msg('user', [text('q')], { timestamp: at(0) }),
      msg('assistant', [text('untimed')]),
      msg('assistant', [{ kind: 'thinking', text: 'x' }], { timestamp: at(12_400) }),
      msg('assistant', [{ kind: 'thinking', text: 'x' }], { timestamp: at(12_700) }),
      msg('assistant', [{ kind: 'thinking', text: 'x' }], { timestamp: at(12_700 + 300_001) }),
      msg('assistant', [{ kind: 'thinking', text: 'x' }], { timestamp: at(12_700 + 300_001 + 400) }),
    ]
    expect(msgs.map((_, i) => thinking_seconds(msgs, i))).toEqual([null, null, 12, null, null, 1])
  })

  it('copies only text blocks, joined by a blank line and trimmed', () => {
    const m = msg('assistant', [text('  one'), { kind: 'tool_use', toolName: 'Bash', toolInput: '{}' }, text('two\n')])
    expect(message_copy_text(m)).toBe('one\n\ntwo')
    expect(message_copy_text(msg('assistant', [{ kind: 'thinking', text: 'x' }]))).toBe('')
  })
})

describe('memory limit of hidden tabs', () => {
  const tabs = (specs: [boolean, boolean, number][]): (TabMemory & { id: number })[] =>
    specs.map(([shown, loaded, lastShownAt], id) => ({ id, shown, loaded, lastShownAt }))

  it('keeps eight hidden loaded tabs, newest first, and marks shown ones', () => {
    const now = 1_000_000
    const list = tabs([
      [true, true, 0],
      ...Array.from({ length: 9 }, (_, i): [boolean, boolean, number] => [false, true, now - 1000 * (i + 1)]),
      [false, false, 0],
    ])
    expect(memory_tick(list, now).map((t) => t.id)).toEqual([9])
    expect(list[0].lastShownAt).toBe(now)
  })

  it('unloads a tab hidden for ten minutes and one never seen at a tick', () => {
    const now = 2_000_000
    const list = tabs([
      [false, true, now - 599_999],
      [false, true, now - 600_000],
      [false, true, 0],
    ])
    expect(memory_tick(list, now).map((t) => t.id)).toEqual([1, 2])
  })
})

describe('shown rows and jumps', () => {
  const msgs = [
    msg('user', [text('p1')], { uuid: 'u1', timestamp: at(0) }),
    msg('assistant', [{ kind: 'tool_use', toolId: 't1', toolName: 'Read', toolInput: '{}' }], { uuid: 'a1', timestamp: at(1) }),
    msg('user', [{ kind: 'tool_result', toolId: 't1', text: 'r' }], { uuid: 'r1', timestamp: at(2) }),
    msg('assistant', [text('answer one')], { uuid: 'a2', timestamp: at(3) }),
    msg('user', [text('p2')], { uuid: 'u2', timestamp: at(4) }),
    msg('assistant', [text('answer two')], { uuid: 'a3', timestamp: at(5) }),
  ]

  it('jumps to a prompt land on its own row, not on the turn heading after it', () => {
    const ctx = build_context(msgs, inputs())
    const list = shown_rows(build_rows(ctx), ctx)
    for (const p of [0, 4]) expect(list.rows[jump_row(list, p)]).toMatchObject({ kind: 'message', sourceIndex: p })
  })

  it('leaves out hidden and empty message rows and indexes the shown list', () => {
    const ctx = build_context(msgs, inputs({ hidden: new Set(['u2']) }))
    const list = shown_rows(build_rows(ctx), ctx)
    expect(list.rows.some((r) => r.kind === 'message' && r.sourceIndex === 4)).toBe(false)
    for (const [source, row] of list.sourceToDisplayIndex) expect(list.rows[row].sourceIndices).toContain(source)
    const withHidden = build_context(msgs, inputs({ hidden: new Set(['u2']), showHidden: true }))
    expect(shown_rows(build_rows(withHidden), withHidden).rows.some((r) => r.sourceIndex === 4 && r.kind === 'message')).toBe(true)
  })

  it('reads the prompt index back from prompt row keys only', () => {
    // A message outside every turn keeps its uuid as its row key, however it reads.
    const odd = [msg('assistant', [text('x')], { uuid: 'prompt:zz:1' }), ...msgs, msg('user', [text('p3')]), msg('assistant', [text('answer three')])]
    const ctx = build_context(odd, inputs())
    const list = shown_rows(build_rows(ctx), ctx)
    const read = list.rows.map((r) => [r.key, prompt_row_index(r.key, odd)] as const).filter(([, i]) => i !== null)
    expect(read).toEqual([['prompt:u1:1', 1], ['prompt:u2:5', 5], ['prompt:idx:7:7', 7]])
    for (const key of ['prompt:zz:1', 'prompt:u2:6', 'prompt:u2:x', 'prompt:', 'u2', 'prompt:a3:5', 'prompt:u1:99']) expect(prompt_row_index(key, odd), key).toBeNull()
  })

  it.each([
    [3, undefined, 3],
    [3, 'u2', 4],
    [3, 'a2', 3],
    [2, 'missing', 2],
    [6, undefined, null],
    [-1, undefined, null],
  ])('resolves a jump to %i with uuid %j as %j', (index, uuid, expected) => {
    expect(resolve_jump(msgs, index, uuid)).toBe(expected)
  })

  it('reveals a message of a collapsed turn and lands on its process row', () => {
    const turnKey = 'execution-turn:u1:0'
    const collapsed = build_context(msgs, inputs({ collapsedTurns: new Set([turnKey]) }))
    const list = shown_rows(build_rows(collapsed), collapsed)
    expect(list.rows.some((r) => r.kind === 'message' && r.sourceIndex === 1)).toBe(false)
    const opened = reveal(list, 1, collapsed.inputs.collapsedTurns, collapsed.inputs.expandedGroups)
    expect(opened?.collapsedTurns.has(turnKey)).toBe(false)
    expect(reveal(list, 3, new Set(), new Set())).toBeNull()
    const open = build_context(msgs, inputs())
    const openList = shown_rows(build_rows(open), open)
    const row = openList.rows[jump_row(openList, 1, 'process')]
    expect(row.kind === 'message' && row.turnContent === 'process' && row.sourceIndex === 1).toBe(true)
    expect(openList.rows[jump_row(openList, 3)].sourceIndex).toBe(3)
  })

  it('expands the command group of a grouped Codex command', () => {
    const cmd = (id: string): Block => ({ kind: 'tool_use', toolId: id, toolName: 'exec_command', toolInput: '{"cmd":"ls"}' })
    const codex = [
      msg('user', [text('go')], { uuid: 'p', turnId: 'T' }),
      msg('assistant', [cmd('c1')], { uuid: 'x1', turnId: 'T' }),
      msg('assistant', [cmd('c2')], { uuid: 'x2', turnId: 'T' }),
      msg('assistant', [text('done')], { uuid: 'f', turnId: 'T', phase: 'final' }),
    ]
    const ctx = build_context(codex, inputs({ agent: 'codex' }))
    const list = shown_rows(build_rows(ctx), ctx)
    const group = list.rows.find((r) => r.kind === 'command-group')!
    expect(list.rows[jump_row(list, 2, 'process')].key).toBe(group.key)
    expect([...(reveal(list, 2, new Set(), new Set())?.expandedGroups ?? [])]).toEqual([group.key])
  })
})

describe('open parts of a transcript', () => {
  it('gives a block the same key from its row, from rows far off, and from nowhere', () => {
    const far = text('far')
    const result: Block = { kind: 'tool_result', toolId: 't', text: 'out' }
    const msgs = [
      msg('assistant', [text('a'), { kind: 'tool_use', toolId: 't', toolName: 'Bash' }]),
      msg('user', [result]),
      ...Array.from({ length: 80 }, (_, i) => msg('assistant', [text(`m${i}`)])),
      msg('assistant', [text('z'), far]),
    ]
    const d = create_details(() => msgs)
    const cases: [Block, number | undefined, string | null][] = [
      [msgs[0].blocks[1], 0, 'block:0:1'],
      [result, 0, 'block:1:0'], // a result drawn inside its call's row
      [result, 5, 'block:1:0'], // the row's message a few before or after
      [far, 0, 'block:82:1'], // beyond the near messages: the whole keys
      [far, undefined, 'block:82:1'],
      [far, 999, 'block:82:1'],
      [text('foreign'), 3, null],
    ]
    for (const [block, at, key] of cases) expect(d.block_key(block, at)).toBe(key)
  })

  it('follows the default until chosen and opens everything in expand-all mode', () => {
    const b = text('x')
    const msgs = [msg('assistant', [text('a'), b])]
    const d = create_details(() => msgs)
    const key = d.block_key(b)!
    expect(key).toBe('block:0:1')
    expect(d.block_key(text('foreign'))).toBeNull()
    expect(d.is_open(key, false)).toBe(false)
    d.set_open(key, true)
    expect(d.is_open(key, false)).toBe(true)
    d.reset(true)
    expect(d.is_open('block:9:9', false)).toBe(true)
    d.set_open(key, false)
    expect(d.is_open(key, true)).toBe(false)
    d.reset(false)
    expect([d.is_open(key, true), d.is_open(key, false)]).toEqual([true, false])
  })
})

// A command layer over a scripted read_session. A read of the session's start
// alone (headBytes) is answered by `head` (by default refused) and counted
// apart.
function fake_layer(reply: (n: number) => Promise<unknown>, head: () => Promise<unknown> = () => Promise.reject(new Error('none'))) {
  let calls = 0
  const args: unknown[] = []
  const heads: unknown[] = []
  const layer = new CommandLayer({
    invoke: (command: string, a: unknown) => {
      if ((a as { headBytes?: unknown }).headBytes !== undefined) {
        heads.push([command, a])
        return head()
      }
      args.push([command, a])
      return reply(++calls)
    },
  } as never)
  return { layer, args, heads, calls: () => calls }
}
// A promise and the function that settles it.
function held<T>(): { promise: Promise<T>; release: (v: T) => void; fail: (e: Error) => void } {
  let release: (v: T) => void = () => {}
  let fail: (e: Error) => void = () => {}
  const promise = new Promise<T>((ok, no) => {
    release = ok
    fail = no
  })
  return { promise, release, fail }
}
const transcript = (n: number, digest = [n]) => ({
  schemaVersion: 1,
  agent: 'claude',
  path: '/p.jsonl',
  messages: Array.from({ length: n }, (_, i) => msg('user', [text(String(i))])),
  watchDigest: digest,
})

describe('session tab loading', () => {
  it('reads with agent and path only, then does nothing until forced', async () => {
    const f = fake_layer(async () => transcript(2))
    const tab = create_session_tab('claude', '/p.jsonl')
    await load_session_tab(tab, f.layer)
    await load_session_tab(tab, f.layer)
    expect(f.args).toEqual([['read_session', { agent: 'claude', path: '/p.jsonl' }]])
    expect([tab.msgsLoaded, tab.msgs.length, tab.watchDigest]).toEqual([true, 2, [2]])
    await load_session_tab(tab, f.layer, true)
    expect(f.calls()).toBe(2)
    expect(tab.pendingReloads).toBe(0)
  })

  it("shows the session's start, read alone, until the whole reply replaces it", async () => {
    const whole = held<unknown>()
    const f = fake_layer(() => whole.promise, async () => transcript(1, [9]))
    const tab = create_session_tab('claude', '/p.jsonl')
    const loading = load_session_tab(tab, f.layer)
    await new Promise((r) => setTimeout(r, 0))
    expect(f.heads).toEqual([['read_session', { agent: 'claude', path: '/p.jsonl', headBytes: HEAD_BYTES }]])
    expect([tab.msgs.length, tab.msgsLoaded, tab.loadingMsgs, tab.watchDigest]).toEqual([1, false, true, null])
    whole.release(transcript(3))
    await loading
    expect([tab.msgs.length, tab.msgsLoaded, tab.watchDigest]).toEqual([3, true, [3]])
  })

  it.each([
    ['the whole reply', (w: ReturnType<typeof held<unknown>>) => w.release(transcript(3)), [3, true, null]],
    ['a failed read', (w: ReturnType<typeof held<unknown>>) => w.fail(new Error('gone')), [0, false, 'gone']],
  ])('takes no start that comes after %s', async (_name, settle, expected) => {
    const whole = held<unknown>()
    const start = held<unknown>()
    const f = fake_layer(() => whole.promise, () => start.promise)
    const tab = create_session_tab('claude', '/p.jsonl')
    const loading = load_session_tab(tab, f.layer)
    settle(whole)
    await loading
    start.release(transcript(1))
    await new Promise((r) => setTimeout(r, 0))
    expect([tab.msgs.length, tab.msgsLoaded, tab.readError]).toEqual(expected)
  })

  it('asks for no start when the listed file is no longer than it, or the tab shows messages', async () => {
    const f = fake_layer(async () => transcript(2))
    await load_session_tab(create_session_tab('claude', '/p.jsonl', {}, HEAD_BYTES), f.layer)
    const tab = create_session_tab('claude', '/p.jsonl', {}, HEAD_BYTES + 1)
    await load_session_tab(tab, f.layer)
    await load_session_tab(tab, f.layer, true)
    expect([f.heads.length, f.calls()]).toEqual([1, 3])
  })

  it('runs once more for a forced reload asked during a read', async () => {
    let release: () => void = () => {}
    const f = fake_layer((n) => (n === 1 ? new Promise((r) => (release = () => r(transcript(1)))) : Promise.resolve(transcript(3))))
    const tab = create_session_tab('claude', '/p.jsonl')
    const first = load_session_tab(tab, f.layer)
    await load_session_tab(tab, f.layer, true)
    await load_session_tab(tab, f.layer, true)
    release()
    await first
    expect(f.calls()).toBe(2)
    expect(tab.msgs.length).toBe(3)
    expect(tab.pendingReloads).toBe(0)
  })

  it('keeps the messages when count and digest are unchanged', async () => {
    const f = fake_layer(async () => transcript(2))
    const tab = create_session_tab('claude', '/p.jsonl')
    await load_session_tab(tab, f.layer)
    const before = tab.msgs
    const seen: boolean[] = []
    tab.hooks.loaded = ({ changed }) => seen.push(changed)
    await load_session_tab(tab, f.layer, true)
    expect(tab.msgs).toBe(before)
    expect(seen).toEqual([false])
  })

  it.each([
    [{ ...transcript(1), schemaVersion: 2 }],
    [{ ...transcript(1), agent: 'codex' }],
  ])('refuses a reply of another version or agent', async (reply) => {
    const f = fake_layer(async () => reply)
    const errors: string[] = []
    const tab = create_session_tab('claude', '/p.jsonl', { error: (e) => errors.push(e) })
    await load_session_tab(tab, f.layer)
    expect([tab.readError, tab.msgsLoaded, tab.loadingMsgs]).toEqual([TRANSCRIPT_REFUSED, false, false])
    expect(errors).toEqual([TRANSCRIPT_REFUSED])
  })

  it('drops a reply that arrives after the tab was hidden, and reads nothing while hidden', async () => {
    let release: () => void = () => {}
    const f = fake_layer(() => new Promise((r) => (release = () => r(transcript(1)))))
    const tab = create_session_tab('claude', '/p.jsonl')
    const pending = load_session_tab(tab, f.layer)
    tab.shown = false
    release()
    await pending
    expect(tab.msgsLoaded).toBe(false)
    await load_session_tab(tab, f.layer)
    expect(f.calls()).toBe(1)
  })

  it('unloads a hidden tab through the memory tick while registered', async () => {
    const f = fake_layer(async () => transcript(2))
    const tab = create_session_tab('claude', '/p.jsonl')
    await load_session_tab(tab, f.layer)
    register_session_tab(tab)
    try {
      expect(open_session_tabs()).toEqual([tab])
      tab.shown = false
      run_memory_tick(Date.now())
      expect([tab.msgsLoaded, tab.msgs.length, tab.watchDigest]).toEqual([false, 0, null])
    } finally {
      release_session_tab(tab)
    }
    expect(open_session_tabs()).toEqual([])
  })
})

describe('first screen of a long transcript', () => {
  const prompt = (turnId?: string) => msg('user', [text('q')], turnId ? { turnId } : {})
  const work = (turnId?: string) => msg('assistant', [text('a')], turnId ? { turnId } : {})

  it.each([
    ['short transcripts are not cut', [prompt(), work()], 1, 2],
    ['cuts at the first prompt at or after the mark', [prompt(), work(), work(), prompt(), work()], 2, 3],
    ['never cuts at a prompt that rejoins a seen turn id', [prompt('T1'), work('T1'), prompt('T1'), work('T1'), prompt('T2'), work('T2')], 2, 4],
    ['takes the whole when no prompt comes before the limit', [prompt(), work(), work(), work(), work(), prompt()], 1, 6],
  ])('%s', (_, msgs, from, end) => {
    expect(first_screen_end(msgs as Msg[], from, from * 4)).toBe(end)
  })

  it('gives the prefix the same leading turns as the whole', () => {
    const msgs: Msg[] = []
    for (let i = 0; i < 30; i++) msgs.push(prompt(), work(), work())
    const end = first_screen_end(msgs, 10)
    const whole = build_turns(msgs).filter((t) => t.start < end)
    expect(build_turns(msgs.slice(0, end))).toEqual(whole)
  })
})
