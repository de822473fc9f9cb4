// Find in session, the prompt rail and the jump menu end to end on a session
// of 100 prompts.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, settles, start_backend, stop_backend } from './harness.mjs'

const SID = '77777777-7777-4777-8777-777777777777'
let dirs
let backend
let context
let page
let path

const rec = (type, uuid, parent, i, message) => ({
  type,
  uuid,
  parentUuid: parent,
  sessionId: SID,
  timestamp: new Date(Date.UTC(2026, 1, 2, 0, 0, i)).toISOString(),
  cwd: '/work/demo',
  isSidechain: false,
  message,
})
const asst = (content) => ({ role: 'assistant', model: 'claude-x', id: 'm-' + Math.random(), content })

// Prompts 10, 20 and 30 say "mango"; turn 5 greps for "kiwi" in a tool call
// (its prompt says kiwi too); turn 7's answer says "papaya"; prompt 8 says
// "quince" and is hidden by the test.
function session() {
  const out = []
  let parent = null
  for (let i = 0; i < 100; i++) {
    let prompt = `Question number ${i}`
    if (i % 10 === 0 && i > 0 && i <= 30) prompt += ' about mango'
    if (i === 5) prompt += ' find the kiwi'
    if (i === 8) prompt += ' quince'
    out.push(rec('user', `u${i}`, parent, i, { role: 'user', content: prompt }))
    parent = `u${i}`
    if (i === 5) {
      out.push(rec('assistant', 't5', parent, i, asst([{ type: 'tool_use', id: 'tu5', name: 'Bash', input: { command: 'grep kiwi' } }])))
      out.push(rec('user', 'r5', 't5', i, { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu5', content: 'none' }] }))
      parent = 'r5'
    }
    const answer = i === 7 ? 'Answer 7 papaya' : `Answer ${i}`
    out.push(rec('assistant', `a${i}`, parent, i, asst([{ type: 'text', text: answer }])))
    parent = `a${i}`
  }
  return out
}

const counter = async () => (await page.textContent('.find-count'))?.trim()
async function find(query) {
  await page.fill('.chat-topbar input[type="search"]', query)
  // The box commits after 280 ms, the view recomputes 120 ms later.
  await page.waitForTimeout(500)
  await page.waitForFunction(
    (q) => {
      const marks = [...document.querySelectorAll('mark.find-mark')]
      if (q === '') return marks.length === 0
      if (marks.length > 0) return marks.every((m) => m.textContent.toLowerCase() === q.toLowerCase())
      return /No matches/.test(document.querySelector('.find-count')?.textContent ?? '')
    },
    query,
    { timeout: 10000 },
  )
  await page.waitForTimeout(200)
}
// Through the jump menu: the first prompt whose text contains `text`.
async function jump(text) {
  await page.click('.prompt-jump-toggle')
  await page.fill('.prompt-jump-filter', text)
  await page.click('.prompt-jump-item')
  await page.waitForTimeout(300)
}
const current_text = () => page.$eval('mark.find-current', (m) => m.closest('.row-slot')?.textContent ?? '').catch(() => '')

before(async () => {
  dirs = make_home()
  path = join(dirs.home, '.claude/projects/-work-demo', `${SID}.jsonl`)
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, session().map((r) => JSON.stringify(r)).join('\n') + '\n')
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  await page.setViewportSize({ width: 1300, height: 850 })
  await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(path)}`)
  await page.reload()
  await page.waitForSelector('.transcript-view .row')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

describe('find in session', () => {
  it('Ctrl+F focuses the box; stepping wraps both ways', async () => {
    await page.click('.transcript-scroll')
    await page.keyboard.press('Control+F')
    await settles(() => page.$eval('.chat-topbar input[type="search"]', (el) => el === document.activeElement), true)
    await find('mango')
    await settles(counter, '1 / 3')
    await settles(current_text, /Question number 10 about mango/)
    for (const want of ['2 / 3', '3 / 3', '1 / 3']) {
      await page.click('.find-next')
      await page.waitForFunction((w) => document.querySelector('.find-count')?.textContent.trim() === w, want)
    }
    await page.click('.find-prev')
    await page.waitForFunction(() => document.querySelector('.find-count')?.textContent.trim() === '3 / 3')
    await page.waitForFunction(() => /number 30 about mango/.test(document.querySelector('mark.find-current')?.closest('.row-slot')?.textContent ?? ''))
  })

  it('the tools scope neither counts nor marks prompt text', async () => {
    await find('kiwi')
    await settles(counter, '1 / 2')
    await page.click('.find-scope-button')
    await page.click('.find-scope-menu button:has-text("Tools (excl. edits)")')
    await page.waitForFunction(() => document.querySelector('.find-count')?.textContent.trim() === '1 / 1')
    await page.waitForFunction(() => document.querySelectorAll('mark.find-mark').length > 0)
    // The count can change a moment before the marks are drawn again.
    const inUser = () => page.$$eval('mark.find-mark', (ms) => ms.filter((m) => m.closest('[data-search-scope="user"]') && !m.closest('[data-search-scope^="tools"]')).length)
    await settles(inUser, 0)
    await page.click('.find-scope-button')
    await page.click('.find-scope-menu button:has-text("All")')
  })

  it('a process match expands its collapsed turn; a final-answer match does not', async () => {
    await find('')
    // Collapse turns 5 and 7 from their headings (the rows after their prompts).
    for (const n of [5, 7]) {
      await jump(`Question number ${n}`)
      const slot = page.locator(`.row-slot[data-row-key^="prompt:u${n}:"]`)
      await slot.scrollIntoViewIfNeeded()
      const at = Number(await slot.getAttribute('data-index'))
      await page.click(`.row-slot[data-index="${at + 1}"] .turn-toggle`)
    }
    await page.waitForFunction(() => document.querySelectorAll('.tool-call[data-tool="Bash"]').length === 0)
    await page.click('.find-scope-button')
    await page.click('.find-scope-menu button:has-text("Tools (excl. edits)")')
    await find('grep kiwi')
    await page.waitForFunction(() => [...document.querySelectorAll('mark.find-current')].some((m) => m.closest('.tool-call')))
    await page.click('.find-scope-button')
    await page.click('.find-scope-menu button:has-text("All")')
    await find('papaya')
    await settles(counter, '1 / 1')
    await settles(current_text, /Answer 7 papaya/)
    // Turn 7 is still collapsed: its heading, right after its prompt, offers to expand.
    const at = Number(await page.getAttribute('.row-slot[data-row-key^="prompt:u7:"]', 'data-index'))
    assert.equal(await page.getAttribute(`.row-slot[data-index="${at + 1}"] .turn-toggle`, 'title'), 'Expand this turn')
  })

  it('text only in a hidden message is found once hidden messages are shown', async () => {
    await find('')
    const row = page.locator('.row-slot', { hasText: 'Question number 8 quince' }).first()
    await row.scrollIntoViewIfNeeded()
    await row.locator('button:has-text("Hide this message")').click()
    await find('quince')
    await settles(counter, 'No matches')
    await page.click('.hidden-toggle')
    await page.waitForFunction(() => document.querySelector('.find-count')?.textContent.trim() === '1 / 1')
  })
})

describe('prompt rail and jump menu', () => {
  it('shows 41 of 100 dots, the active one centred except near the ends', async () => {
    await find('')
    await page.waitForSelector('.chat-rail')
    await settles(() => page.locator('.rail-dot').count(), 41)
    const active_pos = () => page.$$eval('.rail-dot', (ds) => ds.findIndex((d) => d.classList.contains('active')))
    const active_idx = () => page.$eval('.rail-dot.active', (d) => d.getAttribute('aria-label'))
    // The jump menu filters and jumps.
    await page.click('.prompt-jump-toggle')
    await page.fill('.prompt-jump-filter', 'MANGO')
    await settles(() => page.locator('.prompt-jump-item').count(), 3)
    await page.fill('.prompt-jump-filter', 'Question number 50')
    await page.click('.prompt-jump-item')
    await page.waitForFunction(() => /^#51:/.test(document.querySelector('.rail-dot.active')?.getAttribute('aria-label') ?? ''), null, { timeout: 10000 })
    assert.equal(await active_pos(), 20)
    await page.click('.prompt-jump-toggle')
    await page.fill('.prompt-jump-filter', 'Question number 99')
    await page.click('.prompt-jump-item')
    // The last prompt cannot reach the middle of the viewport: the window
    // ends at the last entry and the active dot sits off centre.
    await page.waitForFunction(() => /^#(9\d|100):/.test(document.querySelector('.rail-dot.active')?.getAttribute('aria-label') ?? ''), null, { timeout: 10000 })
    const seq = Number(/^#(\d+):/.exec(await active_idx())[1])
    assert.match(await page.locator('.rail-dot').last().getAttribute('aria-label'), /^#100: Question number 99/)
    assert.equal(await active_pos(), 40 - (100 - seq))
    // A dot jumps to its prompt.
    await page.locator('.rail-dot').first().click()
    await page.waitForFunction(() => /^#60:/.test(document.querySelector('.rail-dot.active')?.getAttribute('aria-label') ?? ''), null, { timeout: 10000 })
  })

  it('an empty filter result says so', async () => {
    await page.click('.prompt-jump-toggle')
    await page.fill('.prompt-jump-filter', 'nothing like this')
    assert.equal((await page.textContent('.prompt-jump-empty')).trim(), 'No displayable content in this session')
    await page.keyboard.press('Escape')
    await settles(() => page.locator('.prompt-jump-menu').count(), 0)
  })
})
