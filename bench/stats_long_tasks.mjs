#!/usr/bin/env node
// How busy the page is while a statistics run streams its progress: the long
// tasks (over 50 ms, as the browser reports them) of the page from the start
// of the run to its end, in the browser backend with Debian's chromium.
//
//     node bench/stats_long_tasks.mjs --home /work/data/real-1300 [--range custom:2025-12-15:2026-12-14] [--repeat 3]
//
// The home is only read (the program's data folder is a temporary one). The
// range defaults to the twelve months before today. Prints, per run, the
// number of progress events seen, the run's wall time, the long tasks' count
// and the longest, and the load average; asserts nothing. Needs `make build`.
import { mkdirSync, mkdtempSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { launch_browser, remove_home, start_backend, stop_backend } from '../web/e2e/harness.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : fallback
}
const HOME = arg('--home', null)
if (!HOME) {
  console.error('usage: stats_long_tasks.mjs --home HOME [--range RANGE] [--repeat N]')
  process.exit(2)
}
const pad = (n) => String(n).padStart(2, '0')
const ymd = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
const now = new Date()
const RANGE = arg('--range', `custom:${ymd(new Date(now.getFullYear() - 1, now.getMonth(), now.getDate()))}:${ymd(now)}`)
const REPEAT = Number(arg('--repeat', 3))

// Long tasks are recorded from the first moment of the page.
const PROBE = `
  window.__longTasks = []
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration })
  }).observe({ type: 'longtask', buffered: true })
`

const root = mkdtempSync(join(tmpdir(), 'tallowmere-stats-bench-'))
const dirs = { root, home: HOME, run: join(root, 'run'), data: join(root, 'data') }
mkdirSync(dirs.run, { mode: 0o700 })
mkdirSync(dirs.data)
const backend = await start_backend(dirs)
const context = await launch_browser(dirs)
try {
  const page = context.pages()[0] ?? (await context.newPage())
  await page.addInitScript(PROBE)
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry', { timeout: 120000 })
  await page.evaluate((r) => localStorage.setItem('statsRange:v1', r), RANGE)
  console.log(`home ${HOME}, range ${RANGE}`)
  for (let i = 0; i < REPEAT; i++) {
    await page.reload()
    await page.waitForSelector('.project-entry', { timeout: 120000 })
    const load = loadavg()[0].toFixed(1)
    const t0 = await page.evaluate(() => performance.now())
    await page.click('.footer-stats')
    // Progress events are counted in the page: the hero's line changes.
    await page.evaluate(() => {
      window.__progress = 0
      const seen = new Set()
      new MutationObserver(() => {
        const t = document.querySelector('.stats-hero-progress')?.textContent
        if (t && !seen.has(t)) {
          seen.add(t)
          window.__progress++
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true })
    })
    // Polled twice a second: a selector wait would query the page on every
    // frame and add its own long tasks to what is measured.
    await page.waitForFunction(
      () => document.querySelector('.stats-hero:not(:has(.stats-hero-progress)), .stats-empty, .stats-error'),
      null,
      { timeout: 600000, polling: 500 },
    )
    const t1 = await page.evaluate(() => performance.now())
    const r = await page.evaluate(
      ([a, b]) => ({ progress: window.__progress, tasks: window.__longTasks.filter((t) => t.start >= a && t.start <= b) }),
      [t0, t1],
    )
    const longest = Math.max(0, ...r.tasks.map((t) => t.duration))
    console.log(
      `run ${i + 1}: ${((t1 - t0) / 1000).toFixed(1)} s, ${r.progress} progress texts, ${r.tasks.length} long tasks, longest ${longest.toFixed(0)} ms, over 100 ms: ${r.tasks.filter((t) => t.duration > 100).length}; load ${load} → ${loadavg()[0].toFixed(1)}`,
    )
    if (process.env.DETAIL) console.log(r.tasks.map((t) => `${(t.start - t0).toFixed(0)}:${t.duration.toFixed(0)}`).join(' '))
    await page.click('.stats-close')
  }
} finally {
  await context.close()
  await stop_backend(backend.process)
  remove_home(dirs)
}
