import { describe, expect, it, vi } from 'vitest'
import {
  local_file_size_limit,
  Channel,
  CommandLayer,
  EventRegistrations,
  OPEN_COMMANDS,
  TRANSCRIPT_REFUSED,
  error_code,
  make_request_ids,
  review_error_text,
  type Bridge,
} from '../src/model/commands'
import { call_ahead } from '../src/model/ahead'
import { LANGUAGES, translate } from '../src/model/i18n'

// A bridge that records what reaches the native side and answers from a table.
function fake_bridge(answers: Record<string, unknown> = {}) {
  const sent: { command: string; args: unknown }[] = []
  const callbacks = new Map<number, (p: unknown) => void>()
  let nextId = 7
  const bridge: Bridge = {
    version: '0.1.0',
    invoke: async (command, args) => {
      sent.push({ command, args })
      return answers[command]
    },
    transformCallback: (fn) => {
      const id = nextId++
      callbacks.set(id, fn)
      return id
    },
    unregisterCallback: (id) => {
      callbacks.delete(id)
    },
    listen: async () => () => {},
  }
  return { bridge, sent, callbacks }
}

describe('command wrapper', () => {
  it('opens exactly the 45 commands of this edition', () => {
    expect(OPEN_COMMANDS.size).toBe(45)
    expect(OPEN_COMMANDS.has('data_directory')).toBe(false)
    expect(OPEN_COMMANDS.has('benchmark_history')).toBe(false)
  })

  it.each(['rename_session', 'data_directory', 'delete_session', 'benchmark_history'])(
    'refuses %s with its text and sends nothing',
    async (name) => {
      const { bridge, sent } = fake_bridge()
      const layer = new CommandLayer(bridge)
      await expect(layer.call(name, { x: 1 })).rejects.toThrow('第一阶段未开放此操作：' + name)
      expect(sent).toEqual([])
    },
  )

  it('passes an open command and its arguments through unchanged', async () => {
    const { bridge, sent } = fake_bridge({ list_projects: [{ key: 'k' }] })
    const layer = new CommandLayer(bridge)
    await expect(layer.call('list_projects', { agent: 'codex' })).resolves.toEqual([{ key: 'k' }])
    expect(sent).toEqual([{ command: 'list_projects', args: { agent: 'codex' } }])
  })

  it('gives a call asked for ahead to the next call of its command with the same arguments only', async () => {
    const cases: { later: Record<string, unknown>[]; sent: number }[] = [
      { later: [{ agent: 'codex', a: 1 }], sent: 1 }, // taken: nothing sent again
      { later: [{ agent: 'claude', a: 1 }], sent: 2 }, // other arguments: asked anew
      { later: [{ agent: 'codex', a: 1 }, { agent: 'codex', a: 1 }], sent: 2 }, // taken once only
    ]
    // Asked for by the layer, or sent by the page's first script before the
    // layer existed and handed to it.
    const ways = [
      (layer: CommandLayer) => layer.prefetch('list_projects', { agent: 'codex', a: 1 }),
      (layer: CommandLayer, bridge: Bridge) => layer.adopt(call_ahead(bridge, 'list_projects', { agent: 'codex', a: 1 })),
    ]
    for (const ahead of ways) {
      for (const c of cases) {
        const { bridge, sent } = fake_bridge({ list_projects: ['p'] })
        const layer = new CommandLayer(bridge)
        ahead(layer, bridge)
        for (const args of c.later) await expect(layer.call('list_projects', args)).resolves.toEqual(['p'])
        expect(sent.length).toBe(c.sent)
      }
    }
    // A failure reaches the call that takes it.
    const failing = new CommandLayer({ ...fake_bridge().bridge, invoke: () => Promise.reject('no home') })
    failing.prefetch('list_projects', { agent: 'codex' })
    await expect(failing.call('list_projects', { agent: 'codex' })).rejects.toBe('no home')
  })

  it('sends the benchmark commands directly and nothing else that way', async () => {
    const { bridge, sent } = fake_bridge({ benchmark_history: [] })
    const layer = new CommandLayer(bridge)
    await expect(layer.call_direct('benchmark_history', { offset: 0, limit: 30 })).resolves.toEqual([])
    await expect(layer.call_direct('rename_session')).rejects.toThrow('第一阶段未开放此操作：rename_session')
    expect(sent.map((s) => s.command)).toEqual(['benchmark_history'])
  })
})

describe('transcript check', () => {
  const cases: [string, unknown, boolean][] = [
    ['version 1, same agent', { schemaVersion: 1, agent: 'claude', messages: [] }, true],
    ['version 2', { schemaVersion: 2, agent: 'claude' }, false],
    ['other agent', { schemaVersion: 1, agent: 'codex' }, false],
    ['version as text', { schemaVersion: '1', agent: 'claude' }, false],
    ['no object', null, false],
  ]
  it.each(cases)('read_session: %s', async (_name, reply, ok) => {
    const { bridge, sent } = fake_bridge({ read_session: reply, read_child_session: reply })
    const layer = new CommandLayer(bridge)
    const read = layer.read_session('claude', '/h/s.jsonl', null)
    const child = layer.read_child_session('claude', '/h/s.jsonl', 'c1')
    if (ok) {
      await expect(read).resolves.toBe(reply)
      await expect(child).resolves.toBe(reply)
    } else {
      await expect(read).rejects.toThrow(TRANSCRIPT_REFUSED)
      await expect(child).rejects.toThrow(TRANSCRIPT_REFUSED)
    }
    expect(sent[0].args).toEqual({ agent: 'claude', path: '/h/s.jsonl', leafId: null })
    expect(sent[1].args).toEqual({ agent: 'claude', parentPath: '/h/s.jsonl', childThreadId: 'c1' })
  })

  it('sends matchDigest only when given', async () => {
    const { bridge, sent } = fake_bridge({ read_session: { schemaVersion: 1, agent: 'codex' } })
    await new CommandLayer(bridge).read_session('codex', 'p', 'leaf', [1, 2])
    expect(sent[0].args).toEqual({ agent: 'codex', path: 'p', leafId: 'leaf', matchDigest: [1, 2] })
  })
})

describe('channels', () => {
  it('hands messages over in index order and unregisters after the end', () => {
    const { bridge, callbacks } = fake_bridge()
    const got: string[] = []
    const ch = new Channel<string>(bridge, (m) => got.push(m))
    expect(JSON.stringify({ onAssessment: ch })).toBe(`{"onAssessment":"__CHANNEL__:${ch.id}"}`)
    const deliver = callbacks.get(ch.id)!
    deliver({ index: 1, message: 'b' })
    expect(got).toEqual([])
    deliver({ index: 0, message: 'a' })
    deliver({ index: 3, end: true })
    expect(callbacks.has(ch.id)).toBe(true)
    deliver({ index: 2, message: 'c' })
    expect(got).toEqual(['a', 'b', 'c'])
    expect(callbacks.has(ch.id)).toBe(false)
  })

  it('ignores repeated indices', () => {
    const { bridge, callbacks } = fake_bridge()
    const got: number[] = []
    const ch = new Channel<number>(bridge, (m) => got.push(m))
    const deliver = callbacks.get(ch.id)!
    deliver({ index: 0, message: 10 })
    deliver({ index: 0, message: 99 })
    deliver({ index: 1, message: 11 })
    expect(got).toEqual([10, 11])
  })
})

describe('event registrations', () => {
  it('undoes a registration that completes after disposal', async () => {
    const regs = new EventRegistrations()
    const early = vi.fn()
    const late = vi.fn()
    let resolveLate: (u: () => void) => void = () => {}
    regs.add(Promise.resolve(early))
    regs.add(new Promise((r) => (resolveLate = r)))
    await Promise.resolve()
    regs.dispose()
    expect(early).toHaveBeenCalledOnce()
    expect(late).not.toHaveBeenCalled()
    resolveLate(late)
    await Promise.resolve()
    await Promise.resolve()
    expect(late).toHaveBeenCalledOnce()
  })
})

describe('failure texts', () => {
  const t = (k: string, v?: Record<string, unknown>) => translate('en', k, v)
  it.each([
    ['REVIEW_STALE: gone', false, 'REVIEW_STALE'],
    ['x EVIDENCE_STORAGE_ERROR y REVIEW_STALE', false, 'EVIDENCE_STORAGE_ERROR'],
    ['BENCHMARK_NOT_FOUND', false, 'UNKNOWN'],
    ['BENCHMARK_NOT_FOUND', true, 'BENCHMARK_NOT_FOUND'],
    ['plain failure', false, 'UNKNOWN'],
  ])('code of %j', (text, bench, code) => {
    expect(error_code(text, bench)).toBe(code)
    expect(error_code(new Error(text), bench)).toBe(code)
  })

  it('uses the entry of a known code and the generic text otherwise', () => {
    expect(review_error_text('REVIEW_NO_EVIDENCE', t)).toBe('No eligible evidence in this range.')
    expect(review_error_text('REVIEW_SOMETHING_NEW', t)).toBe('Review service unavailable. · REVIEW_SOMETHING_NEW')
    expect(review_error_text('REVIEW_NO_EVIDENCE', (k) => translate('zh', k))).toBe('此范围内没有符合条件的证据。')
  })

  it('numbers requests from 1', () => {
    const next = make_request_ids()
    expect([next(), next(), next()]).toEqual([1, 2, 3])
  })
})

describe('local files', () => {
  it.each([
    [413, '268435456', 268435456],
    [413, '268435456\n', 268435456],
    [404, 'Not found', null],
    [413, 'Payload Too Large', null],
    [413, '', null],
    [200, '268435456', null],
  ])('a %i answer %j names the size limit %j', (status, body, limit) => {
    expect(local_file_size_limit(status, body)).toBe(limit)
  })

  it('states the limit in every language', () => {
    const texts = LANGUAGES.map((lang) => translate(lang, 'chat.image.tooLarge', { limit: '256.0 MB' }))
    for (const text of texts) expect(text).toContain('256.0 MB')
    expect(new Set(texts).size).toBe(LANGUAGES.length)
  })
})
