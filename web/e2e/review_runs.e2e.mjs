// Review runs end to end on the program's own review runtime (on a free
// loopback port) grading with a fake model on loopback: stopping a run and
// continuing it, a reload during a run that finds the job again, the report
// that follows, a citation that leads back to its block, and a model out of
// reach.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { free_port, launch_browser, make_home, remove_home, start_backend, stop_backend, watch_page, until, review_panel_of, settles } from './harness.mjs'
import { start_fake_model } from './fake_model.mjs'

let dirs
let backend
let context
let page
let model
const problems = []
const calls = []

const SID = '66666666-6666-4666-8666-666666666666'
const TURNS = 12
const ts = (s) => new Date(Date.UTC(2026, 4, 2, 8, 0, s)).toISOString()
const rec = (type, uuid, parent, s, message) => ({ type, sessionId: SID, uuid, parentUuid: parent, timestamp: ts(s), cwd: '/work/runs', isSidechain: false, message })
const asst = (id, content) => ({ id, role: 'assistant', model: 'claude-x', content })
const lines = (records) => records.map((r) => JSON.stringify(r)).join('\n') + '\n'
const write = (path, text) => {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, text)
}

// Turns of a prompt, a command, its result and a long answer, so that the
// transcript is taller than the window. The results of the first two turns
// are long enough (over half the material limit of 200,000 tokens each) for
// those turns to make two segments.
const bulk = Array.from({ length: 50000 }, (_, i) => `w${i}`).join(' ')
function session() {
  const out = []
  let parent = null
  for (let n = 1; n <= TURNS; n++) {
    const s = n * 10
    const ids = [`u${n}`, `a${n}`, `r${n}`, `f${n}`]
    out.push(rec('user', ids[0], parent, s, { role: 'user', content: `Job ${n}: list folder ${n}` }))
    out.push(rec('assistant', ids[1], ids[0], s + 1, asst(`m${n}a`, [{ type: 'tool_use', id: `t${n}`, name: 'Bash', input: { command: `ls ${n}` } }])))
    out.push(rec('user', ids[2], ids[1], s + 2, { role: 'user', content: [{ type: 'tool_result', tool_use_id: `t${n}`, content: n <= 2 ? bulk : `file${n}` }] }))
    const text = `Listed folder ${n}.\n\n` + Array.from({ length: 12 }, (_, i) => `- line ${i + 1} of the answer to job ${n}`).join('\n')
    out.push(rec('assistant', ids[3], ids[2], s + 3, asst(`m${n}f`, [{ type: 'text', text }])))
    parent = ids[3]
  }
  return out
}

let sessionPath
before(async () => {
  model = await start_fake_model()
  dirs = make_home()
  sessionPath = join(dirs.home, '.claude/projects/-work-runs', `${SID}.jsonl`)
  write(sessionPath, lines(session()))
  backend = await start_backend(dirs, { TALLOWMERE_API_PORT: await free_port() })
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  watch_page(page, calls, problems)
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
  await model?.close()
})

const { panel, open_panel, choose } = review_panel_of(() => page)
const named = (name) => calls.filter((c) => c.name === name)
const invoke = (name, args) => page.evaluate(([n, a]) => window.__TALLOWMERE__.invoke(n, a), [name, args])
async function open_session() {
  await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(sessionPath)}`)
  await page.reload()
  await page.waitForSelector('.transcript-view .row')
}
async function start_range(first, last) {
  await choose('first-turn', first)
  await choose('last-turn', last)
  await until(async () => (await panel().locator('.review-start:not([disabled])').count()) === 1)
  await panel().locator('.review-start').click()
}

describe('review runs', () => {
  it('a two-segment review: Stop review pauses it, Continue review ends on the results, the scope then offers Review again', async () => {
    await page.goto(backend.url)
    await invoke('save_review_model_config', { input: { baseUrl: model.baseUrl, modelId: 'hold-later', keyAction: 'clear' } })
    await open_session()
    await open_panel()
    await start_range('Turn 1', 'Turn 2')
    await until(() => model.held() >= 1)
    const stop = panel().locator('.review-stop')
    await until(async () => (await panel().locator('.review-progress-status').innerText()).startsWith('Reviewing segment 2 of 2'))
    await until(async () => !(await stop.isDisabled()))
    await stop.click()
    await panel().getByText('Paused · 1/2 segments complete').waitFor()
    await panel().getByText('The review was stopped. Completed segments are saved.').waitFor()
    await until(() => named('review_cancel').length > 0).catch(() => {})
    assert.equal(named('review_cancel').length, 1)
    await settles(() => panel().locator('.review-progress').count(), 0)

    model.release()
    await panel().locator('.review-resume', { hasText: 'Continue review' }).click()
    await until(async () => (await panel().locator('.results-tab.active').count()) === 1)
    assert.equal(named('review_start').at(-1).args.resume, true)
    assert.equal(named('review_start').at(-1).args.requestId, named('review_start')[0].args.requestId)
    await panel().locator('.review-tasks').getByText('Task outcomes').waitFor()
    await panel().locator('.scope-tab').click()
    await settles(async () => (await panel().locator('.review-start').innerText()).trim(), 'Review again')
  })

  it('a reload during a run finds the job detached; Refresh completes it and the report is fetched; a citation marks its block', async () => {
    model.hold()
    await invoke('save_review_model_config', { input: { baseUrl: model.baseUrl, modelId: 'hold', keyAction: 'clear' } })
    await start_range('Turn 3', 'Turn 4')
    await until(() => model.held() >= 1)
    await panel().locator('.review-progress').waitFor()
    const requestId = named('review_start').at(-1).args.requestId

    await page.reload()
    await page.waitForSelector('.transcript-view .row')
    calls.length = 0
    await open_panel()
    await panel().locator('.review-progress').waitFor()
    await until(() => named('review_progress').length === 1)
    assert.equal(named('review_progress')[0].args.requestId, requestId)
    assert.equal(named('review_start').length, 0)
    await page.waitForTimeout(300)
    assert.equal(named('review_progress').length, 1)

    model.release()
    // The runtime finishes on its own; the page learns of it when asked.
    await until(async () => (await invoke('review_progress', { requestId })).state === 'COMPLETE')
    await panel().locator('.review-poll', { hasText: 'Refresh' }).click()
    await until(async () => (await panel().locator('.results-tab.active').count()) === 1)
    await until(() => named('review_detail').some((c) => c.args.id === requestId))
    await panel().locator('.segment-reviews, .review-tasks').first().waitFor()

    // Scroll the transcript away, then follow the first citation.
    await page.locator('.transcript-scroll').evaluate((el) => (el.scrollTop = el.scrollHeight))
    await panel().locator('.review-citation').first().click()
    await page.locator('.transcript-scroll .review-marked').first().waitFor()
    await until(() =>
      page.locator('.transcript-scroll .review-marked').first().evaluate((el) => {
        const box = el.closest('.transcript-scroll').getBoundingClientRect()
        const r = el.getBoundingClientRect()
        return r.bottom > box.top && r.top < box.bottom
      }),
    )
    assert.equal(await page.locator('.transcript-scroll .row-slot.review-located').count(), 1)
    assert.equal(await panel().locator('.review-locate-message').count(), 0)
  })

  it('a model out of reach: the failure reads as in the settings, leads to them, and the run state and Continue stay at the top', async () => {
    const nowhere = `http://127.0.0.1:${await free_port()}/v1`
    await invoke('save_review_model_config', { input: { baseUrl: nowhere, modelId: 'good', keyAction: 'clear' } })
    await open_session()
    await open_panel()
    await start_range('Turn 5', 'Turn 5')
    const paused = panel().locator('.review-paused')
    await paused.getByText('Paused · 0/1 segments complete').waitFor()
    const error = (await paused.locator('.review-paused-error').innerText()).trim()
    assert.match(error, /^Could not reach the model service\. Check the address and your network connection\./)
    assert.doesNotMatch(error, /REVIEW_MODEL_|Review service unavailable/)
    // The state and its action come before the preview, in view without scrolling.
    const order = await panel().evaluate((root) => {
      const at = (sel) => [...root.querySelectorAll('*')].indexOf(root.querySelector(sel))
      return [at('.review-paused'), at('.review-preview')]
    })
    assert.ok(order[0] >= 0 && order[0] < order[1], String(order))
    const inView = await paused.locator('.review-resume').evaluate((el) => {
      const box = el.closest('.review-panel-scroll').getBoundingClientRect()
      const r = el.getBoundingClientRect()
      return el.closest('.review-panel-scroll').scrollTop === 0 && r.bottom <= box.bottom && r.top >= box.top
    })
    assert.equal(inView, true)
    await paused.locator('.review-model-link', { hasText: 'Model configuration' }).click()
    await page.locator('.settings-dialog, [role="dialog"]').first().waitFor()
    await page.keyboard.press('Escape')
  })

  it('raised no page errors', () => {
    assert.deepEqual(problems, [])
  })
})
