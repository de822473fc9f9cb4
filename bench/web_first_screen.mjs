#!/usr/bin/env node
// How long the transcript view takes to show its first screen of a long
// session once the read_session reply has arrived.
//
//     node bench/web_first_screen.mjs [--messages 20000] [--repeat 5]
//
// Writes one Claude Code session of that many messages (prompts with
// Markdown, thinking, tool calls with results, answers with code) into a
// temporary home, starts `build/tallowmere --browser` on it, opens the
// session in Debian's chromium and measures, in the page, up to the paint of
// the first rows (element timing): from the moment the parsed reply reaches
// the page's code (the end of the bridge's JSON.parse of the reply), and from
// the end of the HTTP response (which adds the browser's reading of the body
// and the parse). Prints medians and every run; asserts nothing. Needs the
// web build embedded in build/tallowmere (make run builds both).
import { writeFileSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend } from '../web/e2e/harness.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const MESSAGES = arg('--messages', 20000)
const REPEAT = arg('--repeat', 5)
const SID = '44444444-4444-4444-8444-444444444444'

// A deterministic session: turns of six messages until the count is reached.
function session_lines(count) {
  const lines = []
  let parent = null
  let n = 0
  const t0 = Date.UTC(2026, 0, 5, 9, 0, 0)
  const rec = (type, message) => {
    const uuid = `m-${n}`
    const ts = new Date(t0 + n * 7000).toISOString()
    lines.push(JSON.stringify({ type, uuid, parentUuid: parent, sessionId: SID, timestamp: ts, cwd: '/work/bench', isSidechain: false, message }))
    parent = uuid
    n += 1
  }
  for (let turn = 0; n < count; turn++) {
    const assistant = (content) => rec('assistant', { role: 'assistant', model: 'claude-sonnet-4-5', id: `msg-${n}`, content })
    rec('user', { role: 'user', content: `Turn ${turn}: please look at **src/module_${turn % 97}.ts** and fix the \`parse_line\` helper.\n\n- keep the API\n- add a test` })
    if (n >= count) break
    assistant([
      { type: 'thinking', thinking: `The helper in module ${turn % 97} splits on blanks; it should respect quotes.`, signature: 's' },
      { type: 'tool_use', id: `toolu_r${turn}`, name: 'Read', input: { file_path: `/work/bench/src/module_${turn % 97}.ts` } },
    ])
    if (n >= count) break
    rec('user', { role: 'user', content: [{ type: 'tool_result', tool_use_id: `toolu_r${turn}`, content: Array.from({ length: 40 }, (_, i) => `${i + 1}\tconst line${i} = parse(input[${i}])`).join('\n') }] })
    if (n >= count) break
    assistant([{ type: 'tool_use', id: `toolu_b${turn}`, name: 'Bash', input: { command: `npm test -- module_${turn % 97}`, description: 'Run the tests' } }])
    if (n >= count) break
    rec('user', { role: 'user', content: [{ type: 'tool_result', tool_use_id: `toolu_b${turn}`, content: `PASS src/module_${turn % 97}.test.ts\nTests: 12 passed` }] })
    if (n >= count) break
    assistant([{ type: 'text', text: `Fixed in turn ${turn}:\n\n\`\`\`ts\nexport function parse_line(s: string): string[] {\n  return s.match(/"[^"]*"|\\S+/g) ?? []\n}\n\`\`\`\n\n| case | before | after |\n|---|---|---|\n| quoted | split | kept |` }])
  }
  return lines
}

// Observers installed before the page's scripts run: the end of the
// read_session response, and the paint time of the first rows' text (element
// timing marks every element of the rows seen when they are first inserted).
function measure_in_page() {
  window.__bench = { replyEnd: null, parsed: null, firstRows: null }
  const parse = JSON.parse
  JSON.parse = function (text, reviver) {
    const value = parse.call(this, text, reviver)
    if (typeof text === 'string' && text.length > 1 << 20 && text.includes('"schemaVersion"')) window.__bench.parsed = performance.now()
    return value
  }
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.name.includes('/ipc/read_session')) window.__bench.replyEnd = e.responseEnd
  }).observe({ type: 'resource', buffered: true })
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.identifier === 'bench-row' && window.__bench.firstRows === null) window.__bench.firstRows = e.renderTime || e.loadTime
    }
  }).observe({ type: 'element', buffered: true })
  let marked = false
  const seen = new MutationObserver(() => {
    const rows = document.querySelector('.transcript-rows')
    if (marked || !rows?.querySelector('.row')) return
    marked = true
    seen.disconnect()
    for (const el of rows.querySelectorAll('.row *')) el.setAttribute('elementtiming', 'bench-row')
  })
  document.addEventListener('DOMContentLoaded', () => seen.observe(document.body, { childList: true, subtree: true }))
}

const dirs = make_home()
let backend
let context
try {
  const path = join(dirs.home, '.claude/projects/-work-bench', `${SID}.jsonl`)
  mkdirSync(join(dirs.home, '.claude/projects/-work-bench'), { recursive: true })
  writeFileSync(path, session_lines(MESSAGES).join('\n') + '\n')
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  await context.addInitScript(measure_in_page)
  const page = context.pages()[0] ?? (await context.newPage())
  const fromParsed = []
  const fromResponse = []
  let rowsShown = 0
  for (let i = 0; i < REPEAT + 1; i++) {
    if (i === 0) await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(path)}`)
    await page.reload()
    await page.waitForFunction(() => window.__bench.firstRows !== null && window.__bench.replyEnd !== null && window.__bench.parsed !== null, null, { timeout: 120000 })
    const r = await page.evaluate(() => ({ ...window.__bench, rows: document.querySelectorAll('.transcript-rows .row').length }))
    rowsShown = r.rows
    if (i === 0) continue // the first load warms the caches
    fromParsed.push(r.firstRows - r.parsed)
    fromResponse.push(r.firstRows - r.replyEnd)
  }
  const report = (label, runs) => {
    const sorted = [...runs].sort((a, b) => a - b)
    const median = sorted[Math.floor(sorted.length / 2)]
    console.log(`${label}: median ${median.toFixed(0)} ms (runs: ${runs.map((r) => r.toFixed(0)).join(', ')} ms)`)
  }
  console.log(`messages: ${MESSAGES}, rows rendered on the first screen: ${rowsShown}`)
  report('first screen after the parsed reply', fromParsed)
  report('first screen after the HTTP response end', fromResponse)
} finally {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  remove_home(dirs)
}
