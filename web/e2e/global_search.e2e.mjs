// The search across an agent's sessions end to end: opening by key and by
// the top bar's button, the typing pause, grouping and wrapping, the row
// limit, opening a message hit (also in the session already open),
// cancelling on close and recent queries.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, settles, start_backend, stop_backend, until } from './harness.mjs'

const SESSION_ID = '7a1e0000-0000-4000-8000-0000000000a1'
const PROMPTS = ['Start the alpha work', 'now look for the zebracorn in the stable', 'thanks']

let dirs
let backend
let context
let page
let ipc = []

// One project whose session mentions the word only in its second prompt.
function add_alpha_project(home) {
  const cwd = join(home, 'alpha')
  mkdirSync(cwd)
  const dir = join(home, '.claude', 'projects', '-work-alpha')
  mkdirSync(dir, { recursive: true })
  const lines = []
  let parent = null
  PROMPTS.forEach((text, i) => {
    const base = { sessionId: SESSION_ID, cwd, version: '2.0.0', isSidechain: false, userType: 'external' }
    const u = `00000000-0000-4000-8000-0000000001${String(i).padStart(2, '0')}`
    const a = `00000000-0000-4000-8000-0000000002${String(i).padStart(2, '0')}`
    const at = (s) => `2025-06-01T10:0${i}:${String(s).padStart(2, '0')}.000Z`
    lines.push({ ...base, type: 'user', uuid: u, parentUuid: parent, timestamp: at(0), message: { role: 'user', content: text } })
    lines.push({
      ...base,
      type: 'assistant',
      uuid: a,
      parentUuid: u,
      timestamp: at(5),
      message: { id: 'msg_' + i, role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'Answer ' + i }] },
    })
    parent = a
  })
  writeFileSync(join(dir, `${SESSION_ID}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n')
}

const calls = (name) => ipc.filter((c) => c.name === name)
const row_ids = () => page.$$eval('.gs-hit', (els) => els.map((e) => e.querySelector('.gs-hit-title').textContent.trim()))
const selected = () => page.$eval('.gs-hit.selected .gs-hit-title', (e) => e.textContent.trim())

function fake_hit(project, i) {
  return {
    projectKey: '-work-' + project,
    projectDisplay: '/work/' + project,
    session: { id: `id-${i}`, path: `/nowhere/${i}.jsonl`, title: `${project} hit ${i}`, modified: 0, size: 0, messageCount: 1 },
    matchedField: 'title',
    snippet: '',
  }
}

// Answers search_sessions with these hits instead of the native search.
async function fake_search(hits) {
  await page.route(/\/ipc\/search_sessions$/, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(hits) }),
  )
}

async function open_by_key() {
  await page.keyboard.press('Control+Shift+F')
  await page.waitForSelector('.gs-dialog')
}

async function close_dialog() {
  await page.keyboard.press('Escape')
  await page.waitForSelector('.gs-dialog', { state: 'detached' })
}

before(async () => {
  dirs = make_home()
  add_alpha_project(dirs.home)
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('request', (req) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(req.url())
    if (m) ipc.push({ name: m[1], body: JSON.parse(req.postData() || '{}') })
  })
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry[data-dir="-work-alpha"]')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

describe('global search', () => {
  it('opens from the top bar button and from Ctrl+Shift+F, empty each time', async () => {
    await page.click('.global-search-button')
    await page.waitForSelector('.gs-dialog')
    assert.equal(await page.getAttribute('.gs-input', 'placeholder'), 'Search Claude sessions')
    assert.match(await page.textContent('.gs-empty'), /No recent searches/)
    await page.fill('.gs-input', 'xy')
    await close_dialog()
    await open_by_key()
    assert.equal(await page.inputValue('.gs-input'), '')
    await page.click('.gs-scope-button:has-text("Session ID")')
    await settles(() => page.getAttribute('.gs-input', 'placeholder'), 'Search Claude by session ID')
    await page.click('.gs-scope-button:has-text("Keyword")')
    await close_dialog()
  })

  // The exact 350 ms pause is checked with fake timers in vitest.
  it('"a" sends nothing; "ab" sends one search after the pause, with the next request id', async () => {
    await open_by_key()
    ipc = []
    await page.keyboard.type('a')
    await page.waitForTimeout(700)
    assert.equal(calls('search_sessions').length, 0)
    await page.keyboard.type('b')
    await page.waitForFunction(() => document.querySelector('.gs-hit, .gs-no-match, .gs-error'))
    const sent = calls('search_sessions')
    assert.equal(sent.length, 1)
    const { requestId, ...rest } = sent[0].body
    assert.ok(Number.isInteger(requestId) && requestId > 0)
    assert.deepEqual(rest, { agent: 'claude', query: 'ab', projectKey: null, scope: 'keyword' })
    await close_dialog()
  })

  it('groups hits of A, B, A by project and wraps the arrows', async () => {
    await fake_search([fake_hit('A', 1), fake_hit('B', 2), fake_hit('A', 3)])
    await open_by_key()
    await page.keyboard.type('hit')
    await page.waitForSelector('.gs-hit')
    assert.deepEqual(await page.$$eval('.gs-group-head', (els) => els.map((e) => e.textContent.trim())), ['A', 'B'])
    assert.deepEqual(await row_ids(), ['A hit 1', 'A hit 3', 'B hit 2'])
    assert.equal(await selected(), 'A hit 1')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    assert.equal(await selected(), 'B hit 2')
    await page.keyboard.press('ArrowDown')
    assert.equal(await selected(), 'A hit 1')
    await page.keyboard.press('ArrowUp')
    assert.equal(await selected(), 'B hit 2')
    assert.equal(await page.$$eval('.gs-hit mark', (els) => els.length), 3)
    await close_dialog()
    await page.unroute(/\/ipc\/search_sessions$/)
  })

  it('shows 80 of 200 hits and the more-results line', async () => {
    await fake_search(Array.from({ length: 200 }, (_, i) => fake_hit(['A', 'B', 'C'][i % 3], i)))
    await open_by_key()
    await page.keyboard.type('hit')
    await page.waitForSelector('.gs-more')
    assert.equal(await page.$$eval('.gs-hit', (els) => els.length), 80)
    assert.equal((await page.textContent('.gs-more')).trim(), '+ 120 more results — keep typing to narrow')
    await close_dialog()
    await page.unroute(/\/ipc\/search_sessions$/)
  })

  it('closing while a search runs sends cancel_search', async () => {
    let release
    await page.route(/\/ipc\/search_sessions$/, (route) => {
      release = () => route.fulfill({ status: 200, contentType: 'application/json', body: '[]' })
    })
    await open_by_key()
    ipc = []
    await page.keyboard.type('slow')
    // The search leaves after the typing pause; a second one would follow
    // the first at once, so a short look after it still sees that.
    await until(() => calls('search_sessions').length > 0).catch(() => {})
    await page.waitForTimeout(100)
    assert.equal(calls('search_sessions').length, 1)
    await close_dialog()
    await until(() => calls('cancel_search').length > 0).catch(() => {})
    await page.waitForTimeout(100)
    assert.equal(calls('cancel_search').length, 1)
    release?.()
    await page.unroute(/\/ipc\/search_sessions$/)
  })

  // Searches the word and opens its message hit with Enter: the session in
  // front, the message flashed.
  async function open_message_hit() {
    await open_by_key()
    await page.keyboard.type('zebracorn')
    await page.waitForSelector('.gs-hit .gs-badge:has-text("Message")')
    ipc = []
    await page.keyboard.press('Enter')
    await page.waitForSelector('.gs-dialog', { state: 'detached' })
    await page.waitForSelector('.flash', { timeout: 10000 })
    assert.match(await page.textContent('.flash'), /zebracorn/)
  }

  it('Enter on a message hit opens the session and flashes that message; the query becomes recent', async () => {
    await open_message_hit()
    assert.equal(calls('read_session').length, 1)
    await open_by_key()
    assert.deepEqual(await page.$$eval('.gs-recent-text', (els) => els.map((e) => e.textContent.trim())), ['zebracorn'])
    await close_dialog()
  })

  it('flashes a message hit of the session already open and read', async () => {
    await page.waitForSelector('.flash', { state: 'detached', timeout: 10000 })
    await open_message_hit()
    assert.equal(calls('read_session').length, 0)
  })

  it('recent queries do not survive a restart of the page session', async () => {
    const other = await context.newPage()
    await other.goto(backend.url.replace(/\?.*$/, ''))
    await other.waitForSelector('.project-entry')
    await other.keyboard.press('Control+Shift+F')
    await other.waitForSelector('.gs-dialog')
    assert.match(await other.textContent('.gs-empty'), /No recent searches/)
    await other.close()
  })
})
