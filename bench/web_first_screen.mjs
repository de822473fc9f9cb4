#!/usr/bin/env node
// How fast the interface shows a long session, in both transports: the
// desktop window (WebKitGTK under an Xvfb of its own, through
// build/tallowmere-window-bench) and the browser backend (build/tallowmere
// --browser with Debian's chromium), beside tallowmere-call for the same reply.
//
//     node bench/web_first_screen.mjs [--messages 20000] [--repeat 5] [--transport both|window|browser]
//     node bench/web_first_screen.mjs --session /path/to/home/.codex/sessions/.../rollout-....jsonl
//     node bench/web_first_screen.mjs --suite /path/to/big-sessions-home [--repeat 3]
//     node bench/web_first_screen.mjs --interleave /path/to/big-sessions-home [--rounds 3] [--builds build,OTHER/build]
//
// --suite runs the four sessions of the README's table one after another (1,600
// and 20,000 generated messages with --repeat runs each, and the largest
// Claude Code session and Codex rollout of the given home once each) and ends
// with that table in Markdown, the load average at each session's start and
// end beside it.
//
// --interleave takes the largest Claude Code session and Codex rollout of the
// given home and runs, round after round, each session through
// tallowmere-call (after a warm-up run), the window and chromium (one load each,
// the program started afresh), once with each build of --builds
// (the folder of a `make build`), so that every figure of a round meets the
// same load; the builds take turns going first from round to round, since
// the one that goes first in a round tends to meet a calmer machine; it ends with the medians per build, session and transport, each
// beside the median tallowmere-call time of the same build and session, and
// the load average over the whole run.
//
// With --messages it writes one Claude Code session of that many messages
// (prompts with Markdown, thinking, tool calls with results, answers with
// code) into a temporary home; with --session it copies that session file
// (which must lie under a .claude or .codex folder) into one. The probe
// (bench/first_screen_probe.js) runs before the page's own scripts and times,
// from the navigation's start, the first list_projects request, and from the
// click on the session (the read_session request leaving the page), its
// response head, the first rows drawn and the moment the whole transcript is
// scrollable (its height stops changing). In the window the first rows are
// drawn at the window's first draw after the frame that took them in began
// (tallowmere-window-bench records its draws): that is when the screen
// changes, where the page's own mark (a task after that frame) can come
// later, behind the page's other tasks; chromium has only the page's mark. Prints medians and every run;
// asserts nothing. Needs `make build` (the web build embedded in
// build/tallowmere, and build/tallowmere-window-bench).
import { spawn, spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { loadavg } from 'node:os'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, repo, start_backend, stop_backend } from '../web/e2e/harness.mjs'
import { largest_session, place_session } from './bench_session.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : fallback
}
const MESSAGES = Number(arg('--messages', 20000))
const REPEAT = Number(arg('--repeat', 5))
const SESSION = arg('--session', null)
const SUITE = arg('--suite', null)
const TRANSPORT = arg('--transport', 'both')
const BUILD = arg('--build', join(repo, 'build'))
const INTERLEAVE = arg('--interleave', null)
const ROUNDS = Number(arg('--rounds', 3))
const BUILDS = (arg('--builds', null) ?? BUILD).split(',')
const PROBE = readFileSync(join(repo, 'bench', 'first_screen_probe.js'), 'utf8')
const SID = '44444444-4444-4444-8444-444444444444'
const DONE_MS = 1500 // the transcript's height unchanged this long: all of it is there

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

// The session file inside the temporary home, and its agent.
function place_spec(dirs, spec) {
  if (!spec.session) {
    const path = join(dirs.home, '.claude/projects/-work-bench', `${SID}.jsonl`)
    mkdirSync(dirname(path), { recursive: true })
    writeFileSync(path, session_lines(spec.messages).join('\n') + '\n')
    return { path, agent: 'claude' }
  }
  return place_session(dirs, spec.session)
}

function env_for(dirs) {
  const env = { ...process.env }
  for (const k of ['CLAUDE_CONFIG_DIR', 'CODEX_HOME', 'CODEX_ROLLOUT_TRACE_ROOT', 'OTEL_LOG_RAW_API_BODIES', 'DISPLAY', 'WAYLAND_DISPLAY']) delete env[k]
  return { ...env, HOME: dirs.home, TALLOWMERE_TEST_HOME: dirs.home, TALLOWMERE_DATA_DIR: dirs.data, XDG_RUNTIME_DIR: dirs.run, XDG_DATA_HOME: join(dirs.root, 'share'),
    TALLOWMERE_PRICING_PRIMARY_BASE: 'http://127.0.0.1:1', TALLOWMERE_PRICING_SECONDARY_BASE: 'http://127.0.0.1:1', TALLOWMERE_API_PORT: '0' }
}

// With repeat 0 the one run is taken cold, with no warm-up before it.
async function browser_runs(dirs, session, repeat, build = BUILD) {
  process.env.TALLOWMERE_BIN = join(build, 'tallowmere')
  const backend = await start_backend(dirs)
  // A browser that does not start must not leave the backend running.
  const context = await launch_browser(dirs).catch(async (e) => {
    await stop_backend(backend.process)
    throw e
  })
  const runs = []
  try {
    await context.addInitScript(PROBE)
    const page = context.pages()[0] ?? (await context.newPage())
    await page.goto(`${backend.url}#agent=${session.agent}&session=${encodeURIComponent(session.path)}`)
    for (let i = 0; i <= repeat; i++) {
      await page.reload()
      await page.waitForFunction(
        (done) => {
          const b = window.__bench
          return b && b.firstRows > 0 && performance.now() - b.lastGrowth >= done
        },
        DONE_MS,
        { timeout: 300000, polling: 25 },
      )
      const b = await page.evaluate(() => window.__bench)
      if (i > 0 || repeat === 0) runs.push(b) // the first load warms the caches
    }
  } finally {
    await context.close()
    await stop_backend(backend.process)
    rmSync(join(dirs.root, 'profile'), { recursive: true, force: true }) // the next launch makes its own
  }
  return runs
}

async function window_runs(dirs, session, repeat, build = BUILD) {
  const bin = join(build, 'tallowmere-window-bench')
  if (!existsSync(bin)) throw new Error(`${bin} is missing: make build`)
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: ['ignore', 'pipe', 'ignore'] })
  const display = await new Promise((done, fail) => {
    let out = ''
    xvfb.stdout.on('data', (d) => {
      out += d
      if (out.includes('\n')) done(':' + out.trim())
    })
    xvfb.on('exit', () => fail(new Error('Xvfb did not start')))
  })
  try {
    const probe = join(dirs.root, 'probe.js')
    writeFileSync(probe, PROBE)
    const child = spawn(bin, ['--probe', probe, '--agent', session.agent, '--session', session.path, '--repeat', String(repeat)], {
      env: { ...env_for(dirs), DISPLAY: display },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    let out = ''
    let err = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (err += d))
    const code = await new Promise((done) => child.on('exit', done))
    const runs = out.split('\n').filter(Boolean).map((l) => JSON.parse(l))
    if (code !== 0 || runs.some((r) => r.timedOut)) throw new Error(`window bench failed (${code}):\n${out}${err}`)
    return runs.filter((r) => r.run > 0 || repeat === 0)
  } finally {
    xvfb.kill()
  }
}

// tallowmere-call for the same reply: wall time of each run, and the reply's size.
function call_runs(dirs, session, repeat, build = BUILD) {
  const times = []
  let bytes = 0
  const out = join(dirs.root, 'reply.json')
  for (let i = 0; i <= repeat; i++) {
    const t0 = process.hrtime.bigint()
    const r = spawnSync('sh', ['-c', `"$0" read_session "$1" > "$2"`, join(build, 'tallowmere-call'), JSON.stringify({ agent: session.agent, path: session.path }), out], { env: env_for(dirs) })
    const ms = Number(process.hrtime.bigint() - t0) / 1e6
    if (r.status !== 0) throw new Error('tallowmere-call failed: ' + r.stderr)
    bytes = statSync(out).size
    if (i > 0) times.push(ms)
  }
  return { times, bytes }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.floor(s.length / 2)]
}
const line = (label, xs) => console.log(`  ${label}: median ${median(xs).toFixed(0)} ms (runs: ${xs.map((x) => x.toFixed(0)).join(', ')})`)

function report(name, runs) {
  console.log(`${name} (rows on the first screen: ${runs[runs.length - 1].rows})`)
  line('navigation to the first list_projects request', runs.map((r) => r.listProjects))
  line('click to the reply head', runs.map((r) => r.readHead - r.readStart))
  if (runs.every((r) => r.readBody)) line('click to the reply read', runs.map((r) => r.readBody - r.readStart))
  if (runs.every((r) => r.readParsed)) line('click to the reply parsed', runs.map((r) => r.readParsed - r.readStart))
  if (runs.every((r) => r.wholeIn)) line('click to the whole transcript in the page (live watch asked)', runs.map((r) => r.wholeIn - r.readStart))
  if (runs.every((r) => r.traceAsked)) line('click to the model requests asked', runs.map((r) => r.traceAsked - r.readStart))
  if (runs.every((r) => r.traceHead)) line("click to the model requests' reply head", runs.map((r) => r.traceHead - r.readStart))
  line('click to the first rows in the document', runs.map((r) => r.rowsInDom - r.readStart))
  if (runs.every((r) => r.frameStart)) line('click to the frame after them begun', runs.map((r) => r.frameStart - r.readStart))
  if (runs.every((r) => r.rowsShown)) line("click to the task after that frame (the page's mark)", runs.map((r) => r.firstRows - r.readStart))
  line('click to the first rows drawn', runs.map((r) => drawn(r) - r.readStart))
  line('click to the whole transcript scrollable', runs.map((r) => Math.max(r.lastGrowth, drawn(r)) - r.readStart))
}

// When the first rows were drawn: on the screen where the window tells it,
// else the page's mark.
const drawn = (r) => r.rowsShown ?? r.firstRows

const load = () => loadavg()[0].toFixed(1)

// One session through tallowmere-call and both transports; the medians for the table.
async function run_one(spec) {
  const dirs = make_home()
  try {
    const loadBefore = load()
    const session = place_spec(dirs, spec)
    const size = statSync(session.path).size
    const call = call_runs(dirs, session, spec.repeat)
    const name = spec.session ? `${spec.session.split('/').pop()}` : `${spec.messages} generated messages`
    console.log(`session: ${name} (${session.agent}, ${(size / 1e6).toFixed(1)} MB; read_session reply ${(call.bytes / 1e6).toFixed(1)} MB); repeat ${spec.repeat} after a warm-up; load average ${loadBefore}`)
    line('tallowmere-call read_session', call.times)
    const rows = []
    const add = (transport, runs) => {
      report(transport, runs)
      const m = (f) => median(runs.map(f)).toFixed(0)
      rows.push([transport.startsWith('desktop') ? 'window' : 'chromium', m((r) => r.listProjects), m((r) => r.readHead - r.readStart),
        m((r) => drawn(r) - r.readStart), m((r) => Math.max(r.lastGrowth, drawn(r)) - r.readStart)])
    }
    if (TRANSPORT !== 'browser') add('desktop window (WebKitGTK, Xvfb)', await window_runs(dirs, session, spec.repeat))
    if (TRANSPORT !== 'window') add('browser (chromium)', await browser_runs(dirs, session, spec.repeat))
    const label = spec.session
      ? `${session.agent === 'codex' ? 'Codex' : 'Claude'} ${(size / 1e6).toFixed(0)} MB (${(call.bytes / 1e6).toFixed(1)} MB)`
      : `${spec.messages.toLocaleString('en')} msgs, ${(size / 1e6).toFixed(1)} MB (${(call.bytes / 1e6).toFixed(1)} MB)`
    const loads = `${loadBefore}–${load()}`
    return rows.map((r) => `| ${label} | ${r[0]} | ${r[1]} | ${r[2]} | ${r[3]} | ${r[4]} | ${median(call.times).toFixed(0)} | ${loads} |`)
  } finally {
    remove_home(dirs)
  }
}

// Both large sessions, every build, round after round (see the head).
async function interleaved(dir) {
  const dirs = make_home()
  try {
    const files = [join(dir, '.claude', 'projects'), join(dir, '.codex', 'sessions')].map(largest_session).filter(Boolean)
    const sessions = files.map((f) => ({ ...place_session(dirs, f), size: statSync(f).size }))
    const loads = [load()]
    const got = new Map() // build, session → { call, bytes, window, browser }
    const at = (build, session) => {
      const key = `${build}\u0000${session.path}`
      if (!got.has(key)) got.set(key, { call: [], bytes: 0, window: [], browser: [] })
      return got.get(key)
    }
    for (let round = 0; round < ROUNDS; round++) {
      for (const session of sessions) {
        const order = round % 2 === 0 ? BUILDS : [...BUILDS].reverse()
        for (const build of order) {
          console.log(`round ${round + 1}: ${session.agent} with ${build}`)
          const g = at(build, session)
          const call = call_runs(dirs, session, 1, build)
          g.call.push(...call.times)
          g.bytes = call.bytes
          // A run that fails (the window's bound is 180 s) is told and left out.
          const take = async (list, transport, runs) => {
            try {
              const got = await runs()
              list.push(...got)
              for (const r of got) console.log(`  ${transport}: reply head ${(r.readHead - r.readStart).toFixed(0)}, first rows ${(drawn(r) - r.readStart).toFixed(0)}, whole transcript in ${r.wholeIn ? (r.wholeIn - r.readStart).toFixed(0) : '-'}, model requests asked → reply head ${(r.traces ?? []).map(([a, h]) => `${(a - r.readStart).toFixed(0)} → ${h ? (h - r.readStart).toFixed(0) : '-'}`).join(', ') || '-'}, all scrollable ${(Math.max(r.lastGrowth, drawn(r)) - r.readStart).toFixed(0)} ms`)
            } catch (e) {
              console.log(`  ${transport}: failed: ${String(e.message).split('\n').slice(0, 2).join(' ')}`)
            }
          }
          if (TRANSPORT !== 'browser') await take(g.window, 'window', () => window_runs(dirs, session, 0, build))
          if (TRANSPORT !== 'window') await take(g.browser, 'chromium', () => browser_runs(dirs, session, 0, build))
          loads.push(load())
          console.log(`round ${round + 1}: ${session.agent} with ${build} done (tallowmere-call ${call.times.map((x) => x.toFixed(0)).join(', ')} ms; load ${load()})`)
        }
      }
    }
    const head = (r) => r.readHead - r.readStart
    const first = (r) => drawn(r) - r.readStart
    const whole = (r) => Math.max(r.lastGrowth, drawn(r)) - r.readStart
    const inPage = (r) => (r.wholeIn ?? Infinity) - r.readStart
    const runs = (xs, f) => xs.map((r) => f(r).toFixed(0)).join(', ')
    console.log(`\n${ROUNDS} rounds, load average ${Math.min(...loads.map(Number))}–${Math.max(...loads.map(Number))} (1-minute, at each step)`)
    console.log('\n| build | session (reply) | transport | click → reply head | click → first rows drawn | click → whole transcript in | click → all scrollable | tallowmere-call | whole in ÷ call | scrollable ÷ call |')
    console.log('|---|---|---|---|---|---|---|---|---|---|')
    for (const build of BUILDS) {
      for (const session of sessions) {
        const g = at(build, session)
        const call = median(g.call)
        const label = `${session.agent === 'codex' ? 'Codex' : 'Claude'} ${(session.size / 1e6).toFixed(0)} MB (${(g.bytes / 1e6).toFixed(1)} MB)`
        for (const [transport, xs] of [['window', g.window], ['chromium', g.browser]]) {
          if (xs.length === 0) continue
          const w = median(xs.map(whole))
          const i = median(xs.map(inPage))
          console.log(`| ${build} | ${label} | ${transport} | ${median(xs.map(head)).toFixed(0)} | ${median(xs.map(first)).toFixed(0)} (${runs(xs, first)}) | ${i.toFixed(0)} (${runs(xs, inPage)}) | ${w.toFixed(0)} (${runs(xs, whole)}) | ${call.toFixed(0)} (${g.call.map((x) => x.toFixed(0)).join(', ')}) | ${(i / call).toFixed(1)}× | ${(w / call).toFixed(1)}× |`)
        }
      }
    }
  } finally {
    remove_home(dirs)
  }
}

if (INTERLEAVE) {
  await interleaved(INTERLEAVE)
  process.exit(0)
}

const specs = SUITE
  ? [
      { messages: 1600, repeat: REPEAT },
      { messages: 20000, repeat: REPEAT },
      ...[join(SUITE, '.claude', 'projects'), join(SUITE, '.codex', 'sessions')].map(largest_session).filter(Boolean).map((session) => ({ session, repeat: 1 })),
    ]
  : [{ messages: MESSAGES, session: SESSION, repeat: REPEAT }]
const table = []
for (const spec of specs) table.push(...(await run_one(spec)))
console.log('\n| session (reply) | transport | nav → list_projects | click → reply head | click → first rows drawn | click → all scrollable | tallowmere-call | load average |')
console.log('|---|---|---|---|---|---|---|---|')
for (const row of table) console.log(row)
