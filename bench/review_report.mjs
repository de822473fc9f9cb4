#!/usr/bin/env node
// How the review panel copes with a large run: 100 segments and 2,000
// evidence items arriving as progress messages, then the finished report.
// Measured in the browser backend with Debian's chromium: the long tasks
// (over 50 ms) while the progress messages arrive, and the time from the
// report's reply to the first frame that shows its results.
//
//     node bench/review_report.mjs [--repeat 3]
//
// The review commands are answered by the bench itself (the runtime and a
// model are not what is measured); the session comes from a small generated
// home in a temporary folder. Prints figures and the load average; asserts
// nothing. Needs `make build`.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { launch_browser, remove_home, start_backend, stop_backend } from '../web/e2e/harness.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : fallback
}
const REPEAT = Number(arg('--repeat', 3))
const SEGMENTS = 100
const EVIDENCE = 2000
const PER_SEGMENT = EVIDENCE / SEGMENTS

// Long tasks from the first moment of the page; the channel callbacks the
// page registers, so that the bench can deliver progress as the shell does;
// and the moment the reply of review_start reaches the page.
const PROBE = `
  window.__longTasks = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration })
  }).observe({ type: 'longtask', buffered: true })
  window.__callbacks = new Map()
  // The shell defines its bridge frozen: wrap transformCallback on the way in.
  const define0 = Object.defineProperty
  Object.defineProperty = function (target, key, desc) {
    if (target === window && key === '__TALLOWMERE__' && desc && desc.value) {
      const b = desc.value
      const own = b.transformCallback
      const wrapped = Object.freeze({
        ...b,
        transformCallback: (fn, once) => {
          const id = own(fn, once)
          window.__callbacks.set(id, fn)
          return id
        },
      })
      return define0.call(Object, target, key, { ...desc, value: wrapped })
    }
    return define0.call(Object, target, key, desc)
  }
  const fetch0 = window.fetch
  window.fetch = async (...a) => {
    const r = await fetch0(...a)
    if (String(a[0]).endsWith('/ipc/review_start')) window.__replyAt = performance.now()
    return r
  }
`

const SID = '77777777-7777-4777-8777-777777777777'
function session_home(home) {
  const ts = (s) => new Date(Date.UTC(2026, 4, 3, 8, 0, s)).toISOString()
  const out = []
  let parent = null
  for (let n = 1; n <= 4; n++) {
    const u = `u${n}`
    const a = `a${n}`
    out.push({ type: 'user', sessionId: SID, uuid: u, parentUuid: parent, timestamp: ts(n * 10), cwd: '/w', message: { role: 'user', content: `Job ${n}` } })
    out.push({ type: 'assistant', sessionId: SID, uuid: a, parentUuid: u, timestamp: ts(n * 10 + 1), cwd: '/w', message: { id: `m${n}`, role: 'assistant', model: 'x', content: [{ type: 'text', text: `Done ${n}` }] } })
    parent = a
  }
  const dir = join(home, '.claude/projects/-w')
  mkdirSync(dir, { recursive: true })
  const path = join(dir, `${SID}.jsonl`)
  writeFileSync(path, out.map((r) => JSON.stringify(r)).join('\n') + '\n')
  return path
}

const evidence = (n) =>
  Array.from({ length: PER_SEGMENT }, (_, i) => ({ id: `P${n}.M${i + 1}.B1`, label: 'selected · assistant · text', messageIndex: 1, blockIndex: 0, msgId: 'm1' }))
const segment = (n) => ({
  number: n,
  firstMessage: 0,
  lastMessage: 7,
  assessments: [
    { dimension: '任务结果', rating: '已达成', comment: `Segment ${n} reached its goal [P${n}.M1.B1]\n依据：the run passed [P${n}.M2.B1]`, evidenceIds: [`P${n}.M1.B1`, `P${n}.M2.B1`] },
    { dimension: '执行', rating: '部分达成', comment: 'Retried once\n实际影响：a minute lost', evidenceIds: evidence(n).slice(2, 7).map((e) => e.id) },
    { dimension: '调整', rating: '未达成', comment: 'Ignored a warning', evidenceIds: [`P${n}.M8.B1`] },
  ],
})
const details = Array.from({ length: SEGMENTS }, (_, i) => ({
  number: i + 1,
  firstMessage: 0,
  lastMessage: 7,
  statistics: { modelCalls: 3, tools: [{ name: 'Bash', count: 2 }], inputTokens: 1000, outputTokens: 200, totalTokens: 1200 },
}))
const report = {
  captureId: 'c'.repeat(64),
  scope: { title: 'bench', firstRound: 1, lastRound: 4 },
  modelId: 'bench-model',
  createdAt: new Date().toISOString(),
  promptVersion: 'execution-bench',
  segments: Array.from({ length: SEGMENTS }, (_, i) => segment(i + 1)),
  segmentDetails: details,
  evidence: Array.from({ length: SEGMENTS }, (_, i) => evidence(i + 1)).flat(),
}

const root = mkdtempSync(join(tmpdir(), 'tallowmere-review-bench-'))
const dirs = { root, home: join(root, 'home'), run: join(root, 'run'), data: join(root, 'data') }
mkdirSync(dirs.run, { mode: 0o700 })
mkdirSync(dirs.data)
const path = session_home(dirs.home)
const backend = await start_backend(dirs)
const context = await launch_browser(dirs)
const json = (route, body) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(body) })
try {
  const page = context.pages()[0] ?? (await context.newPage())
  await page.addInitScript(PROBE)
  await page.route('**/ipc/get_review_model_config', (r) => json(r, { version: 1, modelId: 'bench-model' }))
  await page.route('**/ipc/review_selection_preview', (r) => json(r, { inputTokens: 5000, materialLimit: 100, segmentCount: SEGMENTS, segmentDetails: details, background: [] }))
  await page.route('**/ipc/capture_review_evidence', (r) => json(r, { captureId: 'c'.repeat(64) }))
  await page.route('**/ipc/review_preview', (r) => json(r, { segmentCount: SEGMENTS, inputTokens: 5000, modelVersion: 1, promptVersion: 'execution-bench', segmentDetails: details }))
  let startRoute = null
  await page.route('**/ipc/review_start', (r) => (startRoute = r))
  console.log(`${SEGMENTS} segments, ${EVIDENCE} evidence items`)
  for (let i = 0; i < REPEAT; i++) {
    startRoute = null
    await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(path)}`)
    await page.evaluate(() => localStorage.clear())
    await page.reload()
    await page.waitForSelector('.transcript-view .row')
    await page.click('.transcript-head .review-toggle')
    await page.click('.review-picker.first-turn .review-picker-trigger')
    await page.click('.review-picker.first-turn .review-picker-option >> nth=0')
    await page.click('.review-picker.last-turn .review-picker-trigger')
    await page.click('.review-picker.last-turn .review-picker-option >> nth=-1')
    await page.waitForSelector('.review-start:not([disabled])')
    await page.click('.review-start')
    while (!startRoute) await new Promise((r) => setTimeout(r, 20))
    const channel = Number(String(JSON.parse(startRoute.request().postData()).onAssessment).split(':')[1])
    const load = loadavg()[0].toFixed(1)
    // Progress: one message per finished segment, as the shell delivers them.
    const progress = await page.evaluate(
      async ([id, segments, evidenceLists]) => {
        const fn = window.__callbacks.get(id)
        const t0 = performance.now()
        for (let n = 1; n <= segments.length; n++) {
          fn({ index: n - 1, message: { completed: n, total: segments.length, segments: [segments[n - 1]], evidence: evidenceLists[n - 1] } })
          await new Promise((r) => setTimeout(r, 10))
        }
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
        const t1 = performance.now()
        const tasks = window.__longTasks.filter((t) => t.start >= t0 && t.start <= t1)
        return { ms: t1 - t0, count: tasks.length, longest: Math.max(0, ...tasks.map((t) => t.duration)) }
      },
      [channel, report.segments, Array.from({ length: SEGMENTS }, (_, k) => evidence(k + 1))],
    )
    // The reply, and the first frame showing the report's results.
    await page.evaluate(() => {
      window.__shownAt = null
      const look = () => {
        if (window.__replyAt && document.querySelector('.review-results .segment-review .review-assessment')) {
          requestAnimationFrame(() => (window.__shownAt = performance.now()))
          return
        }
        requestAnimationFrame(look)
      }
      window.__replyAt = null
      requestAnimationFrame(look)
    })
    await startRoute.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(report) })
    await page.waitForFunction(() => window.__shownAt !== null, null, { timeout: 60000 })
    const shown = await page.evaluate(() => window.__shownAt - window.__replyAt)
    console.log(
      `run ${i + 1}: progress ${progress.ms.toFixed(0)} ms, ${progress.count} long tasks, longest ${progress.longest.toFixed(0)} ms; report first screen ${shown.toFixed(0)} ms after its reply; load ${load} → ${loadavg()[0].toFixed(1)}`,
    )
  }
} finally {
  await context.close()
  await stop_backend(backend.process)
  remove_home(dirs)
}
