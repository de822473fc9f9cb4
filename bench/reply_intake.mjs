#!/usr/bin/env node
// How long the page's ReplyReader takes to take a saved `read_session` reply
// in, in node, with the reader of each of several trees, and whether they
// yield the same values.
//
//     node bench/reply_intake.mjs --replies A.json[,B.json] [--trees /work/main,.] [--rounds 5] [--chunk 65536]
//
// A reply is what `tallowmere-call read_session` prints (or the bare value).
// Its UTF-8 bytes are decoded --chunk bytes at a time, as a fetch's body
// arrives, and each piece pushed into the reader, then the value finished;
// the trees' readers (web/src/model/reply_reader.ts, bundled with esbuild
// into a temporary folder) take turns, the order swapped each round. Prints
// the median and every run per tree and reply, and whether JSON.stringify of
// every tree's value (and of the start shown after the first MiB) is the
// first tree's; exits 1 when one differs.
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : fallback
}
const REPLIES = arg('--replies', '').split(',').filter(Boolean)
const TREES = arg('--trees', '/work/main,.').split(',').map((t) => resolve(t))
const ROUNDS = Number(arg('--rounds', 5))
const CHUNK = Number(arg('--chunk', 65536))
if (REPLIES.length === 0) {
  console.error('usage: reply_intake.mjs --replies A.json[,B.json] [--trees T1,T2] [--rounds N] [--chunk BYTES]')
  process.exit(2)
}

const esbuild = join(import.meta.dirname, '..', 'web', 'node_modules', '.bin', 'esbuild')
const out = mkdtempSync(join(tmpdir(), 'reply-intake-'))
const readers = []
try {
  for (const [i, tree] of TREES.entries()) {
    const file = join(out, `reader${i}.mjs`)
    const built = spawnSync(esbuild, [join(tree, 'web/src/model/reply_reader.ts'), '--bundle', '--format=esm', '--platform=node', `--outfile=${file}`, '--log-level=warning'], { stdio: 'inherit' })
    if (built.status !== 0) throw new Error(`esbuild failed for ${tree}`)
    readers.push((await import(file)).ReplyReader)
  }
} finally {
  rmSync(out, { recursive: true, force: true })
}

// The reply's value text as bytes.
function reply_bytes(file) {
  let text = readFileSync(file, 'utf8')
  const wrapped = '{"ok":true,"value":'
  if (text.startsWith(wrapped)) text = text.trimEnd().slice(wrapped.length, -1)
  return Buffer.from(text, 'utf8')
}

// One intake: the time, the value's and the early start's JSON text.
function take_in(Reader, bytes) {
  const t0 = performance.now()
  const decoder = new TextDecoder()
  const reader = new Reader()
  let start = null
  for (let i = 0; i < bytes.length; i += CHUNK) {
    reader.push(decoder.decode(bytes.subarray(i, i + CHUNK), { stream: true }))
    if (start === null && reader.size >= 1 << 20) start = reader.start()
  }
  reader.push(decoder.decode())
  const value = reader.finish()
  const ms = performance.now() - t0
  return { ms, value, start }
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[xs.length >> 1]
let differ = false
for (const file of REPLIES) {
  const bytes = reply_bytes(file)
  const times = TREES.map(() => [])
  const texts = []
  for (let round = 0; round < ROUNDS; round++) {
    const order = TREES.map((_, i) => i)
    if (round % 2) order.reverse()
    for (const i of order) {
      const { ms, value, start } = take_in(readers[i], bytes)
      times[i].push(ms)
      // Only a hash of the value is kept: a value held on would slow the
      // next runs' garbage collection.
      if (round === 0) texts[i] = { value: createHash('sha256').update(JSON.stringify(value)).digest('hex'), shown: start?.messages ?? [] }
    }
  }
  console.log(`${file} (${(bytes.length / 1e6).toFixed(1)} MB, pieces of ${CHUNK} bytes)`)
  for (const [i, tree] of TREES.entries()) {
    const same = texts[i].value === texts[0].value
    const sameStart = JSON.stringify(texts[i].shown) === JSON.stringify(texts[0].shown)
    if (!same || !sameStart) differ = true
    console.log(`  ${tree}: median ${median(times[i]).toFixed(0)} ms (${times[i].map((t) => t.toFixed(0)).join(', ')}); value ${same ? 'the same' : 'DIFFERS'}, start ${sameStart ? 'the same' : 'DIFFERS'} (${texts[i].shown.length} messages)`)
  }
}
process.exit(differ ? 1 : 0)
