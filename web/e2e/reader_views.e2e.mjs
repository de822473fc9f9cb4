// What a new user meets first in the reader, end to end: the sort menu drawn
// above the panes, a session opened from the keyboard alone, a long tool
// argument that stays inside the transcript's width, and Markdown styled in
// the light and a dark theme.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, utimesSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, settles } from './harness.mjs'

let dirs
let backend
let context
let page
const problems = []

const write = (path, records, at) => {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, records.map((r) => JSON.stringify(r)).join('\n') + '\n')
  if (at) utimesSync(path, at, at)
}
const rec = (sid, cwd, type, uuid, parent, s, message) => ({
  type,
  uuid,
  parentUuid: parent,
  sessionId: sid,
  timestamp: new Date(Date.UTC(2026, 1, 1, 10, 0, s)).toISOString(),
  cwd,
  isSidechain: false,
  message,
})
const asst = (content) => ({ role: 'assistant', model: 'claude-sonnet-4-5', id: 'm-' + Math.random(), content })

// Enough sessions to fill the list under the menu; session i holds i + 1
// prompt and answer pairs, so "Most messages" turns the order around.
const MANY = 24
const sid_of = (i) => `77777777-0000-4000-8000-${String(i).padStart(12, '0')}`
function many_project(home) {
  const cwd = join(home, 'many')
  mkdirSync(cwd)
  for (let i = 0; i < MANY; i++) {
    const sid = sid_of(i)
    const recs = []
    let parent = null
    for (let k = 0; k <= i; k++) {
      recs.push(rec(sid, cwd, 'user', `${sid}-u${k}`, parent, 2 * k, { role: 'user', content: k === 0 ? `Session ${i}` : `more ${k}` }))
      recs.push(rec(sid, cwd, 'assistant', `${sid}-a${k}`, `${sid}-u${k}`, 2 * k + 1, asst([{ type: 'text', text: `answer ${k}` }])))
      parent = `${sid}-a${k}`
    }
    // Newest first by default: session 0 is the newest.
    const at = new Date(Date.UTC(2026, 0, 1) - i * 3600e3)
    write(join(home, '.claude/projects/-many', `${sid}.jsonl`), recs, at)
  }
}

const MD = '88888888-8888-4888-8888-888888888888'
const LONG_WORD = 'very-long-argument-'.repeat(400)
function markdown_session(home) {
  const cwd = '/work/md'
  const text = [
    '# Report',
    '',
    '```ts',
    'export const x = 1',
    '```',
    '',
    '| case | result |',
    '|---|---|',
    '| quoted | kept |',
    '',
    '> A quote with a bar.',
  ].join('\n')
  write(join(home, '.claude/projects/-work-md', `${MD}.jsonl`), [
    rec(MD, cwd, 'user', 'p1', null, 0, { role: 'user', content: 'Fetch it' }),
    rec(MD, cwd, 'assistant', 'a1', 'p1', 1, asst([{ type: 'tool_use', id: 'tu1', name: 'WebFetch', input: { url: 'https://example.test/' + 'x'.repeat(3000), prompt: LONG_WORD } }])),
    rec(MD, cwd, 'user', 'r1', 'a1', 2, { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu1', content: 'ok' }] }),
    rec(MD, cwd, 'assistant', 'a2', 'r1', 3, asst([{ type: 'text', text }])),
  ])
}

before(async () => {
  dirs = make_home()
  many_project(dirs.home)
  markdown_session(dirs.home)
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry[data-dir="-many"]')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

const row_titles = () => page.$$eval('.session-row .session-title', (els) => els.map((e) => e.textContent.trim()))

describe('session list', () => {
  it('draws the sort menu above the list: its last item takes the click and sorts', async () => {
    await page.click('.project-entry[data-dir="-many"]')
    await page.waitForFunction((n) => document.querySelectorAll('.session-row').length === n, MANY)
    // One of the three: the list's controls, without the global search button.
    assert.equal(await page.locator('.topbar .sessions-topbar').count(), 1)
    assert.equal(await page.locator('.topbar .global-search-button').count(), 0)
    await page.click('.sessions-sort .menu-trigger')
    // A real pointer click: it fails when another element lies on top.
    await page.locator('.sessions-sort .menu-item[data-value="messages"]').click({ timeout: 5000 })
    await page.waitForFunction(() => document.querySelector('.session-row .session-title')?.textContent.trim() === 'Session 23')
    const titles = await row_titles()
    assert.deepEqual(titles.slice(0, 3), ['Session 23', 'Session 22', 'Session 21'])
    assert.equal(await page.locator('.strip-tab').count(), 0, 'no session was opened by the click')
    assert.equal(await page.locator('.sessions-sort .menu-list').count(), 0)
  })

  it('closes the sort menu with Escape', async () => {
    await page.click('.sessions-sort .menu-trigger')
    await page.waitForSelector('.sessions-sort .menu-list')
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => !document.querySelector('.sessions-sort .menu-list'))
  })

  it('reaches the rows with Tab, moves with the arrows and opens a session with Enter', async () => {
    await page.click('.sessions-sort .menu-trigger')
    await page.click('.sessions-sort .menu-item[data-value="recent"]')
    await page.focus('.sessions-head-actions button:last-child')
    await page.keyboard.press('Tab')
    await settles(() => page.evaluate(() => document.activeElement?.classList.contains('session-row')), true)
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowDown')
    await settles(() => page.evaluate(() => document.activeElement?.getAttribute('data-path')), new RegExp(sid_of(2)))
    await page.keyboard.press('Enter')
    await page.waitForSelector('.transcript-view .row')
    assert.equal((await page.textContent('.strip-tab.active .strip-title')).trim(), 'Session 2')
    // The find bar replaces the list's controls.
    assert.equal(await page.locator('.topbar .chat-topbar').count(), 1)
    assert.equal(await page.locator('.topbar .sessions-topbar').count(), 0)
  })

  it('selects a project and opens its context menu from the keyboard', async () => {
    await page.focus('.project-entry[data-dir="-many"]')
    await page.keyboard.press('Home')
    const first = await page.evaluate(() => document.activeElement?.getAttribute('data-dir'))
    await page.keyboard.press('Enter')
    await page.waitForSelector(`.project-entry.active[data-dir="${first}"]`)
    await page.keyboard.press('Shift+F10')
    await page.waitForSelector('.project-context-menu')
    await settles(() => page.evaluate(() => document.activeElement?.classList.contains('menu-pin')), true)
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => !document.querySelector('.project-context-menu'))
    await settles(() => page.evaluate(() => document.activeElement?.getAttribute('data-dir')), first)
  })
})

async function open_markdown(theme) {
  await page.evaluate((th) => localStorage.setItem('theme', th), theme)
  await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(join(dirs.home, '.claude/projects/-work-md', `${MD}.jsonl`))}`)
  await page.reload()
  await page.waitForSelector('.transcript-view .md-body .code-frame')
}

describe('transcript', () => {
  it('keeps an opened long argument inside the transcript\'s width', async () => {
    await open_markdown('light')
    await page.click('.tool-call[data-tool="WebFetch"] > summary')
    await page.waitForSelector('.tool-call[data-tool="WebFetch"] .json-view')
    const sizes = await page.evaluate(() => {
      const scroller = document.querySelector('.transcript-scroll')
      const json = document.querySelector('.tool-call[data-tool="WebFetch"] .json-view')
      return {
        scrollWidth: scroller.scrollWidth,
        clientWidth: scroller.clientWidth,
        jsonRight: json.getBoundingClientRect().right,
        scrollerRight: scroller.getBoundingClientRect().right,
      }
    })
    assert.ok(sizes.scrollWidth <= sizes.clientWidth + 1, JSON.stringify(sizes))
    assert.ok(sizes.jsonRight <= sizes.scrollerRight + 1, JSON.stringify(sizes))
  })

  it('closes the find scope menu with Escape', async () => {
    await page.click('.find-scope-button')
    await page.waitForSelector('.find-scope-menu')
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => !document.querySelector('.find-scope-menu'))
  })

  for (const theme of ['light', 'dracula']) {
    it(`styles code blocks, tables and quotes in the ${theme} theme`, async () => {
      await open_markdown(theme)
      const style = await page.evaluate(() => {
        const css = (sel, ...props) => {
          const s = getComputedStyle(document.querySelector(sel))
          return Object.fromEntries(props.map((p) => [p, s.getPropertyValue(p)]))
        }
        return {
          body: css('body', 'background-color'),
          frame: css('.md-body .code-frame', 'background-color', 'border-top-width', 'border-top-style', 'border-radius'),
          bar: css('.md-body .code-frame-bar', 'border-bottom-width', 'display'),
          cell: css('.md-body .md-table td', 'border-top-width', 'border-top-style', 'padding-left', 'padding-top'),
          quote: css('.md-body blockquote.md-quote', 'border-left-width', 'border-left-style', 'padding-left'),
        }
      })
      const px = (v) => parseFloat(v)
      assert.notEqual(style.frame['background-color'], style.body['background-color'], JSON.stringify(style))
      assert.notEqual(style.frame['background-color'], 'rgba(0, 0, 0, 0)')
      assert.ok(px(style.frame['border-top-width']) >= 1 && style.frame['border-top-style'] === 'solid')
      assert.ok(px(style.bar['border-bottom-width']) >= 1 && style.bar.display === 'flex')
      assert.ok(px(style.cell['border-top-width']) >= 1 && style.cell['border-top-style'] === 'solid')
      assert.ok(px(style.cell['padding-left']) >= 4 && px(style.cell['padding-top']) >= 2)
      assert.ok(px(style.quote['border-left-width']) >= 2 && style.quote['border-left-style'] === 'solid')
      assert.ok(px(style.quote['padding-left']) >= 4)
    })
  }

  it('raised no page errors', () => {
    assert.deepEqual(problems, [])
  })
})
