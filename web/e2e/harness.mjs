// Starts `tallowmere --browser` on a fixture home in a temporary folder and
// drives Debian's chromium against it with playwright-core. Never downloads
// a browser; never touches the real home.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:net'
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { isDeepStrictEqual } from 'node:util'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
export const repo = resolve(here, '..', '..')

export const CHROMIUM = process.env.TALLOWMERE_CHROMIUM || '/usr/bin/chromium'
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

export function tallowmere_binary() {
  return process.env.TALLOWMERE_BIN || join(repo, 'build', 'tallowmere')
}

// The fixture home, the data folder and the runtime folder, all in one
// temporary folder that is removed at the end. With tools, the home also
// gets Codex's folder, MCP configuration of both agents and Skill stores.
// With captures, the agents' request-capture folders (Claude Code's raw
// bodies, Codex's rollout traces) are folders of the temporary one, named to
// the backend the way the agents name them.
export function make_home({ tools = false, captures = false } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tallowmere-e2e-'))
  const home = join(root, 'home')
  cpSync(join(repo, 'tests', 'fixtures', 'claude-home'), home, { recursive: true })
  if (tools) cpSync(join(repo, 'tests', 'fixtures', 'tools-home'), home, { recursive: true })
  const run = join(root, 'run')
  mkdirSync(run, { mode: 0o700 })
  mkdirSync(join(root, 'data'))
  const dirs = { root, home, run, data: join(root, 'data') }
  if (captures) {
    dirs.captures = { claude: join(root, 'captures', 'claude'), codex: join(root, 'captures', 'codex') }
    mkdirSync(dirs.captures.claude, { recursive: true })
    mkdirSync(dirs.captures.codex, { recursive: true })
  }
  return dirs
}

function backend_env(dirs, extra) {
  const env = { ...process.env }
  for (const k of ['CLAUDE_CONFIG_DIR', 'CODEX_HOME', 'CODEX_ROLLOUT_TRACE_ROOT', 'OTEL_LOG_RAW_API_BODIES', 'DISPLAY', 'WAYLAND_DISPLAY']) {
    delete env[k]
  }
  return {
    ...env,
    HOME: dirs.home,
    TALLOWMERE_TEST_HOME: dirs.home,
    TALLOWMERE_DATA_DIR: dirs.data,
    XDG_RUNTIME_DIR: dirs.run,
    XDG_DATA_HOME: join(dirs.root, 'share'),
    // Start-up refreshes the price table: never from the real catalogues here.
    TALLOWMERE_PRICING_PRIMARY_BASE: 'http://127.0.0.1:1',
    TALLOWMERE_PRICING_SECONDARY_BASE: 'http://127.0.0.1:1',
    // No review runtime is started on the shared default port.
    TALLOWMERE_API_PORT: '0',
    ...(dirs.captures
      ? { OTEL_LOG_RAW_API_BODIES: 'file:' + dirs.captures.claude, CODEX_ROLLOUT_TRACE_ROOT: dirs.captures.codex }
      : {}),
    ...extra,
  }
}

// A start that fails ends the process, which rejects at once; this bound only
// stops one that hangs. The start itself costs about half a second of CPU
// (loading the GTK and WebKit libraries), which on a machine busy with other
// work stretches to tens of seconds of wall time, so the bound leaves room.
const START_BOUND_MS = 120000

// Resolves to {process, url} once the backend printed its address.
// `extra` adds to the environment (a catalogue server on loopback, say).
export function start_backend(dirs, extra = {}) {
  const child = spawn(tallowmere_binary(), ['--browser'], { env: backend_env(dirs, extra), stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  const started = Date.now()
  return new Promise((resolveStart, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`backend printed no address in ${Date.now() - started} ms:\n` + out + err)),
      START_BOUND_MS,
    )
    child.stderr.on('data', (d) => (err += d))
    child.stdout.on('data', (d) => {
      out += d
      const m = /(http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+)/.exec(out)
      if (m) {
        clearTimeout(timer)
        resolveStart({ process: child, url: m[1] })
      }
    })
    child.on('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`backend exited with ${code}:\n${out}${err}`))
    })
  })
}

// A loopback port that nothing listens on now, for a test that lets the
// program start its own review runtime (never the shared default port). It
// is drawn from outside the range the kernel hands out to connections and to
// servers asking for any port, where another test's connection could take it
// before the runtime binds it.
export async function free_port() {
  let [low, high] = [32768, 60999]
  try {
    ;[low, high] = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number)
  } catch {}
  let [from, to] = [Math.max(1024, low - 16384), low - 1]
  if (to - from < 1000) [from, to] = [high + 1, 65535]
  for (let tries = 0; to - from >= 1000 && tries < 200; tries++) {
    const port = from + Math.floor(Math.random() * (to - from + 1))
    if (await listens_once(port)) return String(port)
  }
  return String(await listens_once(0))
}

// Listens on `port` of 127.0.0.1 and lets it go: the port listened on, or
// null when it was taken.
function listens_once(port) {
  return new Promise((done) => {
    const server = createServer()
    server.once('error', () => done(null))
    server.listen(port, '127.0.0.1', () => {
      const bound = server.address().port
      server.close(() => done(bound))
    })
  })
}

export function stop_backend(child) {
  return new Promise((done) => {
    if (child.exitCode !== null) return done()
    child.once('exit', () => done())
    child.kill('SIGTERM')
    setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 5000)
  })
}

export async function launch_browser(dirs) {
  const profile = join(dirs.root, 'profile')
  mkdirSync(profile)
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    locale: 'en-US',
  })
}

// Opens a session from the page's address, as a link into the program
// would. The page leaves the program first, so that one fresh start of it
// reads the address: going to the address and then reloading could start
// two, and on a loaded machine the first got as far as its first requests
// (a trace read a test counts) before the reload ended it.
export async function open_session(page, base, path, { agent = 'claude', extra = '' } = {}) {
  await page.goto('about:blank')
  await page.goto(`${base}#agent=${agent}&session=${encodeURIComponent(path)}${extra}`)
  await page.waitForSelector('.transcript-view .row')
}

export function remove_home(dirs) {
  rmSync(dirs.root, { recursive: true, force: true })
}

// The page a spec drives: its errors go to `problems`, and each /ipc request
// to `calls` as {name, args}, in the order sent; `answered` is set on an
// entry once its reply has arrived whole.
export function watch_page(page, calls, problems) {
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  const pending = new Map()
  page.on('request', (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(r.url())
    if (!m) return
    const call = { name: m[1], args: JSON.parse(r.postData() || '{}') }
    calls.push(call)
    pending.set(r, call)
  })
  page.on('requestfinished', (r) => {
    const call = pending.get(r)
    if (call) call.answered = true
    pending.delete(r)
  })
  page.on('requestfailed', (r) => pending.delete(r))
}

// Waits until `test` (plain or async) holds, looking every 50 ms.
export async function until(test, ms = 20000) {
  const end = Date.now() + ms
  while (!(await test())) {
    if (Date.now() > end) throw new Error('timed out')
    await new Promise((r) => setTimeout(r, 50))
  }
}

// Reads `read()` (plain or async) until it gives `want`, then asserts on the
// last reading: deep equality, or a match when `want` is a RegExp. For what
// the page draws after the action that caused it (a reply, a timer, a frame):
// the value gets time to arrive, and a wrong one still fails showing what was
// read.
export async function settles(read, want, message, ms = 20000) {
  const holds = (v) => (want instanceof RegExp ? typeof v === 'string' && want.test(v) : isDeepStrictEqual(v, want))
  let last
  await until(async () => holds((last = await read())), ms).catch(() => {})
  if (want instanceof RegExp) assert.match(last, want, message)
  else assert.deepEqual(last, want, message)
}

// What `read()` gives once two readings `gap` ms apart agree: for places a
// list settles into over the frames after a change (rows measured, a
// scroll anchored), which no single event announces.
export async function steady(read, gap = 100, ms = 20000) {
  let last = await read()
  await until(async () => {
    await new Promise((r) => setTimeout(r, gap))
    const now = await read()
    const same = now !== undefined && isDeepStrictEqual(now, last)
    last = now
    return same
  }, ms)
  return last
}

// The review panel beside the open transcript of the page `page_of()` gives:
// the panel, opening it, and choosing a turn in one of its pickers.
export function review_panel_of(page_of) {
  const panel = () => page_of().locator('aside.review-panel')
  return {
    panel,
    async open_panel() {
      await page_of().locator('.transcript-head .review-toggle').click()
      await panel().waitFor()
    },
    async choose(picker, label) {
      await panel().locator(`.review-picker.${picker} .review-picker-trigger`).click()
      await panel()
        .locator(`.review-picker.${picker} .review-picker-option`, { has: page_of().getByText(label, { exact: true }) })
        .click()
    },
  }
}

// The review model page of the settings dialog: the page, opening the dialog
// on it, and closing the dialog.
export function model_settings_of(page_of) {
  const settings = () => page_of().locator('.review-model-settings')
  return {
    settings,
    async open_settings() {
      await page_of().locator('.footer-settings').click()
      await page_of().locator('.settings-tab[data-tab="review-model"]').click()
      await settings().locator('.rms-form').waitFor()
    },
    async close_settings() {
      await page_of().locator('.settings-close').click()
      await page_of().locator('.settings-dialog').waitFor({ state: 'detached' })
    },
  }
}
