import { describe, expect, it } from 'vitest'
import { check_transcript } from '../src/model/commands'
import { ReplyReader } from '../src/model/reply_reader'

// One message in the whole form, as events and child sessions carry it.
function whole(over: Record<string, unknown> = {}, block: Record<string, unknown> = {}) {
  return {
    msgId: 'a'.repeat(64),
    uuid: null,
    role: 'assistant',
    timestamp: null,
    model: null,
    turnId: 't1',
    sourceLocator: { kind: 'jsonl', path: '/h/.codex/s.jsonl', line: 3 },
    sidechain: false,
    blocks: [
      { blockId: 'B1', kind: 'tool_use', text: null, toolName: null, toolInput: null, toolId: null, isError: false, filePath: null, diff: null, imageSrc: null, ...block },
    ],
    ...over,
  }
}

// The same message as the lean reply writes it: null and false values and
// the transcript's own path left out.
function lean(m: ReturnType<typeof whole>) {
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(m)) {
    if (k === 'blocks') out.blocks = m.blocks.map((b) => Object.fromEntries(Object.entries(b).filter(([bk, bv]) => bv !== null && !(bk === 'isError' && bv === false))))
    else if (k === 'sourceLocator' && v && (v as { path: string }).path === '/h/.codex/s.jsonl' && (v as { kind: string }).kind !== 'codexProjection') {
      const { path: _p, ...rest } = v as Record<string, unknown>
      out[k] = rest
    } else if (v !== null && !(k === 'sidechain' && v === false)) out[k] = v
  }
  return out
}

const reply = (messages: unknown[]) => ({ schemaVersion: 1, agent: 'codex', path: '/h/.codex/s.jsonl', messages, watchDigest: [1] })

describe('a lean read_session reply', () => {
  const cases: [string, ReturnType<typeof whole>][] = [
    ['every field empty', whole()],
    ['present values, empty or not', whole({ uuid: '', timestamp: '2026-01-01T00:00:00Z', model: 'gpt', sidechain: true }, { text: '', toolName: 'exec', toolInput: '{}', toolId: 'c1', isError: true, filePath: '/f', diff: [], imageSrc: 'data:x' })],
    ['a line of another file', whole({ sourceLocator: { kind: 'jsonl', path: '/h/.codex/older.jsonl', line: 9 } })],
    ['a compressed line', whole({ sourceLocator: { kind: 'zstdJsonl', path: '/h/.codex/s.jsonl', line: 2 } })],
    ['a history item', whole({ sourceLocator: { kind: 'codexProjection', path: '/h/.codex/s.jsonl', threadId: 'th', itemId: 'i', ordinal: 0 } })],
    ['no locator', whole({ sourceLocator: undefined })],
  ]
  it.each(cases)('is filled in to the whole records: %s', (_name, m) => {
    const sent = JSON.parse(JSON.stringify(m))
    const got = check_transcript(reply([lean(sent)]), 'codex') as { messages: unknown[] }
    expect(got.messages).toEqual([sent])
  })

  it('leaves whole messages and a refused reply as they are', () => {
    const m = whole({ model: 'gpt' }, { text: 'hi' })
    const got = check_transcript(reply([JSON.parse(JSON.stringify(m))]), 'codex') as { messages: unknown[] }
    expect(got.messages).toEqual([m])
    const other = reply([lean(whole())])
    expect(() => check_transcript(other, 'claude')).toThrow()
    expect((other.messages[0] as { uuid?: unknown }).uuid).toBeUndefined()
  })
})

// What the lean reply leaves out of a message for the one before it, as the
// writer does: the role when the same, the model when that message's of the
// same role (none otherwise), the turnId when the same, the locator when the
// next line of the same file and kind, and block ids that follow the places;
// a turnId or line locator the message before has and this one not is null.
type Whole = Record<string, unknown> & { role: string; blocks: Record<string, unknown>[] }
type Loc = { kind: string; path: string; line?: number }
const isLine = (l: unknown): l is Loc => !!l && ((l as Loc).kind === 'jsonl' || (l as Loc).kind === 'zstdJsonl')
function lean_list(list: Whole[]): Record<string, unknown>[] {
  return list.map((m, i) => {
    const out = lean(m as ReturnType<typeof whole>)
    out.blocks = (out.blocks as Record<string, unknown>[]).map((b, k) => {
      const { blockId, ...rest } = b
      return blockId === `B${k + 1}` ? rest : b
    })
    const before = list[i - 1]
    if (!before) return out
    if (m.role === before.role) delete out.role
    if (m.model === (m.role === before.role ? before.model : null)) delete out.model
    else out.model = m.model
    if (typeof before.turnId === 'string') {
      if (m.turnId === undefined) out.turnId = null
      else if (m.turnId === before.turnId) delete out.turnId
    }
    const loc = m.sourceLocator as Loc | undefined
    const prev = before.sourceLocator as Loc | undefined
    if (isLine(prev)) {
      if (loc === undefined) out.sourceLocator = null
      else if (loc.kind === prev.kind && loc.path === prev.path && loc.line === prev.line! + 1) delete out.sourceLocator
    }
    return out
  })
}

const at = (line: number, over: Record<string, unknown> = {}) => ({ sourceLocator: { kind: 'jsonl', path: '/h/.codex/s.jsonl', line }, ...over })
const msg = (over: Record<string, unknown>, blocks: Record<string, unknown>[] = [{}]): Whole => {
  const base = whole(over)
  return { ...base, blocks: blocks.map((b, k) => ({ ...base.blocks[0], blockId: `B${k + 1}`, ...b })) } as Whole
}
const noLoc = (m: Whole): Whole => {
  const { sourceLocator: _s, ...rest } = m
  return rest as Whole
}
const noTurn = (m: Whole): Whole => {
  const { turnId: _t, ...rest } = m
  return rest as Whole
}

describe('a lean reply of several messages', () => {
  const cases: [string, Whole[], string[][]][] = [
    // name, the whole messages, the members left out of each after the first
    ['the first message keeps its own', [msg({ model: 'gpt' })], []],
    ['a run of one turn', [msg(at(3, { model: 'gpt' })), msg(at(4, { model: 'gpt' })), msg(at(5, { model: 'gpt' }))], [['role', 'model', 'turnId', 'sourceLocator'], ['role', 'model', 'turnId', 'sourceLocator']]],
    ['a change of turn and role', [msg(at(3, { model: 'gpt' })), msg(at(4, { role: 'user', turnId: 't2' }))], [['model', 'sourceLocator']]],
    ['a model back after a user', [msg(at(3, { model: 'gpt' })), msg(at(5, { role: 'user' })), msg(at(6, { model: 'gpt' }))], [['model', 'turnId'], ['turnId', 'sourceLocator']]],
    ['null vs absent', [msg(at(3, { model: 'gpt' })), noTurn(noLoc(msg({ model: null }))), noTurn(noLoc(msg({}))), msg(at(9))], [['role'], ['role', 'model'], ['role', 'model']]],
    ['locators of another path, compressed, of history', [
      msg(at(3)),
      msg({ sourceLocator: { kind: 'jsonl', path: '/h/.codex/older.jsonl', line: 4 } }),
      msg({ sourceLocator: { kind: 'jsonl', path: '/h/.codex/older.jsonl', line: 5 } }),
      msg({ sourceLocator: { kind: 'zstdJsonl', path: '/h/.codex/older.jsonl', line: 6 } }),
      msg({ sourceLocator: { kind: 'zstdJsonl', path: '/h/.codex/older.jsonl', line: 7 } }),
      msg({ sourceLocator: { kind: 'codexProjection', path: '/h/.codex/s.jsonl', threadId: 'th', itemId: 'i', ordinal: 0 } }),
      noLoc(msg({})),
    ], [['role', 'model', 'turnId'], ['role', 'model', 'turnId', 'sourceLocator'], ['role', 'model', 'turnId'], ['role', 'model', 'turnId', 'sourceLocator'], ['role', 'model', 'turnId'], ['role', 'model', 'turnId']]],
    ['sidechains and blocks', [msg(at(3, { sidechain: true }), [{}, { text: 'x' }]), msg(at(4), [{ blockId: 'B2' }, {}, {}])], [['role', 'model', 'turnId', 'sourceLocator']]],
  ]
  it.each(cases)('is filled in to the whole records: %s', (_name, list, leftOut) => {
    const sent = JSON.parse(JSON.stringify(list)) as Whole[]
    const written = lean_list(sent)
    written.slice(1).forEach((m, i) => {
      const gone = ['role', 'model', 'turnId', 'sourceLocator'].filter((k) => k in sent[i + 1] && !(k in m))
      expect([i + 1, gone]).toEqual([i + 1, leftOut[i]])
    })
    const got = check_transcript(reply(JSON.parse(JSON.stringify(written))), 'codex') as { messages: unknown[] }
    expect(got.messages).toEqual(sent)
    // Read piece by piece, each message may be the first of a batch.
    const text = JSON.stringify(reply(written))
    for (let cut = 0; cut < text.length; cut += 7) {
      const reader = new ReplyReader()
      reader.push(text.slice(0, cut))
      reader.start()
      reader.push(text.slice(cut))
      expect((reader.finish() as { messages: unknown[] }).messages).toEqual(sent)
    }
  })

  it('fills a reply in once, however often it is checked', () => {
    const list = [msg(at(3)), noTurn(noLoc(msg({})))]
    const r = reply(lean_list(JSON.parse(JSON.stringify(list))))
    check_transcript(r, 'codex')
    expect(check_transcript(r, 'codex')).toEqual(reply(list))
  })

  it('leaves a child session, which comes whole, as it is', () => {
    const list = [msg(at(3)), noTurn(noLoc(msg({})))]
    const got = check_transcript(reply(JSON.parse(JSON.stringify(list))), 'codex', false) as { messages: unknown[] }
    expect(got.messages).toEqual(list)
  })
})
