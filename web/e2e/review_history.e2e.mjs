// The review history view end to end on the program's own review runtime
// (on a free loopback port): the sidebar's "Review history" mode with its
// two tabs, stored reviews grouped by session and labelled from the
// desktop's metadata, paging by 20, and the runs of a comparison left out
// of the session reviews. Stored reviews are seeded by answering the page's
// review_history calls on /ipc, as the runtime would list them.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { free_port, launch_browser, make_home, remove_home, start_backend, stop_backend } from './harness.mjs'

let dirs
let backend
let context
let page
const problems = []
const calls = []

const SID = '66666666-6666-4666-8666-666666666666'
const ts = (s) => new Date(Date.UTC(2026, 4, 1, 8, 0, s)).toISOString()
const rec = (type, uuid, parent, s, message) => ({ type, sessionId: SID, uuid, parentUuid: parent, timestamp: ts(s), cwd: '/work/demo', isSidechain: false, message })
const lines = (records) => records.map((r) => JSON.stringify(r)).join('\n') + '\n'
const paths = {}

function session() {
  const out = []
  let parent = null
  for (let n = 1; n <= 3; n++) {
    out.push(rec('user', `u${n}`, parent, n * 10, { role: 'user', content: `Task ${n}: tidy module ${n}` }))
    out.push(rec('assistant', `a${n}`, `u${n}`, n * 10 + 1, { id: `m${n}`, role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: `Done with task ${n}.` }] }))
    parent = `a${n}`
  }
  return out
}

const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`
// A stored review as the runtime lists it.
function stored(n, path, title, first = 1, last = 2) {
  return {
    id: uuid(n),
    sourceAgent: 'claude',
    sessionPath: path,
    captureId: String(n % 10).repeat(64),
    scope: { title, firstRound: first, lastRound: last },
    createdAt: ts(n),
    modelId: 'grader',
    promptVersion: 'execution-3-task',
  }
}

before(async () => {
  dirs = make_home()
  paths.main = join(dirs.home, '.claude/projects/-work-demo', `${SID}.jsonl`)
  mkdirSync(dirname(paths.main), { recursive: true })
  writeFileSync(paths.main, lines(session()))
  paths.gone = join(dirs.home, '.claude/projects/-work-demo', 'rollout-2026-05-01T08-00-00-gone.jsonl')
  backend = await start_backend(dirs, { TALLOWMERE_API_PORT: await free_port() })
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  page.on('request', (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(r.url())
    if (m) calls.push({ name: m[1], args: JSON.parse(r.postData() || '{}') })
  })
  await page.goto(backend.url)
  await page.waitForSelector('.sidebar-footer')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

const named = (name) => calls.filter((c) => c.name === name)
const archive = () => page.locator('.review-archive')
async function until(test, ms = 15000) {
  const end = Date.now() + ms
  while (!(await test())) {
    if (Date.now() > end) throw new Error('timed out')
    await new Promise((r) => setTimeout(r, 50))
  }
}
async function open_history() {
  await page.locator('.footer-reports').click()
  await archive().waitFor()
}
async function leave_history() {
  await page.locator('.footer-reports').click()
  await archive().waitFor({ state: 'hidden' })
}

describe('review history view', () => {
  it('is a mode of its own with two tabs that the arrow keys switch', async () => {
    await open_history()
    assert.equal(await page.locator('.topbar .topbar-title').innerText(), 'Review history')
    const tabs = archive().getByRole('tab')
    assert.deepEqual(await tabs.allInnerTexts(), ['Session reviews', 'Benchmark comparisons'])
    await archive().getByText('No reviews yet.').waitFor()
    await tabs.first().focus()
    await page.keyboard.press('ArrowRight')
    assert.equal(await tabs.nth(1).getAttribute('aria-selected'), 'true')
    assert.equal(await tabs.nth(1).evaluate((el) => el === document.activeElement), true)
    await archive().getByText('No Benchmark reports yet.').waitFor()
    await page.keyboard.press('Home')
    assert.equal(await tabs.first().getAttribute('aria-selected'), 'true')
    await page.keyboard.press('End')
    assert.equal(await tabs.nth(1).getAttribute('aria-selected'), 'true')
    await leave_history()
    assert.deepEqual(problems, [])
  })

  it('pages stored reviews by 20, labels sessions from their metadata and leaves out the runs of comparisons', async () => {
    // 20 reviews of the fixture session, then three more: one of a session
    // that no longer exists under a rollout file name, one made for a
    // comparison, one more of the fixture session.
    const first = Array.from({ length: 20 }, (_, i) => stored(i + 1, paths.main, `${SID}.jsonl`, i + 1, i + 1))
    const second = [stored(21, paths.gone, 'rollout-2026-05-01T08-00-00-gone.jsonl'), stored(22, paths.main, 'x'), stored(23, paths.main, 'Tidy', 1, 3)]
    const comparison = {
      id: 'cmp-1',
      baseline: { agent: 'claude', path: paths.main, captureId: '1'.repeat(64), title: 'Base', firstRound: 1, lastRound: 1, requestId: uuid(99) },
      candidate: { agent: 'claude', path: paths.main, captureId: '2'.repeat(64), title: 'Cand', firstRound: 2, lastRound: 3, requestId: uuid(22) },
    }
    await page.route('**/ipc/review_history', async (route) => {
      const args = JSON.parse(route.request().postData() || '{}')
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(args.offset === 0 ? first : second) })
    })
    await page.route('**/ipc/benchmark_history', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([comparison]) }),
    )
    calls.length = 0
    await open_history()
    const more = archive().getByRole('button', { name: 'More reviews' })
    await more.waitFor()
    assert.deepEqual(named('review_history').map((c) => c.args), [{ offset: 0, limit: 20 }])
    // The fixture session's title comes from the desktop, its project too.
    const head = archive().locator('.history-group-head').first()
    await until(async () => (await head.innerText()).includes('Task 1: tidy module 1'))
    assert.match(await head.innerText(), /Claude Code/)
    assert.equal(await archive().locator('.history-entry').count(), 20)
    assert.equal(await archive().locator('.history-entry').first().locator('.history-entry-turns').innerText(), 'Turn 1')

    await more.click()
    await until(async () => named('review_history').length === 2)
    assert.deepEqual(named('review_history')[1].args, { offset: 20, limit: 20 })
    await until(async () => (await archive().locator('.history-entry').count()) === 22)
    // A page of fewer than 20 offers no further page.
    assert.equal(await more.count(), 0)
    // The comparison's candidate run is not a session review.
    assert.equal(await archive().locator(`.history-entry[data-id="${uuid(22)}"]`).count(), 0)
    assert.equal(await archive().locator(`.history-entry[data-id="${uuid(23)}"] .history-entry-turns`).innerText(), 'Turns 1–3')
    const gone = archive().locator('.history-group', { has: page.locator(`.history-entry[data-id="${uuid(21)}"]`) })
    assert.match(await gone.locator('.history-group-head').innerText(), /Unknown project[\s\S]*Untitled session/)
    // Metadata was asked once per path, never more than 40 at a time.
    for (const c of named('review_history_metadata')) assert.ok(c.args.paths.length <= 40)

    // The comparison lists both sides, in order.
    await archive().getByRole('tab', { name: 'Benchmark comparisons' }).click()
    const button = archive().locator('.comparison-entry')
    // Each side's title comes from the metadata before its own.
    assert.match(await button.innerText(), /基线[\s\S]*demo[\s\S]*Task 1: tidy module 1[\s\S]*第 1 轮[\s\S]*候选[\s\S]*第 2–3 轮/)

    // Leaving to the reader and coming back builds a fresh view.
    await leave_history()
    calls.length = 0
    await open_history()
    await until(async () => named('review_history').length === 1)
    assert.deepEqual(named('review_history')[0].args, { offset: 0, limit: 20 })
    assert.equal(await archive().getByRole('tab', { name: 'Session reviews' }).getAttribute('aria-selected'), 'true')
    await leave_history()
    await page.unroute('**/ipc/review_history')
    await page.unroute('**/ipc/benchmark_history')
    assert.deepEqual(problems, [])
  })

  it('a failed page shows the service text and loads again on "Refresh"', async () => {
    let fail = true
    await page.route('**/ipc/review_history', (route) =>
      fail ? route.fulfill({ status: 500, contentType: 'application/json', body: '"REVIEW_RUNTIME_UNAVAILABLE"' }) : route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }),
    )
    await open_history()
    await archive().locator('.archive-sessions').getByText('Review service unavailable.').waitFor()
    fail = false
    await archive().locator('.archive-sessions').getByRole('button', { name: 'Refresh' }).click()
    await archive().getByText('No reviews yet.').waitFor()
    await leave_history()
    await page.unroute('**/ipc/review_history')
  })
})

