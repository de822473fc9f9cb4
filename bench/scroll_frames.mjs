#!/usr/bin/env node
// How smoothly a long transcript scrolls in `build/tallowmere --browser` with
// Debian's chromium: each step moves the transcript's scroll position by 900
// px at once (as a PageDown or a flick of the wheel does) and the clock runs
// from that write to the first task after the next frame was drawn. Beside it,
// the frame's own work: from the scroll event the frame dispatched (its start)
// to the same moment, without the wait for the frame to begin. Half the steps
// go down from the top, half from the middle of the transcript; each starts
// from a quiet page (a pause of --pause ms after the step before). The
// session is opened once the whole reply is in and the transcript's height
// stood still for 1.5 s. Prints the median and 95th percentile per session
// and the load average; asserts nothing. Needs `make build` (the web build
// embedded in build/tallowmere).
//
//     node bench/scroll_frames.mjs --homes /work/data/big-3,/work/data/big-20,/work/data/big-200 [--steps 80]
//     node bench/scroll_frames.mjs --session /path/to/home/.claude/projects/P/S.jsonl [--profile DIR]
//
// --homes takes folders made by ../shared/tools/big-real-session and times
// the largest Claude Code session and Codex rollout of each. --profile DIR
// writes, per session, the page's CPU profile (scroll.cpuprofile) and a
// performance trace of the steps (scroll.trace.json, for the DevTools
// Performance panel), and prints the functions with the most time of their
// own and the trace's main-thread time by kind of work (readable names need
// an unminified web build: `npx vite build --minify false`, then
// `cmake --build build`).
import { mkdirSync, statSync, writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { basename, join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend } from '../web/e2e/harness.mjs'
import { largest_session, open_settled, place_session } from './bench_session.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : fallback
}
const STEPS = Number(arg('--steps', 80))
const PAUSE = Number(arg('--pause', 150))
const JUMP = 900
const PROFILE = arg('--profile', null)
const HOMES = arg('--homes', null)
const SESSION = arg('--session', null)
const SETTLED_MS = 1500

// One step, run inside the page: the scroll write, the first scroll event
// after it (the frame that takes it in has begun), and the first task after
// that frame's animation callbacks (it has been drawn).
const STEP = async ([px]) => {
  const el = document.querySelector('.transcript-scroll')
  let began = null
  const onScroll = () => {
    if (began === null) began = performance.now()
  }
  el.addEventListener('scroll', onScroll, { capture: true, passive: true })
  const t0 = performance.now()
  el.scrollTop += px
  await new Promise((done) =>
    requestAnimationFrame(() => {
      const ch = new MessageChannel()
      ch.port1.onmessage = () => done()
      ch.port2.postMessage(0)
    }),
  )
  const t1 = performance.now()
  el.removeEventListener('scroll', onScroll, { capture: true })
  return { total: t1 - t0, work: t1 - (began ?? t0), moved: el.scrollTop }
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor(q * s.length))]
}

const open_session = (page, url, session) => open_settled(page, url, session, SETTLED_MS)

// Main-thread time of a trace by event name (complete events of the renderer's
// main thread, their own time: children subtracted).
function trace_summary(events) {
  const main = events.find((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
  if (!main) return []
  const own = events.filter((e) => e.pid === main.pid && e.tid === main.tid && e.ph === 'X' && typeof e.dur === 'number')
  own.sort((a, b) => a.ts - b.ts || b.dur - a.dur)
  const self = new Map()
  const stack = []
  for (const e of own) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop()
    if (stack.length) stack[stack.length - 1].child += e.dur
    stack.push({ ts: e.ts, dur: e.dur, name: e.name, child: 0, e })
    e.__entry = stack[stack.length - 1]
  }
  for (const e of own) self.set(e.name, (self.get(e.name) ?? 0) + (e.dur - e.__entry.child) / 1000)
  return [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)
}

function profile_summary(profile) {
  const byId = new Map(profile.nodes.map((n) => [n.id, n]))
  const selfTime = new Map()
  profile.samples.forEach((id, i) => {
    const f = byId.get(id).callFrame
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`
    selfTime.set(key, (selfTime.get(key) ?? 0) + (profile.timeDeltas[i] ?? 0) / 1000)
  })
  return [...selfTime].filter(([k]) => !/^\((idle|program)\)/.test(k)).sort((a, b) => b[1] - a[1]).slice(0, 20)
}

async function run_one(sessionFile) {
  const dirs = make_home()
  const backend = await start_backend(dirs)
  const context = await launch_browser(dirs)
  try {
    const session = place_session(dirs, sessionFile)
    const page = context.pages()[0] ?? (await context.newPage())
    await page.setViewportSize({ width: 1400, height: 900 })
    const loadBefore = loadavg()[0].toFixed(1)
    const height = await open_session(page, backend.url, session)
    const cdp = PROFILE ? await context.newCDPSession(page) : null
    const traceEvents = []
    if (cdp) {
      await cdp.send('Profiler.enable')
      await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
      await cdp.send('Profiler.start')
      cdp.on('Tracing.dataCollected', (d) => traceEvents.push(...d.value))
      await cdp.send('Tracing.start', {
        categories: 'devtools.timeline,disabled-by-default-devtools.timeline,v8.execute,blink.user_timing,toplevel',
        transferMode: 'ReportEvents',
      })
    }
    const steps = []
    for (const from of ['top', 'middle']) {
      await page.evaluate((where) => {
        const el = document.querySelector('.transcript-scroll')
        el.scrollTop = where === 'top' ? 0 : el.scrollHeight / 2
      }, from)
      await page.waitForTimeout(1000)
      for (let i = 0; i < STEPS / 2; i++) {
        steps.push(await page.evaluate(STEP, [JUMP]))
        await page.waitForTimeout(PAUSE)
      }
    }
    let profiles = null
    if (cdp) {
      const { profile } = await cdp.send('Profiler.stop')
      const done = new Promise((r) => cdp.once('Tracing.tracingComplete', r))
      await cdp.send('Tracing.end')
      await done
      const dir = join(PROFILE, basename(sessionFile).replace(/\.jsonl$/, ''))
      mkdirSync(dir, { recursive: true })
      writeFileSync(join(dir, 'scroll.cpuprofile'), JSON.stringify(profile))
      writeFileSync(join(dir, 'scroll.trace.json'), JSON.stringify({ traceEvents }))
      profiles = { functions: profile_summary(profile), work: trace_summary(traceEvents), dir }
    }
    const size = statSync(session.path).size
    return {
      label: `${session.agent === 'codex' ? 'Codex' : 'Claude'} ${(size / 1e6).toFixed(0)} MB`,
      height,
      rows: await page.evaluate(() => document.querySelectorAll('.transcript-scroll .row-slot').length),
      total: steps.map((s) => s.total),
      work: steps.map((s) => s.work),
      loads: `${loadBefore}–${loadavg()[0].toFixed(1)}`,
      profiles,
    }
  } finally {
    await context.close()
    await stop_backend(backend.process)
    remove_home(dirs)
  }
}

const sessions = HOMES
  ? HOMES.split(',').flatMap((home) => [largest_session(join(home, '.claude', 'projects')), largest_session(join(home, '.codex', 'sessions'))].filter(Boolean))
  : [SESSION]
if (!sessions[0]) throw new Error('give --homes or --session')
const results = []
for (const s of sessions) {
  const r = await run_one(s)
  results.push(r)
  const f = (xs) => `median ${quantile(xs, 0.5).toFixed(1)} ms, p95 ${quantile(xs, 0.95).toFixed(1)} ms`
  console.log(`${r.label} (${s}): transcript ${r.height} px, ${r.rows} rows in the document; load ${r.loads}`)
  console.log(`  scroll -> frame drawn: ${f(r.total)}`)
  console.log(`  frame work:            ${f(r.work)}`)
  if (r.profiles) {
    console.log(`  profile in ${r.profiles.dir}; main-thread time by kind:`)
    for (const [k, v] of r.profiles.work) console.log(`    ${v.toFixed(0).padStart(6)} ms  ${k}`)
    console.log('  functions with the most time of their own:')
    for (const [k, v] of r.profiles.functions) console.log(`    ${v.toFixed(0).padStart(6)} ms  ${k}`)
  }
}
console.log(`\n| session | scroll → frame drawn, median | p95 | frame work, median | p95 | load average |`)
console.log('|---|---|---|---|---|---|')
for (const r of results) {
  const q = (xs, p) => quantile(xs, p).toFixed(0)
  console.log(`| ${r.label} | ${q(r.total, 0.5)} | ${q(r.total, 0.95)} | ${q(r.work, 0.5)} | ${q(r.work, 0.95)} | ${r.loads} |`)
}
