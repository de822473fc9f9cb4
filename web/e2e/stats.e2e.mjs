// The statistics view end to end, on a home dated relative to now: the
// requests it sends, the hero's figures, ranges and scopes, session
// statistics, the price table's poll and retry against a catalogue server on
// loopback, unreadable sessions, and that the view and its charting library
// load only when first opened.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { createServer } from 'node:http'
import { mkdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, until } from './harness.mjs'
import { catalogue_body, write_price_cache, write_stats_home } from './stats_home.mjs'

const pad = (n) => String(n).padStart(2, '0')
const ymd = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`

// A backend on a generated home with a page that records every /ipc request
// and every console error.
async function open_app(setup, extraEnv = {}) {
  const dirs = make_home()
  const files = write_stats_home(dirs.home)
  setup?.(dirs, files)
  const backend = await start_backend(dirs, extraEnv)
  const context = await launch_browser(dirs)
  const page = context.pages()[0] ?? (await context.newPage())
  const app = { dirs, files, backend, context, page, ipc: [], errors: [], scripts: [] }
  page.on('request', (req) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(req.url())
    if (m) app.ipc.push({ name: m[1], body: JSON.parse(req.postData() || '{}'), at: Date.now() })
    else if (req.resourceType() === 'script') app.scripts.push(req.url())
  })
  page.on('console', (msg) => msg.type() === 'error' && app.errors.push(msg.text()))
  await page.goto(backend.url)
  await page.waitForSelector('.project-entry')
  return app
}

async function close_app(app) {
  await app?.context?.close()
  if (app?.backend) await stop_backend(app.backend.process)
  if (app?.dirs) remove_home(app.dirs)
}

const calls = (app, name) => app.ipc.filter((c) => c.name === name)
const text = (page, sel) => page.locator(sel).first().innerText()
const figure = (page, name) => page.locator(`.stats-token[data-figure="${name}"] strong`).innerText()
const done = (page) => page.waitForSelector('.stats-hero:not(:has(.stats-hero-progress))')

// A catalogue server on 127.0.0.1 whose answers the test sets; a held answer
// waits until released.
function catalogue_server() {
  const held = []
  const server = createServer((req, res) => {
    const answer = () => {
      const a = server.answer
      res.writeHead(a.status, { 'Content-Type': 'application/json' })
      res.end(a.body)
    }
    server.hits.push(req.url)
    if (server.hold) held.push(answer)
    else answer()
  })
  server.hits = []
  server.hold = false
  server.answer = { status: 503, body: '' }
  server.release = () => held.splice(0).forEach((f) => f())
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      server.base = `http://127.0.0.1:${server.address().port}`
      resolve(server)
    }),
  )
}
async function wait_for(ok, ms = 10000) {
  for (const end = Date.now() + ms; !ok() && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50))
  assert.ok(ok(), 'condition not reached')
}

const catalogue_env = (server) => ({ TALLOWMERE_PRICING_PRIMARY_BASE: server.base, TALLOWMERE_PRICING_SECONDARY_BASE: server.base })

describe('global statistics', () => {
  let app
  before(async () => {
    app = await open_app((dirs) => write_price_cache(dirs.data))
  })
  after(() => close_app(app))

  it('loads the view and chart.js only when first opened, without a CSP violation', async () => {
    const before = app.scripts.length
    assert.ok(!app.scripts.some((u) => /StatsView/.test(u)))
    await app.page.click('.footer-stats')
    await app.page.waitForSelector('.stats-root')
    assert.ok(app.scripts.slice(before).some((u) => /StatsView/.test(u)), app.scripts.join('\n'))
    await app.page.waitForSelector('.stats-daily canvas')
    assert.deepEqual(app.errors.filter((e) => /Content Security Policy|Refused/.test(e)), [])
  })

  it('reads the price status, then starts the first request, and shows the golden summary', async () => {
    const names = app.ipc.map((c) => c.name).filter((n) => n === 'pricing_status' || n === 'start_agent_stats')
    assert.deepEqual(names.slice(0, 2), ['pricing_status', 'start_agent_stats'])
    assert.deepEqual(calls(app, 'start_agent_stats')[0].body, { scope: 'all', range: 'months3', requestId: 1 })
    const page = app.page
    await done(page)
    assert.equal(await text(page, '.stats-hero-scope'), 'All agents · 3 months')
    assert.equal(await text(page, '.stats-card-cost .stats-cost-text'), '$13.15')
    assert.equal(await text(page, '.stats-card-calls .stats-card-value'), '4')
    assert.equal(await text(page, '.stats-card-sessions .stats-card-value'), '3')
    assert.equal(await text(page, '.stats-card-cache .stats-card-value'), '61.8%')
    const figures = {}
    for (const f of ['in', 'out', 'cached', 'written', 'total']) figures[f] = await figure(page, f)
    assert.deepEqual(figures, { in: '1.5K', out: '500', cached: '3.4K', written: '600', total: '6K' })
    // Rows of the bar lists and the charts' tables come from the same summary.
    assert.deepEqual(await page.$$eval('.stats-daily table tbody tr', (rs) => rs.length), 2)
    assert.ok((await page.locator('.stats-bar-name').first().innerText()) === 'alpha')
  })

  it('"7 days" cancels the running id before starting the next and stores the range', async () => {
    const page = app.page
    app.ipc = []
    await page.click('.stats-pill[data-range="days7"]')
    await page.waitForFunction(() => localStorage.getItem('statsRange:v1') === 'days7')
    await wait_for(() => calls(app, 'start_agent_stats').length === 1)
    await done(page)
    const seq = app.ipc.filter((c) => c.name === 'cancel_stats' || c.name === 'start_agent_stats').map((c) => [c.name, c.body])
    assert.deepEqual(seq, [
      ['cancel_stats', { requestId: 1 }],
      ['start_agent_stats', { scope: 'all', range: 'days7', requestId: 2 }],
    ])
  })

  it('Custom from a named range starts a request and opens the picker; Custom again only toggles it', async () => {
    const page = app.page
    await done(page)
    app.ipc = []
    await page.click('.stats-custom')
    await page.waitForSelector('.stats-picker')
    const now = new Date()
    const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6)
    const want = `custom:${ymd(start)}:${ymd(now)}`
    assert.equal(await page.evaluate(() => localStorage.getItem('statsRange:v1')), want)
    await page.waitForFunction(() => document.querySelectorAll('.stats-day').length > 0)
    const starts = () => calls(app, 'start_agent_stats').map((c) => c.body.range)
    await wait_for(() => starts().length === 1)
    assert.deepEqual(starts(), [want])
    // Days after today cannot be chosen.
    const tomorrow = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1)
    const later = page.locator(`.stats-day[data-date="${ymd(tomorrow)}"]`)
    if (await later.count()) assert.ok(await later.isDisabled())
    await page.click('.stats-custom')
    await page.waitForSelector('.stats-picker', { state: 'detached' })
    await page.click('.stats-custom')
    await page.waitForSelector('.stats-picker')
    await page.click('.stats-custom')
    assert.deepEqual(starts(), [want])
  })

  it('"Today" with activity today shows the one-day summary instead of the daily chart', async () => {
    const page = app.page
    await page.click('.stats-pill[data-range="today"]')
    await done(page)
    await page.waitForSelector('.stats-one-day')
    assert.equal(await page.locator('.stats-daily canvas').count(), 0)
    assert.match(await text(page, '.stats-one-day'), new RegExp(`^${ymd(new Date())}`))
    assert.match(await text(page, '.stats-one-day'), /3\s+calls/)
  })

  it('a stored scope outside the three offered becomes "all"', async () => {
    const page = app.page
    await page.evaluate(() => localStorage.setItem('statsScope:v1', 'kimicode'))
    await page.reload()
    await page.waitForSelector('.project-entry')
    await page.click('.footer-stats')
    await page.waitForSelector('.stats-root')
    await page.waitForFunction(() => localStorage.getItem('statsScope:v1') === 'all')
    assert.equal(await page.locator('.stats-pill[data-scope="all"].active').count(), 1)
  })
})

describe('Codex in scope without cache writes, and no price table', () => {
  let app
  before(async () => {
    // Codex as its current versions record usage: no cache-write figure. The
    // Top sessions rows get dates of different lengths ("Today 12:00" and a
    // full date). No price cache, and the catalogues cannot be reached.
    app = await open_app((dirs, files) => {
      writeFileSync(files.codex, readFileSync(files.codex, 'utf8').replaceAll('"cache_write_input_tokens":0,', ''))
      const old = new Date(Date.now() - 3 * 86400_000)
      utimesSync(files.claude[1], old, old)
    })
    await app.page.click('.footer-stats')
    await done(app.page)
  })
  after(() => close_app(app))

  it('shows the cache hit rate and leaves out only the unknown cache writes', async () => {
    const { page } = app
    assert.equal(await text(page, '.stats-card-cache .stats-card-value'), '61.8%')
    assert.equal(await page.locator('.stats-token[data-figure="written"]').count(), 0)
    assert.doesNotMatch(await text(page, '.stats-hero'), /Unknown written/)
    assert.equal(await figure(page, 'cached'), '3.4K')
  })

  it('lines the Top sessions titles up whatever the length of their dates', async () => {
    const rows = await app.page.$$eval('.stats-sessions .stats-bar-row', (rs) =>
      rs.map((r) => ({
        date: r.querySelector('.stats-session-date').textContent,
        cut: r.querySelector('.stats-session-date').scrollWidth > r.querySelector('.stats-session-date').clientWidth,
        x: Math.round(r.querySelector('.stats-session-title').getBoundingClientRect().x),
      })),
    )
    assert.equal(rows.length, 3)
    assert.ok(rows.some((r) => /^Today /.test(r.date)) && rows.some((r) => /^\d{4}-\d{2}-\d{2} /.test(r.date)), JSON.stringify(rows))
    assert.deepEqual(new Set(rows.map((r) => r.x)).size, 1, JSON.stringify(rows))
    assert.deepEqual(rows.filter((r) => r.cut), [])
  })

  it('says why the costs are unknown when no price table could be loaded', async () => {
    const { page } = app
    assert.equal(await text(page, '.stats-card-cost .stats-cost-text'), 'Unknown')
    await page.waitForSelector('.stats-price-missing')
    assert.equal(await text(page, '.stats-price-missing'), 'No price table could be loaded, so costs are unknown')
    assert.equal(await page.locator('.stats-price-retry').count(), 1)
  })
})

describe('session statistics', () => {
  let app
  before(async () => {
    app = await open_app((dirs) => write_price_cache(dirs.data))
  })
  after(() => close_app(app))

  for (const [agent, pick, project, label, title] of [
    ['claude', (f) => f.claude[0], () => '-work-alpha', 'Session time', 'alpha today'],
    ['codex', (f) => f.codex, () => join(app.dirs.home, 'alpha'), 'Completed turn time', 'codex work'],
  ]) {
    it(`a ${agent} session: scope, title and duration label; closing cancels the request`, async () => {
      const { page } = app
      const path = pick(app.files)
      await page.click(`.agent-switch-item[data-agent="${agent}"]`)
      await page.click(`.project-entry[data-dir="${project()}"]`)
      await page.locator('.session-row', { hasText: title }).first().click()
      await page.waitForSelector('.session-stats')
      app.ipc = []
      await page.click('.session-stats')
      await page.waitForSelector('.stats-root.session-mode')
      await page.waitForFunction(() => document.querySelector('.stats-token[data-figure="duration"]'))
      await wait_for(() => calls(app, 'start_agent_stats').length > 0)
      const start = calls(app, 'start_agent_stats')[0]
      assert.deepEqual({ ...start.body, requestId: 0 }, { scope: `session:${agent}:${path}`, range: 'months3', requestId: 0 })
      assert.equal(await text(app.page, '.stats-title'), `Session statistics · ${title}`)
      assert.match(await page.locator('.stats-token[data-figure="duration"]').innerText(), new RegExp(label))
      await page.click('.stats-close')
      await page.waitForSelector('.stats-root', { state: 'detached' })
      await until(() => calls(app, 'cancel_stats').length > 0).catch(() => {})
      const cancel = calls(app, 'cancel_stats').at(-1)
      assert.deepEqual(cancel?.body, { requestId: start.body.requestId })
    })
  }
})

describe('price table still loading', () => {
  let app
  let server
  before(async () => {
    server = await catalogue_server()
    server.hold = true
    app = await open_app(null, catalogue_env(server))
  })
  after(async () => {
    server?.release()
    await close_app(app)
    server?.close()
  })

  it('shows every cost as Unknown, polls about every second and recomputes once the table loads', async () => {
    const { page } = app
    await page.click('.footer-stats')
    await done(page)
    assert.equal(await text(page, '.stats-card-cost .stats-cost-text'), 'Unknown')
    assert.deepEqual(await page.$$eval('.stats-bar-cost', (els) => [...new Set(els.map((e) => e.textContent.trim()))]), ['Unknown'])
    await new Promise((r) => setTimeout(r, 2600))
    const polls = calls(app, 'pricing_status')
    assert.ok(polls.length >= 3, `${polls.length} reads`)
    // The times are those at which this process saw each request: one seen
    // late on a loaded machine shortens the gap to the next.
    const gaps = polls.slice(1).map((p, i) => p.at - polls[i].at)
    assert.ok(gaps.slice(1).every((g) => g >= 500 && g < 3500), gaps.join(','))
    assert.equal(calls(app, 'start_agent_stats').length, 1)
    server.answer = { status: 200, body: catalogue_body() }
    server.hold = false
    server.release()
    await page.waitForFunction(() => document.querySelector('.stats-card-cost .stats-cost-text')?.textContent.trim() === '$13.15', null, { timeout: 15000 })
    const starts = calls(app, 'start_agent_stats').map((c) => c.body.requestId)
    assert.deepEqual(starts, [1, 2])
  })
})

describe('catalogues failing and unreadable sessions', () => {
  let app
  let server
  before(async () => {
    server = await catalogue_server()
    // A session file that cannot be read: not UTF-8.
    app = await open_app((dirs) => {
      const dir = join(dirs.home, '.claude', 'projects', '-work-broken')
      mkdirSync(dir, { recursive: true })
      writeFileSync(join(dir, '0b0b0b0b-0000-4000-8000-000000000001.jsonl'), Buffer.from([0xff, 0xfe, 0x7b, 0x7d, 0x0a]))
    }, catalogue_env(server))
  })
  after(async () => {
    await close_app(app)
    server?.close()
  })

  it('the cost card retries the price table', async () => {
    const { page } = app
    await page.click('.footer-stats')
    await page.waitForSelector('.stats-price-retry', { timeout: 15000 })
    app.ipc = []
    await page.click('.stats-price-retry')
    await wait_for(() => calls(app, 'refresh_pricing').length === 1)
    await page.waitForSelector('.stats-price-retry:not([disabled])')
  })

  it('an unreadable session makes cost and total tokens Unknown', async () => {
    const { page } = app
    await done(page)
    assert.equal(await text(page, '.stats-card-cost .stats-cost-text'), 'Unknown')
    assert.equal(await figure(page, 'total'), 'Unknown')
    assert.equal(await text(page, '.stats-card-calls .stats-card-value'), '4')
  })

  it('with nothing else counted, says that some files could not be read', async () => {
    const { page } = app
    const now = new Date()
    const end = new Date(now.getFullYear(), now.getMonth() - 10, 1)
    const start = new Date(now.getFullYear(), now.getMonth() - 11, 1)
    await page.evaluate((r) => localStorage.setItem('statsRange:v1', r), `custom:${ymd(start)}:${ymd(end)}`)
    await page.reload()
    await page.waitForSelector('.project-entry')
    await page.click('.footer-stats')
    await page.waitForSelector('.stats-empty')
    assert.equal(await text(page, '.stats-empty'), '∅\nSome sources or files could not be read.')
  })
})
