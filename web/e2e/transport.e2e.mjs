// The interface over the browser backend: a session of a few MB opens
// without a pathological wait (a guard against a transport that stalls, not
// a benchmark: the bound is far above any sound path), a long reply handed
// over piece by piece keeps every character that its slices cut, and the
// text size falls back to the body's CSS zoom with tooltips still beside
// their element.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend } from './harness.mjs'

const SID = '66666666-6666-4666-8666-666666666666'
const WIDE_SID = '66666666-6666-4666-8666-666666666667'
// Characters of two, three and four bytes and one of one: the reply's
// slices, cut every so many bytes, fall at every place within them.
const WIDE = 'é→😀x'
const WIDE_REPEAT = 20000
const WIDE_TURNS = 12
// From the read_session request to the first rows. A sound path takes a
// second or two even on a loaded machine; a reply compressed at brotli's top
// quality on each request took over 30 s.
const GUARD_MS = 25000

let dirs
let backend
let context
let page
let path

// About 10 MB of JSON Lines: turns whose tool results carry long outputs.
function heavy_session() {
  const lines = []
  let parent = null
  // Varied text, as real outputs are (repeated text would compress cheaply).
  let seed = 7
  const word = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648
    return seed.toString(36)
  }
  const output = (turn) => Array.from({ length: 90 }, (_, i) => `${String(i).padStart(4, ' ')}  ${word()} = ${word()}(${turn}, ${word()})`).join('\n')
  for (let turn = 0; turn < 2400; turn++) {
    const ts = new Date(Date.UTC(2026, 1, 4, 0, 0, turn)).toISOString()
    const rec = (type, uuid, message) => {
      lines.push(JSON.stringify({ type, uuid, parentUuid: parent, sessionId: SID, timestamp: ts, cwd: '/work/heavy', isSidechain: false, message }))
      parent = uuid
    }
    rec('user', `u${turn}`, { role: 'user', content: `Turn ${turn}: read the file` })
    rec('assistant', `a${turn}`, { role: 'assistant', model: 'claude-sonnet-4-5', id: `m${turn}`, content: [{ type: 'tool_use', id: `t${turn}`, name: 'Read', input: { file_path: `/work/heavy/f${turn}.ts` } }] })
    rec('user', `r${turn}`, { role: 'user', content: [{ type: 'tool_result', tool_use_id: `t${turn}`, content: output(turn) }] })
    rec('assistant', `b${turn}`, { role: 'assistant', model: 'claude-sonnet-4-5', id: `n${turn}`, content: [{ type: 'text', text: `Read **f${turn}.ts**.` }] })
  }
  return lines.join('\n') + '\n'
}

// About 2.4 MB of reply, most of it characters beyond ASCII.
function wide_session() {
  const lines = []
  let parent = null
  for (let turn = 0; turn < WIDE_TURNS; turn++) {
    const uuid = `w${turn}`
    const ts = new Date(Date.UTC(2026, 1, 4, 0, 0, turn)).toISOString()
    const message = turn % 2 === 0 ? { role: 'user', content: WIDE.repeat(WIDE_REPEAT) } : { role: 'assistant', model: 'claude-sonnet-4-5', id: `m${turn}`, content: [{ type: 'text', text: WIDE.repeat(WIDE_REPEAT) }] }
    lines.push(JSON.stringify({ type: turn % 2 === 0 ? 'user' : 'assistant', uuid, parentUuid: parent, sessionId: WIDE_SID, timestamp: ts, cwd: '/work/heavy', isSidechain: false, message }))
    parent = uuid
  }
  return lines.join('\n') + '\n'
}

let wide_path

before(async () => {
  dirs = make_home()
  path = join(dirs.home, '.claude/projects/-work-heavy', `${SID}.jsonl`)
  mkdirSync(join(dirs.home, '.claude/projects/-work-heavy'), { recursive: true })
  writeFileSync(path, heavy_session())
  wide_path = join(dirs.home, '.claude/projects/-work-heavy', `${WIDE_SID}.jsonl`)
  writeFileSync(wide_path, wide_session())
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  // When the page asks for the session: the start of the guarded wait.
  await context.addInitScript(() => {
    const fetch0 = window.fetch
    window.fetch = function (input) {
      if (String(typeof input === 'string' ? input : input.url).includes('/ipc/read_session')) window.__asked ??= performance.now()
      return fetch0.apply(this, arguments)
    }
  })
  page = context.pages()[0] ?? (await context.newPage())
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

describe('browser transport', () => {
  it('opens a session of a few MB well within the guard', async () => {
    assert.ok(statSync(path).size > 8e6, `${statSync(path).size} bytes`)
    await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(path)}`)
    await page.reload()
    await page.waitForFunction(() => window.__asked !== undefined, null, { timeout: 60000 })
    const waited = await page.evaluate(async (guard) => {
      while (!document.querySelector('.transcript-view .row') && performance.now() - window.__asked < guard)
        await new Promise((r) => setTimeout(r, 50))
      return performance.now() - window.__asked
    }, GUARD_MS)
    console.log(`first rows ${waited.toFixed(0)} ms after the request`)
    assert.ok(waited < GUARD_MS, `no rows ${waited.toFixed(0)} ms after the request`)
    // The first rows may come from the reply's start; the whole transcript follows.
    await page.waitForFunction(() => !document.querySelector('.pane-loading'), null, { timeout: 60000 })
    await page.locator('.go-bottom').click()
    await page.waitForFunction(() => document.body.innerText.includes('f2399.ts'), null, { timeout: 60000 })
  })

  it('hands a long reply over piece by piece with every character its slices cut', async () => {
    await page.goto(backend.url)
    const got = await page.evaluate(async (path) => {
      const args = { agent: 'claude', path, leafId: null }
      const pieces = []
      const streamed = await window.__TALLOWMERE__.invoke('read_session', args, { onText: (piece) => (pieces.push(piece), false) })
      const whole = await window.__TALLOWMERE__.invoke('read_session', args)
      const joined = pieces.join('')
      return { pieces: pieces.length, joined: JSON.stringify(JSON.parse(joined)), streamed: JSON.stringify(streamed), whole: JSON.stringify(whole), replaced: joined.includes('\uFFFD'), emoji: joined.split('😀').length - 1 }
    }, wide_path)
    assert.ok(got.pieces > 30, `${got.pieces} pieces`)
    assert.equal(got.replaced, false)
    assert.equal(got.emoji, WIDE_REPEAT * WIDE_TURNS)
    assert.equal(got.joined, got.whole)
    assert.equal(got.streamed, got.whole)
  })

  it('zooms the body when the shell refuses, and keeps tooltips beside their element', async () => {
    await page.goto(backend.url)
    await page.evaluate(() => localStorage.setItem('fontScale:v1', '18'))
    await page.reload()
    await page.waitForFunction(() => document.body.style.zoom !== '')
    assert.equal(Number(await page.evaluate(() => document.body.style.zoom)).toFixed(4), (18 / 14).toFixed(4))
    const button = page.locator('.project-refresh')
    await button.hover()
    const tip = page.locator('.cv-tooltip')
    await tip.waitFor({ state: 'visible' })
    const b = await button.boundingBox()
    const t = await tip.boundingBox()
    // Below or above the button, horizontally centred on it, on screen.
    const gap = Math.min(Math.abs(t.y - (b.y + b.height)), Math.abs(b.y - (t.y + t.height)))
    assert.ok(gap < 20, `tooltip ${JSON.stringify(t)} is not beside ${JSON.stringify(b)}`)
    const centre = (r) => r.x + r.width / 2
    assert.ok(Math.abs(centre(t) - centre(b)) < 20 || t.x <= 12, `tooltip ${JSON.stringify(t)} is not over ${JSON.stringify(b)}`)
    await page.evaluate(() => localStorage.removeItem('fontScale:v1'))
  })
})
