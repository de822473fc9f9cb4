import { describe, expect, it } from 'vitest'
import { StreamedObject } from '../src/model/streamed_object'

// A model-call reply with what a cut can fall inside: escapes (a backslash
// last in a piece), strings holding brackets, braces, commas and keys,
// arrays nested in items, an empty array, a member that is an object
// holding arrays of its own, CJK and a character outside the basic plane.
const tricky = JSON.stringify({
  calls: [
    { id: 'c1', line: 1, anchorIds: ['a', 'b'], response: { text: 'braces } ] { [ , and "quotes"', tools: [{ id: 't', name: 'Bash', arguments: { cmd: 'ls ]' } }] } },
    { id: 'c\\2"', line: 2, evidence: [0, 1], response: { text: '\\\\"\\n\\u00e9 日本語 🎉 \\' } },
  ],
  'key with "quote" and \\': [[1, [2]], ['"calls":[']],
  evidence: [],
  from: { calls: 3, evidence: [1, 2] },
  events: [{ kind: 'compaction', line: 9, summary: { line: 8, text: '],"x":[' } }],
  generation: 'g-1',
})

function read(pieces: string[]): unknown {
  const reader = new StreamedObject()
  for (const p of pieces) reader.push(p)
  return reader.finish()
}

describe('a reply of long arrays read piece by piece', () => {
  const expected = JSON.parse(tricky)

  it('gives the whole parse for a cut at every character, and for pieces of one character', () => {
    for (let i = 0; i <= tricky.length; i++) {
      const value = read([tricky.slice(0, i), tricky.slice(i)])
      if (JSON.stringify(value) !== JSON.stringify(expected)) expect([i, value]).toEqual([i, expected])
    }
    const value = read([...tricky])
    expect(value).toEqual(expected)
    expect(Object.keys(value as object)).toEqual(Object.keys(expected))
  })

  it('gives the whole parse of a reply of several MiB, parsed a batch at a time, in pieces of any size', () => {
    const calls = Array.from({ length: 4000 }, (_, i) => ({ id: `c${i}`, line: i, response: { text: `${'x'.repeat(700)} "}]," 日本 \\ ${i}` } }))
    const evidence = Array.from({ length: 3000 }, (_, i) => ({ scope: 'request', kind: 'tools', label: `l${i}`, text: 'y'.repeat(500) }))
    const long = JSON.stringify({ calls, evidence, events: [], generation: 'g' })
    for (const size of [65_536, 1_000_003, 4 << 20]) {
      const pieces: string[] = []
      for (let i = 0; i < long.length; i += size) pieces.push(long.slice(i, i + size))
      expect(read(pieces)).toEqual({ calls, evidence, events: [], generation: 'g' })
    }
  })

  it.each([
    ['a string', '"no trace"'],
    ['an array', '[{"calls":[1]},2]'],
    ['null', 'null'],
    ['an object without arrays', ' {"a":{"b":1}}'],
  ])('takes %s whole', (_what, text) => {
    expect(read([text.slice(0, 3), text.slice(3)])).toEqual(JSON.parse(text))
  })

  it.each([
    ['a cut-off reply', tricky.slice(0, tricky.length - 5)],
    ['a cut inside an array', tricky.slice(0, 200)],
    ['a broken item', '{"calls":[{"id":1},{"id":}],"g":1}'],
    ['a key seen twice', '{"calls":[1],"calls":[2]}'],
    ['no JSON', '{calls:[1]}'],
  ])('answers null for %s', (_what, text) => {
    expect(read([text])).toBeNull()
  })
})
