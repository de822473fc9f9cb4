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
    // A message's start as a string's text, and objects of the same key
    // within a message: neither is where a message starts.
    { msgId: 'm5', role: 'user', text: ',{"msgId":"x"}', refs: [1, { msgId: 'n1' }, { msgId: 'n2', a: [0, { msgId: 'n3' }] }] },
    { msgId: 'm6', role: 'assistant', blocks: [] },
  ],
  watchDigest: [3, 4],
  after: { messages: [{ not: 'these' }], s: '}]', refs: [0, { msgId: 'n4' }] },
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

  it('gives the whole parse, and starts that lead up to it, for every pair of cuts within each message start', () => {
    const ends = [...tricky.matchAll(/,\{"msgId":|"watchDigest"|"messages"/g)].map((m) => [m.index, m.index + m[0].length])
    const points = ends.flatMap(([from, to]) => Array.from({ length: to - from + 3 }, (_, k) => from - 1 + k))
    const want = JSON.stringify(expected.messages)
    for (const a of points)
      for (const b of points) {
        if (b <= a) continue
        const reader = new ReplyReader()
        for (const piece of [tricky.slice(0, a), tricky.slice(a, b), tricky.slice(b)]) {
          reader.push(piece)
          const shown = JSON.stringify((reader.start() as { messages?: unknown[] } | null)?.messages ?? [])
          if (!want.startsWith(shown.slice(0, -1))) expect([a, b, shown]).toEqual([a, b, want])
        }
        const value = reader.finish()
        if (JSON.stringify(value) !== JSON.stringify(expected)) expect([a, b, value]).toEqual([a, b, expected])
      }
  })

  it('gives the whole parse of a reply of several MiB, parsed a batch at a time, in pieces of any size', () => {
    // Some hold objects of the messages' key, some all in Latin-1.
    const messages = Array.from({ length: 3000 }, (_, i) => ({
      msgId: `m${i}`,
      role: 'user',
      blocks: [{ blockId: `b${i}`, kind: 'text', text: `${'x'.repeat(900)} "}]," ${i % 3 ? '日本' : 'ab'} ${i}` }],
      ...(i % 97 === 5 ? { refs: Array.from({ length: i % 5 }, (_, k) => ({ msgId: `n${k}`, t: 'y'.repeat(k * 20_000) })) } : {}),
    }))
    const long = JSON.stringify({ schemaVersion: 1, agent: 'codex', path: '/h/s.jsonl', messages, watchDigest: [9] })
    const want = check_transcript(JSON.parse(long), 'codex')
    for (const size of [4_093, 65_536, 1_000_003, 4 << 20]) {
      const pieces: string[] = []
      for (let i = 0; i < long.length; i += size) pieces.push(long.slice(i, i + size))
      expect(read(pieces)).toEqual(want)
    }
  })

  it('parses a long reply whose messages begin otherwise as they come, and whole', () => {
    const messages = Array.from({ length: 5000 }, (_, i) => ({ m: i, text: `${'z'.repeat(1000)} ,{"msgId":` }))
    const long = JSON.stringify({ schemaVersion: 1, messages, watchDigest: [1] })
    const reader = new ReplyReader()
    let shown: unknown = null
    for (let i = 0; i < long.length; i += 65_536) {
      reader.push(long.slice(i, i + 65_536))
      if (shown === null && reader.size > 4.5 * (1 << 20)) shown = reader.start()
    }
    expect((shown as { messages: unknown[] }).messages).toEqual(messages.slice(0, (shown as { messages: unknown[] }).messages.length))
    expect((shown as { messages: unknown[] }).messages.length).toBeGreaterThan(4000)
    expect(reader.finish()).toEqual(JSON.parse(long))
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
    reader.push(tricky.slice(0, tricky.indexOf('"messages":[') + 12))
    expect(reader.start()).toBeNull() // nothing of the messages yet
    reader.push(tricky.slice(tricky.indexOf('"messages":[') + 12, second - 1))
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
