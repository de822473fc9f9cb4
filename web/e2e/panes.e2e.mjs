// Panes and session tabs end to end: the welcome view's recent projects,
// reusing a session's tab, cut titles, what a pane shows after a close,
// splitting, dragging a tab into another pane, and a reload that brings the
// panes and tabs back.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, settles } from './harness.mjs'

let dirs
let backend
let context
let page

const LONG = 'A session title that runs well past the strip'
const TITLES = ['First session', 'Second session', 'Third session', LONG]

function session(dir, name, n, prompt) {
  const sid = `7a000000-0000-4000-8000-00000000000${n}`
  const at = (s) => `2026-03-0${n}T10:00:0${s}.000Z`
  const base = { cwd: `/work/${name}`, sessionId: sid, isSidechain: false, userType: 'external', version: '2.1.0' }
  const lines = [
    { ...base, type: 'user', uuid: `u${n}`, parentUuid: null, timestamp: at(0), message: { role: 'user', content: prompt } },
    {
      ...base, type: 'assistant', uuid: `a${n}`, parentUuid: `u${n}`, timestamp: at(1),
      message: { id: `m${n}`, role: 'assistant', model: 'claude-sonnet-4-5', content: [{ type: 'text', text: `Reply ${n}` }] },
    },
  ]
  writeFileSync(join(dir, `${sid}.jsonl`), lines.map((l) => JSON.stringify(l)).join('\n') + '\n')
}

function project(home, name, prompts) {
  const dir = join(home, '.claude', 'projects', `-work-${name}`)
  mkdirSync(dir, { recursive: true })
  prompts.forEach((p, i) => session(dir, name, i + 1, p))
}

const strip_titles = (pane) => page.$$eval(`.pane[data-pane-id="${pane}"] .strip-tab .strip-title`, (els) => els.map((e) => e.textContent.trim()))
const active_title = (pane) => page.$eval(`.pane[data-pane-id="${pane}"] .strip-tab.active .strip-title`, (e) => e.textContent.trim())
const pane_ids = () => page.$$eval('.pane', (els) => els.map((e) => Number(e.dataset.paneId)))

async function open_row(title) {
  const pane = await page.$eval('.pane.focused', (e) => e.dataset.paneId)
  const list = page.locator(`.pane[data-pane-id="${pane}"] .strip-list-tab`)
  if (await list.count()) await list.click()
  await page.locator(`.pane[data-pane-id="${pane}"] .session-row`, { hasText: title }).first().click()
  await page.waitForSelector(`.pane[data-pane-id="${pane}"] .transcript-view`)
}

before(async () => {
  dirs = make_home()
  project(dirs.home, 'tabs', TITLES)
  project(dirs.home, 'alpha', ['Alpha work'])
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  await page.setViewportSize({ width: 1600, height: 900 })
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

describe('welcome view', () => {
  it('lists the recent projects, newest first, and opens one', async () => {
    await page.waitForSelector('.welcome-view .pick-project')
    await page.click('.project-entry[data-dir="-work-alpha"]')
    await page.waitForSelector('.session-row')
    await page.click('.project-entry[data-dir="-work-tabs"]')
    await page.waitForSelector('.session-row')
    await page.click('.sidebar .agent-switch-item[data-agent="codex"]')
    await page.click('.sidebar .agent-switch-item[data-agent="claude"]')
    await page.waitForSelector('.welcome-view .recent-project')
    const names = await page.$$eval('.recent-project .recent-name', (els) => els.map((e) => e.textContent.trim()))
    assert.deepEqual(names, ['tabs', 'alpha'])
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('recents:v1'))).claude, ['-work-tabs', '-work-alpha'])
    await page.click('.recent-project[data-dir="-work-tabs"]')
    await page.waitForSelector('.project-entry.active[data-dir="-work-tabs"]')
    await page.waitForSelector('.session-row')
  })
})

describe('session tabs', () => {
  it('reuses the open tab when the same session is opened twice', async () => {
    const [pane] = await pane_ids()
    await open_row('First session')
    await open_row('First session')
    assert.deepEqual(await strip_titles(pane), ['First session'])
    assert.equal(await active_title(pane), 'First session')
    assert.equal(await page.textContent('.topbar-title'), 'First session')
  })

  it('cuts long titles to twenty characters and keeps the whole title as tooltip', async () => {
    const [pane] = await pane_ids()
    await open_row(LONG)
    assert.equal(await active_title(pane), LONG.slice(0, 20) + '…')
    await page.hover(`.pane[data-pane-id="${pane}"] .strip-tab.active .strip-title`)
    await page.waitForFunction((t) => document.querySelector('.cv-tooltip:not([hidden])')?.textContent === t, LONG)
  })

  it('lists the project`s sessions beside the transcript and opens one from there', async () => {
    const [pane] = await pane_ids()
    await page.click(`.pane[data-pane-id="${pane}"] .navigator-toggle`)
    await page.waitForSelector('.session-navigator .navigator-row')
    assert.equal(await page.textContent('.session-navigator .navigator-count'), '4 / 4')
    await page.fill('.session-navigator .navigator-search', 'SECOND')
    const rows = () => page.$$eval('.session-navigator .navigator-row-title', (els) => els.map((e) => e.textContent.trim()))
    await settles(rows, ['Second session'])
    await page.click('.session-navigator .navigator-row')
    await page.waitForFunction(() => document.querySelector('.session-navigator .navigator-row.current')?.textContent.includes('Second session'))
    assert.equal(await active_title(pane), 'Second session')
    await page.click('.session-navigator .navigator-hide')
    await settles(() => page.locator('.session-navigator').count(), 0)
  })

  it('shows the most recently created remaining tab after closing the shown one, then the list', async () => {
    const [pane] = await pane_ids()
    await open_row('Second session')
    await open_row('Third session')
    // Strip order: First, long, Second, Third. Close First while shown.
    await page.locator(`.pane[data-pane-id="${pane}"] .strip-tab`, { hasText: 'First session' }).click()
    await page.locator(`.pane[data-pane-id="${pane}"] .strip-tab.active .strip-tab-close`).click()
    await settles(() => active_title(pane), 'Third session')
    await page.keyboard.press('Control+w')
    await settles(() => active_title(pane), 'Second session')
    await page.click(`.pane[data-pane-id="${pane}"] .strip-tab.active`, { button: 'right' })
    await page.click('.strip-menu .menu-close-all')
    await page.waitForSelector(`.pane[data-pane-id="${pane}"] .session-row`)
    assert.equal(await page.locator(`.pane[data-pane-id="${pane}"] .terminal-strip`).count(), 0)
  })
})

describe('panes', () => {
  it('splits the same way three times into four quarters', async () => {
    await open_row('First session')
    await open_row('Second session')
    const [first] = await pane_ids()
    for (let i = 0; i < 3; i++) await page.click(`.pane[data-pane-id="${first}"] .strip-split-h`)
    const sizes = () => page.$$eval('.pane-split[data-dir="row"] > .pane-cell', (els) => els.map((e) => Number(e.dataset.size)))
    await settles(sizes, [0.25, 0.25, 0.25, 0.25])
    assert.equal((await pane_ids()).length, 4)
  })

  it('moves a dragged tab into another pane and shows it there', async () => {
    const [first, second] = await pane_ids()
    const tab = page.locator(`.pane[data-pane-id="${first}"] .strip-tab`, { hasText: 'First session' })
    const from = await tab.boundingBox()
    const to = await page.locator(`.pane[data-pane-id="${second}"]`).boundingBox()
    await page.mouse.move(from.x + 20, from.y + from.height / 2)
    await page.mouse.down()
    for (let i = 1; i <= 10; i++) {
      await page.mouse.move(from.x + 20 + ((to.x + to.width / 2 - from.x - 20) * i) / 10, from.y + from.height / 2 + ((to.y + to.height / 2 - from.y) * i) / 10)
    }
    await page.mouse.up()
    await settles(() => strip_titles(second), ['First session'])
    await settles(() => strip_titles(first), ['Second session'])
    await settles(() => active_title(second), 'First session')
    await settles(() => page.$eval('.pane.focused', (e) => Number(e.dataset.paneId)), second)
  })

  it('brings the panes and tabs back after a reload', async () => {
    const ids = await pane_ids()
    await page.reload()
    await page.waitForSelector('.pane .strip-tab')
    assert.deepEqual(await pane_ids(), ids)
    assert.deepEqual(await strip_titles(ids[0]), ['Second session'])
    assert.deepEqual(await strip_titles(ids[1]), ['First session'])
    assert.equal(await active_title(ids[1]), 'First session')
    await page.waitForSelector(`.pane[data-pane-id="${ids[1]}"] .transcript-view`)
    const sizes = await page.$$eval('.pane-split[data-dir="row"] > .pane-cell', (els) => els.map((e) => Number(e.dataset.size)))
    assert.deepEqual(sizes, [0.25, 0.25, 0.25, 0.25])
  })
})

describe('reordering tabs', () => {
  it('moves a tab dragged past the last one to the end, 1000 after it', async () => {
    // Back to one pane, wide enough for every tab.
    const [first, ...others] = await pane_ids()
    for (const id of others) {
      const exit = page.locator(`.pane[data-pane-id="${id}"] .strip-exit, .pane[data-pane-id="${id}"] .exit-pane`).first()
      await exit.click()
    }
    await settles(pane_ids, [first])
    await page.click(`.pane[data-pane-id="${first}"] .strip-list-tab`)
    await open_row('Third session')
    await open_row(LONG)
    const cut = LONG.slice(0, 20) + '…'
    assert.deepEqual(await strip_titles(first), ['Second session', 'Third session', cut])
    const tab = await page.locator(`.pane[data-pane-id="${first}"] .strip-tab`, { hasText: 'Second session' }).boundingBox()
    const last = await page.locator(`.pane[data-pane-id="${first}"] .strip-tab`, { hasText: cut }).boundingBox()
    const y = tab.y + tab.height / 2
    await page.mouse.move(tab.x + 10, y)
    await page.mouse.down()
    for (let i = 1; i <= 10; i++) await page.mouse.move(tab.x + 10 + ((last.x + last.width + 40 - tab.x) * i) / 10, y)
    await page.mouse.up()
    await settles(() => strip_titles(first), ['Third session', cut, 'Second session'])
    const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('savedViewTabs:v1'))).tabs
    const at = (title) => saved.find((t) => t.title === title).createdAt
    assert.equal(at('Second session'), at(LONG) + 1000)
  })
})

describe('strip shortcuts', () => {
  it('chooses the n-th item with Ctrl+Shift+digit and shows the shortcuts while Ctrl is held', async () => {
    const [pane] = await pane_ids()
    await page.keyboard.press('Control+Shift+Digit1')
    await page.waitForSelector(`.pane[data-pane-id="${pane}"] .strip-list-tab.active`)
    await page.keyboard.press('Control+Shift+Digit3')
    await settles(() => active_title(pane), LONG.slice(0, 20) + '…')
    await page.keyboard.press('Control+Shift+Digit9')
    assert.equal(await active_title(pane), LONG.slice(0, 20) + '…')
    await page.keyboard.down('Control')
    await page.waitForSelector('.strip-hint')
    const hints = await page.$$eval('.strip-hint', (els) => els.map((e) => e.textContent.trim()))
    await page.keyboard.up('Control')
    assert.deepEqual(hints, ['Ctrl+Shift+1', 'Ctrl+Shift+2', 'Ctrl+Shift+3', 'Ctrl+Shift+4'])
    await page.waitForSelector('.strip-hint', { state: 'detached' })
  })
})
