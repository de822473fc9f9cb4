#!/usr/bin/env node
// Where the time goes while chromium opens a long session: one cold load in
// browser mode, from the click (the read_session request leaving the page) to
// the whole transcript scrollable, with the page's CPU profile and its long
// tasks.
//
//     node bench/open_profile.mjs --session FILE [--build build] [--top 25]
//
// Prints the probe's marks (bench/first_screen_probe.js: reply head, first
// rows drawn, the whole transcript in, all scrollable), every task of the
// page over 50 ms (start from the click, length), and the functions with the
// most self time over the load (JSON.parse, garbage collection, the engine's
// own work, the page's functions by name and file), and the time after the
// click per phase of opening (with the names of an unminified web build),
// then the same for the stretch from the first rows drawn to the whole
// transcript in and for that from the model calls' reply head to all
// scrollable, with the functions of most self time in each.
// Asserts nothing.
import { readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, repo, start_backend, stop_backend } from '../web/e2e/harness.mjs'
import { place_session } from './bench_session.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : fallback
}
const SESSION = arg('--session', null)
const BUILD = arg('--build', join(repo, 'build'))
const TOP = Number(arg('--top', 25))
const DONE_MS = 1500
if (!SESSION) throw new Error('--session FILE is needed')

// Function names that mark a phase of opening a session.
const PHASES = {
  'transport (reading the reply)': ['pump', 'readText', 'readParts', 'reader.read', 'decode', 'post'],
  'read_session reply parse and lean fill': ['take_messages', 'take_head', 'flush', 'parse_messages', 'restore_lean_messages', 'call_in_parts'],
  'model-call reply parse': ['call_streamed', 'scan', 'take_items', 'parse_items', 'as_trace', 'take_trace_reply'],
  'view-model parts': ['prepare_model', 'build_turns', 'pair_tools', 'nest_scripts', 'build_child_index', 'execution_times', 'rail_prompts', 'add_block_keys', 'block_keys_of', 'turns_of', 'pairing_of', 'nesting_of', 'children_of', 'execution_times_of', 'prompt_count_of', 'rail_prompts_of', 'trace_paths'],
  'anchoring model calls': ['anchor_calls', 'anchor_calls_steps', 'anchor_events', 'index_by_path', 'prepare_anchoring', 'anchors_of'],
  'row list': ['row_list_steps', 'run_steps', 'place_rows', 'shown_rows', 'build_context', 'rows_of'],
  'virtual list measurements': ['getMeasurements', 'calculateRange', 'getVirtualItems', 'measureElement', '_measureElement', 'resizeItem', 'getTotalSize', 'getIndexes', 'notify', '_willUpdate', 'getVirtualIndexes'],
  'render (Vue)': ['patch', 'mountElement', 'mountComponent', 'setupComponent', 'renderComponentRoot', 'componentUpdateFn', 'flushJobs', 'patchKeyedChildren', 'patchChildren', 'mountChildren', 'render'],
}
const PROBE = readFileSync(join(repo, 'bench', 'first_screen_probe.js'), 'utf8')
const LONG_TASKS = `;(() => {
  window.__longTasks = []
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration])
    }).observe({ type: 'longtask', buffered: true })
  } catch {}
})()`

const dirs = make_home()
try {
  const session = place_session(dirs, SESSION)
  process.env.TALLOWMERE_BIN = join(BUILD, 'tallowmere')
  const backend = await start_backend(dirs)
  const context = await launch_browser(dirs).catch(async (e) => {
    await stop_backend(backend.process)
    throw e
  })
  try {
    await context.addInitScript(PROBE)
    await context.addInitScript(LONG_TASKS)
    const page = context.pages()[0] ?? (await context.newPage())
    page.on('pageerror', (e) => console.log('page error:', e.message))
    page.on('crash', () => console.log('the page crashed'))
    page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') console.log('console:', m.text()) })
    page.on('close', () => console.log('the page closed'))
    await page.goto(`${backend.url}#agent=${session.agent}&session=${encodeURIComponent(session.path)}`)
    const cdp = await context.newCDPSession(page)
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 500 })
    await page.reload()
    // The page's clock when the profile starts: its samples are placed in the
    // page's long tasks from here.
    const profiledAt = await page.evaluate(() => performance.now())
    await cdp.send('Profiler.start')
    await page.waitForFunction(
      (done) => {
        const b = window.__bench
        return b && b.firstRows > 0 && performance.now() - b.lastGrowth >= done
      },
      DONE_MS,
      { timeout: 600000, polling: 25 },
    )
    const { profile } = await cdp.send('Profiler.stop')
    const b = await page.evaluate(() => ({ ...window.__bench, lastGrowth: window.__bench.lastGrowth }))
    const tasks = await page.evaluate(() => window.__longTasks)
    const from = (t) => (t === null || t === undefined || t < 0 ? '-' : Math.round(t - b.readStart))
    console.log(`session ${SESSION} (${session.agent}), build ${BUILD}`)
    console.log(`from the click, ms: reply head ${from(b.readHead)}, last big parse ${from(b.readParsed)}, rows in document ${from(b.rowsInDom)}, first rows drawn ${from(b.firstRows)}, whole transcript in (live watch asked) ${from(b.wholeIn)}, model calls asked ${from(b.traceAsked)}, their reply head ${from(b.traceHead)}, all scrollable ${from(b.lastGrowth)}`)
    const after = tasks.filter(([s]) => s >= b.readStart - 50)
    const longest = after.reduce((m, [, d]) => Math.max(m, d), 0)
    console.log(`tasks over 50 ms after the click: ${after.length}, longest ${Math.round(longest)} ms, together ${Math.round(after.reduce((s, [, d]) => s + d, 0))} ms`)
    console.log('  ' + after.map(([s, d]) => `${from(s)}+${Math.round(d)}`).join(' '))
    // Self time per function over the whole profile.
    const byId = new Map(profile.nodes.map((n) => [n.id, n]))
    const self = new Map()
    const dt = profile.timeDeltas
    for (let i = 0; i < profile.samples.length; i++) {
      const n = byId.get(profile.samples[i])
      const f = n.callFrame
      const file = f.url ? f.url.replace(/^.*\//, '') : ''
      const key = `${f.functionName || '(anonymous)'} ${file}${f.url ? ':' + (f.lineNumber + 1) : ''}`
      self.set(key, (self.get(key) ?? 0) + (dt[i + 1] ?? 0) / 1000)
    }
    // The functions under which each of the three longest tasks spent its
    // time (each function counted once per sample, wherever on the stack).
    const parent = new Map()
    for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id)
    const name_of = (n) => `${n.callFrame.functionName || '(anonymous)'} ${n.callFrame.url ? n.callFrame.url.replace(/^.*\//, '') + ':' + (n.callFrame.lineNumber + 1) : ''}`
    for (const [start, length] of [...after].sort((a, c) => c[1] - a[1]).slice(0, 3)) {
      const within = new Map()
      let at = 0
      for (let i = 0; i < profile.samples.length; i++) {
        at += dt[i] / 1000
        const when = profiledAt + at
        if (when < start || when > start + length) continue
        const seen = new Set()
        for (let id = profile.samples[i]; id !== undefined; id = parent.get(id)) seen.add(name_of(byId.get(id)))
        for (const k of seen) within.set(k, (within.get(k) ?? 0) + (dt[i + 1] ?? 0) / 1000)
      }
      console.log(`task at ${from(start)} of ${Math.round(length)} ms, under:`)
      for (const [k, ms] of [...within].filter(([k]) => !k.startsWith('(root)')).sort((a, c) => c[1] - a[1]).slice(0, 14)) console.log(`  ${String(Math.round(ms)).padStart(6)} ms  ${k}`)
    }
    // The sampled time after the click per phase of opening: each sample
    // goes to the innermost function on its stack that names a phase (the
    // names are those of a build made with `vite build --minify false`;
    // a minified build puts most of it under "other page script").
    const phase_of_name = new Map()
    for (const [phase, names] of Object.entries(PHASES)) for (const n of names) phase_of_name.set(n, phase)
    // From `start` (page clock) to `end`, or until the profile stops.
    const phases_from = (start, end = Infinity) => {
      const phases = new Map()
      let at = 0
      for (let i = 0; i < profile.samples.length; i++) {
        at += dt[i] / 1000
        if (profiledAt + at < start || profiledAt + at > end) continue
        let phase = null
        for (let id = profile.samples[i]; id !== undefined && phase === null; id = parent.get(id)) phase = phase_of_name.get(byId.get(id).callFrame.functionName) ?? null
        if (phase === null) {
          const leaf = byId.get(profile.samples[i]).callFrame.functionName
          phase = leaf === '(garbage collector)' ? 'garbage collection' : leaf === '(program)' ? 'engine (layout, style, paint, decoding)' : leaf === '(idle)' ? 'idle' : 'other page script'
        }
        phases.set(phase, (phases.get(phase) ?? 0) + (dt[i + 1] ?? 0) / 1000)
      }
      for (const [k, ms] of [...phases].sort((a, c) => c[1] - a[1])) console.log(`  ${String(Math.round(ms)).padStart(6)} ms  ${k}`)
    }
    console.log('sampled time after the click per phase:')
    phases_from(b.readStart)
    // A stretch's phases and the functions of most self time in it.
    const stretch = (label, start, end) => {
      console.log(`sampled time per phase from ${label} (${from(start)}–${from(end)}):`)
      phases_from(start, end)
      const within = new Map()
      let at = 0
      for (let i = 0; i < profile.samples.length; i++) {
        at += dt[i] / 1000
        if (profiledAt + at < start || profiledAt + at > end) continue
        const k = name_of(byId.get(profile.samples[i]))
        within.set(k, (within.get(k) ?? 0) + (dt[i + 1] ?? 0) / 1000)
      }
      console.log('  most self time there:')
      for (const [k, ms] of [...within].sort((a, c) => c[1] - a[1]).slice(0, 15)) console.log(`    ${String(Math.round(ms)).padStart(6)} ms  ${k}`)
    }
    // The stretch in which the whole transcript's reply is taken in (with
    // the wait for the program, counted as idle).
    if (b.firstRows > 0 && b.traceAsked !== null) stretch('the first rows drawn to the whole transcript in', b.firstRows, b.traceAsked)
    // The stretch after the model calls' reply: taking it in, placing the
    // calls and building the rows with them.
    if (b.traceHead !== null) stretch("the model calls' reply head to all scrollable", b.traceHead, b.lastGrowth)
    const total = [...self.values()].reduce((a, c) => a + c, 0)
    console.log(`profile: ${Math.round(total)} ms sampled; most self time:`)
    for (const [k, ms] of [...self].sort((a, c) => c[1] - a[1]).slice(0, TOP)) console.log(`  ${String(Math.round(ms)).padStart(6)} ms  ${k}`)
  } finally {
    await context.close()
    await stop_backend(backend.process)
    rmSync(join(dirs.root, 'profile'), { recursive: true, force: true })
  }
} finally {
  remove_home(dirs)
}
