// A hosted review model on a machine where no system keyring answers (browser
// mode, no session bus): the key is saved into an owner-only file of the data
// folder, the model settings say so with the file's path, and after a restart
// a review reaches the model with that key.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, readFileSync, realpathSync, statSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { free_port, launch_browser, make_home, model_settings_of, remove_home, start_backend, stop_backend, watch_page, until, review_panel_of, settles } from './harness.mjs'
import { start_fake_model } from './fake_model.mjs'

const KEY = 'sk-e2e-kept-in-a-file-7c21'
const SID = '77777777-7777-4777-8777-777777777777'

let dirs
let backend
let env
let context
let page
let model
let sessionPath
const problems = []
const calls = []

const ts = (s) => new Date(Date.UTC(2026, 4, 3, 9, 0, s)).toISOString()
const rec = (type, uuid, parent, s, message) => ({ type, sessionId: SID, uuid, parentUuid: parent, timestamp: ts(s), cwd: '/work/keys', isSidechain: false, message })
function session() {
  const out = []
  let parent = null
  for (let n = 1; n <= 2; n++) {
    out.push(rec('user', `u${n}`, parent, n * 10, { role: 'user', content: `Job ${n}: tidy module ${n}` }))
    out.push(rec('assistant', `a${n}`, `u${n}`, n * 10 + 1, { id: `m${n}`, role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: `Tidied module ${n}.` }] }))
    parent = `a${n}`
  }
  return out.map((r) => JSON.stringify(r)).join('\n') + '\n'
}

before(async () => {
  model = await start_fake_model()
  dirs = make_home()
  sessionPath = join(dirs.home, '.claude/projects/-work-keys', `${SID}.jsonl`)
  mkdirSync(dirname(sessionPath), { recursive: true })
  writeFileSync(sessionPath, session())
  // A session bus address where nothing listens: no keyring can answer.
  env = { TALLOWMERE_API_PORT: await free_port(), DBUS_SESSION_BUS_ADDRESS: 'unix:path=' + join(dirs.root, 'no-bus') }
  backend = await start_backend(dirs, env)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  watch_page(page, calls, problems)
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
  await model?.close()
})

const { settings, open_settings, close_settings } = model_settings_of(() => page)
const { panel, open_panel, choose } = review_panel_of(() => page)
const keyFile = () => join(realpathSync(dirs.data), 'review-runtime', 'model-api-key')

describe('an API key without a keyring', () => {
  it('is saved into an owner-only file, and the settings name the file', async () => {
    await page.goto(backend.url)
    await page.waitForSelector('.sidebar-footer')
    await open_settings()
    await settings().locator('input[name="baseUrl"]').fill(model.baseUrl)
    await settings().locator('input[name="modelId"]').fill('good')
    await settings().locator('.rms-key-set').click()
    await settings().getByLabel('New API Key').fill(KEY)
    await settings().locator('.rms-save').click()
    await until(async () => (await settings().locator('.rms-status').innerText()).trim() === 'Configuration saved · Connection not tested')
    await settles(async () => (await settings().locator('.rms-key-line').innerText()).trim(), 'Configured')
    await settles(() => settings().locator('.rms-key-place').innerText(), /^No system keyring answered, so the key is kept in a file only you can read:/)
    await settles(() => settings().locator('.rms-key-file').innerText(), keyFile())
    assert.equal(statSync(keyFile()).mode & 0o777, 0o600)
    assert.equal(readFileSync(keyFile(), 'utf8'), KEY)
    if (process.env.TALLOWMERE_SHOTS) await page.screenshot({ path: join(process.env.TALLOWMERE_SHOTS, 'key-file-settings.png') })
    await close_settings()
  })

  it('after a restart, the settings still name the file and a review reaches the model with the key', async () => {
    await stop_backend(backend.process)
    backend = await start_backend(dirs, env)
    await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(sessionPath)}`)
    await page.reload()
    await open_settings()
    await settles(() => settings().locator('.rms-key-file').innerText(), keyFile())
    await close_settings()
    await page.waitForSelector('.transcript-view .row')
    await open_panel()
    await choose('first-turn', 'Turn 1')
    await choose('last-turn', 'Turn 2')
    await until(async () => (await panel().locator('.review-start:not([disabled])').count()) === 1)
    await panel().locator('.review-start').click()
    await until(async () => (await panel().locator('.results-tab.active').count()) === 1, 60000)
    const asked = model.log.filter((r) => /\/chat\/completions$/.test(r.path))
    assert.ok(asked.length > 0)
    for (const r of asked) assert.equal(r.authorization, 'Bearer ' + KEY)
    assert.deepEqual(problems, [])
  })
})
