// A followed session's model calls brought up to date from what changed:
// the view holds each file's last trace and its generation, and a reply
// that names it carries each list only from where it differs. Whatever the
// replies, the view must end with exactly the trace a whole read gives.
import { describe, expect, it } from 'vitest'
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process'
import { appendFileSync, chmodSync, cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { TraceLoader, known_of, take_trace_reply, type HeldTrace, type KnownTrace, type LlmTrace } from '../src/model/transcript/trace'

const held = (generation: string, calls: string[], evidence = 2, events = 1): HeldTrace => ({
  generation,
  trace: {
    calls: calls.map((id) => ({ id, line: 1 })),
    evidence: Array.from({ length: evidence }, (_, i) => ({ scope: 'turn', kind: 'input', label: `e${i}`, text: '' })),
    events: Array.from({ length: events }, (_, i) => ({ kind: 'compaction', line: i })),
  },
})
const ids = (t: LlmTrace | undefined) => t?.calls.map((c) => c.id)

describe('a reply taken into the copy held', () => {
  const h = held('g1', ['a', 'b', 'c'])
  it.each([
    ['whole, with a generation', undefined, { calls: [{ id: 'x', line: 1 }], evidence: [], events: [], generation: 'g2' }, ['x'], 'g2'],
    ['whole, over a copy held', h, { calls: [{ id: 'x', line: 1 }], evidence: [], events: [], generation: 'g2' }, ['x'], 'g2'],
    ['whole, from a program that keeps none', h, { calls: [{ id: 'x', line: 1 }], evidence: [], events: [] }, ['x'], undefined],
    [
      'from the held one: the heads kept, the tails replaced',
      h,
      { calls: [{ id: 'c2', line: 1 }, { id: 'd', line: 1 }], evidence: [], events: [], generation: 'g2', since: 'g1', from: { calls: 2, evidence: 2, events: 1 } },
      ['a', 'b', 'c2', 'd'],
      'g2',
    ],
    ['from the held one, nothing changed', h, { calls: [], evidence: [], events: [], generation: 'g2', since: 'g1', from: { calls: 3, evidence: 2, events: 1 } }, ['a', 'b', 'c'], 'g2'],
    ['from another copy', h, { calls: [], evidence: [], events: [], generation: 'g2', since: 'g0', from: { calls: 3, evidence: 2, events: 1 } }, null, null],
    ['from nothing held', undefined, { calls: [], evidence: [], events: [], generation: 'g2', since: 'g1', from: { calls: 0, evidence: 0, events: 0 } }, null, null],
    ['from past the end of a list', h, { calls: [], evidence: [], events: [], generation: 'g2', since: 'g1', from: { calls: 3, evidence: 3, events: 1 } }, null, null],
    ['from a position that is no count', h, { calls: [], evidence: [], events: [], generation: 'g2', since: 'g1', from: { calls: '3', evidence: 2, events: 1 } }, null, null],
    ['not a trace', h, { calls: 'no' }, null, null],
  ])('%s', (_name, before, reply, callIds, generation) => {
    const got = take_trace_reply(before, reply)
    if (callIds === null) {
      expect(got).toBeNull()
      return
    }
    expect(ids(got?.trace)).toEqual(callIds)
    expect(got?.held?.generation).toEqual(generation)
    if (got?.held) expect(got.held.trace).toBe(got.trace)
    expect(Object.keys(got!.trace)).toEqual(['calls', 'evidence', 'events'])
  })

  it('leaves the copy held as it was', () => {
    const h2 = held('g1', ['a', 'b'])
    const before = JSON.stringify(h2)
    take_trace_reply(h2, { calls: [{ id: 'z', line: 2 }], evidence: [], events: [], generation: 'g2', since: 'g1', from: { calls: 1, evidence: 0, events: 0 } })
    expect(JSON.stringify(h2)).toBe(before)
  })
})

describe('the loader names what it holds', () => {
  it('names the copy held, reads whole when a reply does not follow it, and forgets on request', async () => {
    const sent: KnownTrace[] = []
    const replies: unknown[] = [
      { calls: [{ id: 'a', line: 1 }], evidence: [], events: [], generation: 'g1' },
      { calls: [{ id: 'b', line: 2 }], evidence: [], events: [], generation: 'g2', since: 'g1', from: { calls: 1, evidence: 0, events: 0 } },
      // Not from the copy held: read again, whole.
      { calls: [], evidence: [], events: [], generation: 'g3', since: 'g9', from: { calls: 2, evidence: 0, events: 0 } },
      { calls: [{ id: 'a', line: 1 }, { id: 'b', line: 2 }, { id: 'c', line: 3 }], evidence: [], events: [], generation: 'g4' },
      new Error('gone'),
      { calls: [], evidence: [], events: [], generation: 'g5' },
      { calls: [], evidence: [], events: [], generation: 'g6' },
    ]
    const loader = new TraceLoader(async (_a, _p, known) => {
      sent.push(known)
      const r = replies.shift()
      if (r instanceof Error) throw r
      return r
    })
    const shown: (string[] | undefined)[] = []
    const run = () => loader.start('claude', ['/s.jsonl'], (files) => files && shown.push(ids(files[0].trace ?? undefined)))
    await run()
    await run()
    await run()
    await run() // fails: nothing held after it
    await run()
    loader.forget()
    await run()
    expect(sent).toEqual([
      { knownTrace: '' },
      { knownTrace: 'g1', knownCalls: 1 },
      { knownTrace: 'g2', knownCalls: 2 },
      { knownTrace: '' },
      { knownTrace: 'g4', knownCalls: 3 },
      { knownTrace: '' },
      { knownTrace: '' },
    ])
    expect(shown).toEqual([['a'], ['a', 'b'], ['a', 'b', 'c'], undefined, [], []])
  })

  it('lets go of the files it no longer reads', async () => {
    const sent: [string, KnownTrace][] = []
    let n = 0
    const loader = new TraceLoader(async (_a, p, known) => {
      sent.push([p, known])
      return { calls: [], evidence: [], events: [], generation: `g${++n}` }
    })
    await loader.start('claude', ['/a', '/b'], () => {})
    await loader.start('claude', ['/b'], () => {})
    await loader.start('claude', ['/a', '/b'], () => {})
    expect(sent.map(([p, k]) => `${p} ${k.knownTrace}`)).toEqual(['/a ', '/b ', '/b g2', '/a ', '/b g3'])
  })
})

// ---- real sessions through the real program --------------------------------------------

const repo = resolve(__dirname, '../..')
const callBinary = process.env.TALLOWMERE_BIN ? join(dirname(process.env.TALLOWMERE_BIN), 'tallowmere-call') : join(repo, 'build', 'tallowmere-call')
const realHomes = resolve(repo, '../shared/real-homes/home')

// `tallowmere-call --lines`: one process, so that what a read keeps is
// there for the next, as in the running program.
class LineCalls {
  private proc: ChildProcessWithoutNullStreams
  private waiting: ((line: string) => void)[] = []

  constructor(home: string, data: string) {
    const env: Record<string, string> = {}
    for (const [k, v] of Object.entries(process.env)) {
      if (v !== undefined && !['CLAUDE_CONFIG_DIR', 'CODEX_HOME', 'CODEX_ROLLOUT_TRACE_ROOT', 'OTEL_LOG_RAW_API_BODIES', 'XDG_DATA_HOME'].includes(k)) env[k] = v
    }
    Object.assign(env, { HOME: home, TALLOWMERE_TEST_HOME: home, TALLOWMERE_DATA_DIR: data })
    this.proc = spawn(callBinary, ['--lines'], { env })
    createInterface({ input: this.proc.stdout }).on('line', (line) => this.waiting.shift()?.(line))
  }

  call(command: string, args: unknown): Promise<unknown> {
    return new Promise((ok, fail) => {
      this.waiting.push((line) => {
        const r = JSON.parse(line) as { ok: boolean; value?: unknown; error?: string }
        if (r.ok) ok(r.value)
        else fail(new Error(r.error))
      })
      this.proc.stdin.write(`${command} ${JSON.stringify(args)}\n`)
    })
  }

  end(): Promise<void> {
    return new Promise((done) => {
      this.proc.on('close', () => done())
      this.proc.stdin.end()
    })
  }
}

function session_files(root: string, ending: string): string[] {
  if (!existsSync(root)) return []
  const out: string[] = []
  for (const name of readdirSync(root).sort()) {
    const p = join(root, name)
    if (statSync(p).isDirectory()) out.push(...session_files(p, ending))
    else if (name.endsWith(ending)) out.push(p)
  }
  return out
}

// The file's bytes written again piece by piece: about `stops` stops at line
// ends, one in three first halting halfway into the next line.
function* grown_in_pieces(bytes: Buffer, stops: number): Generator<Buffer> {
  const ends: number[] = []
  for (let i = bytes.indexOf(10); i >= 0; i = bytes.indexOf(10, i + 1)) ends.push(i + 1)
  if (ends.length === 0 || ends[ends.length - 1] !== bytes.length) ends.push(bytes.length)
  const stride = Math.max(1, Math.floor(ends.length / stops))
  let written = 0
  for (let k = 0; k < ends.length; k += stride) {
    const stop = k + stride >= ends.length ? bytes.length : ends[k]
    if (stop <= written) continue
    const half = written + Math.floor((stop - written) / 2)
    if (written > 0 && Math.floor(k / stride) % 3 === 1 && half > written) {
      yield bytes.subarray(written, half)
      written = half
    }
    yield bytes.subarray(written, stop)
    written = stop
  }
}

describe.skipIf(!existsSync(callBinary) || !existsSync(realHomes))('every real session, grown step by step', () => {
  it('ends each step with the trace a whole read gives', { timeout: 600_000 }, async () => {
    const root = mkdtempSync(join(tmpdir(), 'tm-trace-follow-'))
    const home = join(root, 'home')
    cpSync(realHomes, home, { recursive: true })
    const writable = (p: string) => {
      chmodSync(p, statSync(p).isDirectory() ? 0o755 : 0o644)
      if (statSync(p).isDirectory()) for (const n of readdirSync(p)) writable(join(p, n))
    }
    writable(home)
    const program = new LineCalls(home, join(root, 'data'))
    try {
      let files = 0
      let steps = 0
      let since = 0
      let wholeBytes = 0
      let followedBytes = 0
      const loader = new TraceLoader(async (agent, path, known) => {
        const r = await program.call('read_llm_trace', { agent, path, ...known })
        followedBytes += JSON.stringify(r).length
        if ((r as { from?: unknown }).from) since += 1
        return r
      })
      const trees: [string, string][] = [
        ['claude', join(home, '.claude/projects')],
        ['codex', join(home, '.codex/sessions')],
        ['codex', join(home, '.codex/archived_sessions')],
      ]
      for (const [agent, tree] of trees) {
        for (const file of session_files(tree, '.jsonl')) {
          const target = join(dirname(file), `grown-${file.slice(dirname(file).length + 1)}`)
          writeFileSync(target, '')
          files += 1
          for (const piece of grown_in_pieces(readFileSync(file), 12)) {
            appendFileSync(target, piece)
            let shown: LlmTrace | null | undefined
            await loader.start(agent, [target], (files) => {
              if (files) shown = files[0].trace
            })
            const whole = JSON.stringify(await program.call('read_llm_trace', { agent, path: target }))
            wholeBytes += whole.length
            expect(JSON.stringify(shown), `${target} at ${statSync(target).size}`).toBe(whole)
            steps += 1
          }
          rmSync(target)
        }
      }
      expect(steps).toBeGreaterThan(0)
      // Only the first read of each file is whole, and the replies after it
      // carry a small part of what whole ones do.
      expect(since).toBe(steps - files)
      expect(followedBytes * 4).toBeLessThan(wholeBytes)
    } finally {
      await program.end()
      rmSync(root, { recursive: true, force: true })
    }
  })
})
