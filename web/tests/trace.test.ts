import { describe, expect, it } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import type { Block, Msg } from '../src/model/transcript/types'
import {
  TraceLoader,
  anchor_calls,
  anchor_events,
  call_sections,
  evidence_groups,
  trace_paths,
  tool_status_key,
  type LlmCall,
  type LlmTrace,
  type TraceEvidence,
  type TraceFile,
} from '../src/model/transcript/trace'
import { build_context, build_rows, place_rows, row_list_steps, run_steps, shown_rows, type DisplayRow, type RowList, type ViewInputs } from '../src/model/transcript/viewmodel'
import { anchors_of, use_trace_files } from '../src/composables/trace_files'
import type { CommandLayer } from '../src/model/commands'
import goldenSession from './goldens/trace-claude-session.json'
import goldenTrace from './goldens/trace-claude-trace.json'

const P = '/h/.claude/projects/p/s.jsonl'
const loc = (line: number, path = P) => ({ kind: 'jsonl', path, line })
const m = (uuid: string, role: string, line: number, blocks: Block[], extra: Partial<Msg> = {}): Msg => ({
  uuid,
  role,
  blocks,
  sourceLocator: loc(line),
  ...extra,
})
const text = (s: string): Block => ({ kind: 'text', text: s })
const use = (id: string, name = 'Read'): Block => ({ kind: 'tool_use', toolId: id, toolName: name, toolInput: '{}' })
const call = (id: string, extra: Partial<LlmCall> = {}): LlmCall => ({ id, line: 1, anchorIds: [], evidence: [], response: null, ...extra })
const trace = (calls: LlmCall[], evidence: TraceEvidence[] = [], events: LlmTrace['events'] = []): LlmTrace => ({ calls, evidence, events })
const ev = (kind: string, text = '{}', label = ''): TraceEvidence => ({ scope: 'request', kind, label, text })

describe('files to read', () => {
  it.each([
    ['a claude session and its locators, in first-seen order', P, [loc(1, '/h/b.jsonl'), loc(2, P), loc(3, '/h/b.jsonl')], ['/h/b.jsonl', P]],
    ['a compressed rollout', '/c/r.JSONL.ZST', [], ['/c/r.JSONL.ZST']],
    ['a history-only codex thread', 'codex://abc', [{ kind: 'codexProjection', path: 'codex://abc', itemId: 'i' }], ['codex://abc']],
    ['nothing for a relative path', 'rel.jsonl', [], []],
  ])('%s', (_name, path, locators, want) => {
    const msgs = locators.map((l, i) => ({ role: 'user', blocks: [], uuid: `u${i}`, sourceLocator: l }))
    expect(trace_paths(path, msgs)).toEqual(want)
  })
})

describe('anchoring model calls', () => {
  const msgs = [
    m('u1', 'user', 1, [text('go')], { turnId: 't1' }),
    m('a1', 'assistant', 2, [text('reading'), use('tu1')], { turnId: 't1' }),
    m('r1', 'user', 3, [{ kind: 'tool_result', toolId: 'tu1', text: 'x' }], { turnId: 't1' }),
    m('a2', 'assistant', 4, [text('done')], { turnId: 't1' }),
    m('u2', 'user', 5, [text('again')], { turnId: 't2' }),
    m('a3', 'assistant', 6, [use('tu2', 'Bash')], { turnId: 't2' }),
  ]

  it('anchors at the earliest anchor or tool target, with its text target, tools and feedback', () => {
    const t = trace(
      [
        call('c1', { anchorIds: ['a1'], turnId: 't1', response: { text: 'reading', tools: [{ id: 'tu1', name: 'Read', status: 'denied' }] } }),
        call('c2', { anchorIds: ['a2'], turnId: 't1', evidence: [0], response: { text: 'done', tools: [] } }),
      ],
      [{ scope: 'request', kind: 'toolResult', label: 'tu1', text: 'x' }],
    )
    const anchored = anchor_calls([{ path: P, trace: t }], msgs)
    expect([...anchored.keys()]).toEqual([1, 3])
    const [first] = anchored.get(1)!
    expect(first.number).toBe(1)
    expect(first.textTarget).toEqual({ index: 1 })
    expect(first.toolTargets.get('tu1')).toEqual({ index: 1, block: msgs[1].blocks[1] })
    const [second] = anchored.get(3)!
    expect(second.feedback).toEqual([{ index: 1, block: msgs[1].blocks[1] }])
  })

  it('places a call at the earliest of its anchors and tool targets in its turn, skipping sections it does not hold', () => {
    const t = trace(
      [
        call('both', { anchorIds: ['a2'], turnId: 't1', response: { text: 'x', tools: [{ id: 'tu2', name: 'Bash' }, { id: 'tu1', name: 'Read' }] } }),
        call('tools only', { turnId: 't1', response: { text: '', tools: [{ id: 'tu1', name: 'Read' }] } }),
        call('feedback only', { anchorIds: ['a2'], evidence: [7, 0], response: { text: '', tools: [] } }),
      ],
      [{ scope: 'request', kind: 'toolResult', label: 'tu1', text: 'x' }],
    )
    const anchored = anchor_calls([{ path: P, trace: t }], msgs)
    const [both, toolsOnly] = anchored.get(1)!
    expect([both.call.id, toolsOnly.call.id]).toEqual(['both', 'tools only'])
    expect([...both.toolTargets.keys()]).toEqual(['tu1'])
    expect(both.textTarget).toEqual({ index: 3 })
    expect(toolsOnly.textTarget).toBeUndefined()
    expect(anchored.get(3)!.map((n) => [n.call.id, n.feedback])).toEqual([['feedback only', [{ index: 1, block: msgs[1].blocks[1] }]]])
  })

  it('leaves out a call whose anchors and tools lie in another turn, and calls with nothing to show', () => {
    const t = trace([
      call('other', { anchorIds: ['a3'], turnId: 't1', response: { text: 'x', tools: [{ id: 'tu2', name: 'Bash' }] } }),
      call('nothing', { anchorIds: ['a2'], response: { text: '   ', tools: [] }, evidence: [0] }),
      call('shown', { anchorIds: ['a2'], evidence: [1] }),
    ], [ev('environment'), ev('instruction', 'Be brief')])
    const anchored = anchor_calls([{ path: P, trace: t }], msgs)
    expect([...anchored.values()].flat().map((n) => [n.call.id, n.number])).toEqual([['shown', 1]])
  })

  it('shows two calls with one id, neither a previous-tools target; a unique id is one', () => {
    const t = trace([
      call('dup', { anchorIds: ['a1'], response: { text: 'a', tools: [] } }),
      call('dup', { anchorIds: ['a2'], response: { text: 'b', tools: [] } }),
      call('base', { anchorIds: ['a2'], response: { text: 'c', tools: [] } }),
      call('x', { anchorIds: ['a3'], previousToolsCallId: 'dup', response: { text: 'd', tools: [] } }),
      call('y', { anchorIds: ['a3'], previousToolsCallId: 'base', response: { text: 'e', tools: [] } }),
    ])
    const nodes = [...anchor_calls([{ path: P, trace: t }], msgs).values()].flat()
    expect(nodes.map((n) => n.call.id)).toEqual(['dup', 'dup', 'base', 'x', 'y'])
    expect(nodes[3].previousTools).toBeUndefined()
    expect(nodes[4].previousTools).toBe(nodes[2])
  })

  it('ignores ids met twice and numbers calls across files; a failed file adds nothing', () => {
    const twice = [...msgs, m('a1', 'assistant', 9, [text('again a1')])]
    const files: TraceFile[] = [
      { path: '/other.jsonl', trace: null },
      { path: P, trace: trace([call('c', { anchorIds: ['a1', 'a2'], response: { text: 'x', tools: [] } })]) },
    ]
    const anchored = anchor_calls(files, twice)
    expect([...anchored.keys()]).toEqual([3])
    expect(anchored.get(3)![0].number).toBe(1)
  })
})

describe('anchoring events', () => {
  const msgs = [
    m('u1', 'user', 2, [text('go')], { turnId: 't1' }),
    m('s1', 'user', 5, [text('summary')], { metaKind: 'compact' }),
    m('a1', 'assistant', 7, [text('ok')], { turnId: 't1' }),
    m('u2', 'user', 9, [text('more')], { turnId: 't2' }),
  ]
  const files = (events: LlmTrace['events']): TraceFile[] => [{ path: P, trace: trace([], [], events) }]

  const bg = (line: number, turnId?: string): LlmTrace['events'][number] => ({ kind: 'background', line, ...(turnId ? { turnId } : {}), initial: false, changes: [] })
  // Messages out of line order, with their turns interleaved.
  const mixed = [
    m('u1', 'user', 2, [text('go')], { turnId: 't1' }),
    m('u2', 'user', 9, [text('more')], { turnId: 't2' }),
    m('a1', 'assistant', 7, [text('ok')], { turnId: 't1' }),
    m('a2', 'assistant', 4, [text('ok2')], { turnId: 't1' }),
  ]
  it.each([
    ['messages in line order', msgs, [bg(6, 't1'), bg(8, 't1'), bg(50), bg(1, 'unknown')], [[2, [6]], [0, [1]]], [[2, [8]], [3, [50]]]],
    ['messages out of line order', mixed, [bg(3, 't1'), bg(8, 't1'), bg(5), bg(10, 't2')], [[3, [3]], [2, [5]]], [[2, [8]], [1, [10]]]],
  ] as const)('places an event before the first message of its turn at or after its line, else after the last (%s)', (_, list, events, before, after) => {
    const a = anchor_events(files([...events]), list)
    expect([...a.before].map(([i, n]) => [i, n.map((x) => x.event.line)])).toEqual(before)
    expect([...a.after].map(([i, n]) => [i, n.map((x) => x.event.line)])).toEqual(after)
  })

  it('replaces a compact summary by its compaction event, and leaves it when the line does not match', () => {
    const matched = anchor_events(files([{ kind: 'compaction', line: 4, summary: { line: 5, text: 'sum' } }]), msgs)
    expect([...matched.replacedSummaries]).toEqual([1])
    expect(matched.before.get(1)![0].summaryIndex).toBe(1)
    const unmatched = anchor_events(files([{ kind: 'compaction', line: 4, summary: { line: 6, text: 'sum' } }]), msgs)
    expect(unmatched.replacedSummaries.size).toBe(0)
    expect(unmatched.before.get(1)).toHaveLength(1)
  })

  it('puts the rows in place: events, calls, message, events after; a replaced summary leaves its row', () => {
    const inputs: ViewInputs = {
      agent: 'claude',
      showToolCalls: true,
      showThinking: true,
      hidden: new Set(),
      showHidden: false,
      collapsedTurns: new Set(),
      expandedGroups: new Set(),
    }
    const list = [
      m('s1', 'user', 1, [text('summary')], { metaKind: 'compact' }),
      m('u1', 'user', 2, [text('go')]),
      m('a1', 'assistant', 3, [text('answer')]),
    ]
    const f: TraceFile[] = [
      {
        path: P,
        trace: trace(
          [call('c1', { anchorIds: ['a1'], response: { text: 'answer', tools: [] } })],
          [],
          [
            { kind: 'compaction', line: 1, summary: { line: 1, text: 'sum' } },
            { kind: 'background', line: 9, initial: false, changes: [] },
          ],
        ),
      },
    ]
    const anchors = { calls: anchor_calls(f, list), events: anchor_events(f, list) }
    const ctx = build_context(list, inputs, undefined, undefined, undefined, undefined, anchors)
    const kinds = shown_rows(build_rows(ctx), ctx).rows.map((r) => r.kind + (r.kind === 'message' ? ':' + r.sourceIndex : ''))
    expect(kinds).toEqual(['history-event', 'message:1', 'turn-heading', 'turn-process', 'llm-call', 'message:2', 'history-event'])
  })

  // Turns without parent links, with a call anchored after an event of the
  // same turn (the anchors come in another order than the messages) and a
  // turn with an event after its last message only.
  const run = [
    m('u1', 'user', 1, [text('go')], { turnId: 't1' }),
    m('a1', 'assistant', 2, [use('tu1', 'Bash')], { turnId: 't1' }),
    m('r1', 'user', 3, [{ kind: 'tool_result', toolId: 'tu1', text: 'x' }], { turnId: 't1' }),
    m('a2', 'assistant', 4, [use('tu2', 'Bash')], { turnId: 't1' }),
    m('r2', 'user', 5, [{ kind: 'tool_result', toolId: 'tu2', text: 'x' }], { turnId: 't1' }),
    m('f1', 'assistant', 6, [text('done')], { turnId: 't1' }),
    m('u2', 'user', 7, [text('more')], { turnId: 't2' }),
    m('f2', 'assistant', 8, [text('ok')], { turnId: 't2' }),
  ]
  const runFiles: TraceFile[] = [
    {
      path: P,
      trace: trace(
        [call('c1', { anchorIds: ['a2'], response: { text: '', tools: [{ id: 'tu2', name: 'Bash' }] } })],
        [],
        [bg(2, 't1'), bg(9, 't2')],
      ),
    },
  ]
  const tail = ['message:6', 'turn-heading', 'turn-process', 'message:7', 'history-event:7']
  it.each([
    ['open', false, ['message:0', 'turn-heading', 'turn-process', 'history-event:1', 'message:1', 'llm-call:3', 'message:3', 'message:5', ...tail]],
    ['collapsed', true, ['message:0', 'turn-heading', 'turn-process', 'message:5', ...tail]],
  ] as const)('places the anchors of several turns in each turn, its process listing them (first turn %s)', (_, collapsed, want) => {
    const anchors = { calls: anchor_calls(runFiles, run), events: anchor_events(runFiles, run) }
    for (const agent of ['claude', 'codex']) {
      const inputs: ViewInputs = { agent, showToolCalls: true, showThinking: true, hidden: new Set(), showHidden: false, collapsedTurns: new Set(), expandedGroups: new Set() }
      const turns = build_context(run, inputs).turns
      const ctx = build_context(run, { ...inputs, collapsedTurns: new Set(collapsed ? [turns[0].key] : []) }, turns, undefined, undefined, undefined, anchors)
      const list = shown_rows(build_rows(ctx), ctx)
      expect(list.rows.map((r) => r.kind + (r.kind.startsWith('turn-') ? '' : ':' + r.sourceIndex)), agent).toEqual(want)
      expect([...list.processTurnBySource.keys()].sort(), agent).toEqual([1, 2, 3, 4, 7])
    }
  })
})

describe('request sections of a call', () => {
  it.each([
    ['tool lists all "[]" show None', [ev('tools', '[]'), ev('tools', '[]')], { items: 0, empty: true }],
    ['no tool item is Unrecorded', [ev('instruction', 'x')], { items: 0, empty: false }],
    ['tool definitions and discovered tools are kept', [ev('tools', '[{}]'), ev('discoveredTool', 'grep'), ev('tools', '[]')], { items: 2, empty: false }],
  ])('%s', (_n, items, want) => {
    const tools = evidence_groups(items).find((g) => g.kind === 'tools')!
    expect({ items: tools.items.length, empty: tools.empty }).toEqual(want)
  })

  it('lists groups in order with previews of their first three labels', () => {
    const groups = evidence_groups([
      ev('memory', 'm', 'mem'),
      ev('skill', 'a', 'one'),
      ev('skill', 'b', 'two'),
      ev('skill', 'c', 'one'),
      ev('skill', 'd', 'three'),
      ev('skill', 'e', 'four'),
      ev('instruction', 'i', 'sys'),
      { scope: 'session', kind: 'rag', label: 'r', text: 'r' },
    ])
    expect(groups.map((g) => [g.kind, g.preview])).toEqual([
      ['tools', ''],
      ['instruction', ''],
      ['skill', 'one、two、three…'],
      ['memory', 'mem'],
    ])
  })

  it.each([
    ['rejected', 'trace.rejected'],
    ['denied', 'trace.rejected'],
    ['failed', 'trace.failedTool'],
    ['completed', null],
    [null, null],
  ])('status %s', (status, key) => {
    expect(tool_status_key(status)).toBe(key)
  })
})

async function until_true(test: () => boolean): Promise<void> {
  for (let k = 0; k < 200 && !test(); k++) await new Promise((r) => setTimeout(r, 5))
}

describe('loading runs', () => {
  it('reads paths one after another, publishes once, and a failing file is null', async () => {
    const reads: string[] = []
    const loader = new TraceLoader(async (_a, p) => {
      reads.push(p)
      if (p === '/bad') throw new Error('Only the local session reader can inspect LLM requests')
      return p === '/odd' ? { calls: 'no' } : { calls: [], evidence: [], events: [] }
    })
    const published: unknown[] = []
    await loader.start('claude', ['/a', '/bad', '/odd'], (files, loading) => published.push([files?.map((f) => f.trace === null), loading]))
    expect(reads).toEqual(['/a', '/bad', '/odd'])
    expect(published).toEqual([
      [undefined, true],
      [[false, true, true], false],
    ])
  })

  it('never publishes an abandoned run and waits for its read of the same path', async () => {
    let release: (v: unknown) => void = () => {}
    const order: string[] = []
    const loader = new TraceLoader((_a, p) => {
      order.push('read ' + p)
      if (order.length === 1) return new Promise((r) => (release = r))
      return Promise.resolve({ calls: [], evidence: [], events: [] })
    })
    const first: unknown[] = []
    const second: unknown[] = []
    const a = loader.start('codex', ['/r'], (f, l) => first.push(l))
    const b = loader.start('codex', ['/r'], (f, l) => second.push([f?.length, l]))
    await Promise.resolve()
    expect(order).toEqual(['read /r'])
    release({ calls: [], evidence: [], events: [] })
    await Promise.all([a, b])
    expect(order).toEqual(['read /r', 'read /r'])
    expect(first).toEqual([true])
    expect(second).toEqual([
      [undefined, true],
      [1, false],
    ])
  })

  // The calls of a long list are placed a slice per task before the list of
  // files is shown (still loading meanwhile); the anchors are those that
  // placing them at once gives.
  it('places the calls of a long list in slices before it shows them', async () => {
    const msgs = Array.from({ length: 4200 }, (_, i) => m(`u${i}`, i % 2 ? 'assistant' : 'user', i + 1, [text(`t${i}`)]))
    const calls = Array.from({ length: 1500 }, (_, i) => call(`c${i}`, { anchorIds: [`u${(i * 7) % 4200}`], response: { text: 'hi', tools: [] } }))
    let answer: (v: unknown) => void = () => {}
    const commands = { call_streamed: () => new Promise((r) => (answer = r)) } as unknown as CommandLayer
    const scope = effectScope()
    const traces = scope.run(() =>
      use_trace_files({ agent: () => 'claude', path: () => P, msgs: () => msgs, digest: () => 'd', reload: () => 0, enabled: () => true }, commands),
    )!
    await nextTick()
    answer(trace(calls))
    await Promise.resolve()
    await Promise.resolve()
    expect([traces.files.value.length, traces.loading.value]).toEqual([0, true])
    await until_true(() => !traces.loading.value)
    expect(traces.files.value.length).toBe(1)
    const anchors = anchors_of(traces.files.value, msgs)
    const whole = anchor_calls(traces.files.value, msgs)
    expect([...anchors!.calls.keys()]).toEqual([...whole.keys()])
    expect([...anchors!.calls.values()].flat().map((n) => [n.call.id, n.number, n.sourceIndex])).toEqual([...whole.values()].flat().map((n) => [n.call.id, n.number, n.sourceIndex]))
    scope.stop()
  })

  // A light read leaves the sections' texts out; an opened card asks for
  // its call whole, naming the reply it came from, once (again after a
  // failure or an answer that is not that call); a whole read needs none.
  it('asks for an opened call whole when the trace was read light', async () => {
    const msgs = [m('u1', 'user', 1, [text('q')])]
    const lightEv = { scope: 'request', kind: 'skill', label: 's' } as TraceEvidence
    const calls = [call('c0', { anchorIds: ['u1'], evidence: [0], response: { text: 'a', tools: [] } }), call('c1', { anchorIds: ['u1'], evidence: [0], response: { text: 'b', tools: [] } })]
    const whole = ev('skill', 'the skill', 's')
    const sent: Record<string, unknown>[] = []
    const answers: unknown[] = [
      { ...trace(calls, [lightEv]), generation: 'g1' },
      new Error('gone'),
      { call: { id: 'c0' }, evidence: [whole] },
      { call: { id: 'c1' }, evidence: [whole] },
      trace(calls, [whole]),
    ]
    const commands = {
      call_streamed: async (_c: string, args: Record<string, unknown>) => {
        sent.push(args)
        const a = answers.shift()
        if (a instanceof Error) throw a
        return a
      },
    } as unknown as CommandLayer
    const reload = ref(0)
    const scope = effectScope()
    const traces = scope.run(() =>
      use_trace_files({ agent: () => 'claude', path: () => P, msgs: () => msgs, digest: () => 'd', reload: () => reload.value, enabled: () => true }, commands),
    )!
    await until_true(() => traces.files.value.length === 1)
    const node = () => [...anchors_of(traces.files.value, msgs)!.calls.values()].flat()[1]
    expect(node().call.id).toBe('c1')
    await expect(call_sections(node())).rejects.toThrow('gone')
    await expect(call_sections(node())).rejects.toThrow()
    expect(await call_sections(node())).toEqual([whole])
    expect(await call_sections(node())).toEqual([whole])
    const asked = { agent: 'claude', path: P, knownTrace: 'g1', call: 1, callId: 'c1' }
    expect(sent).toEqual([{ agent: 'claude', path: P, light: true, knownTrace: '' }, asked, asked, asked])
    // A reply without a generation (from a program that keeps none) was read
    // whole: its sections are at hand.
    reload.value = 1
    await until_true(() => sent.length === 5 && traces.files.value.length === 1)
    expect(call_sections(node())).toEqual([whole])
    scope.stop()
  })

  // What the view shows while each new run reads: the calls of the run
  // before stay while the same session is read again after an append (a
  // changed digest), and the list starts empty for another session or a
  // reload.
  it.each([
    ['records appended (digest)', { digest: 'd2' }, 1],
    ['another session', { path: '/h/other.jsonl', digest: 'd2' }, 0],
    ['a reload', { reload: 1 }, 0],
  ])('while the run after %s reads', async (_name, change, kept) => {
    const src = ref({ path: P, digest: 'd1', reload: 0 })
    const pending: ((v: unknown) => void)[] = []
    const commands = { call_streamed: () => new Promise((r) => pending.push(r)) } as unknown as CommandLayer
    const msgs = [m('u1', 'user', 1, [text('q')])]
    const scope = effectScope()
    const traces = scope.run(() =>
      use_trace_files(
        { agent: () => 'claude', path: () => src.value.path, msgs: () => msgs, digest: () => src.value.digest, reload: () => src.value.reload, enabled: () => true },
        commands,
      ),
    )!
    await nextTick()
    pending.shift()!(trace([call('c1', { anchorIds: ['u1'], response: { text: 'hi', tools: [] } })]))
    await new Promise((r) => setTimeout(r, 0))
    expect([traces.files.value.length, traces.loading.value]).toEqual([1, false])
    src.value = { ...src.value, ...change }
    await nextTick()
    expect([traces.files.value.length, traces.loading.value]).toEqual([kept, true])
    // The new run's files (two for the other session: its own path too)
    // replace the list.
    while (pending.length > 0) {
      pending.shift()!(trace([]))
      await new Promise((r) => setTimeout(r, 0))
    }
    expect(traces.loading.value).toBe(false)
    expect(traces.files.value.map((f) => f.trace?.calls.length)).toEqual(change.path ? [0, 0] : [0])
    scope.stop()
  })
})

// The replies of read_session and read_llm_trace for the native trace
// fixture baseline-chains.jsonl (eight calls, one of them answered by the
// session's assistant messages).
describe('rows rebuilt as model calls arrive and the view changes', () => {
  // A session of prompt, answer with a tool call, result and final answer per
  // turn, a compaction summary in the middle, and a trace anchoring calls at
  // every third turn's answer plus a compaction and a background event.
  const TURNS = 30
  const session = (): Msg[] => {
    const out: Msg[] = []
    for (let t = 0; t < TURNS; t++) {
      const at = (k: number) => new Date(Date.UTC(2026, 0, 1 + Math.floor(t / 10), 9, 0, out.length + k)).toISOString()
      const line = out.length + 1
      if (t === 12) out.push(m('s12', 'user', line, [text('summary')], { metaKind: 'compact', timestamp: at(0) }))
      const l = out.length + 1
      out.push(m(`u${t}`, 'user', l, [text(`question ${t}`)], { turnId: `t${t}`, timestamp: at(1) }))
      // Odd turns' answers hold only their tool call: hidden unless tool calls are shown.
      const answer = t % 2 ? [use(`tu${t}`, 'Bash')] : [text(`looking ${t}`), use(`tu${t}`)]
      // Turn 8's answer is written on the next day: whether the turn's
      // process shows moves the day the turns after it start from.
      const answerAt = t === 8 ? new Date(Date.UTC(2026, 0, 2, 8)).toISOString() : at(2)
      out.push(m(`a${t}`, 'assistant', l + 1, answer, { turnId: `t${t}`, timestamp: answerAt }))
      out.push(m(`r${t}`, 'user', l + 2, [{ kind: 'tool_result', toolId: `tu${t}`, text: 'x' }], { turnId: `t${t}`, timestamp: at(3) }))
      // Late odd turns run a second command: a run of two that Codex's view groups.
      if (t >= 20 && t % 2) {
        out.push(m(`b${t}`, 'assistant', l + 3, [use(`tv${t}`, 'Bash')], { turnId: `t${t}`, timestamp: at(3) }))
        out.push(m(`q${t}`, 'user', l + 4, [{ kind: 'tool_result', toolId: `tv${t}`, text: 'y' }], { turnId: `t${t}`, timestamp: at(3) }))
      }
      const fl = out.length + 1
      out.push(m(`f${t}`, 'assistant', fl, [text(`answer ${t}`)], { turnId: `t${t}`, timestamp: at(4) }))
    }
    return out
  }
  const files = (msgs: Msg[]): TraceFile[] => {
    const line = (uuid: string) => msgs.find((x) => x.uuid === uuid)!.sourceLocator!.line!
    const calls = Array.from({ length: TURNS / 3 }, (_, k) =>
      call(`c${k}`, { anchorIds: [`a${3 * k}`], turnId: `t${3 * k}`, response: { text: `looking ${3 * k}`, tools: [{ id: `tu${3 * k}`, name: 'Read' }] } }),
    )
    const events: LlmTrace['events'] = [
      { kind: 'compaction', line: line('s12') - 1, summary: { line: line('s12'), text: 'sum' } },
      { kind: 'background', line: line('u20'), turnId: 't20', initial: false, changes: [] },
    ]
    return [{ path: P, trace: trace(calls, [], events) }]
  }
  const base: ViewInputs = {
    agent: 'claude',
    showToolCalls: false,
    showThinking: true,
    hidden: new Set(),
    showHidden: false,
    collapsedTurns: new Set(),
    expandedGroups: new Set(),
  }
  const node_key = (r: DisplayRow) =>
    r.kind === 'llm-call' ? `${r.node.call.id}#${r.node.number}` : r.kind === 'history-event' ? r.node.key : undefined
  const plain = (list: RowList) => ({
    rows: list.rows.map((r) => ({ ...r, node: node_key(r), slice: r.kind === 'message' ? r.slice?.blockIndices : undefined })),
    maps: [list.sourceToDisplayIndex, list.sourceToProcessIndex, list.processTurnBySource, list.commandGroupBySource].map((x) => [...x]),
  })

  it.each(['claude', 'codex'])('gives the rows of a fresh model at every step, building again only the turns that changed (%s)', (agent) => {
    const msgs = session()
    const ctx0 = build_context(msgs, { ...base, agent })
    const turnKey = (t: number) => ctx0.turns[t].key
    const hidden = new Set([`a6`, `a8`])
    const groupKey = `execution:a23:${msgs.findIndex((x) => x.uuid === 'a23')}:commands`
    const steps: [string, Partial<ViewInputs>, boolean][] = [
      ['no model calls yet', {}, false],
      ['model calls read late', {}, true],
      ['a turn collapsed', { collapsedTurns: new Set([turnKey(3), turnKey(4)]) }, true],
      ['a turn reaching into the next day collapsed', { collapsedTurns: new Set([turnKey(8)]) }, true],
      ['messages hidden', { hidden }, true],
      ['hidden ones shown', { hidden, showHidden: true }, true],
      ['tool calls shown', { showToolCalls: true }, true],
      ['a command group opened', { showToolCalls: true, expandedGroups: new Set([groupKey]) }, true],
      ['a jump to a hidden tool call', { jumpBlock: msgs[5].blocks[0] }, true],
      ['model calls read again', {}, true],
      ['model calls gone', {}, false],
      // Each pair below reads the model calls into rows built without them
      // and otherwise the same: the turns they land in are spliced.
      ['model calls read into the same rows', {}, true],
      ['tool calls shown, no model calls', { showToolCalls: true }, false],
      ['tool calls shown, model calls read', { showToolCalls: true }, true],
      ['turns collapsed, no model calls', { collapsedTurns: new Set([turnKey(3), turnKey(21)]) }, false],
      ['turns collapsed, model calls read', { collapsedTurns: new Set([turnKey(3), turnKey(21)]) }, true],
    ]
    let previous: RowList | null = null
    for (const [name, over, withCalls] of steps) {
      const f = files(msgs)
      const anchors = withCalls ? { calls: anchor_calls(f, msgs), events: anchor_events(f, msgs) } : undefined
      const ctx = build_context(msgs, { ...base, agent, ...over }, ctx0.turns, ctx0.pairing, ctx0.nesting, undefined, anchors)
      const got = shown_rows(place_rows(ctx), ctx)
      // A copy of the messages shares nothing the view kept.
      const fresh = structuredClone(msgs)
      const jump = over.jumpBlock ? fresh[5].blocks[0] : undefined
      const fa = withCalls ? { calls: anchor_calls(files(fresh), fresh), events: anchor_events(files(fresh), fresh) } : undefined
      const fctx = build_context(fresh, { ...base, agent, ...over, jumpBlock: jump }, undefined, undefined, undefined, undefined, fa)
      expect(plain(got), name).toEqual(plain(shown_rows(build_rows(fctx), fctx)))
      expect(plain(run_steps(row_list_steps(ctx))), name).toEqual(plain(got))
      if (name === 'a turn reaching into the next day collapsed') {
        const days = (l: RowList) => l.rows.filter((r) => r.kind === 'date-divider').map((r) => r.sourceIndex)
        expect(days(got), name).not.toEqual(days(previous!))
      }
      if (name === 'a command group opened') {
        const group = got.rows.find((r) => r.key === groupKey)
        if (agent === 'codex') expect(group, name).toMatchObject({ kind: 'command-group', count: 2, expanded: true })
        else expect(group, name).toBeUndefined()
      }
      expect(plain(build_rows(ctx)), name).toEqual(plain(build_rows(fctx)))
      if (withCalls && previous && !steps[steps.findIndex(([n]) => n === name) - 1][2]) {
        // A turn with a model call keeps the message rows it had without.
        const kept = new Set(previous.rows)
        const ofTurn0 = got.rows.filter((r) => r.kind === 'message' && ctx0.turns[0].indices.includes(r.sourceIndex))
        expect(ofTurn0.length, name).toBeGreaterThan(0)
        for (const r of ofTurn0) expect(kept.has(r), name).toBe(true)
      }
      if (name === 'model calls read late') {
        expect(got.rows.filter((r) => r.kind === 'llm-call')).toHaveLength(TURNS / 3)
        // Turn 1 has nothing anchored: its rows are those built before.
        const ofTurn1 = (l: RowList) => l.rows.filter((r) => r.sourceIndex >= 4 && r.sourceIndex < 8)
        expect(ofTurn1(got).length).toBeGreaterThan(0)
        ofTurn1(got).forEach((r, i) => expect(r).toBe(ofTurn1(previous!)[i]))
      }
      previous = got
    }
  })
})

describe('golden read_session / read_llm_trace pair', () => {
  const msgs = goldenSession.messages as unknown as Msg[]
  const trace = goldenTrace as unknown as LlmTrace

  it('reads the session file and shows only the call that has anchors', () => {
    expect(trace_paths(goldenSession.path, msgs)).toEqual([goldenSession.path])
    const anchored = anchor_calls([{ path: goldenSession.path, trace }], msgs)
    const nodes = [...anchored.values()].flat()
    expect(nodes.map((n) => [n.call.id, n.number, n.sourceIndex])).toEqual([['B', 1, 1]])
    const [b] = nodes
    expect(b.textTarget).toEqual({ index: 1 })
    // tu1 is called in both assistant messages: ambiguous, so no target.
    expect([...b.toolTargets].map(([id, t]) => [id, t.index])).toEqual([['tu2', 2]])
    expect(b.feedback).toEqual([])
    const groups = evidence_groups((b.call.evidence ?? []).map((k) => trace.evidence[k]))
    expect(groups.map((g) => [g.kind, g.items.length])).toEqual([
      ['tools', 1],
      ['instruction', 2],
    ])
    expect(anchor_events([{ path: goldenSession.path, trace }], msgs).before.size).toBe(0)
  })
})
