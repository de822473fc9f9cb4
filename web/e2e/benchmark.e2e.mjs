// The benchmark comparison view end to end, on the program's own review
// runtime (on a free loopback port) grading with a fake model on loopback,
// over two sessions of one task, the candidate's with a same-argument retry
// after a failure: choosing both sides and previewing them, starting the two
// reviews one after the other, a model configuration changed under the
// scope page, the draft across reloads, a reload during a run, the stored
// judgement, the evidence dialog and the way back to the review history.
// Each case sets up what it needs, so that any one of them runs alone.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { appendFileSync, writeFileSync } from 'node:fs'
import { free_port, launch_browser, make_home, remove_home, settles, start_backend, stop_backend, watch_page, until } from './harness.mjs'
import { start_fake_model } from './fake_model.mjs'
import { BASELINE, CANDIDATE, FAILURE_TEXT, PROJECT, lines, session_records, write_session } from './benchmark_home.mjs'

let dirs
let backend
let context
let page
let model
const problems = []
const calls = []
// The replies of the calls named in REPLIES, with their arguments.
const replies = []
const REPLIES = new Set(['review_selection_preview', 'save_benchmark_comparison'])

const paths = {}
const write_baseline = () => (paths.baseline = write_session(dirs.home, BASELINE, { turns: 3 }))
const write_candidate = () => (paths.candidate = write_session(dirs.home, CANDIDATE, { turns: 3, retry: true }))

before(async () => {
  model = await start_fake_model()
  dirs = make_home()
  write_baseline()
  write_candidate()
  backend = await start_backend(dirs, { TALLOWMERE_API_PORT: await free_port() })
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  await page.setViewportSize({ width: 1400, height: 900 })
  watch_page(page, calls, problems)
  page.on('response', async (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(r.url())
    if (!m || !REPLIES.has(m[1])) return
    try {
      replies.push({ name: m[1], args: JSON.parse(r.request().postData() || '{}'), body: await r.json() })
    } catch {
      // a failed call has no JSON body worth keeping
    }
  })
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
  await model?.close()
})

const named = (name) => calls.filter((c) => c.name === name)
const invoke = (name, args) => page.evaluate(([n, a]) => window.__TALLOWMERE__.invoke(n, a), [name, args])
const save_model = (modelId) => invoke('save_review_model_config', { input: { baseUrl: model.baseUrl, modelId, keyAction: 'clear' } })
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
const exact = (s) => new RegExp(`^\\s*${escape(s)}\\s*$`)

const view = () => page.locator('.benchmark-view')
const heading = (title) => view().getByRole('heading', { name: title, exact: true })
const button = (name) => view().getByRole('button', { name, exact: true })
const side_label = { baseline: '基线', candidate: '候选' }
// A side's pane on the select page, named by the side's label.
const pane = (side) => view().getByRole('region', { name: side_label[side], exact: true })

// A picker by its label: a visible label beside it, or, compact, its name.
function picker_trigger(scope, label) {
  const labelled = scope.locator('.review-picker').filter({ has: page.locator('.review-picker-label', { hasText: exact(label) }) })
  return labelled.locator('.review-picker-trigger').or(scope.getByRole('button', { name: label, exact: true }))
}
const options = (scope, label) => scope.getByRole('listbox', { name: label }).getByRole('option')
// An option by its own label (without its detail line).
const option = (scope, label, text) => options(scope, label).filter({ has: page.locator('.review-picker-option-label', { hasText: exact(text) }) })
async function pick(scope, label, text) {
  const trigger = picker_trigger(scope, label)
  if ((await trigger.getAttribute('aria-expanded')) !== 'true') await trigger.click()
  await option(scope, label, text).click()
}

// A page that starts afresh: no draft, no jobs, no remembered state.
async function fresh() {
  await page.goto(backend.url)
  await page.waitForSelector('.sidebar-footer')
  await page.evaluate(() => localStorage.clear())
  await page.reload()
  await page.waitForSelector('.sidebar-footer')
}
async function open_view() {
  await page.locator('.sidebar-footer').getByRole('button', { name: 'Benchmark', exact: true }).click()
  await view().waitFor()
}
async function open_picker(side) {
  const p = pane(side)
  await p.getByRole('button', { name: /^(选择会话|更换会话)$/ }).click()
  await pick(p, '来源', 'Claude Code')
  await pick(p, '项目', 'bench')
}
async function choose_session(side, title) {
  await open_picker(side)
  await pick(pane(side), '会话', title)
  await pane(side).locator('.transcript-view .row').first().waitFor()
}
async function choose_turns(side, first, last) {
  await pick(pane(side), 'First turn', `Turn ${first}`)
  await pick(pane(side), 'Last turn', `Turn ${last}`)
}
// Both sides chosen with turns 1 to 2, the model `modelId` saved.
async function to_select(modelId = 'good') {
  await fresh()
  await save_model(modelId)
  await open_view()
  await choose_session('baseline', BASELINE.title)
  await choose_session('candidate', CANDIDATE.title)
  await choose_turns('baseline', 1, 2)
  await choose_turns('candidate', 1, 2)
}
async function to_scope(modelId = 'good') {
  await to_select(modelId)
  calls.length = 0
  replies.length = 0
  await button('核对评测范围').click()
  await heading('核对评测范围').waitFor()
  await view().getByText(`评审模型 ${modelId}`).waitFor()
}
const report_text = () => view().innerText()
const count_of = (text, part) => text.split(part).length - 1
const saved = () => replies.filter((r) => r.name === 'save_benchmark_comparison').at(-1)?.body

// A comparison whose two runs are complete, its report page shown; a new
// one each time, so that it is the newest in the history.
async function complete_comparison() {
  model.release()
  await to_scope('good')
  await button('开始评审').click()
  await heading('差异报告').waitFor()
  await until(async () => count_of(await report_text(), '已完成') === 2, 60000)
  const comparison = saved()
  assert.ok(comparison?.id)
  return comparison
}
// The stored comparisons listed on the select page, newest first.
async function restore_latest() {
  await view().getByText('比较历史', { exact: true }).click()
  await view().getByRole('button', { name: `${BASELINE.title} → ${CANDIDATE.title}` }).first().click()
  await heading('差异报告').waitFor()
}

describe('benchmark comparison view', () => {
  it('opens from the sidebar; a side cannot take the other side\'s session; "核对评测范围" previews both sides and sums their tokens', async () => {
    await fresh()
    await save_model('good')
    await open_view()
    assert.equal(await page.locator('.topbar .topbar-title').innerText(), 'Benchmark')
    await heading('选择会话').waitFor()
    assert.equal(await button('核对评测范围').isDisabled(), true)
    await choose_session('baseline', BASELINE.title)
    assert.match(await pane('baseline').innerText(), /Claude Code · Verbose flag · first try/)

    await open_picker('candidate')
    await picker_trigger(pane('candidate'), '会话').click()
    const taken = option(pane('candidate'), '会话', BASELINE.title)
    assert.equal(await taken.getAttribute('aria-disabled'), 'true')
    assert.match(await taken.innerText(), /另一侧已选/)
    const free = option(pane('candidate'), '会话', CANDIDATE.title)
    assert.notEqual(await free.getAttribute('aria-disabled'), 'true')
    await free.click()
    await pane('candidate').locator('.transcript-view .row').first().waitFor()

    await choose_turns('baseline', 1, 2)
    await choose_turns('candidate', 1, 2)
    calls.length = 0
    replies.length = 0
    await button('核对评测范围').click()
    await heading('核对评测范围').waitFor()
    // The check itself: one preview per side with statistics (the
    // background of each side is asked apart, with includeBackground). The
    // page can show its heading before the second reply has been read here.
    const statistics_previews = () => replies.filter((r) => r.name === 'review_selection_preview' && r.args.includeStatistics === true)
    await until(() => statistics_previews().length >= 2)
    const checks = statistics_previews()
    assert.equal(checks.length, 2)
    assert.deepEqual(checks.map((r) => r.args.path).sort(), [paths.baseline, paths.candidate].sort())
    for (const c of checks) assert.deepEqual(c.args.contextIndices, [])
    const sum = checks.reduce((n, r) => n + r.body.inputTokens, 0)
    assert.ok(sum > 0)
    const total = view().getByText(/预计送评合计 [\d,]+ Token/)
    await total.waitFor()
    const shown = /预计送评合计 ([\d,]+) Token/.exec(await total.innerText())
    assert.equal(Number(shown[1].replace(/,/g, '')), sum)
    assert.deepEqual(problems, [])
  })

  it('"开始评审" captures and checks both sides, saves one comparison, then runs the baseline and, once it ends, the candidate', async () => {
    model.hold()
    await to_scope('hold')
    await button('开始评审').click()
    await until(() => model.held() >= 1, 60000)
    assert.equal(named('capture_review_evidence').length, 2)
    assert.equal(named('review_preview').length, 2)
    assert.equal(named('save_benchmark_comparison').length, 1)
    const comparison = named('save_benchmark_comparison')[0].args.comparison
    assert.equal(comparison.metricsVersion, 1)
    assert.equal(comparison.baseline.path, paths.baseline)
    assert.equal(comparison.candidate.path, paths.candidate)
    assert.deepEqual([comparison.baseline.firstRound, comparison.baseline.lastRound], [1, 2])
    for (const side of [comparison.baseline, comparison.candidate]) assert.match(side.digest, /^[0-9a-f]{64}$/)
    // A record of where each capture came from, for its citations later.
    for (const side of [comparison.baseline, comparison.candidate]) {
      const origin = JSON.parse(await page.evaluate((k) => localStorage.getItem(k), 'review-origin:' + side.captureId))
      assert.equal(origin.projectKey, PROJECT)
      assert.equal(origin.agent, 'claude')
      assert.equal(origin.session.path, side.path)
      assert.equal(origin.digest.length, 32)
    }
    await heading('差异报告').waitFor()
    assert.deepEqual(named('review_start').map((c) => c.args.captureId), [comparison.baseline.captureId])
    await view().getByText(/评审中/).first().waitFor()
    // The candidate waits for the baseline's run.
    await page.waitForTimeout(300)
    assert.equal(named('review_start').length, 1)

    model.release()
    await until(() => named('review_start').length === 2, 60000)
    assert.equal(named('review_start')[1].args.captureId, comparison.candidate.captureId)
    assert.equal(named('review_start')[1].args.requestId, comparison.candidate.requestId)
    await until(async () => count_of(await report_text(), '已完成') === 2, 60000)
    assert.deepEqual(problems, [])
  })

  it('a model configuration saved after the scope check stops the start: nothing is saved, back on the select page', async () => {
    model.release()
    await to_scope('good')
    await save_model('good-2')
    calls.length = 0
    await button('开始评审').click()
    await view().getByText('评审范围或模型配置已变化，请重新核对。').waitFor()
    await heading('选择会话').waitFor()
    assert.equal(named('save_benchmark_comparison').length, 0)
    assert.equal(named('review_start').length, 0)
    assert.deepEqual(problems, [])
  })

  it('a reload restores both sides from the draft; a session grown since unsets its range; one session on both sides is refused for the candidate', async () => {
    await to_select('good')
    await until(async () => {
      const draft = JSON.parse((await page.evaluate(() => localStorage.getItem('tallowmere:benchmark:draft'))) || '{}')
      return draft.candidate?.lastRound === 2 && /^[0-9a-f]{64}$/.test(draft.candidate?.digest ?? '')
    })
    await page.reload()
    await open_view()
    await pane('baseline').locator('.transcript-view .row').first().waitFor()
    await pane('candidate').locator('.transcript-view .row').first().waitFor()
    assert.match(await pane('baseline').innerText(), /Verbose flag · first try/)
    assert.match(await pane('candidate').innerText(), /Verbose flag · second try/)
    // The turns come back once each side's session is checked against the draft.
    await settles(() => picker_trigger(pane('candidate'), 'Last turn').innerText(), /Turn 2/)
    await until(async () => !(await button('核对评测范围').isDisabled()))

    try {
      appendFileSync(paths.candidate, lines([{ type: 'user', uuid: 'u9', parentUuid: 'f3', sessionId: CANDIDATE.sid, timestamp: '2026-05-03T10:00:00.000Z', cwd: '/work/bench', isSidechain: false, message: { role: 'user', content: 'One more thing' } }]))
      await page.reload()
      await open_view()
      await pane('candidate').getByText('会话已变化，请重新选择轮次。').waitFor()
      assert.doesNotMatch(await picker_trigger(pane('candidate'), 'First turn').innerText(), /Turn \d/)
      await settles(() => picker_trigger(pane('baseline'), 'First turn').innerText(), /Turn 1/)
      assert.equal(await button('核对评测范围').isDisabled(), true)
    } finally {
      write_candidate()
    }

    // A draft that names one session twice keeps it for the baseline only.
    const draft = JSON.parse(await page.evaluate(() => localStorage.getItem('tallowmere:benchmark:draft')))
    await page.evaluate((d) => localStorage.setItem('tallowmere:benchmark:draft', JSON.stringify({ baseline: d.baseline, candidate: d.baseline })), draft)
    await page.reload()
    await open_view()
    await pane('baseline').locator('.transcript-view .row').first().waitFor()
    await pane('candidate').getByText('请选择另一条会话。').waitFor()
    assert.doesNotMatch(await pane('candidate').innerText(), /Verbose flag/)
    assert.equal(await pane('candidate').getByRole('button', { name: '选择会话', exact: true }).count(), 1)
    assert.deepEqual(problems, [])
  })

  it('after a reload during the baseline run, the comparison from "比较历史" is running in the background; "刷新进度" shows it complete', async () => {
    model.hold()
    await to_scope('hold')
    await button('开始评审').click()
    await until(() => model.held() >= 1, 60000)
    const comparison = named('save_benchmark_comparison')[0].args.comparison
    await page.reload()
    await page.waitForSelector('.sidebar-footer')
    calls.length = 0
    await open_view()
    await restore_latest()
    await until(() => named('review_progress').length === 2)
    assert.deepEqual(named('review_progress').map((c) => c.args.requestId).sort(), [comparison.baseline.requestId, comparison.candidate.requestId].sort())
    await view().getByText(/后台评审中/).first().waitFor()
    // The candidate never started: it waits for "继续评审".
    await settles(report_text, /待评审/)
    await button('继续评审').waitFor()
    const refresh = button('刷新进度')
    await refresh.waitFor()
    assert.equal(named('review_start').length, 0)

    model.release()
    // The runtime finishes on its own; the page learns of it when asked.
    await until(async () => (await invoke('review_progress', { requestId: comparison.baseline.requestId })).state === 'COMPLETE', 60000)
    await refresh.click()
    await until(async () => count_of(await report_text(), '已完成') === 1, 30000)
    await until(() => named('review_detail').some((c) => c.args.id === comparison.baseline.requestId))
    await settles(() => button('刷新进度').count(), 0)
    assert.deepEqual(problems, [])
  })

  it('"确认可比" and a retry rated, then set back to "待复核", are stored with the comparison and read back on reopening', async () => {
    const comparison = await complete_comparison()
    const writes = () => named('benchmark_review').filter((c) => c.args.review)
    calls.length = 0
    await pick(view(), '复核会话可比性', '确认可比')
    await until(() => writes().length === 1)
    assert.equal(writes()[0].args.id, comparison.id)
    assert.equal(writes()[0].args.review.comparability, 'comparable')
    await view().getByText('用户已确认可比').waitFor()

    await pick(view(), '候选重试 1 的复核', '可避免')
    await until(() => writes().length === 2)
    const judged = writes()[1].args.review.judgments
    assert.deepEqual(Object.values(judged), ['avoidable'])
    assert.match(Object.keys(judged)[0], /^candidate:/)
    await pick(view(), '候选重试 1 的复核', '待复核')
    await until(() => writes().length === 3)
    assert.deepEqual(writes()[2].args.review.judgments, {})
    assert.equal(writes()[2].args.review.comparability, 'comparable')

    // Reopened on a fresh page: the stored judgement is read back.
    await page.reload()
    await page.waitForSelector('.sidebar-footer')
    calls.length = 0
    await open_view()
    await restore_latest()
    await until(() => named('benchmark_review').some((c) => c.args.id === comparison.id && !c.args.review))
    await until(async () => (await picker_trigger(view(), '复核会话可比性').innerText()).includes('确认可比'))
    assert.match(await picker_trigger(view(), '候选重试 1 的复核').innerText(), /待复核/)
    assert.deepEqual(problems, [])
  })

  it('a "Failure feedback" link opens the dialog, which finds the failed result; once the session file is replaced it says the original is gone', async () => {
    await complete_comparison()
    // Hold the session's read, to see the dialog before it has located.
    let release
    let gate = new Promise((r) => (release = r))
    await page.route('**/ipc/read_session', async (route) => {
      await gate
      await route.continue()
    })
    try {
      const link = view().getByRole('button', { name: /^Failure feedback/ }).first()
      await link.click()
      const dialog = page.getByRole('dialog')
      await dialog.getByText('正在定位原文…').waitFor()
      release()
      const marked = dialog.locator('.review-marked')
      await marked.first().waitFor()
      // The failed result, shown as text: its markup is not markup.
      assert.match(await marked.first().innerText(), /build\.sh: unknown option --verbose <b>stop<\/b>/)
      assert.equal(await dialog.locator('.transcript-view b', { hasText: 'stop' }).count(), 0)
      // The note goes once the evidence is located, a render after the mark.
      await dialog.getByText('正在定位原文…').waitFor({ state: 'detached' })
      await dialog.getByRole('button', { name: '关闭原文' }).click()
      await dialog.waitFor({ state: 'hidden' })

      writeFileSync(paths.candidate, lines(session_records({ sid: CANDIDATE.sid, title: 'Something else' }, { turns: 1 })))
      gate = Promise.resolve()
      await link.click()
      await page.getByRole('dialog').getByText('原文不可回查。').waitFor()
      assert.ok(!(await page.getByRole('dialog').innerText()).includes(FAILURE_TEXT))
      await page.getByRole('dialog').getByRole('button', { name: '关闭原文' }).click()
    } finally {
      release()
      await page.unroute('**/ipc/read_session')
      write_candidate()
    }
    assert.deepEqual(problems, [])
  })

  it('opened from the review history\'s "Benchmark comparisons", "Back to report history" returns to that list as it was', async () => {
    const comparison = await complete_comparison()
    await fresh()
    await page.locator('.footer-reports').click()
    const archive = page.locator('.review-archive')
    await archive.waitFor()
    await archive.getByRole('tab', { name: 'Benchmark comparisons' }).click()
    const entry = archive.locator(`.comparison-entry[data-id="${comparison.id}"]`)
    await entry.click()
    await view().waitFor()
    await heading('差异报告').waitFor()
    await until(async () => count_of(await report_text(), '已完成') === 2, 30000)
    await button('Back to report history').click()
    await archive.waitFor()
    assert.equal(await view().isVisible(), false)
    assert.equal(await page.locator('.topbar .topbar-title').innerText(), 'Review history')
    assert.equal(await archive.getByRole('tab', { name: 'Benchmark comparisons' }).getAttribute('aria-selected'), 'true')
    await settles(() => entry.isVisible(), true)
    assert.deepEqual(problems, [])
  })
})
