// The review panel's scope tab end to end, on the program's own review
// runtime (on a free loopback port) with a model configuration saved
// through the interface: choosing turns, the preview and its background,
// capturing a range, the runtime's preview checked against the local one,
// the errors a user sees, and what closes the panel or clears the range.
// Each case sets up what it needs (the session as written, the model saved,
// the range chosen), so that any one of them runs alone and in any order;
// the case without a saved model has a runtime of its own.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { appendFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { free_port, launch_browser, make_home, remove_home, start_backend, stop_backend, watch_page, until, review_panel_of, open_session, settles } from './harness.mjs'

let dirs
let backend
let context
let page
const problems = []
const calls = []

const SID = '44444444-4444-4444-8444-444444444444'
const EMPTY = '55555555-5555-4555-8555-555555555555'
const TURNS = 6
const CHILD = 'cccc1234'
const ts = (s) => new Date(Date.UTC(2026, 4, 1, 8, 0, s)).toISOString()
const rec = (sid, type, uuid, parent, s, message) => ({ type, sessionId: sid, uuid, parentUuid: parent, timestamp: ts(s), cwd: '/work/demo', isSidechain: false, message })
const asst = (id, content) => ({ id, role: 'assistant', model: 'claude-x', content })
const lines = (records) => records.map((r) => JSON.stringify(r)).join('\n') + '\n'
const write = (path, text) => {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, text)
}

// Six turns: a prompt, a command, its result and an answer each.
function session() {
  const out = []
  let parent = null
  for (let n = 1; n <= TURNS; n++) {
    const s = n * 10
    const ids = [`u${n}`, `a${n}`, `r${n}`, `f${n}`]
    out.push(rec(SID, 'user', ids[0], parent, s, { role: 'user', content: `Task ${n}: tidy module ${String.fromCharCode(96 + n)}` }))
    // The last turn hands its work to a sub-agent.
    const call = n === TURNS ? { name: 'Task', input: { description: 'Survey', prompt: 'Survey', subagent_type: 'Explore' } } : { name: 'Bash', input: { command: `ls ${n}` } }
    out.push(rec(SID, 'assistant', ids[1], ids[0], s + 1, asst(`m${n}a`, [{ type: 'tool_use', id: `t${n}`, ...call }])))
    const result = rec(SID, 'user', ids[2], ids[1], s + 2, { role: 'user', content: [{ type: 'tool_result', tool_use_id: `t${n}`, content: `file${n}`, is_error: n === 4 }] })
    if (n === TURNS) result.toolUseResult = { status: 'completed', agentId: CHILD }
    out.push(result)
    out.push(rec(SID, 'assistant', ids[3], ids[2], s + 3, asst(`m${n}f`, [{ type: 'text', text: `Done with task ${n}.` }])))
    parent = ids[3]
  }
  return out
}

function empty_session() {
  return [rec(EMPTY, 'assistant', 'e1', null, 1, asst('me1', [{ type: 'text', text: 'Nothing was asked.' }]))]
}

const paths = {}
before(async () => {
  dirs = make_home()
  const project = join(dirs.home, '.claude/projects/-work-demo')
  paths.main = join(project, `${SID}.jsonl`)
  paths.empty = join(project, `${EMPTY}.jsonl`)
  write(paths.main, lines(session()))
  write(paths.empty, lines(empty_session()))
  write(
    join(project, SID, 'subagents', `agent-${CHILD}.jsonl`),
    lines([{ ...rec(SID, 'user', 'c1', null, 70, { role: 'user', content: 'Survey' }), isSidechain: true, agentId: CHILD }]),
  )
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  watch_page(page, calls, problems)
})

after(async () => {
  await context?.close()
  if (dirs) remove_home(dirs)
})

// A backend with its own review runtime, on its own data and runtime folders
// (so that no model configuration of another one is seen), for one describe.
let backends = 0
function backend_for_suite() {
  before(async () => {
    const n = ++backends
    const own = { ...dirs, data: join(dirs.root, `data-${n}`), run: join(dirs.root, `run-${n}`) }
    mkdirSync(own.data)
    mkdirSync(own.run, { mode: 0o700 })
    backend = await start_backend(own, { TALLOWMERE_API_PORT: await free_port() })
  })
  after(async () => {
    if (backend) await stop_backend(backend.process)
    backend = null
  })
}

const open = (path) => open_session(page, backend.url, path)
// Opened from its project's list, so that a capture records the project.
async function open_in_project(title) {
  await page.goto(backend.url.replace(/#.*/, ''))
  // The page notes its own navigation while it starts: clear what it keeps
  // only once it has settled, or a slow start writes it back over the clear.
  await page.waitForSelector('.project-entry')
  // No tab restored from an earlier page: the project's list shows.
  await page.evaluate(() => {
    localStorage.clear()
    localStorage.setItem('tallowmere:reader:nav', JSON.stringify({ agent: 'claude', dir: '-work-demo' }))
  })
  await page.reload()
  await page.locator('.project-entry[data-dir="-work-demo"]').click()
  await page.locator('.session-row .session-title', { hasText: title }).click()
  await page.waitForSelector('.transcript-view .row')
}
const { panel, open_panel, choose } = review_panel_of(() => page)
const named = (name) => calls.filter((c) => c.name === name)
const invoke = (name, args) => page.evaluate(([n, a]) => window.__TALLOWMERE__.invoke(n, a), [name, args])
const save_model = (modelId) => invoke('save_review_model_config', { input: { baseUrl: 'http://127.0.0.1:9', modelId, keyAction: 'clear' } })
const marks = () => page.locator('.review-range-label').allInnerTexts()

// The main session as written, the fake model saved, the session opened from
// its project and the panel open; with a range, turns 3 to 5 chosen and
// previewed. The calls seen so far are forgotten.
async function ready({ range = false } = {}) {
  const text = lines(session())
  if (readFileSync(paths.main, 'utf8') !== text) {
    // Away from a page that follows the session, so that none sees it shrink.
    await page.goto('about:blank')
    write(paths.main, text)
  }
  await open_in_project('Task 1: tidy module a')
  await save_model('fake-model')
  await open_panel()
  if (range) {
    calls.length = 0
    await choose('first-turn', 'Turn 3')
    await until(async () => named('review_selection_preview').length === 1 && (await panel().locator('.review-preview-card').count()) > 0)
    await choose('last-turn', 'Turn 5')
    await until(async () => named('review_selection_preview').length === 2 && (await panel().locator('.review-preview-card').count()) > 0)
    // Each preview then reads the model configuration: those reads are
    // answered too, so that a configuration a case saves next is not the one
    // the panel takes for its preview.
    await until(() => named('get_review_model_config').length >= 2 && named('get_review_model_config').every((c) => c.answered))
    assert.deepEqual(await marks(), ['Start · Turn 3', 'End · Turn 5'])
  }
  calls.length = 0
}

describe('review scope before a model is saved', () => {
  backend_for_suite()

  it('without a saved model configuration asks for one and links to it', async () => {
    await open(paths.main)
    await open_panel()
    await choose('first-turn', 'Turn 2')
    await panel().getByText('Configure a review model first.').waitFor()
    await panel().locator('.review-model-link').click()
    await page.locator('.settings-dialog, [role="dialog"]').first().waitFor()
    await page.keyboard.press('Escape')
  })
})

describe('review scope', () => {
  backend_for_suite()

  it('a session without prompt turns offers none and no Start button', async () => {
    await open(paths.empty)
    await open_panel()
    await panel().getByText('No turns available.').waitFor()
    assert.equal(await panel().locator('.review-start').count(), 0)
    assert.equal(await panel().locator('.first-turn .review-picker-trigger').isDisabled(), true)
  })

  it('first turn 3 previews once with statistics; choosing it again sends nothing; last turn 5 widens the marks', async () => {
    await ready()
    await choose('first-turn', 'Turn 3')
    await until(async () => (await panel().locator('.review-preview-card').count()) > 0)
    const previews = named('review_selection_preview')
    assert.equal(previews.length, 1)
    assert.equal(previews[0].args.includeStatistics, true)
    assert.equal(previews[0].args.turnStarts.length, 1)
    assert.deepEqual(previews[0].args.contextIndices, [])
    assert.deepEqual(await marks(), ['Review · Turn 3'])
    await choose('first-turn', 'Turn 3')
    await page.waitForTimeout(300)
    assert.equal(named('review_selection_preview').length, 1)
    await choose('last-turn', 'Turn 5')
    await until(async () => named('review_selection_preview').length === 2 && (await panel().locator('.review-preview-card').count()) > 0)
    assert.equal(named('review_selection_preview')[1].args.turnStarts.length, 3)
    assert.deepEqual(await marks(), ['Start · Turn 3', 'End · Turn 5'])
    await panel().locator('.review-statistics').getByText('Execution statistics').waitFor()
  })

  it('the first opened background group loads once', async () => {
    await ready({ range: true })
    await panel().locator('.review-bg-group[data-kind="environment"] > summary').click()
    await panel().locator('.review-bg-group[data-kind="tools"] > summary').click()
    await until(async () => (await panel().locator('.review-bg-group[open] .review-empty, .review-bg-group[open] .context-value').count()) > 0)
    const loads = named('review_selection_preview')
    assert.equal(loads.length, 1)
    assert.equal(loads[0].args.includeBackground, true)
  })

  it('"Start review" captures the range, checks the runtime preview and records the origin', async () => {
    await ready({ range: true })
    await panel().locator('.review-start').click()
    await until(() => named('review_preview').length === 1)
    const [capture] = named('capture_review_evidence')
    assert.deepEqual(capture.args.historyScope, { title: `${SID}.jsonl`, firstRound: 3, lastRound: 5 })
    assert.equal(capture.args.executionSnapshot.version, 1)
    assert.equal(capture.args.executionSnapshot.calls, 3)
    assert.equal(capture.args.executionSnapshot.failureCount, 1)
    const captureId = named('review_preview')[0].args.captureId
    assert.match(captureId, /^[0-9a-f]{64}$/)
    await until(async () => (await page.evaluate((id) => localStorage.getItem('review-origin:' + id), captureId)) !== null)
    const origin = JSON.parse(await page.evaluate((id) => localStorage.getItem('review-origin:' + id), captureId))
    assert.equal(origin.projectKey, '-work-demo')
    assert.equal(origin.session.title, `${SID}.jsonl`)
    assert.equal(origin.digest.length, 32)
    assert.equal(await panel().locator('.review-error').count(), 0)
  })

  it('a runtime preview of another segment count starts nothing', async () => {
    await ready({ range: true })
    await page.route('**/ipc/review_preview', async (route) => {
      const headers = { ...route.request().headers() }
      delete headers['x-tallowmere-accept']
      const reply = await route.fetch({ headers })
      const body = await reply.json()
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...body, segmentCount: body.segmentCount + 1 }) })
    })
    try {
      const origins = () => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('review-origin:')).length)
      const had = await origins()
      // A range no other case starts: the one "Start review" started keeps
      // its job (paused: the model address takes no connection) and cannot
      // start again.
      await choose('last-turn', 'Turn 6')
      await until(async () => (await panel().locator('.review-start:not([disabled])').count()) === 1)
      await panel().locator('.review-start').click()
      await panel().getByText('The range or segment plan changed. Preview again.').waitFor()
      assert.equal(await origins(), had)
    } finally {
      await page.unroute('**/ipc/review_preview')
    }
  })

  it('a model configuration saved after the preview asks for a new preview', async () => {
    await ready({ range: true })
    await save_model('another-model')
    await panel().locator('.review-start').click()
    await panel().getByText('The configuration or rubric changed. Preview again.').waitFor()
  })

  it('picker: no matches, Enter picks the first enabled option left, Escape closes only the menu', async () => {
    await ready({ range: true })
    const picker = panel().locator('.review-picker.last-turn')
    await picker.locator('.review-picker-trigger').click()
    const search = picker.locator('.review-picker-search')
    await search.fill('nothing like this')
    await picker.getByText('No matches').waitFor()
    await search.fill('module f')
    await search.press('Enter')
    await until(async () => (await marks()).includes('End · Turn 6'))
    await picker.locator('.review-picker-trigger').click()
    await picker.locator('.review-picker-search').press('Escape')
    await settles(() => picker.locator('.review-picker-menu').count(), 0)
    assert.equal(await panel().count(), 1)
    await settles(() => page.evaluate(() => document.activeElement?.classList.contains('review-picker-trigger')), true)
  })

  it('a line appended to the session clears the range', async () => {
    await ready({ range: true })
    appendFileSync(paths.main, lines([rec(SID, 'user', 'u9', 'f6', 99, { role: 'user', content: 'One more thing' })]))
    await until(async () => (await marks()).length === 0, 20000)
    assert.match(await panel().locator('.first-turn .review-picker-trigger').innerText(), /Select a turn/)
  })

  it('opening a child session closes the panel', async () => {
    await ready()
    await page.locator(`.transcript-scroll .child-entry[data-child-id="${CHILD}"]`).click()
    await page.locator('aside.child-panel').waitFor()
    await until(async () => (await panel().count()) === 0)
    await open_panel()
    await until(async () => (await page.locator('aside.child-panel').count()) === 0)
  })

  it('Escape closes the panel and gives the focus back to the button', async () => {
    await ready()
    await panel().locator('.review-panel-title').focus()
    await page.keyboard.press('Escape')
    await until(async () => (await panel().count()) === 0)
    await settles(() => page.evaluate(() => document.activeElement?.classList.contains('review-toggle')), true)
  })

  it('raised no page errors', () => {
    assert.deepEqual(problems, [])
  })
})
