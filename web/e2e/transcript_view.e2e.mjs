// The transcript view's frame end to end: execution and thinking times, copy,
// hidden messages kept across a reload, expand and collapse all, jumps with
// a flash, one read of a long session's model calls, and the top and bottom
// buttons of a long session.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, open_session, settles, until } from './harness.mjs'

let dirs
let backend
let context
let page
const problems = []

const SID = '55555555-5555-4555-8555-555555555555'
const LONG = '66666666-6666-4666-8666-666666666666'
const LONGER = '77777777-7777-4777-8777-777777777777'
const write = (path, records) => {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, records.map((r) => JSON.stringify(r)).join('\n') + '\n')
}
const rec = (sid, type, uuid, parent, ts, message) => ({ type, uuid, parentUuid: parent, sessionId: sid, timestamp: ts, cwd: '/work/demo', isSidechain: false, message })
const asst = (content) => ({ role: 'assistant', model: 'claude-sonnet-4-5 (beta)', id: 'm-' + Math.random(), content })

// One turn: a prompt, thinking with a command 4 s later, its result, the
// answer 65 s after the prompt.
function short_session() {
  const ts = (s) => new Date(Date.UTC(2026, 1, 1, 10, 0, s)).toISOString()
  return [
    rec(SID, 'user', 'p1', null, ts(0), { role: 'user', content: 'List the files' }),
    rec(SID, 'assistant', 'a1', 'p1', ts(4), asst([{ type: 'thinking', thinking: 'Use ls here', signature: 's' }, { type: 'tool_use', id: 'tu1', name: 'Bash', input: { command: 'ls' } }])),
    rec(SID, 'user', 'r1', 'a1', ts(6), { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu1', content: 'a.txt\nb.txt' }] }),
    rec(SID, 'assistant', 'a2', 'r1', ts(65), asst([{ type: 'text', text: 'There are **two** files.\n\nDone.' }])),
  ]
}

function long_session(pairs, sid = LONG) {
  const out = []
  let parent = null
  for (let i = 0; i < pairs; i++) {
    const ts = new Date(Date.UTC(2026, 1, 2, 0, 0, i)).toISOString()
    out.push(rec(sid, 'user', `u${i}`, parent, ts, { role: 'user', content: `Question number ${i}` }))
    out.push(rec(sid, 'assistant', `a${i}`, `u${i}`, ts, asst([{ type: 'text', text: `Answer **${i}**` }])))
    parent = `a${i}`
  }
  return out
}

let paths
before(async () => {
  dirs = make_home()
  paths = {
    short: join(dirs.home, '.claude/projects/-work-demo', `${SID}.jsonl`),
    long: join(dirs.home, '.claude/projects/-work-demo', `${LONG}.jsonl`),
    longer: join(dirs.home, '.claude/projects/-work-demo', `${LONGER}.jsonl`),
  }
  write(paths.short, short_session())
  write(paths.long, long_session(1500))
  // Long enough that its first messages are shown before the rest arrives.
  write(paths.longer, long_session(12000, LONGER))
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(backend.url).origin })
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

const open = (path, extra = '') => open_session(page, backend.url, path, { extra })

const finalRow = () => page.locator('.row-slot', { hasText: 'There are two files' })

describe('transcript view frame', () => {
  it('shows counts, the execution time and the thinking time', async () => {
    await open(paths.short)
    assert.match(await page.locator('.transcript-counts').innerText(), /1 prompt · 1 reply/)
    const exec = finalRow().locator('.msg-exec-time')
    assert.equal(await exec.innerText(), '1m 5s')
    assert.equal(await exec.getAttribute('title'), 'Execution time: 1m 5s')
    assert.match(await page.locator('.thinking summary').first().innerText(), /Thought for 4s/)
  })

  it('copies a message and marks the button for a moment', async () => {
    const copy = finalRow().locator('.msg-copy')
    // "Copied" shows for 1.2 s from the click, and a round trip from here can
    // take longer than that on a loaded machine: the page notes each label
    // the button shows, and the first one after the click is checked.
    await copy.evaluate((el) => {
      window.copyLabels = []
      new MutationObserver(() => window.copyLabels.push(el.innerText)).observe(el, { subtree: true, childList: true, characterData: true })
    })
    await copy.click()
    await settles(() => page.evaluate(() => window.copyLabels[0]), 'Copied')
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'There are **two** files.\n\nDone.')
    await page.waitForFunction(() => [...document.querySelectorAll('.msg-copy')].every((b) => b.textContent.trim() === 'Copy message'))
  })

  it('hides a message, keeps it hidden after a reload and shows it on demand', async () => {
    await finalRow().locator('.msg-hide').click()
    await page.waitForFunction(() => !document.body.innerText.includes('There are two files'))
    await open(paths.short)
    const toggle = page.locator('.hidden-toggle')
    assert.equal((await toggle.innerText()).trim(), '1')
    assert.equal(await finalRow().count(), 0)
    await toggle.click()
    await settles(() => finalRow().locator('.msg-row.is-hidden').count(), 1)
    await finalRow().locator('.msg-hide').click()
    await page.waitForFunction(() => !document.querySelector('.hidden-toggle'))
    assert.equal(await page.evaluate((p) => localStorage.getItem('hidden:' + p), paths.short), null)
  })

  it('expands and collapses every tool call and thinking from the menu', async () => {
    const openParts = () => page.locator('details.tool-call[open], details.thinking[open]').count()
    assert.equal(await openParts(), 0)
    await page.click('.more-toggle')
    await page.click('.menu-tools-all')
    await page.waitForFunction(() => document.querySelectorAll('details.tool-call[open], details.thinking[open]').length === 2)
    assert.match(await page.locator('details.tool-call[open]').innerText(), /b\.txt/)
    await page.click('.more-toggle')
    assert.equal((await page.locator('.menu-tools-all').innerText()).trim(), 'Collapse all tool calls')
    await page.keyboard.press('Escape')
    await settles(() => page.locator('.more-menu').count(), 0)
    await page.click('.more-toggle')
    await page.click('.menu-tools-all')
    await page.waitForFunction(() => document.querySelectorAll('details.tool-call[open], details.thinking[open]').length === 0)
  })

  it('hides thinking for this session from the menu', async () => {
    await page.click('.more-toggle')
    await page.click('.menu-thinking')
    await page.waitForFunction(() => !document.querySelector('details.thinking'))
  })

  // The longer session is opened with its first messages shown before the
  // rest arrives, so the whole list comes in while the jump begins.
  it('jumps to a message of a long session and flashes it', async () => {
    // The flash lasts 1.4 s from its first frame. The page itself notes, on
    // every frame from its start, the flashed row's text and place together:
    // round trips from here can take longer than the flash on a loaded
    // machine, and would read a row that is no longer flashed.
    await page.addInitScript(() => {
      window.flashSeen = null
      const look = () => {
        const row = document.querySelector('.row-slot.flash')
        const scroll = document.querySelector('.transcript-scroll')
        if (row && scroll) {
          const box = row.getBoundingClientRect()
          const view = scroll.getBoundingClientRect()
          const offCentre = Math.abs(box.top + box.height / 2 - (view.top + view.height / 2))
          if (!window.flashSeen?.centred) {
            window.flashSeen = {
              text: row.innerText,
              centred: offCentre < view.height / 4,
              offCentre,
              viewHeight: view.height,
              rows: document.querySelectorAll('.transcript-rows .row').length,
            }
          }
        }
        if (!window.flashSeen?.centred) requestAnimationFrame(look)
      }
      requestAnimationFrame(look)
    })
    for (const [path, flash, answer] of [
      [paths.long, 2001, /Answer 1000/],
      [paths.longer, 20001, /Answer 10000/],
    ]) {
      await open(path, `&flash=${flash}`)
      // The page tries for 10 s once the whole transcript is in, which on a
      // loaded machine comes seconds after the first rows this waited for.
      await page.waitForFunction(() => window.flashSeen?.centred, null, { timeout: 25000 }).catch(() => {})
      const flashed = await page.evaluate(() => window.flashSeen)
      assert.ok(flashed, `a row of ${path} flashed`)
      assert.match(flashed.text, answer)
      assert.ok(flashed.offCentre < flashed.viewHeight / 4, 'the flashed row is near the centre')
      assert.ok(flashed.rows < 200, 'far fewer rows than messages')
      await page.waitForFunction(() => !document.querySelector('.row-slot.flash'), null, { timeout: 5000 })
    }
  })

  it('reads the model calls of a long session once, after the whole transcript', async () => {
    const reads = []
    const note = (r) => {
      if (r.url().endsWith('/ipc/read_llm_trace')) reads.push(JSON.parse(r.postData() ?? '{}').path)
    }
    page.on('request', note)
    await open(paths.longer)
    await page.waitForFunction(() => document.querySelector('.transcript-counts'))
    // The counts show with the first messages; on a busy machine the whole
    // transcript, and so the read of its model calls, comes seconds later.
    await until(() => reads.length > 0)
    await page.waitForFunction(() => !document.querySelector('.trace-status'), null, { timeout: 20000 })
    await page.waitForTimeout(500)
    page.off('request', note)
    await open(paths.long)
    assert.deepEqual(reads, [paths.longer])
  })

  it('goes to the bottom and back to the top', async () => {
    await page.locator('.go-bottom').click()
    await page.waitForFunction(() => document.body.innerText.includes('Answer 1499'))
    await page.waitForFunction(() => !document.querySelector('.go-bottom'))
    await page.locator('.go-top').click()
    await page.waitForFunction(() => document.querySelector('.transcript-scroll').scrollTop === 0)
    await page.waitForFunction(() => !document.querySelector('.go-top'))
    assert.match(await page.locator('.transcript-rows').innerText(), /Question number 0/)
  })

  it('met no page error', () => {
    assert.deepEqual(problems, [])
  })
})
