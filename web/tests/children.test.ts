import { describe, expect, it } from 'vitest'
import type { Block, Msg, SessionTranscript } from '../src/model/transcript/types'
import { build_context, build_rows, build_turns, pair_tools, shown_rows, type ViewInputs } from '../src/model/transcript/viewmodel'
import {
  CHILD_CACHE_CHARS,
  ChildTranscriptCache,
  build_child_index,
  child_context,
  child_entries,
  child_key,
  transcript_chars,
} from '../src/model/transcript/children'

const msg = (role: string, blocks: Block[], extra: Partial<Msg> = {}): Msg => ({ role, blocks, ...extra })
const call = (id: string, extra: Partial<Block> = {}): Block => ({ kind: 'tool_use', toolName: 'Task', toolId: id, toolInput: '{}', ...extra })
const result = (id: string, extra: Partial<Block> = {}): Block => ({ kind: 'tool_result', toolId: id, text: 'done', ...extra })
const event = (extra: Partial<Block>): Block => ({ kind: 'agent_event', ...extra })
const inputs = (over: Partial<ViewInputs> = {}): ViewInputs => ({
  agent: 'codex',
  showToolCalls: false,
  showThinking: true,
  hidden: new Set(),
  showHidden: false,
  collapsedTurns: new Set(),
  expandedGroups: new Set(),
  ...over,
})

function index_of(msgs: Msg[], lineage: string[] = []) {
  const turns = build_turns(msgs)
  return build_child_index(msgs, turns, pair_tools(msgs, turns), lineage)
}

describe('child session index', () => {
  it('lists a child named by a result under its call, labelled by the call author; two ids get their own labels', () => {
    const c1 = call('t1', { agentAuthor: '  explorer ' })
    const c2 = call('t2')
    const msgs = [
      msg('user', [{ kind: 'text', text: 'go' }]),
      msg('assistant', [c1, c2]),
      msg('user', [result('t1', { childThreadIds: ['k1'] }), result('t2', { childThreadIds: ['k2', 'k3', 'k2'] })]),
    ]
    const idx = index_of(msgs)
    expect(idx.byAnchor.get(c1)!.map((s) => [s.id, s.label])).toEqual([['k1', 'explorer']])
    expect(idx.byAnchor.get(c2)!.map((s) => [s.id, s.label])).toEqual([
      ['k2', 'k2'],
      ['k3', 'k3'],
    ])
  })

  it('labels a child without an author by its call: the description, else the kind of agent', () => {
    const cases: Array<[string, string]> = [
      ['{\n  "description": "Find the parser",\n  "subagent_type": "Explore"\n}', 'Find the parser'],
      ['{"subagent_type": "general-purpose"}', 'general-purpose'],
      ['{"description": "  "}', 'k1'],
      ['not json "description"', 'k1'],
    ]
    for (const [toolInput, want] of cases) {
      const c = call('t1', { toolInput })
      const idx = index_of([msg('assistant', [c]), msg('user', [result('t1', { childThreadIds: ['k1'] })])])
      expect(idx.byId.get('k1')!.label).toBe(want)
    }
  })

  it("labels a child by the agent's own record of it where its call gives no description, also with no call in view", () => {
    const cases: Array<[string, string]> = [
      ['{"subagent_type": "general-purpose"}', 'Map the tests'],
      ['{"description": "Find the parser"}', 'Find the parser'],
      ['{}', 'Map the tests'],
    ]
    for (const [toolInput, want] of cases) {
      const c = call('t1', { toolInput })
      const r = result('t1', { childThreadIds: ['k1'], childLabel: ' Map the tests ' })
      expect(index_of([msg('assistant', [c]), msg('user', [r])]).byId.get('k1')!.label).toBe(want)
    }
    // The result alone (its call in another turn, or none): the record still names it.
    const alone = result('t9', { childThreadIds: ['k1'], childLabel: 'Map the tests' })
    expect(index_of([msg('user', [alone])]).byId.get('k1')!.label).toBe('Map the tests')
    // A blank record names nothing; two ids take no label.
    expect(index_of([msg('user', [result('t9', { childThreadIds: ['k1'], childLabel: '  ' })])]).byId.get('k1')!.label).toBe('k1')
    const two = index_of([msg('user', [result('t9', { childThreadIds: ['k1', 'k2'], childLabel: 'Both' })])])
    expect([...two.byId.values()].map((s) => s.label)).toEqual(['k1', 'k2'])
  })

  it('adds later events to a child already listed without moving its entry; takes a label when it had only its id', () => {
    const c1 = call('t1')
    const later = event({ childThreadIds: ['k1'], agentAuthor: 'worker', agentActivity: 'completed', text: 'All found' })
    const msgs = [
      msg('user', [{ kind: 'text', text: 'go' }]),
      msg('assistant', [c1], { timestamp: '2026-01-01T10:00:00Z' }),
      msg('user', [result('t1', { childThreadIds: ['k1'] })]),
      msg('assistant', [event({ childThreadIds: ['k1'], agentActivity: 'started' })], { timestamp: '2026-01-01T10:01:00Z' }),
      msg('assistant', [later], { timestamp: '2026-01-01T10:02:00Z' }),
    ]
    const idx = index_of(msgs)
    const s = idx.byId.get('k1')!
    expect(s.anchor).toBe(c1)
    expect(s.label).toBe('worker')
    expect(s.activity).toBe('completed')
    expect(s.events).toEqual([
      { timestamp: '2026-01-01T10:01:00Z', activity: 'started' },
      { timestamp: '2026-01-01T10:02:00Z', activity: 'completed', text: 'All found' },
    ])
    expect(idx.byAnchor.has(later)).toBe(false)
  })

  it('leaves out ids of the lineage and empty ids', () => {
    const e = event({ childThreadIds: ['', 'parent', 'k9'] })
    const idx = index_of([msg('assistant', [e])], ['parent'])
    expect([...idx.byId.keys()]).toEqual(['k9'])
  })

  it('shows a message whose only block anchors a child; an event without text about a known child shows nothing itself', () => {
    const msgs = [
      msg('user', [{ kind: 'text', text: 'go' }], { uuid: 'u' }),
      msg('assistant', [call('t1')], { uuid: 'a' }),
      msg('user', [result('t1', { childThreadIds: ['k1'] })], { uuid: 'r' }),
      msg('assistant', [event({ childThreadIds: ['k1'], agentActivity: 'started' })], { uuid: 'e' }),
      msg('assistant', [{ kind: 'text', text: 'ok' }], { uuid: 'f' }),
    ]
    const turns = build_turns(msgs)
    const pairing = pair_tools(msgs, turns)
    const children = build_child_index(msgs, turns, pairing)
    const ctx = build_context(msgs, inputs(), turns, pairing, undefined, children)
    const shown = shown_rows(build_rows(ctx), ctx).rows.filter((r) => r.kind === 'message').map((r) => r.key)
    // The call is hidden (tool calls off) but anchors the child; the result
    // is paired; the bare event is stood for by the entry.
    expect(shown.some((k) => k.includes(':a:'))).toBe(true)
    expect(shown.some((k) => k.includes(':e:'))).toBe(false)
  })
})

describe('child transcript cache', () => {
  const transcript = (n: number, chars = 10): SessionTranscript => ({
    schemaVersion: 1,
    agent: 'codex',
    path: `/c/${n}.jsonl`,
    messages: [msg('user', [{ kind: 'text', text: 'x'.repeat(chars) }])],
  })

  it('keeps four entries, oldest out first; a hit becomes the newest', () => {
    const c = new ChildTranscriptCache()
    for (let i = 1; i <= 4; i++) c.put(`k${i}`, transcript(i))
    expect(c.get('k1')).not.toBeNull()
    c.put('k5', transcript(5))
    expect(c.get('k2')).toBeNull()
    expect(c.get('k1')).not.toBeNull()
    expect(c.size).toBe(4)
  })

  it('does not keep a transcript over the character or message limits, and drops old entries to fit', () => {
    const c = new ChildTranscriptCache()
    c.put('big', transcript(1, CHILD_CACHE_CHARS + 1))
    expect(c.get('big')).toBeNull()
    const many: SessionTranscript = { ...transcript(2), messages: Array.from({ length: 6001 }, () => msg('user', [])) }
    c.put('many', many)
    expect(c.get('many')).toBeNull()
    c.put('half', transcript(3, CHILD_CACHE_CHARS / 2 + 1))
    c.put('other', transcript(4, CHILD_CACHE_CHARS / 2 + 1))
    expect(c.get('half')).toBeNull()
    expect(c.get('other')).not.toBeNull()
  })

  it('counts texts, inputs, diff lines, image sources, questions and answers', () => {
    const t: SessionTranscript = {
      schemaVersion: 1,
      agent: 'codex',
      path: '/p',
      messages: [
        msg('user', [
          { kind: 'text', text: 'abc', toolInput: 'de', imageSrc: 'f' },
          { kind: 'tool_result', diff: [{ oldStart: 1, newStart: 1, lines: [{ kind: 'add', text: 'gh' }] }] },
          { kind: 'question_reply', questionReply: { toolName: 'q', callId: 'c', index: 0, question: 'ij', answer: 'k', linked: true } },
        ]),
      ],
    }
    expect(transcript_chars(t)).toBe(11)
  })

  it('shares a load in flight and does not store a reply of an older generation', async () => {
    const c = new ChildTranscriptCache()
    let reads = 0
    let finish: (t: SessionTranscript) => void = () => {}
    const read = () => {
      reads++
      return new Promise<SessionTranscript>((r) => (finish = r))
    }
    const key = child_key('codex', '/parent', 'k1')
    expect(key).toBe('["codex","/parent","k1"]')
    const a = c.load(key, read)
    const b = c.load(key, read)
    expect(reads).toBe(1)
    c.reset()
    finish(transcript(1))
    expect(await a).toBe(await b)
    expect(c.get(key)).toBeNull()
  })
})

describe('child timeline', () => {
  it('keeps shown blocks and blocks that anchor children, in turn order, with a day divider', () => {
    const nested = call('t9')
    const msgs = [
      msg('user', [{ kind: 'text', text: 'task' }], { sidechain: true, timestamp: '2026-01-01T10:00:00' }),
      msg('assistant', [{ kind: 'thinking', text: 'hmm' }, nested], { sidechain: true, timestamp: '2026-01-01T10:00:01' }),
      msg('user', [result('t9', { childThreadIds: ['n1'] })], { sidechain: true, timestamp: '2026-01-02T10:00:00' }),
      msg('assistant', [{ kind: 'text', text: 'answer' }], { sidechain: true, timestamp: '2026-01-02T10:00:01' }),
    ]
    const c = child_context(msgs, ['self'])
    const entries = child_entries<never>(c, false, false)
    expect(entries.map((e) => [e.key, e.shown, e.children.map((s) => s.id), e.dayBefore, e.final])).toEqual([
      ['0:0', true, [], null, false],
      ['1:1', false, ['n1'], null, false],
      ['3:0', true, [], '2026-01-02', true],
    ])
  })

  it('has no entries when every block is hidden by the rules', () => {
    const msgs = [msg('assistant', [{ kind: 'thinking', text: 'only thinking' }, { kind: 'text', text: '   ' }])]
    expect(child_entries<never>(child_context(msgs, []), false, false)).toEqual([])
  })
})
