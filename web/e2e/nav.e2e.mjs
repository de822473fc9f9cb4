// Reader navigation end to end: the sidebar's agent switch, project order
// with pins and sinks, and the Ctrl+digit shortcuts, on a fixture home with
// three Claude Code projects.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, settles } from './harness.mjs'

const DEMO = join('.claude', 'projects', '-work-demo', '5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11.jsonl')

let dirs
let backend
let context
let page

// Another project holding a copy of the demo session, with its own folder.
function add_project(home, name) {
  const text = readFileSync(join(home, DEMO), 'utf8').replaceAll('/work/demo', `/work/${name}`)
  const dir = join(home, '.claude', 'projects', `-work-${name}`)
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, '5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11.jsonl'), text)
}

// A project with n sessions, each a copy of the demo session under its own id.
function add_many(home, name, n) {
  const text = readFileSync(join(home, DEMO), 'utf8').replaceAll('/work/demo', `/work/${name}`)
  const dir = join(home, '.claude', 'projects', `-work-${name}`)
  mkdirSync(dir, { recursive: true })
  for (let i = 0; i < n; i++) {
    const id = `5e0c1d2a-7b3f-4c1e-9a55-${String(i).padStart(12, '0')}`
    writeFileSync(join(dir, `${id}.jsonl`), text.replaceAll('5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11', id))
  }
}

const names = () => page.$$eval('.project-entry .entry-name', (els) => els.map((e) => e.textContent.trim()))

before(async () => {
  dirs = make_home()
  add_project(dirs.home, 'alpha')
  add_project(dirs.home, 'beta')
  add_many(dirs.home, 'many', 120)
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

describe('sidebar', () => {
  it('lists the projects, pins and sinks them through the menu and keeps that', async () => {
    await page.waitForFunction(() => document.querySelectorAll('.project-entry').length === 4)
    const before = await names()
    assert.deepEqual([...before].sort(), ['alpha', 'beta', 'demo', 'many'])
    const last = before[3]
    await page.click(`.project-entry:nth-child(4)`, { button: 'right' })
    await page.click('.project-context-menu .menu-pin')
    await settles(async () => (await names())[0], last)
    await settles(() => page.locator('.project-entry').first().locator('.pin-dot').count(), 1)
    const first = before[0]
    await page.click(`.project-entry[data-dir="-work-${first}"]`, { button: 'right' })
    await page.click('.project-context-menu .menu-sink')
    await settles(async () => (await names())[3], first)
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('tallowmere:reader:projectPrefs')))
    assert.deepEqual(stored, { [`claude::-work-${last}`]: 'pinned', [`claude::-work-${first}`]: 'sunk' })
    await page.reload()
    await page.waitForFunction(() => document.querySelectorAll('.project-entry').length === 4)
    assert.deepEqual(await names(), [last, before[1], before[2], first])
  })

  it('selects the n-th entry with Ctrl+digit and keeps the choice', async () => {
    await page.keyboard.press('Control+2')
    const second = (await names())[1]
    await page.waitForSelector(`.project-entry.active[data-dir="-work-${second}"]`)
    const nav = JSON.parse(await page.evaluate(() => localStorage.getItem('tallowmere:reader:nav')))
    assert.equal(nav.dir, `-work-${second}`)
    await page.keyboard.press('Control+9')
    await page.waitForSelector(`.project-entry.active[data-dir="-work-${second}"]`)
  })

  it('switches to Codex, which has no projects here, and back', async () => {
    await page.click('.agent-switch-item[data-agent="codex"]')
    await page.waitForSelector('.agent-switch-item.active[data-agent="codex"]')
    await page.waitForFunction(() => document.querySelectorAll('.project-entry').length === 0)
    await page.click('.agent-switch-item[data-agent="claude"]')
    await page.waitForFunction(() => document.querySelectorAll('.project-entry').length === 4)
    const nav = JSON.parse(await page.evaluate(() => localStorage.getItem('tallowmere:reader:nav')))
    assert.deepEqual([nav.agent, nav.dir], ['claude', null])
  })
})

describe('session list', () => {
  it('pages 50 rows at a time on scroll', async () => {
    await page.click('.project-entry[data-dir="-work-many"]')
    await page.waitForFunction(() => document.querySelectorAll('.session-row').length === 50)
    assert.equal((await page.textContent('.sessions-footer')).trim(), 'Scroll for more · 50 / 120')
    await page.$eval('.sessions-view', (el) => el.scrollTo(0, el.scrollHeight))
    await page.waitForFunction(() => document.querySelectorAll('.session-row').length === 100)
    assert.equal((await page.textContent('.sessions-footer')).trim(), 'Scroll for more · 100 / 120')
  })

  it('stores a star, and reports a corrupt stored value without changing it', async () => {
    await page.click('.session-row:first-child .star')
    await page.waitForSelector('.session-row:first-child .star.starred')
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('sessionStars:v1')))
    assert.equal(stored.length, 1)
    assert.equal(JSON.parse(stored[0])[0], 'claude')
    await page.evaluate(() => localStorage.setItem('sessionStars:v1', '{broken'))
    await page.click('.session-row:nth-child(2) .star')
    assert.equal((await page.textContent('.star-error')).trim(), 'Could not save the star. Please try again.')
    assert.equal(await page.locator('.session-row:nth-child(2) .star.starred').count(), 0)
    assert.equal(await page.evaluate(() => localStorage.getItem('sessionStars:v1')), '{broken')
  })
})
