import { describe, expect, it } from 'vitest'
import { check_transcript } from '../src/model/commands'
import { ReplyReader } from '../src/model/reply_reader'

// A reply whose messages hold what a cut can fall inside: escapes (a
// backslash last in a piece), strings holding brackets, braces, commas and
// the key itself, CJK and a character outside the basic plane, nesting, and
// members after the messages that hold arrays and objects of their own.
const tricky = JSON.stringify({
  schemaVersion: 1,
  agent: 'claude',
  path: '/h/"messages":[x]/s.jsonl',
  title: 'a, "b" \\ ]',
  messages: [
    { msgId: 'm1', role: 'user', sourceLocator: { kind: 'jsonl', line: 1 }, blocks: [{ blockId: 'b1', kind: 'text', text: 'braces } ] { [ , and "quotes"' }] },
    { msgId: 'm2', role: 'assistant', uuid: 'u2', blocks: [{ blockId: 'b2', kind: 'text', text: '\\\\"\\n\\u00e9 日本語のテキスト 🎉 \\' }], n: [1, [2, { x: '],' }]] },
    { msgId: 'm3', role: 'assistant', blocks: [], sourceLocator: { kind: 'jsonl', path: '/other.jsonl', line: 7 } },
    { msgId: 'm4', role: 'user', text: '"messages":[]' },
  ],
  watchDigest: [3, 4],
  after: { messages: [{ not: 'these' }], s: '}]' },
})

function read(pieces: string[]): unknown {
  const reader = new ReplyReader()
  for (const p of pieces) reader.push(p)
  return reader.finish()
}

const expected = check_transcript(JSON.parse(tricky), 'claude')

describe('a transcript reply read piece by piece', () => {
  it('gives the whole parse for a cut at every character, and for pieces of one character', () => {
    for (let i = 0; i <= tricky.length; i++) {
      const value = read([tricky.slice(0, i), tricky.slice(i)])
      if (JSON.stringify(value) !== JSON.stringify(expected)) expect([i, value]).toEqual([i, expected])
    }
    expect(read([...tricky])).toEqual(expected)
  })

  it('gives the whole parse for every pair of cuts around each message boundary', () => {
    const points = [...tricky.matchAll(/\{"msgId"|"watchDigest"|"messages"/g)].flatMap((m) => [m.index - 2, m.index - 1, m.index, m.index + 1])
    for (const a of points)
      for (const b of points) {
        if (b <= a) continue
        expect(read([tricky.slice(0, a), tricky.slice(a, b), tricky.slice(b)])).toEqual(expected)
      }
  })

  it('gives the whole parse of a reply of several MiB, parsed a batch at a time, in pieces of any size', () => {
    const messages = Array.from({ length: 3000 }, (_, i) => ({ msgId: `m${i}`, role: 'user', blocks: [{ blockId: `b${i}`, kind: 'text', text: `${'x'.repeat(900)} "}]," 日本 ${i}` }] }))
    const long = JSON.stringify({ schemaVersion: 1, agent: 'codex', path: '/h/s.jsonl', messages, watchDigest: [9] })
    const want = check_transcript(JSON.parse(long), 'codex')
    for (const size of [65_536, 1_000_003, 4 << 20]) {
      const pieces: string[] = []
      for (let i = 0; i < long.length; i += size) pieces.push(long.slice(i, i + size))
      expect(read(pieces)).toEqual(want)
    }
  })

  it('fills in the lean fields as the messages come, and passes the check', () => {
    const value = read([tricky.slice(0, 200), tricky.slice(200)]) as { messages: Record<string, unknown>[] }
    expect(check_transcript(value, 'claude')).toBe(value)
    expect(value.messages[0]).toMatchObject({ uuid: null, timestamp: null, model: null, sidechain: false, sourceLocator: { path: '/h/"messages":[x]/s.jsonl' } })
    expect(value.messages[0].blocks).toEqual([expect.objectContaining({ text: 'braces } ] { [ , and "quotes"', toolName: null, isError: false })])
    expect(value.messages[2].sourceLocator).toEqual({ kind: 'jsonl', path: '/other.jsonl', line: 7 })
    expect(Object.keys(value)).toEqual(['schemaVersion', 'agent', 'path', 'title', 'messages', 'watchDigest', 'after'])
  })

  it('shows the start: the members before the messages and the messages complete so far', () => {
    const reader = new ReplyReader()
    const second = tricky.indexOf('{"msgId":"m2"')
    reader.push(tricky.slice(0, second - 1))
    expect(reader.start()).toBeNull() // the first message's end is not known before its comma
    reader.push(tricky.slice(second - 1, second + 20))
    expect(reader.start()).toMatchObject({ schemaVersion: 1, path: '/h/"messages":[x]/s.jsonl', messages: [{ msgId: 'm1' }] })
    expect((reader.start() as { watchDigest?: unknown }).watchDigest).toBeUndefined()
  })

  it.each([
    ['an empty list of messages', '{"schemaVersion":1,"messages":[],"watchDigest":[1]}'],
    ['white space between the messages', '{"a":1, "messages": [ {"m":1} , {"m":[2]} ] , "z":{"q":[]}}'],
    ['no messages member', '{"schemaVersion":1,"agent":"codex"}'],
    ['an array before the messages', '{"schemaVersion":1,"other":[1],"messages":[{"m":1}]}'],
    ['a value of another form', '"text"'],
  ])('takes %s as a whole parse does', (_what, text) => {
    for (let i = 0; i <= text.length; i++) expect(read([text.slice(0, i), text.slice(i)])).toEqual(JSON.parse(text))
  })

  it('answers null for a reply that is no JSON, and the check refuses it', () => {
    for (const text of ['{"schemaVersion":1,"messages":[{"m":1},{"m":}]}', '{"schemaVersion":1,"messages":[{"m":1}', 'not json']) {
      const value = read([text.slice(0, 20), text.slice(20)])
      expect(value).toBeNull()
      expect(() => check_transcript(value, 'claude')).toThrow('Unsupported session transcript')
    }
  })
})
