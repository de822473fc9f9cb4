#!/usr/bin/env node
// How long the transcript view takes to place a session's model calls, and to
// recompute a find, on a long session: 20,000 messages (prompt, answer with a
// tool call, result, final answer) and a trace of 2,000 calls anchored at its
// answers. The trace reply is handed to the page by the test browser (the
// session's own rebuilt trace would have one call per answer); the clock runs
// from the moment the reply is handed over until the first "Model call" row
// exists and the page's main thread is free again; and, inside the page, from
// the reply's arrival to the frame after the first call row entered the
// document (without the test browser's hand-over). Long tasks (> 50 ms) after
// a find query give the recomputation. Prints the figures and the load
// average; asserts nothing. Needs `make build`.
//
//     node bench/trace_anchoring.mjs [--messages 20000] [--calls 2000] [--repeat 3]
import { mkdirSync, writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend } from '../web/e2e/harness.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const MESSAGES = arg('--messages', 20000)
const CALLS = arg('--calls', 2000)
const REPEAT = arg('--repeat', 3)
const SID = 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb'

function session() {
  const out = []
  let parent = null
  const ts = (i) => new Date(Date.UTC(2026, 4, 1, 0, 0, 0) + i * 1000).toISOString()
  const rec = (type, uuid, i, message) => {
    const r = { type, uuid, parentUuid: parent, sessionId: SID, timestamp: ts(i), cwd: '/work/demo', isSidechain: false, message }
    parent = uuid
    return r
  }
  for (let t = 0; out.length < MESSAGES; t++) {
    out.push(rec('user', `u${t}`, out.length, { role: 'user', content: `Question ${t}: look at file ${t}` }))
    out.push(rec('assistant', `a${t}`, out.length, { id: `m${t}a`, role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: `Looking at ${t}` }, { type: 'tool_use', id: `tu${t}`, name: 'Read', input: { file_path: `/w/${t}.txt` } }] }))
    out.push(rec('user', `r${t}`, out.length, { role: 'user', content: [{ type: 'tool_result', tool_use_id: `tu${t}`, content: `contents of ${t}` }] }))
    out.push(rec('assistant', `f${t}`, out.length, { id: `m${t}f`, role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: `File ${t} answers question ${t}.` }] }))
  }
  return out
}

function trace(turns) {
  const step = Math.max(1, Math.floor(turns / CALLS))
  const calls = []
  for (let k = 0; k < CALLS; k++) {
    const t = Math.min(turns - 1, k * step)
    calls.push({
      id: `c${k}`,
      line: 4 * t + 2,
      anchorIds: [`a${t}`],
      evidence: [0, 1],
      response: { text: `Looking at ${t}`, tools: [{ id: `tu${t}`, name: 'Read', status: k % 7 === 0 ? 'failed' : 'completed' }] },
      previousToolsCallId: k > 0 ? 'c0' : null,
    })
  }
  return {
    calls,
    evidence: [
      { line: 1, scope: 'request', kind: 'tools', label: 'Read', text: '[{"name":"Read"}]' },
      { line: 1, scope: 'request', kind: 'instruction', label: 'system', text: 'Be brief.' },
    ],
    events: [],
  }
}

const dirs = make_home()
const path = join(dirs.home, '.claude/projects/-work-demo', `${SID}.jsonl`)
const records = session()
mkdirSync(dirname(path), { recursive: true })
writeFileSync(path, records.map((r) => JSON.stringify(r)).join('\n') + '\n')
const body = JSON.stringify(trace(Math.floor(records.length / 4)))
const backend = await start_backend(dirs)
const context = await launch_browser(dirs)
const page = context.pages()[0] ?? (await context.newPage())
await page.setViewportSize({ width: 1400, height: 900 })
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const anchoring = []
const inPage = []
const finds = []
try {
  for (let run = 0; run < REPEAT; run++) {
    let release
    const gate = new Promise((r) => (release = r))
    let handedAt = 0
    await page.unroute('**/ipc/read_llm_trace').catch(() => {})
    await page.route('**/ipc/read_llm_trace', async (route) => {
      await gate
      handedAt = Date.now()
      await route.fulfill({ status: 200, contentType: 'application/json', body })
    })
    await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(path)}`)
    await page.reload()
    await page.waitForSelector('.transcript-scroll[data-virtual="1"] .row-slot', { timeout: 60000 })
    await page.waitForTimeout(1500)
    // In the page: when the first call row enters the document, and when the
    // frame after it has been drawn and the main thread is free again.
    await page.evaluate(() => {
      window.__anchoring = {}
      const seen = new MutationObserver(() => {
        if (!document.querySelector('details.llm-call')) return
        seen.disconnect()
        window.__anchoring.row = performance.now()
        requestAnimationFrame(() => setTimeout(() => (window.__anchoring.drawn = performance.now()), 0))
      })
      seen.observe(document.body, { childList: true, subtree: true })
    })
    release()
    await page.waitForSelector('details.llm-call', { state: 'attached', timeout: 60000 })
    // The main thread is free again once a timer set now runs on time.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)))
    anchoring.push(Date.now() - handedAt)
    await page.waitForFunction(() => window.__anchoring.drawn !== undefined)
    inPage.push(
      await page.evaluate(() => {
        const reply = performance.getEntriesByType('resource').filter((e) => e.name.includes('/ipc/read_llm_trace')).pop()
        return window.__anchoring.drawn - reply.responseEnd
      }),
    )
    await page.evaluate(() => {
      window.__long = []
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) window.__long.push(e.duration)
      }).observe({ type: 'longtask' })
    })
    await page.keyboard.press('Control+f')
    await page.keyboard.type('zzzz-nothing')
    await page.waitForTimeout(1500)
    finds.push(await page.evaluate(() => Math.max(0, ...window.__long)))
  }
} finally {
  await context.close()
  await stop_backend(backend.process)
  remove_home(dirs)
}
console.log(`messages ${records.length}, model calls ${CALLS}, load average ${loadavg().map((x) => x.toFixed(1)).join(' ')}`)
console.log(`anchoring: reply handed over -> call rows drawn and main thread free: median ${median(anchoring)} ms (runs ${anchoring.join(', ')})`)
console.log(`anchoring in the page: reply received -> call rows in the document and the next frame drawn: median ${median(inPage).toFixed(0)} ms (runs ${inPage.map((x) => x.toFixed(0)).join(', ')})`)
console.log(`find recomputation (no match): longest task ${median(finds).toFixed(0)} ms median (runs ${finds.map((x) => x.toFixed(0)).join(', ')}; 0 = no task over 50 ms)`)
