import { describe, expect, it } from 'vitest'
import { CommandLayer, type Bridge } from '../src/model/commands'
import { reply_prefix } from '../src/model/reply_prefix'

const whole = JSON.stringify({
  schemaVersion: 1,
  agent: 'claude',
  path: '/p/"messages":[x].jsonl',
  messages: [
    { uuid: 'a', text: 'braces } ] { [ and "quotes" and \\ back\\slashes' },
    { uuid: 'b', content: [{ type: 'text', text: '}]}' }], n: [1, [2]] },
    { uuid: 'c', text: 'last' },
  ],
  watchDigest: [3],
})
const cut_after = (uuid: string) => whole.indexOf(`{"uuid":"${uuid}"`)
const uuids = (v: unknown) => (v as { messages: { uuid: string }[] }).messages.map((m) => m.uuid)

describe('the start of a transcript reply', () => {
  it.each([
    ['nothing of the messages yet', whole.slice(0, cut_after('a') - 1), null],
    ['inside the first message', whole.slice(0, cut_after('a') + 30), null],
    ['the first message whole, the second cut inside a string', whole.slice(0, cut_after('b') + 40), ['a']],
    ['two whole, the third begun', whole.slice(0, cut_after('c') + 3), ['a', 'b']],
    ['the whole reply', whole, ['a', 'b', 'c']],
  ])('%s', (_what, text, expected) => {
    const v = reply_prefix(text)
    if (expected === null) expect(v).toBeNull()
    else {
      expect(uuids(v)).toEqual(expected)
      expect(v).toMatchObject({ schemaVersion: 1, agent: 'claude', path: '/p/"messages":[x].jsonl' })
    }
  })

  it('takes no other form for a reply', () => {
    expect(reply_prefix('"text"')).toBeNull()
    expect(reply_prefix('{"other":{"messages":[{"a":1},')).toBeNull()
  })
})

describe('a call in parts', () => {
  // What onText answered for each piece: true asks the bridge for a frame.
  let answers: boolean[] = []
  function streaming(pieces: string[], parts = false): Bridge {
    answers = []
    return {
      invoke: async (_c, _a, options) => {
        const onText = (options as { onText: (t: string, ended?: boolean) => boolean }).onText
        for (const p of pieces) answers.push(onText(p, parts || undefined))
        return JSON.parse(pieces.join(''))
      },
    } as Bridge
  }

  it('hands over the start once enough has come, once, and answers the whole reply', async () => {
    const seen: unknown[] = []
    const pieces = [whole.slice(0, cut_after('b') + 5), whole.slice(cut_after('b') + 5, cut_after('c') + 2), whole.slice(cut_after('c') + 2)]
    const layer = new CommandLayer(streaming(pieces))
    const value = await layer.call_in_parts('read_session', {}, (p) => seen.push(p), cut_after('b'))
    expect(seen.map(uuids)).toEqual([['a']])
    expect(answers).toEqual([true, false, false])
    expect(uuids(value)).toEqual(['a', 'b', 'c'])
  })

  it('hands over the start at the end of the first part of a reply in parts, however short', async () => {
    const seen: unknown[] = []
    const pieces = [whole.slice(0, cut_after('b') + 5), whole.slice(cut_after('b') + 5)]
    const layer = new CommandLayer(streaming(pieces, true))
    await layer.call_in_parts('read_session', {}, (p) => seen.push(p))
    expect(seen.map(uuids)).toEqual([['a']]) // far below the 2 MiB a streamed reply waits for
  })

  it('hands over nothing for a short reply, and refuses a closed command', async () => {
    const seen: unknown[] = []
    const layer = new CommandLayer(streaming([whole]))
    await layer.call_in_parts('read_session', {}, (p) => seen.push(p))
    expect(seen).toEqual([])
    expect(answers).toEqual([false])
    await expect(layer.call_in_parts('data_directory', {}, () => {})).rejects.toThrow('data_directory')
  })
})
