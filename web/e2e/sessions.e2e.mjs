// The session list end to end: the filter through the native search, sort
// and starred-only in the top bar, token totals, session pins, dragging a
// project to a new place, and a Codex session held only in the databases.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { execFileSync } from 'node:child_process'
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, settles } from './harness.mjs'

const DEMO_ID = '5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11'
const DEMO = join('.claude', 'projects', '-work-demo', `${DEMO_ID}.jsonl`)
const THREAD = '019a0000-0000-7000-8000-00000000abcd'
// Newest last: each prompt begins its session's title.
const PROMPTS = ['tokenizer breaks on tabs', 'unrelated work', 'tokenizer again please', 'another plain thing']

let dirs
let backend
let context
let page
let ipc = [] // {name, body} of every command the page sent

// Its folder exists (the menus of a list need that), under the fixture home.
function add_filter_project(home) {
  const folder = join(home, 'filter')
  mkdirSync(folder)
  const text = readFileSync(join(home, DEMO), 'utf8').replaceAll('/work/demo', folder)
  const dir = join(home, '.claude', 'projects', '-work-filter')
  mkdirSync(dir, { recursive: true })
  PROMPTS.forEach((prompt, i) => {
    const id = DEMO_ID.slice(0, -1) + i
    const file = join(dir, `${id}.jsonl`)
    writeFileSync(file, text.replaceAll(DEMO_ID, id).replace('Please fix the crash', prompt))
    const at = new Date(Date.UTC(2025, 4, 1 + i))
    utimesSync(file, at, at)
  })
}

// One Codex thread known only to the state and paginated-history databases.
function add_codex_thread(home) {
  const cwd = join(home, 'proj')
  mkdirSync(cwd, { recursive: true })
  mkdirSync(join(home, '.codex'), { recursive: true })
  const sql = (file, text) => execFileSync('sqlite3', [join(home, '.codex', file)], { input: text })
  sql(
    'state_5.sqlite',
    'CREATE TABLE threads (id TEXT, rollout_path TEXT, cwd TEXT, title TEXT, created_at INTEGER, updated_at INTEGER, ' +
      'archived INTEGER, source TEXT, model TEXT);' +
      `INSERT INTO threads VALUES ('${THREAD}', '', '${cwd}', 'Database thread', 1740823200, 1740823203, 0, 'cli', 'gpt-5');`,
  )
  const item = JSON.stringify({ type: 'userMessage', content: [{ type: 'text', text: 'Database thread' }] })
  sql(
    'thread_history_1.sqlite',
    'CREATE TABLE thread_items (thread_id TEXT, item_json TEXT, created_at_ms INTEGER, turn_id TEXT, item_id TEXT, ' +
      `rollout_ordinal INTEGER); INSERT INTO thread_items VALUES ('${THREAD}', '${item}', 1740823201000, 't1', 'i1', 1);`,
  )
}

const titles = () =>
  page.$$eval('.session-row .session-title', (els) => els.map((e) => e.textContent.trim().split(' in @')[0]))
// Waits until the rows show these titles (a re-render may lag behind a click
// on a busy machine), then compares them.
async function expect_titles(want) {
  await page
    .waitForFunction(
      (w) => JSON.stringify([...document.querySelectorAll('.session-row .session-title')].map((e) => e.textContent.trim().split(' in @')[0])) === JSON.stringify(w),
      want,
      { timeout: 10000 },
    )
    .catch(() => {})
  assert.deepEqual(await titles(), want)
}
const calls = (name) => ipc.filter((c) => c.name === name)
const footer = async () => (await page.textContent('.sessions-footer')).trim()
const entry_names = () => page.$$eval('.project-entry .entry-name', (els) => els.map((e) => e.textContent.trim()))

before(async () => {
  dirs = make_home()
  add_filter_project(dirs.home)
  add_codex_thread(dirs.home)
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('request', (req) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(req.url())
    if (m) ipc.push({ name: m[1], body: JSON.parse(req.postData() || '{}') })
  })
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry[data-dir="-work-filter"]')
  await page.click('.project-entry[data-dir="-work-filter"]')
  await page.waitForFunction(() => document.querySelectorAll('.session-row').length === 4)
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

describe('session list', () => {
  it('shows the rows newest first with their token totals, each asked once', async () => {
    await expect_titles([...PROMPTS].reverse())
    await page.waitForFunction(() =>
      [...document.querySelectorAll('.token-cell')].every((c) => /^\d[\d.]*[KM]? tokens$/.test(c.textContent.trim())),
    )
    const paths = calls('session_usage').map((c) => c.body.path)
    assert.equal(paths.length, 4)
    assert.equal(new Set(paths).size, 4)
  })

  it('filters through one native search after the typing pause and marks the hits', async () => {
    ipc = []
    await page.locator('.sessions-filter-input').fill('tokenizer')
    await page.waitForFunction(() => document.querySelectorAll('.session-row').length === 2)
    const searches = calls('search_sessions')
    assert.equal(searches.length, 1)
    const { requestId, ...rest } = searches[0].body
    assert.ok(Number.isInteger(requestId))
    assert.deepEqual(rest, { agent: 'claude', query: 'tokenizer', projectKey: '-work-filter', scope: 'keyword' })
    await expect_titles(['tokenizer again please', 'tokenizer breaks on tabs'])
    assert.deepEqual(await page.$$eval('.session-title mark', (els) => els.map((e) => e.textContent)), ['tokenizer', 'tokenizer'])
    assert.equal(await footer(), '2 matching sessions')
    // Clearing shows every loaded row again without another search.
    await page.click('.sessions-filter-clear')
    await page.waitForFunction(() => document.querySelectorAll('.session-row').length === 4)
    assert.equal(calls('search_sessions').length, 1)
    assert.equal(await footer(), '4 sessions')
  })

  it('sorts from the top bar menu and shows starred rows only', async () => {
    await page.click('.sessions-sort .menu-trigger')
    await page.click('.sessions-sort .menu-item[data-value="oldest"]')
    await expect_titles(PROMPTS)
    assert.equal(await footer(), '4 matching sessions')
    await page.click('.session-row:nth-child(2) .star')
    await page.click('.starred-only')
    await expect_titles([PROMPTS[1]])
    await page.click('.session-row .star')
    assert.equal((await page.textContent('.sessions-empty p')).trim(), 'No starred sessions in this project')
    await page.click('.sessions-empty .show-all')
    assert.equal(await page.locator('.starred-only.active').count(), 0)
    await expect_titles(PROMPTS)
  })

  it('pins and sinks rows under every order and stores them', async () => {
    await page.click(`.session-row:nth-child(3) .row-pin`)
    await page.click(`.session-row:nth-child(2) .row-sink`)
    await expect_titles([PROMPTS[2], PROMPTS[1], PROMPTS[3], PROMPTS[0]])
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('sessionPrefs:v1')))
    assert.deepEqual(Object.values(stored).sort(), ['pinned', 'sunk'])
    // Choosing another project puts the controls back: newest first.
    await page.click('.project-entry[data-dir="-work-demo"]')
    await page.click('.project-entry[data-dir="-work-filter"]')
    await page.waitForFunction(() => document.querySelectorAll('.session-row').length === 4)
    assert.equal((await page.textContent('.sessions-sort .menu-current')).trim(), 'Newest first')
    await expect_titles([PROMPTS[2], PROMPTS[3], PROMPTS[1], PROMPTS[0]])
  })
})

describe('session list menu', () => {
  it('reloads the first page from the menu of a row', async () => {
    ipc = []
    await page.click('.session-row', { button: 'right' })
    const items = () => page.$$eval('.sessions-menu [role="menuitem"]', (els) => els.map((e) => e.textContent.trim()))
    await settles(items, ['Reload sessions', 'Split Horizontally', 'Split Vertically'])
    await page.click('.sessions-menu .menu-reload')
    await page.waitForFunction(() => !document.querySelector('.sessions-menu'))
    const loads = calls('list_sessions')
    assert.equal(loads.length, 1)
    assert.deepEqual([loads[0].body.projectKey, loads[0].body.offset, loads[0].body.limit], ['-work-filter', 0, 50])
  })
})

describe('project order', () => {
  it('moves a project by dragging its handle and keeps the order', async () => {
    const before = await entry_names()
    assert.equal(before.length, 2)
    const handle = page.locator('.project-entry').nth(1).locator('.drag-handle')
    const target = await page.locator('.project-entry').nth(0).boundingBox()
    await page.locator('.project-entry').nth(1).hover()
    const from = await handle.boundingBox()
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2)
    await page.mouse.down()
    await page.mouse.move(from.x + 2, from.y - 1)
    await page.mouse.move(target.x + 40, target.y + 3, { steps: 4 })
    await page.waitForSelector('.project-entry.drop-before')
    await page.mouse.up()
    await settles(entry_names, [before[1], before[0]])
    const order = JSON.parse(await page.evaluate(() => localStorage.getItem('tallowmere:reader:projectOrder')))
    assert.deepEqual(order.claude.map((d) => d.replace('-work-', '')), [before[1], before[0]])
    // The release selected nothing.
    assert.equal(await page.locator('.project-entry.active').getAttribute('data-dir'), '-work-filter')
    await page.reload()
    await page.waitForFunction(() => document.querySelectorAll('.project-entry').length === 2)
    assert.deepEqual(await entry_names(), [before[1], before[0]])
  })
})

describe('shortcut hints', () => {
  it('shows the digits while Ctrl is held alone, and hides them on release', async () => {
    await page.keyboard.down('Control')
    await page.waitForSelector('.entry-hint')
    assert.deepEqual(await page.$$eval('.entry-hint', (els) => els.map((e) => e.textContent.trim())), ['Ctrl+1', 'Ctrl+2'])
    await page.keyboard.up('Control')
    await page.waitForFunction(() => document.querySelectorAll('.entry-hint').length === 0)
    assert.equal(await page.locator('.entry-count').count(), 2)
  })
})

describe('Codex', () => {
  it('marks a session held only in the databases as history only', async () => {
    await page.click('.agent-switch-item[data-agent="codex"]')
    await page.waitForSelector('.project-entry')
    await page.click('.project-entry')
    await page.waitForSelector('.session-row')
    const tag = page.locator('.session-row .codex-tag')
    assert.equal((await tag.textContent()).trim(), 'History only')
    assert.match(await page.locator('.session-row').getAttribute('data-path'), /^codex:\/\//)
  })
})
