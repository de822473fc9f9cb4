// The review model page of the settings dialog end to end: the program's own
// review runtime (on a free loopback port) keeping the key in a throw-away
// keyring on a private session bus, and a model on loopback that accepts one
// key and refuses every other. Entries that fail the check send nothing; a
// test and a save read as the user expects; the typed key is never kept by
// the page nor handed back by any reply.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { spawn, spawnSync } from 'node:child_process'
import { createServer } from 'node:http'
import { chmodSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { free_port, launch_browser, make_home, model_settings_of, remove_home, start_backend, stop_backend, settles } from './harness.mjs'

const GOOD_KEY = 'sk-e2e-accepted-5d1f'
const BAD_KEY = 'sk-e2e-refused-93ab'

let dirs
let backend
let context
let page
let model
let modelUrl
let bus
let keyring
const problems = []
const calls = []
const replies = []

// A session bus and GNOME Keyring of their own, unlocked with a password
// used for this throw-away keyring only.
async function start_keyring(root) {
  const home = join(root, 'keyring-home')
  const run = join(root, 'keyring-run')
  mkdirSync(home, { recursive: true })
  mkdirSync(run, { recursive: true })
  chmodSync(run, 0o700)
  const address = 'unix:path=' + join(run, 'bus')
  const conf = join(root, 'bus.conf')
  writeFileSync(
    conf,
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN" ' +
      '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
      `<busconfig><type>session</type><listen>${address}</listen><auth>EXTERNAL</auth>` +
      '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
      '<allow own="*"/></policy></busconfig>\n',
  )
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: run,
    DBUS_SESSION_BUS_ADDRESS: address,
    PATH: '/usr/bin:/bin',
  }
  const busProcess = spawn('/usr/bin/dbus-daemon', ['--config-file=' + conf, '--nofork'], { env, stdio: 'ignore' })
  for (let i = 0; i < 500; i++) {
    try {
      statSync(join(run, 'bus'))
      break
    } catch {
      await new Promise((r) => setTimeout(r, 10))
    }
  }
  const keyringProcess = spawn('/usr/bin/gnome-keyring-daemon', ['--foreground', '--components=secrets', '--unlock'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  })
  keyringProcess.stdin.end('e2e-keyring')
  for (let i = 0; i < 200; i++) {
    const r = spawnSync(
      '/usr/bin/dbus-send',
      ['--session', '--print-reply', '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets/aliases/default',
        'org.freedesktop.DBus.Properties.Get', 'string:org.freedesktop.Secret.Collection', 'string:Locked'],
      { env, encoding: 'utf8' },
    )
    if (r.status === 0 && r.stdout.includes('boolean false')) return { bus: busProcess, keyring: keyringProcess, address }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('GNOME Keyring did not start on a private bus')
}

function stop(child) {
  return new Promise((done) => {
    if (!child || child.exitCode !== null) return done()
    child.once('exit', () => done())
    child.kill('SIGTERM')
    setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 3000)
  })
}

// A chat-completions service that answers only the accepted key.
function start_model() {
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      if (req.headers.authorization !== 'Bearer ' + GOOD_KEY) {
        res.writeHead(401, { 'Content-Type': 'application/json' })
        return res.end('{"error":{"message":"invalid api key"}}')
      }
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'ok' } }] }))
    })
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)))
}

before(async () => {
  dirs = make_home()
  const ring = await start_keyring(dirs.root)
  bus = ring.bus
  keyring = ring.keyring
  model = await start_model()
  modelUrl = `http://127.0.0.1:${model.address().port}/v1`
  backend = await start_backend(dirs, { TALLOWMERE_API_PORT: await free_port(), DBUS_SESSION_BUS_ADDRESS: ring.address })
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  page.on('request', (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(r.url())
    if (m) calls.push({ name: m[1], body: r.postData() || '' })
  })
  page.on('response', async (r) => {
    if (!/\/ipc\//.test(r.url())) return
    try {
      replies.push(await r.text())
    } catch {}
  })
  await page.goto(backend.url)
  await page.waitForSelector('.sidebar-footer')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  await new Promise((r) => (model ? model.close(r) : r()))
  await stop(keyring)
  await stop(bus)
  if (dirs) remove_home(dirs)
})

const { settings: pageSel, open_settings: open_page, close_settings: close_dialog } = model_settings_of(() => page)
const status = () => pageSel().locator('.rms-status')
const sent = () => calls.filter((c) => c.name === 'save_review_model_config' || c.name === 'test_review_model_connection')

async function fill(name, value) {
  await pageSel().locator(`input[name="${name}"]`).fill(value)
}
async function set_key(key) {
  await pageSel().locator('.rms-key-set').click()
  const field = pageSel().getByLabel('New API Key')
  assert.equal(await field.evaluate((el) => el === document.activeElement), true)
  await field.fill(key)
}
async function status_is(text) {
  await page.waitForFunction(
    (want) => document.querySelector('.review-model-settings .rms-status')?.textContent?.trim() === want,
    text,
    { timeout: 30000 },
  )
}

describe('review model settings', () => {
  it('refuses an address with a query, or plain http to another machine, and sends nothing', async () => {
    await open_page()
    await status_is('No model configuration saved.')
    await fill('modelId', 'grader')
    for (const [address, text] of [
      ['https://api.example.com/v1?x=1', 'Enter a valid Base URL without credentials, query parameters or fragments.'],
      ['http://api.example.com/v1', 'Plain http would send the API Key unencrypted'],
    ]) {
      await fill('baseUrl', address)
      await pageSel().locator('.rms-save').click()
      assert.match(await status().innerText(), new RegExp(text.replace(/[.?]/g, '\\$&')))
      await pageSel().locator('.rms-test').click()
      assert.match(await status().innerText(), new RegExp(text.replace(/[.?]/g, '\\$&')))
    }
    assert.deepEqual(sent(), [])
    await close_dialog()
  })

  it('a passed test of unsaved values says so; after saving it reads "Connection succeeded"', async () => {
    await open_page()
    await fill('baseUrl', modelUrl + '/')
    await fill('modelId', 'grader')
    await set_key(GOOD_KEY)
    await pageSel().locator('.rms-test').click()
    await status_is('Connection succeeded · Changes are not saved')
    await pageSel().locator('.rms-save').click()
    await status_is('Connection succeeded')
    await settles(() => pageSel().locator('.rms-key-line').innerText(), 'Configured')
    // A keyring answered: the settings say the key is there, and name no file.
    await settles(async () => (await pageSel().locator('.rms-key-place').innerText()).trim(), 'Kept in the system keyring.')
    await settles(() => pageSel().locator('.rms-key-file').count(), 0)
    if (process.env.TALLOWMERE_SHOTS) await page.screenshot({ path: join(process.env.TALLOWMERE_SHOTS, 'key-keyring-settings.png') })
    const saved = JSON.parse(sent().at(-1).body)
    assert.equal(saved.input.baseUrl, modelUrl, 'sent without its trailing "/"')
    // Any edit afterwards clears the passed state.
    await fill('modelId', 'grader2')
    await status_is('Unsaved changes')
    await close_dialog()
  })

  it('a new address with the stored key kept asks for the key unsent; "Clear" then saves', async () => {
    await open_page()
    await status_is('Configuration saved · Connection not tested')
    const before = sent().length
    await fill('baseUrl', modelUrl.replace('/v1', '/v2'))
    await settles(() => pageSel().locator('.rms-key-line').innerText(), 'Confirm the key for the new address')
    await pageSel().locator('.rms-save').click()
    await status_is('Set the API Key for this address, or clear the previous key if the service does not require one.')
    await settles(() => pageSel().locator('.rms-key-set').evaluate((el) => el === document.activeElement), true)
    assert.equal(sent().length, before)
    await pageSel().locator('.rms-key-clear').click()
    await settles(() => pageSel().locator('.rms-key-line').innerText(), 'Will be cleared on save')
    await pageSel().locator('.rms-save').click()
    await status_is('Configuration saved · Connection not tested')
    await settles(() => pageSel().locator('.rms-key-line').innerText(), 'Not configured')
    assert.equal(JSON.parse(sent().at(-1).body).input.keyAction, 'clear')
    await close_dialog()
  })

  it('the model refusing the key shows the authentication text, and the form keeps what was typed', async () => {
    await open_page()
    await fill('baseUrl', modelUrl)
    await set_key(BAD_KEY)
    await pageSel().locator('.rms-test').click()
    await status_is('The model service rejected authentication. Check the API Key and its permissions.')
    assert.equal(await pageSel().getByLabel('New API Key').inputValue(), BAD_KEY)
    // Editing the address drops the typed key.
    await fill('baseUrl', modelUrl + '/')
    await settles(() => pageSel().getByLabel('New API Key').count(), 0)
    await close_dialog()
  })

  it('keeps the typed keys in no storage of the page, no reply and no file of the data folder', async () => {
    const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))
    for (const key of [GOOD_KEY, BAD_KEY]) {
      assert.equal(kept.includes(key), false)
      assert.equal(replies.some((r) => r.includes(key)), false)
    }
    const files = []
    const walk = (d) => {
      for (const e of readdirSync(d, { withFileTypes: true })) {
        if (e.isDirectory()) walk(join(d, e.name))
        else if (e.isFile()) files.push(join(d, e.name))
      }
    }
    walk(dirs.data)
    for (const f of files) {
      const text = readFileSync(f, 'latin1')
      assert.equal(text.includes(GOOD_KEY) || text.includes(BAD_KEY), false, f)
    }
    // It did reach the runtime: a save and tests carried it.
    assert.ok(sent().some((c) => c.body.includes(GOOD_KEY)))
    assert.deepEqual(problems, [])
  })
})
