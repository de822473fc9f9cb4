import { describe, expect, it } from 'vitest'
import claudeBasic from './goldens/claude-basic.json'
import codexTurn from './goldens/codex-turn.json'
import type { Block, Msg } from '../src/model/transcript/types'
import * as ctxHelpers from '../src/model/transcript/viewmodel'
import { SlicedRows } from '../src/model/transcript/sliced_rows'
import { children_of, nesting_of, pairing_of, turns_of } from '../src/model/transcript/prepare'
import type { TraceAnchors, TraceCallNode, TraceEventNode } from '../src/model/transcript/trace'
import {
  build_context,
  build_rows,
  build_turns,
  display_order,
  is_prompt,
  pair_tools,
  place_rows,
  shown_rows,
  system_event,
  type Context,
  type ViewInputs,
} from '../src/model/transcript/viewmodel'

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
const text = (s: string): Block => ({ kind: 'text', text: s })
const msg = (role: string, blocks: Block[], extra: Partial<Msg> = {}): Msg => ({ role, blocks, ...extra })
const use = (id: string, name = 'Bash'): Block => ({ kind: 'tool_use', toolId: id, toolName: name, toolInput: '{}' })
const result = (id: string, t = 'ok'): Block => ({ kind: 'tool_result', toolId: id, text: t })

const CLAUDE = claudeBasic as unknown as Msg[]
const CODEX = codexTurn as unknown as Msg[]

describe('turns from golden transcripts', () => {
  it('groups a Claude session into one turn per prompt with its final answer', () => {
    const turns = build_turns(CLAUDE)
    expect(turns.map((t) => [t.start, t.promptIndices, t.finalMessage, t.model])).toEqual([
      [0, [0], 3, 'claude-sonnet-4-5'],
      [4, [4], 9, 'claude-sonnet-4-5'],
    ])
    expect(turns[0].key).toBe('execution-turn:u1:0')
  })

  it('lets a Codex prompt without turn id open the turn the stamped messages adopt', () => {
    expect(CODEX[0].turnId ?? null).toBeNull()
    const turns = build_turns(CODEX)
    expect(turns).toHaveLength(1)
    expect(turns[0].key).toBe('execution-turn:turn-1:0')
    expect(turns[0].indices).toEqual(CODEX.map((_m, i) => i))
    expect(turns[0].finalMessage).toBe(CODEX.length - 1)
  })

  it('pairs results with calls and leaves an id repeated in one message unpaired', () => {
    const pairing = pair_tools(CLAUDE, build_turns(CLAUDE))
    const bash = CLAUDE[1].blocks[1]
    expect(pairing.results.get(bash)).toEqual([CLAUDE[2].blocks[0]])
    const dupResult = CLAUDE[8].blocks[0]
    expect(pairing.calls.has(dupResult)).toBe(false)
  })

  it('shows the unpaired result of the repeated id as its own row', () => {
    const ctx = build_context(CLAUDE, inputs())
    const rows = build_rows(ctx).rows
    expect(rows.some((r) => r.kind === 'message' && r.sourceIndex === 8)).toBe(true)
    // A paired result is shown inside its call, so its message has nothing of its own.
    const { has_visible_content } = ctxHelpers
    expect(has_visible_content(CLAUDE[2], ctx)).toBe(false)
    expect(has_visible_content(CLAUDE[8], ctx)).toBe(true)
  })

  it('puts a date divider before the first visible message of a later day', () => {
    const rows = build_rows(build_context(CLAUDE, inputs())).rows
    const dividers = rows.filter((r) => r.kind === 'date-divider')
    expect(dividers).toHaveLength(1)
    const at = rows.indexOf(dividers[0])
    expect(rows[at + 1]).toMatchObject({ kind: 'message', sourceIndex: 4 })
  })

  it('puts each day divider where the local day of the time read alone changes', () => {
    // Neighbours in the same minute share their day; times of other forms,
    // or unreadable in the same minute, are each read for themselves.
    const stamps = [
      '2026-01-05T23:59:10.100Z', '2026-01-05T23:59:59.999Z', '2026-01-05T23:59:99Z', '2026-01-06T00:00:00Z',
      '2026-01-06T00:00:05+09:00', 'not a time', '2026-01-06T00:00:07.5Z', '2026-01-07T11:59:00Z',
      '2026-01-07T11:59:30Z', '2026-01-07T12:00:00.000Z', '2026-03-01T05:30:00.000Z', '2026-03-01T05:30:59.000Z',
    ]
    const zone = process.env.TZ
    try {
      // Zones a half hour and more off UTC move the day's edge off the hour.
      for (const tz of ['UTC', 'Asia/Kolkata', 'America/St_Johns', 'Pacific/Chatham']) {
        process.env.TZ = tz
        const msgs = stamps.map((timestamp, i) => msg('user', [text(`p${i}`)], { timestamp }))
        const dividers = build_rows(build_context(msgs, inputs())).rows.filter((r) => r.kind === 'date-divider')
        const expected: { sourceIndex: number; day: string }[] = []
        let current: string | null = null
        stamps.forEach((s, i) => {
          const day = ctxHelpers.local_day(s)
          if (day === null) return
          if (current !== null && day > current) expected.push({ sourceIndex: i, day })
          if (current === null || day > current) current = day
        })
        expect(expected.length).toBeGreaterThan(1)
        expect(dividers.map((r) => ({ sourceIndex: r.sourceIndex, day: r.kind === 'date-divider' ? r.day : '' }))).toEqual(expected)
      }
    } finally {
      if (zone === undefined) delete process.env.TZ
      else process.env.TZ = zone
    }
  })

  it('groups three consecutive Codex commands into one command group', () => {
    const rows = build_rows(build_context(CODEX, inputs({ agent: 'codex' }))).rows
    const groups = rows.filter((r) => r.kind === 'command-group')
    expect(groups).toHaveLength(1)
    expect(groups[0]).toMatchObject({ count: 3, sourceIndices: [1, 2, 3, 4, 5] })
    const expandedKey = groups[0].key
    const open = build_rows(build_context(CODEX, inputs({ agent: 'codex', expandedGroups: new Set([expandedKey]) }))).rows
    const at = open.findIndex((r) => r.kind === 'command-group')
    expect(open[at].sourceIndices).toEqual([])
    expect(open.slice(at + 1, at + 6).map((r) => r.sourceIndex)).toEqual([1, 2, 3, 4, 5])
  })
})


describe('turn grouping cases', () => {
  it('keeps every message of a parent cycle, each once', () => {
    const msgs = [
      msg('user', [text('go')], { uuid: 'p' }),
      msg('assistant', [text('a')], { uuid: 'a', parentUuid: 'c' }),
      msg('assistant', [text('b')], { uuid: 'b', parentUuid: 'a' }),
      msg('assistant', [text('c')], { uuid: 'c', parentUuid: 'b' }),
    ]
    const order = display_order(msgs, [0, 1, 2, 3])
    expect([...order].sort()).toEqual([0, 1, 2, 3])
    const turns = build_turns(msgs)
    expect(turns).toHaveLength(1)
    expect([...turns[0].orderedIndices].sort()).toEqual([0, 1, 2, 3])
  })

  it('places parents before children', () => {
    const msgs = [
      msg('assistant', [text('child')], { uuid: 'c', parentUuid: 'p' }),
      msg('assistant', [text('parent')], { uuid: 'p' }),
    ]
    expect(display_order(msgs, [0, 1])).toEqual([1, 0])
  })

  it('leaves meta messages before the first prompt outside every turn and has no heading without work', () => {
    const msgs = [msg('user', [text('note')], { metaKind: 'meta' }), msg('user', [text('hello')])]
    expect(build_turns(msgs)).toEqual([])
    const rows = build_rows(build_context(msgs, inputs())).rows
    expect(rows.map((r) => r.kind)).toEqual(['message', 'message'])
  })

  it('pairs a result across messages with the latest call of that id', () => {
    const msgs = [
      msg('user', [text('go')]),
      msg('assistant', [use('x')]),
      msg('assistant', [use('x')]),
      msg('user', [result('x')]),
    ]
    const pairing = pair_tools(msgs, build_turns(msgs))
    expect(pairing.calls.get(msgs[3].blocks[0])).toBe(msgs[2].blocks[0])
  })

  it.each([
    ['[Request interrupted by user]', 'interrupted'],
    ['  [Request interrupted by user for tool use] ', 'interrupted'],
    ['<system-reminder>The user named this session "Fix it"</system-reminder>', 'rename'],
    ['<system-reminder>other</system-reminder>', null],
    ['hello', null],
  ])('system event of %j', (s, kind) => {
    expect(system_event(msg('user', [text(s)]))?.kind ?? null).toBe(kind)
  })

  it.each([
    [msg('user', [text('<local-command-caveat>x</local-command-caveat>')]), false],
    [msg('user', [text('Use the AskUserQuestion tool exactly once. Ask TWO questions.')]), false],
    [msg('user', [result('a')]), false],
    [msg('user', [text('hi')], { sidechain: true }), false],
    [msg('user', [text('hi'), result('a')]), true],
  ])('prompt class %#', (m, want) => {
    expect(is_prompt(m)).toBe(want)
  })

  it('keeps error, edit and question calls visible with tool calls hidden', () => {
    const err: Block = { ...use('e'), isError: true }
    const edit = use('w', 'Edit')
    const ask = use('q', 'AskUserQuestion')
    const plain = use('p', 'Read')
    const msgs = [msg('user', [text('go')]), msg('assistant', [err, edit, ask, plain])]
    const ctx = build_context(msgs, inputs({ showToolCalls: false }))
    expect([err, edit, ask, plain].map((b) => ctxHelpers.tool_use_shown(b, ctx))).toEqual([true, true, true, false])
  })

  it('does not group commands of different turns', () => {
    const cmd = (id: string) => use(id, 'exec_command')
    const msgs = [
      msg('user', [text('one')], { turnId: 't1' }),
      msg('assistant', [cmd('a')], { turnId: 't1' }),
      msg('assistant', [cmd('b')], { turnId: 't1' }),
      msg('user', [text('two')], { turnId: 't2' }),
      msg('assistant', [cmd('c')], { turnId: 't2' }),
    ]
    const rows = build_rows(build_context(msgs, inputs({ agent: 'codex' }))).rows
    expect(rows.filter((r) => r.kind === 'command-group').map((r) => (r as { count: number }).count)).toEqual([2])
  })

  it('gives no divider for a hidden message', () => {
    const msgs = [
      msg('user', [text('a')], { timestamp: '2026-01-01T12:00:00Z', uuid: 'a' }),
      msg('user', [text('b')], { timestamp: '2026-01-05T12:00:00Z', uuid: 'b' }),
    ]
    expect(build_rows(build_context(msgs, inputs())).rows.filter((r) => r.kind === 'date-divider')).toHaveLength(1)
    const hidden = build_rows(build_context(msgs, inputs({ hidden: new Set(['b']) }))).rows
    expect(hidden.filter((r) => r.kind === 'date-divider')).toHaveLength(0)
  })
})

// A new day every 40 turns: the rows get date dividers.
const stamp = (turn: number) => new Date(Date.UTC(2026, 0, 1 + Math.floor(turn / 40), 9, 0, turn % 40)).toISOString()

// Claude turns: a prompt, a call and its result split over two messages, a
// sub-agent's sidechain message, the answer.
function claude(turns: number): Msg[] {
  const out: Msg[] = []
  for (let k = 0; k < turns; k++) {
    const timestamp = stamp(k)
    out.push({ role: 'user', uuid: `p${k}`, timestamp, blocks: [text(`Question ${k}`)] })
    out.push({ role: 'assistant', uuid: `c${k}`, parentUuid: `p${k}`, timestamp, blocks: [use(`t${k}`, k % 3 ? 'Bash' : 'Edit')] })
    out.push({ role: 'user', uuid: `r${k}`, parentUuid: `c${k}`, timestamp, blocks: [result(`t${k}`)] })
    out.push({ role: 'assistant', uuid: `s${k}`, parentUuid: `r${k}`, timestamp, sidechain: true, blocks: [text(`agent ${k}`)] })
    out.push({ role: 'assistant', uuid: `a${k}`, parentUuid: `s${k}`, timestamp, blocks: [text(`Answer ${k}`)] })
  }
  return out
}

// Codex turns: a prompt, a script whose tool calls nest under it, two
// commands in a row (a command group), a compaction summary, the answer.
function codex(turns: number): Msg[] {
  const out: Msg[] = []
  for (let k = 0; k < turns; k++) {
    const timestamp = stamp(k)
    const turnId = `turn-${k}`
    out.push({ role: 'user', turnId, timestamp, blocks: [text(`Task ${k}`)] })
    out.push({ role: 'assistant', turnId, timestamp, blocks: [use(`x${k}`, 'exec'), { ...use(`n${k}`, 'Read'), codeModeParentId: `x${k}` }] })
    for (const c of ['a', 'b']) {
      out.push({ role: 'assistant', turnId, timestamp, blocks: [use(`${c}${k}`, 'exec_command')] })
      out.push({ role: 'user', turnId, timestamp, blocks: [result(`${c}${k}`)] })
    }
    if (k % 50 === 0) out.push({ role: 'user', turnId, timestamp, metaKind: 'compaction', blocks: [text('Summary so far')] })
    out.push({ role: 'assistant', turnId, timestamp, phase: 'final', blocks: [text(`Done ${k}`)] })
  }
  return out
}

// Model calls and a compaction event anchored at a few messages, as read
// after the messages.
function anchors_at(msgs: readonly Msg[]): TraceAnchors {
  const calls = new Map<number, TraceCallNode[]>()
  const before = new Map<number, TraceEventNode[]>()
  const replacedSummaries = new Set<number>()
  msgs.forEach((m, i) => {
    if (i % 997 === 1) calls.set(i, [{ path: 'trace', number: i } as unknown as TraceCallNode])
    if (m.metaKind === 'compaction') {
      before.set(i, [{ path: 'trace', key: `compact-${i}`, summaryIndex: i } as unknown as TraceEventNode])
      replacedSummaries.add(i)
    }
  })
  return { calls, events: { before, after: new Map(), replacedSummaries } }
}

function sliced_context(msgs: readonly Msg[], view: ViewInputs, anchored = false): Context {
  return build_context(msgs, view, turns_of(msgs), pairing_of(msgs), nesting_of(msgs), children_of(msgs), anchored ? anchors_at(msgs) : undefined)
}

// The rows built at once from copies of the messages: nothing kept from the
// sliced build is reused.
function at_once(msgs: readonly Msg[], view: ViewInputs, anchored = false) {
  const ctx = sliced_context(structuredClone(msgs) as Msg[], view, anchored)
  return shown_rows(place_rows(ctx), ctx).rows
}

function sliced_rows() {
  let built = 0
  let wake = () => {}
  // A slice of no time: every step of the build is a task of its own.
  const rows = new SlicedRows(() => {
    built++
    wake()
  }, 0)
  const next_build = () => new Promise<void>((done) => (wake = done))
  return { rows, next_build, built: () => built }
}

describe('rows of a long transcript built a slice per task', () => {
  it.each([
    { agent: 'claude', all: claude(900), anchored: false, kinds: ['date-divider', 'turn-process'] },
    { agent: 'claude', all: claude(900), anchored: true, kinds: ['llm-call'] },
    { agent: 'codex', all: codex(700), anchored: false, kinds: ['command-group', 'date-divider'] },
    { agent: 'codex', all: codex(700), anchored: true, kinds: ['llm-call', 'history-event'] },
  ])('equal the rows built at once when the whole $agent list follows its first screen (model calls: $anchored)', async ({ agent, all, anchored, kinds }) => {
    const { rows, next_build } = sliced_rows()
    const shown = inputs({ agent, hidden: new Set(['p7']) })
    const start = all.slice(0, 400)
    const first = rows.rows_of(sliced_context(start, shown))
    expect(first.rows).toEqual(at_once(start, shown))
    // The whole list: the first screen's rows stay until its own are built.
    const whole = sliced_context(all, shown, anchored)
    const built = next_build()
    expect(rows.rows_of(whole)).toBe(first)
    expect(rows.pending).toBe(true)
    await built
    expect(rows.pending).toBe(false)
    const list = rows.rows_of(whole)
    expect(list.rows).toEqual(at_once(all, shown, anchored))
    const seen = new Set(list.rows.map((r) => r.kind))
    for (const k of kinds) expect(seen).toContain(k)
    // A jump finds the row of a prompt far down.
    const target = all.findLastIndex((m) => m.role === 'user' && m.blocks[0].kind === 'text' && !m.metaKind)
    expect(list.rows[list.sourceToDisplayIndex.get(target)!].sourceIndices).toContain(target)
  })

  it("answers the reader's own changes at once, and builds only the newest of lists arriving meanwhile", async () => {
    const { rows, next_build, built } = sliced_rows()
    const all = codex(900)
    const shown = inputs({ agent: 'codex' })
    rows.rows_of(sliced_context(all.slice(0, 400), shown))
    // An append arrives while the whole list is being built.
    rows.rows_of(sliced_context(all.slice(0, 800 * 7), shown))
    const newest = sliced_context(all, shown)
    const done = next_build()
    rows.rows_of(newest)
    await done
    expect(built()).toBe(1)
    expect(rows.rows_of(newest).rows).toEqual(at_once(all, shown))
    const toggled = inputs({ agent: 'codex', showToolCalls: false })
    expect(rows.rows_of(sliced_context(all, toggled)).rows).toEqual(at_once(all, toggled))
    expect(rows.pending).toBe(false)
  })
})
