#!/usr/bin/env node
// How busy the page is when a turn is chosen in the benchmark view with two
// long sessions loaded: two Claude Code sessions of 20,000 messages each (the
// one task of the e2e fixture, repeated turn after turn), both sides chosen,
// then a first turn, a last turn and the other side's first turn picked from
// the turn pickers. For each pick the clock runs from the click on the
// option until the embedded transcript shows the turn's prompt in its
// viewport (a last turn: until its picker shows it) and a second more; the
// figure is the longest task (PerformanceObserver "longtask", which reports
// tasks over 50 ms) in that time. Opening the picker and typing its search are timed
// apart, as they come before the click. Target: no long task over 100 ms
// from the click. Prints the figures and the load average; asserts nothing.
// Needs `make build`.
//
//     node bench/benchmark_view.mjs [--messages 20000] [--repeat 3] [--profile]
//
// --profile records the page's CPU profile from each click until the pick is
// done and prints the functions with the most time of their own (names are
// readable with an unminified web build: `npx vite build --minify false`,
// then `cmake --build build`).
import { writeFileSync, mkdirSync } from 'node:fs'
import { loadavg } from 'node:os'
import { dirname } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend } from '../web/e2e/harness.mjs'
import { BASELINE, CANDIDATE, lines, prompt_of, session_path, session_records } from '../web/e2e/benchmark_home.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const MESSAGES = arg('--messages', 20000)
const PROFILE = process.argv.includes('--profile')
const REPEAT = arg('--repeat', 3)
// Four messages a turn (the candidate's retry adds two).
const TURNS = Math.ceil(MESSAGES / 4)

const PROBE = `
  window.__longTasks = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration })
  }).observe({ type: 'longtask', buffered: true })
  window.__clickAt = null
  document.addEventListener('pointerdown', (e) => (window.__clickAt = e.timeStamp), true)
`

const dirs = make_home()
const counts = {}
for (const [side, options] of [[BASELINE, {}], [CANDIDATE, { retry: true }]]) {
  const path = session_path(dirs.home, side)
  mkdirSync(dirname(path), { recursive: true })
  const records = session_records(side, { turns: TURNS, ...options })
  counts[side.title] = records.length - 1
  writeFileSync(path, lines(records))
}

const backend = await start_backend(dirs)
const context = await launch_browser(dirs)
const page = context.pages()[0] ?? (await context.newPage())
await page.setViewportSize({ width: 1400, height: 900 })
await page.addInitScript(PROBE)
const cdp = PROFILE ? await context.newCDPSession(page) : null
const selfTime = new Map()
if (cdp) {
  await cdp.send('Profiler.enable')
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
}
// Adds a profile's time per function (its own time, not its callees').
function add_profile(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]))
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`
    selfTime.set(key, (selfTime.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000)
  })
}

const view = () => page.locator('.benchmark-view')
const pane = (label) => view().getByRole('region', { name: label, exact: true })
const trigger = (scope, label) =>
  scope
    .locator('.review-picker')
    .filter({ has: page.locator('.review-picker-label', { hasText: new RegExp(`^\\s*${label}\\s*$`) }) })
    .locator('.review-picker-trigger')
const exact = (s) => new RegExp(`^\\s*${s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`)
const option = (scope, label, text) =>
  scope.getByRole('listbox', { name: label }).getByRole('option').filter({ has: page.locator('.review-picker-option-label', { hasText: exact(text) }) })

async function pick(scope, label, text) {
  await trigger(scope, label).click()
  await option(scope, label, text).click()
}

async function choose_session(label, title) {
  const p = pane(label)
  await p.getByRole('button', { name: /^(选择会话|更换会话)$/ }).click()
  await pick(p, '来源', 'Claude Code')
  await pick(p, '项目', 'bench')
  await pick(p, '会话', title)
  await p.locator('.transcript-view .row').first().waitFor({ timeout: 120000 })
}

// The turn's prompt drawn inside the pane's scroll box.
function prompt_shown(label, n) {
  return pane(label)
    .locator('.transcript-view')
    .evaluate((root, text) => {
      const box = (root.querySelector('.transcript-scroll') ?? root).getBoundingClientRect()
      for (const el of root.querySelectorAll('.row')) {
        if (!el.textContent.includes(text)) continue
        const r = el.getBoundingClientRect()
        if (r.bottom > box.top && r.top < box.bottom) return true
      }
      return false
    }, prompt_of(n))
}

const longest = (tasks, from, to = Infinity) => Math.max(0, ...tasks.filter((t) => t.start + t.duration > from && t.start < to).map((t) => t.duration))

// One pick: open the picker, search for the turn, click it; the longest task
// of the opening and search, and of the time from the click on.
async function measure(label, picker, n) {
  const p = pane(label)
  const opened = await page.evaluate(() => performance.now())
  await trigger(p, picker).click()
  await p.locator('.review-picker.open .review-picker-search').fill(`Turn ${n}`)
  const choice = option(p, picker, `Turn ${n}`)
  await choice.waitFor()
  if (cdp) await cdp.send('Profiler.start')
  await choice.click()
  const clickAt = await page.evaluate(() => window.__clickAt)
  const started = Date.now()
  // A first turn scrolls the embedded view to its prompt; a last turn only
  // extends the marked range, so its pick is done once the picker shows it.
  const done = picker === 'First turn' ? () => prompt_shown(label, n) : async () => (await trigger(p, picker).innerText()).includes(`Turn ${n}`)
  while (!(await done())) {
    if (Date.now() - started > 60000) throw new Error(`turn ${n} never came into view`)
    await page.waitForTimeout(20)
  }
  const shownAt = await page.evaluate(() => performance.now())
  await page.waitForTimeout(1000)
  if (cdp) add_profile((await cdp.send('Profiler.stop')).profile)
  const tasks = await page.evaluate(() => window.__longTasks)
  return { open: longest(tasks, opened, clickAt), click: longest(tasks, clickAt), shown: shownAt - clickAt }
}

const rows = []
try {
  await page.goto(backend.url)
  await page.waitForSelector('.sidebar-footer', { timeout: 120000 })
  await page.evaluate(() => localStorage.clear())
  for (let run = 0; run < REPEAT; run++) {
    await page.reload()
    await page.waitForSelector('.sidebar-footer', { timeout: 120000 })
    await page.locator('.sidebar-footer').getByRole('button', { name: 'Benchmark', exact: true }).click()
    await view().waitFor()
    if (run === 0) {
      await choose_session('基线', BASELINE.title)
      await choose_session('候选', CANDIDATE.title)
    } else {
      // The draft brings both sides back.
      await pane('基线').locator('.transcript-view .row').first().waitFor({ timeout: 120000 })
      await pane('候选').locator('.transcript-view .row').first().waitFor({ timeout: 120000 })
    }
    await page.waitForTimeout(1500)
    const load = loadavg()[0].toFixed(1)
    const first = Math.floor(TURNS / 2) + run
    const picks = [
      ['基线', 'First turn', first],
      ['基线', 'Last turn', first + 400],
      ['候选', 'First turn', TURNS - 10 - run],
    ]
    for (const [label, picker, n] of picks) rows.push({ run, label, picker, n, load, ...(await measure(label, picker, n)) })
  }
} finally {
  await context.close()
  await stop_backend(backend.process)
  remove_home(dirs)
}

const ms = (x) => x.toFixed(0).padStart(5)
console.log(`sessions: ${Object.entries(counts).map(([t, c]) => `${t} ${c} messages`).join(', ')}; ${TURNS} turns each`)
console.log('run side picker       turn  load  open+search longest  from click longest  prompt in view after')
for (const r of rows) {
  console.log(`${String(r.run).padStart(3)} ${r.label} ${r.picker.padEnd(10)} ${String(r.n).padStart(5)} ${r.load.padStart(5)}  ${ms(r.open)} ms             ${ms(r.click)} ms           ${ms(r.shown)} ms`)
}
const worst = Math.max(...rows.map((r) => r.click))
if (cdp) {
  console.log('most time of their own, all clicks together:')
  for (const [k, v] of [...selfTime].filter(([k]) => !/^\((idle|program|garbage collector)\)/.test(k)).sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${v.toFixed(0).padStart(7)} ms  ${k}`)
}
console.log(`longest task from a click: ${worst.toFixed(0)} ms (target: none over 100 ms; 0 = no task over 50 ms); load average now ${loadavg().map((x) => x.toFixed(1)).join(' ')}`)
