import { describe, expect, it } from 'vitest'
import { check_transcript } from '../src/model/commands'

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
