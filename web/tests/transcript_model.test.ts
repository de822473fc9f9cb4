import { describe, expect, it } from 'vitest'
import claudeBasic from './goldens/claude-basic.json'
import codexTurn from './goldens/codex-turn.json'
import type { Block, Msg } from '../src/model/transcript/types'
import * as ctxHelpers from '../src/model/transcript/viewmodel'
import {
  build_context,
  build_rows,
  build_turns,
  display_order,
  is_prompt,
  pair_tools,
  system_event,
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
