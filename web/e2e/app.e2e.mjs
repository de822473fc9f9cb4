// The interface end to end: the embedded build served by `tallowmere
// --browser`, in headless chromium.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, settles, start_backend, stop_backend, until } from './harness.mjs'

const SESSION = join('.claude', 'projects', '-work-demo', '5e0c1d2a-7b3f-4c1e-9a55-2f6d8e9b0c11.jsonl')

let dirs
let backend
let context
let page
const ipc = [] // every command the page sent to the native side
const windowOps = [] // window operations asked of the shell, with their arguments
const problems = [] // page errors and refused resources

before(async () => {
  dirs = make_home()
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('request', (r) => {
    const m = /\/ipc\/([^/?]+)/.exec(r.url())
    if (m) ipc.push(decodeURIComponent(m[1]))
    const w = /\/__window\/([^/?]+)/.exec(r.url())
    if (w) windowOps.push({ op: w[1], args: r.postDataJSON() })
  })
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused/.test(m.text())) problems.push(m.text())
  })
  await page.goto(backend.url)
  await page.waitForSelector('.app-root')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

// The command layer of the running page, reached through Vue's app handle.
function call_in_page(method, ...args) {
  return page.evaluate(
    async ([method, args]) => {
      const commands = document.getElementById('app').__vue_app__._context.provides.commands
      try {
        return { ok: true, value: await commands[method](...args) }
      } catch (e) {
        return { ok: false, error: e instanceof Error ? e.message : String(e) }
      }
    },
    [method, args],
  )
}

const text = (sel) => page.locator(sel).first().innerText()
const stored = (key) => page.evaluate((k) => localStorage.getItem(k), key)

describe('interface shell', () => {
  it('starts in English with the scripts the policy allows', async () => {
    assert.equal(await text('.global-search-button'), 'Search Claude sessions')
    await until(() => ipc.includes('list_projects')).catch(() => {})
    assert.ok(ipc.includes('list_projects'), 'the project list was asked for: ' + ipc.join(','))
    await page.waitForSelector('.sidebar-count')
    await settles(() => text('.sidebar-count'), '1 project')
    assert.deepEqual(problems, [])
  })

  it('refuses a command outside this edition without sending it', async () => {
    const before = ipc.length
    const r = await call_in_page('call', 'rename_session', { agent: 'claude', path: 'x', title: 'y' })
    assert.deepEqual(r, { ok: false, error: '第一阶段未开放此操作：rename_session' })
    await page.waitForTimeout(200)
    assert.deepEqual(ipc.slice(before), [])
  })

  it('reads a session through the wrapper and accepts its transcript', async () => {
    const path = join(dirs.home, SESSION)
    const r = await call_in_page('read_session', 'claude', path, null)
    assert.equal(r.ok, true, r.error)
    assert.equal(r.value.schemaVersion, 1)
    assert.equal(r.value.agent, 'claude')
    assert.ok(ipc.includes('read_session'))
  })

  it('switches to tool management and back', async () => {
    await page.click('.footer-tools')
    await page.waitForSelector('.tools-nav')
    assert.equal(await page.locator('.tools-tab.active').getAttribute('data-tab'), 'skills')
    assert.equal(await page.locator('.tools-search').getAttribute('placeholder'), 'Search skills')
    await settles(() => ipc.includes('tool_surfaces'), true)
    await page.click('.tools-tab[data-tab="mcp"]')
    await settles(() => page.locator('.tools-search').getAttribute('placeholder'), 'Search servers')
    // tool_surfaces answers which agents are installed: the fixture home has
    // Claude Code's folder and no Codex folder. The chips follow its reply.
    await settles(() => page.locator('.agent-chip').evaluateAll((els) => els.map((e) => e.dataset.agent)), ['claude'])
    await page.click('.agent-chip[data-agent="claude"]')
    await settles(() => text('.filter-label'), '1 selected')
    await page.fill('.tools-search', 'abc')
    await page.click('.filter-reset')
    await settles(() => page.locator('.agent-chip.active').count(), 0)
    await settles(() => page.locator('.tools-search').inputValue(), '')
    await page.click('.footer-reader')
    await page.waitForSelector('.global-search-button')
  })
})

describe('settings', () => {
  async function open_settings() {
    await page.click('.footer-settings')
    await page.waitForSelector('.settings-dialog')
  }

  it('switches to Japanese at once and keeps it after a reload', async () => {
    await open_settings()
    await page.click('.settings-tab[data-tab="general"]')
    await page.click('.lang-menu .menu-trigger')
    await page.click('.lang-menu .menu-item[data-value="ja"]')
    await settles(() => text('.settings-title'), '設定')
    assert.equal(await stored('lang'), 'ja')
    await page.keyboard.press('Escape')
    await page.waitForSelector('.settings-dialog', { state: 'detached' })
    assert.equal(await text('.global-search-button'), 'Claude のセッションを検索')
    await page.reload()
    await page.waitForSelector('.app-root')
    await settles(() => text('.global-search-button'), 'Claude のセッションを検索')
  })

  it('shows English for an unknown stored language and keeps the stored value', async () => {
    await page.evaluate(() => localStorage.setItem('lang', 'fr'))
    await page.reload()
    await page.waitForSelector('.app-root')
    await settles(() => text('.global-search-button'), 'Search Claude sessions')
    await open_settings()
    await page.click('.settings-tab[data-tab="general"]')
    assert.equal(await text('.lang-menu .menu-current'), 'fr')
    assert.equal(await stored('lang'), 'fr')
    await page.click('.settings-close')
  })

  it('applies the dracula theme with its classes and stores it', async () => {
    await open_settings()
    await page.click('.settings-tab[data-tab="theme"]')
    await page.click('.theme-menu .menu-trigger')
    await page.click('.theme-menu .menu-item[data-value="dracula"]')
    const classes = await page.evaluate(() => [...document.documentElement.classList])
    assert.ok(classes.includes('theme-dark') && classes.includes('theme-dracula'), classes.join(' '))
    assert.equal(await stored('theme'), 'dracula')
    assert.equal(await stored('settingsActiveTab:v1'), 'theme')
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor)
    assert.equal(bg, 'rgb(40, 42, 54)')
  })

  it('follows the system scheme live with the system theme', async () => {
    await page.click('.theme-menu .menu-trigger')
    await page.click('.theme-menu .menu-item[data-value="system"]')
    const classes = () => page.evaluate(() => [...document.documentElement.classList].filter((c) => c.startsWith('theme-')))
    const has_dark = (want) =>
      page.waitForFunction((w) => document.documentElement.classList.contains('theme-dark') === w, want, { timeout: 5000 })
    await page.emulateMedia({ colorScheme: 'dark' })
    await has_dark(true)
    assert.deepEqual(await classes(), ['theme-dark'])
    await page.emulateMedia({ colorScheme: 'light' })
    await has_dark(false)
    assert.deepEqual(await classes(), [])
    assert.equal(await stored('theme'), 'system')
  })

  it('previews the text size while open and zooms when closed', async () => {
    const slider = page.locator('input[name="fontScale"]')
    const asked = windowOps.length
    await slider.fill('18')
    assert.equal(await stored('fontScale:v1'), '18')
    assert.equal(await page.locator('.font-preview').evaluate((el) => el.style.fontSize), '18px')
    assert.deepEqual(windowOps.slice(asked), [])
    await page.click('.settings-close')
    await page.waitForSelector('.settings-dialog', { state: 'detached' })
    const appZoom = await page.evaluate(() => document.documentElement.style.getPropertyValue('--app-zoom'))
    assert.equal(Number(appZoom).toFixed(4), (18 / 14).toFixed(4))
    const zooms_asked = () => windowOps.slice(asked).filter((w) => w.op === 'set_zoom')
    // The request reaches this side after the page sent it; a second one
    // would follow at once, so a short look after the first still sees it.
    await until(() => zooms_asked().length > 0).catch(() => {})
    await page.waitForTimeout(200)
    const zooms = zooms_asked()
    assert.equal(zooms.length, 1)
    assert.equal(zooms[0].args.value.toFixed(4), (18 / 14).toFixed(4))
  })

  it('stores the chat switches and lists the shortcuts', async () => {
    await open_settings()
    await page.click('.settings-tab[data-tab="general"]')
    await page.locator('input[name="showToolCalls"]').uncheck()
    await page.locator('input[name="showThinking"]').uncheck()
    assert.equal(await stored('showToolCalls:v1'), '0')
    assert.equal(await stored('showThinking:v1'), '0')
    await page.click('.settings-tab[data-tab="shortcuts"]')
    const table = await text('.settings-body')
    assert.match(table, /Ctrl\+Shift\+F/)
    assert.match(table, /Ctrl\+W/)
    await page.keyboard.press('Escape')
    await page.waitForSelector('.settings-dialog', { state: 'detached' })
    await page.reload()
    await page.waitForSelector('.app-root')
    await open_settings()
    assert.equal(await page.locator('.settings-tab.active').getAttribute('data-tab'), 'shortcuts')
    await page.click('.settings-tab[data-tab="general"]')
    assert.equal(await page.locator('input[name="showToolCalls"]').isChecked(), false)
    await page.keyboard.press('Escape')
    assert.deepEqual(problems, [])
  })
})
