// The review history view end to end on the program's own review runtime
// (on a free loopback port): the sidebar's "Review history" mode with its
// two tabs, stored reviews grouped by session and labelled from the
// desktop's metadata, paging by 20, and the runs of a comparison left out
// of the session reviews. Stored reviews are seeded by answering the page's
// review_history calls on /ipc, as the runtime would list them, and the
// report of a cited review by answering review_detail with a golden report.
// Following its citation opens the session in the reader, the review in the
// panel's History tab and marks the block: also after the file has grown,
// and never once the file was replaced. Report shapes the runtime no longer
// makes (segment findings only, an execution snapshot of a newer version)
// come from golden files in fixtures/.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { free_port, launch_browser, make_home, remove_home, start_backend, stop_backend, watch_page, until, settles } from './harness.mjs'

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
  watch_page(page, calls, problems)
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
    await settles(() => tabs.first().getAttribute('aria-selected'), 'true')
    await page.keyboard.press('End')
    await settles(() => tabs.nth(1).getAttribute('aria-selected'), 'true')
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
    // Each side's title comes from the metadata before its own, once its reply is in.
    await settles(() => button.innerText(), /基线[\s\S]*demo[\s\S]*Task 1: tidy module 1[\s\S]*第 1 轮[\s\S]*候选[\s\S]*第 2–3 轮/)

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

// A stored review of the fixture session with one citation, its origin kept
// the way the review panel keeps it when it captures.
const REVIEW = '00000000-0000-4000-8000-0000000000aa'
const CAPTURE = 'ab'.repeat(32)
async function seed_cited_review() {
  const facts = await page.evaluate(async ([path]) => {
    const bridge = window.__TALLOWMERE__
    const read = await bridge.invoke('read_session', { agent: 'claude', path, leafId: null })
    const list = await bridge.invoke('list_sessions', {
      agent: 'claude', projectKey: '-work-demo', offset: 0, limit: 50, includeCodexInternal: false, includeCodexArchived: false,
    })
    const row = list.sessions.find((s) => s.path === path)
    const msg = read.messages[3]
    localStorage.setItem(
      'review-origin:' + 'ab'.repeat(32),
      JSON.stringify({ projectKey: '-work-demo', agent: 'claude', session: { ...row, title: row.fileName ?? row.title }, digest: read.watchDigest }),
    )
    return { msgId: msg.msgId, blockId: msg.blocks[0].blockId, text: msg.blocks[0].text }
  }, [paths.main])
  assert.equal(facts.text, 'Done with task 2.')
  const entry = { ...stored(1, paths.main, 'Tidy module two', 2, 2), id: REVIEW, captureId: CAPTURE }
  const report = {
    captureId: CAPTURE,
    scope: { title: 'Tidy module two', firstRound: 2, lastRound: 2 },
    modelId: 'grader',
    createdAt: ts(5),
    promptVersion: 'execution-3-task',
    segments: [
      {
        number: 1,
        firstMessage: 2,
        lastMessage: 3,
        assessments: [{ dimension: '任务结果', rating: '已达成', comment: 'Module two was tidied [M4.B1]', evidenceIds: ['M4.B1'] }],
      },
    ],
    segmentDetails: [],
    evidence: [{ id: 'M4.B1', label: 'selected · assistant · text', msgId: facts.msgId, blockId: facts.blockId, messageIndex: 3, blockIndex: 0 }],
  }
  await page.route('**/ipc/review_history', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([entry]) }))
  await page.route('**/ipc/review_detail', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(report) }))
}

async function cite_from_history() {
  await open_history()
  await archive().locator(`.history-entry[data-id="${REVIEW}"]`).click()
  await archive().getByText('Module two was tidied').waitFor()
  await archive().locator('.review-citation').first().click()
}

async function cited_block_shown() {
  await archive().waitFor({ state: 'hidden' })
  const panel = page.locator('aside.review-panel')
  await panel.waitFor()
  assert.equal(await panel.locator('.review-tab[data-tab="history"]').getAttribute('aria-selected'), 'true')
  await panel.getByText('Module two was tidied').waitFor()
  const mark = page.locator('.transcript-view [data-review-mark]')
  await mark.first().waitFor()
  assert.match(await mark.first().innerText(), /Done with task 2\./)
}

describe('following a stored review from the history view', () => {
  it('opens the session, the panel History tab with the report and the cited block', async () => {
    await seed_cited_review()
    await cite_from_history()
    await cited_block_shown()
  })

  it("the panel's History button goes back to that session's own reviews", async () => {
    const panel = page.locator('aside.review-panel')
    calls.length = 0
    await panel.locator('.history-back').click()
    await panel.locator(`.history-entry[data-id="${REVIEW}"]`).waitFor()
    assert.deepEqual(named('review_history').map((c) => c.args), [{ offset: 0, limit: 20, agent: 'claude', sessionPath: paths.main }])
    // No group heading in the panel: it lists one session only.
    assert.equal(await panel.locator('.history-group-head').count(), 0)
  })

  it('does so also after the session file has grown', async () => {
    appendFileSync(
      paths.main,
      lines([rec('user', 'u4', 'a3', 40, { role: 'user', content: 'Task 4: one more' })]),
    )
    await cite_from_history()
    await cited_block_shown()
  })

  it('once the file is replaced, says the block is unavailable and stays in the history', async () => {
    writeFileSync(
      paths.main,
      lines([rec('user', 'x1', null, 1, { role: 'user', content: 'A different conversation' })]),
    )
    await cite_from_history()
    await archive().getByText('The original block is unavailable in this view.').waitFor()
    assert.equal(await archive().isVisible(), true)
    await page.unroute('**/ipc/review_history')
    await page.unroute('**/ipc/review_detail')
    assert.deepEqual(problems, [])
  })
})

// Stored reports of shapes the runtime no longer writes, answered from
// golden files the way review_detail would pass them through.
const golden = (name) => JSON.parse(readFileSync(fileURLToPath(new URL(`fixtures/${name}`, import.meta.url)), 'utf8'))
const report_view = () => archive().locator('.history-report')
async function open_golden(reports) {
  // A view left open shows an older list: start from the reader.
  if (await archive().isVisible()) await leave_history()
  const entries = Object.entries(reports).map(([id, r], i) => ({ ...stored(i + 1, paths.main, r.scope.title), id, captureId: r.captureId }))
  await page.route('**/ipc/review_history', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(entries) }))
  await page.route('**/ipc/review_detail', (route) => {
    const { id } = JSON.parse(route.request().postData() || '{}')
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reports[id]) })
  })
}
async function show_golden(id) {
  await open_history()
  await archive().locator(`.history-entry[data-id="${id}"]`).click()
  await report_view().locator('.review-report-footer').waitFor()
}
async function close_golden() {
  await page.unroute('**/ipc/review_history')
  await page.unroute('**/ipc/review_detail')
  await leave_history()
}
const top_of = (locator) => locator.evaluate((el) => el.getBoundingClientRect().top)
const figure = (row) => report_view().locator(`.review-figure[data-row="${row}"] .figure-value`).innerText()

describe('stored reports of older and newer shapes', () => {
  it('a report with segment findings only shows the note, the statistics first and the segments', async () => {
    const report = golden('review_segment_only.json')
    await open_golden({ [report.id]: report })
    await show_golden(report.id)
    const view = report_view()
    await view.getByText('This report has segment findings only. Per-task results were not recorded.').waitFor()
    // Without a snapshot the overview is the statistics of the segment details.
    assert.equal(await view.locator('.review-statistics .stat-model-calls').innerText(), '4 calls')
    assert.equal(await view.locator('.review-statistics .stat-tool-calls').innerText(), '5 calls')
    assert.equal(await view.locator('.review-execution').count(), 0)
    assert.equal(await view.getByText('Task outcomes').count(), 0)
    assert.equal(await view.locator('.review-report-question').count(), 0)
    assert.ok((await top_of(view.locator('.review-statistics'))) < (await top_of(view.locator('.segment-reviews'))))
    // Opened by id: no turn range line; the footer names model and rubric.
    assert.equal(await view.locator('.review-report-turns').count(), 0)
    assert.match(await view.locator('.review-report-footer').innerText(), /^grader-2025 · .+ · Rubric version execution-1$/)

    // Three segments in all, the third without assessments is not shown;
    // the first starts open, the second closed.
    const heads = view.locator('.segment-head')
    assert.deepEqual(await heads.locator('span:not(.segment-caret)').allInnerTexts(), ['Segment 1', 'Segment 2'])
    assert.deepEqual(await heads.evaluateAll((els) => els.map((el) => el.getAttribute('aria-expanded'))), ['true', 'false'])
    const first = view.locator('.segment-review[data-segment="1"]')
    const outcome = first.locator('.review-assessment.is-outcome')
    assert.equal(await outcome.locator('.assessment-title').innerText(), 'Segment outcome')
    assert.equal(await outcome.locator('.review-rating').innerText(), 'Partially achieved')
    assert.equal(await outcome.locator('.assessment-lead').innerText(), 'Modules one and two were tidied, three was not.')
    const basis = outcome.locator('.assessment-paragraph')
    assert.equal(await basis.count(), 1)
    assert.equal(await basis.locator('.paragraph-label').innerText(), 'Basis')
    const text_of = (p) => p.evaluate((el) => el.lastChild.textContent)
    assert.equal(await text_of(basis), 'the closing message names two modules')
    // The citation shows the id's default position; its name keeps the id.
    assert.equal(await outcome.locator('.review-citation').getAttribute('aria-label'), 'Assistant message · M2.B1')
    assert.equal(await outcome.locator('.review-citation .citation-position').innerText(), '#2')
    const finding = first.locator('.review-assessment.is-finding')
    assert.equal(await finding.locator('.assessment-title').innerText(), 'Edited files without reading them first')
    assert.equal(await finding.locator('.assessment-dimension').innerText(), 'Execution method')
    assert.equal(await finding.locator('.review-rating').innerText(), 'Not achieved')
    assert.equal(await finding.locator('.paragraph-label').innerText(), 'Impact')
    assert.equal(await text_of(finding.locator('.assessment-paragraph')), 'one edit was undone')
    assert.deepEqual(await finding.locator('.review-citation > *').allInnerTexts(), ['Tool call', '#4'])

    await heads.nth(1).click()
    const second = view.locator('.segment-review[data-segment="2"]')
    assert.equal(await second.locator('.review-rating').innerText(), 'Achieved')
    // A single line is the outcome's text, not a lead, and starts flush.
    assert.equal(await second.locator('.assessment-lead').count(), 0)
    assert.equal(await second.locator('.assessment-paragraph').evaluate((el) => el.textContent), 'Module three was tidied.')
    await second.getByText('No findings in this segment').waitFor()
    assert.equal(await view.locator('.segment-review[data-segment="3"]').count(), 0)
    await close_golden()
    assert.deepEqual(problems, [])
  })

  it('a snapshot of version 2 gives no facts: rows that need them read "Not recorded"', async () => {
    const v2 = golden('review_snapshot_v2.json')
    // The same report with a snapshot of version 1, to show the rows do
    // come from the snapshot when its version is understood.
    const v1 = { ...v2, id: uuid(0xb3), executionSnapshot: { ...v2.executionSnapshot, version: 1 } }
    await open_golden({ [v2.id]: v2, [v1.id]: v1 })
    await show_golden(v2.id)
    const view = report_view()
    // A question report: no note, its question, the results above the overview.
    assert.equal(await view.locator('.review-legacy-note').count(), 0)
    assert.equal(await view.locator('.review-report-question .assessment-paragraph').innerText(), 'Why did the second build fail?')
    assert.ok((await top_of(view.locator('.segment-reviews'))) < (await top_of(view.locator('.review-execution'))))
    // One segment: no heading, its content shown.
    assert.equal(await view.locator('.segment-head').count(), 0)
    assert.equal(await view.locator('.segment-reviews .is-outcome .review-rating').innerText(), 'Insufficient evidence')
    assert.equal(await view.locator('.segment-reviews .is-finding .assessment-dimension').innerText(), 'Response to feedback')

    // A snapshot is there, so the overview is the execution performance,
    // not the statistics, and without facts it reads what the details give.
    assert.equal(await view.locator('.review-statistics').count(), 0)
    assert.equal(await view.locator('.review-execution h4').innerText(), 'Execution performance')
    assert.equal(await figure('review.result.failureRate'), 'Not recorded')
    assert.equal(await figure('review.result.retryCount'), 'Not recorded')
    assert.equal(await figure('review.result.toolCalls'), '3 calls')
    assert.equal(await figure('review.result.modelCalls'), '3 calls')
    assert.equal(await figure('review.result.agentTokens'), '1,800')
    assert.equal(await figure('review.result.duration'), 'Not recorded')
    assert.equal(await view.locator('.review-execution .figure-note').count(), 0)
    assert.equal(await view.locator('.review-failure-evidence').count(), 0)
    // The tool ranking falls back to the segment details, with no citations.
    await view.locator('.review-tool-use > summary').click()
    await settles(() => view.locator('.review-tool-use .tool-rank-name').allInnerTexts(), ['Bash', 'Read'])
    assert.equal(await view.locator('.review-tool-use .review-citation').count(), 0)
    // The overview lists no findings of its own: they stay in the segment.
    assert.equal(await view.locator('.review-execution-findings').count(), 0)

    await archive().locator('.history-back').click()
    await archive().locator(`.history-entry[data-id="${v1.id}"]`).click()
    await report_view().locator('.review-report-footer').waitFor()
    const restored = report_view()
    assert.equal(await figure('review.result.failureRate'), '33.33%')
    assert.equal(await figure('review.result.retryCount'), '1 calls')
    assert.equal(await figure('review.result.toolCalls'), '4 calls')
    assert.equal(await figure('review.result.duration'), '42s')
    assert.equal(await restored.locator('.review-failure-evidence').count(), 1)
    await close_golden()
    assert.deepEqual(problems, [])
  })
})
