// Live following end to end: the open session's file is written to while
// its tab shows it (appends, a truncation, removal), and the watch follows
// the active tab as tabs are switched and closed. Commands are observed as
// the page's requests to /ipc/.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { appendFileSync, mkdirSync, readFileSync, truncateSync, unlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend } from './harness.mjs'

const GONE = '会话来源已不存在，保留当前阅读内容；请刷新项目列表。'
const IDS = {
  a: '44444444-4444-4444-8444-444444444441',
  b: '44444444-4444-4444-8444-444444444442',
  c: '44444444-4444-4444-8444-444444444443',
}

let dirs
let backend
let context
let page
let paths
const ipc = [] // {command, args} in the order the page sent them

const line = (r) => JSON.stringify(r) + '\n'
function rec(sid, type, uuid, parent, second, content) {
  return {
    type,
    uuid,
    parentUuid: parent,
    sessionId: sid,
    timestamp: `2026-03-01T09:00:${String(second).padStart(2, '0')}.000Z`,
    cwd: '/work/live',
    isSidechain: false,
    message: type === 'user' ? { role: 'user', content } : { role: 'assistant', model: 'claude-sonnet-4-5', id: 'm-' + uuid, content: [{ type: 'text', text: content }] },
  }
}
const first_pair = (sid, word) => [rec(sid, 'user', 'u1', null, 0, `Opening ${word}`), rec(sid, 'assistant', 'a1', 'u1', 1, `Reply ${word}`)]

const sent = (command) => ipc.filter((c) => c.command === command)

async function wait_until(what, check, ms = 4000) {
  const end = Date.now() + ms
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await new Promise((r) => setTimeout(r, 50))
  }
}

before(async () => {
  dirs = make_home()
  const folder = join(dirs.home, '.claude', 'projects', '-work-live')
  mkdirSync(folder, { recursive: true })
  paths = Object.fromEntries(Object.entries(IDS).map(([k, id]) => [k, join(folder, `${id}.jsonl`)]))
  for (const [k, id] of Object.entries(IDS)) writeFileSync(paths[k], first_pair(id, k).map(line).join(''))
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('request', (r) => {
    const m = /\/ipc\/([a-z_]+)$/.exec(new URL(r.url()).pathname)
    if (m) ipc.push({ command: m[1], args: JSON.parse(r.postData() || '{}') })
  })
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

describe('live following of the open session', () => {
  it('shows two appended records without reading the session again', async () => {
    await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(paths.a)}`)
    await page.reload()
    await page.waitForSelector('.transcript-view :text("Reply a")')
    await wait_until('the watch', () => sent('watch_session').some((c) => c.args.path === paths.a))
    const watch = sent('watch_session').at(-1).args
    assert.equal(watch.knownCount, 2)
    assert.equal(watch.knownDigest.length, 32)
    const reads = sent('read_session').length

    appendFileSync(paths.a, line(rec(IDS.a, 'user', 'u2', 'a1', 2, 'Streamed question')) + line(rec(IDS.a, 'assistant', 'a2', 'u2', 3, 'Streamed answer')))
    await page.waitForSelector('.transcript-view :text("Streamed answer")', { timeout: 4000 })
    assert.ok(await page.locator('.transcript-view :text("Streamed question")').count())
    assert.equal(sent('read_session').length, reads)
  })

  it('reads the session once in full after it was truncated', async () => {
    const reads = sent('read_session').length
    truncateSync(paths.a, Buffer.byteLength(first_pair(IDS.a, 'a').map(line).join('').split('\n')[0] + '\n'))
    await page.waitForFunction(() => !document.querySelector('.transcript-view')?.textContent.includes('Streamed answer'), null, { timeout: 4000 })
    assert.equal(sent('read_session').length, reads + 1)
    // Nothing more follows once the watch knows the shorter transcript.
    await wait_until('the renewed watch', () => sent('watch_session').at(-1).args.knownCount === 1)
    await page.waitForTimeout(2000)
    assert.equal(sent('read_session').length, reads + 1)
    assert.ok(await page.locator('.transcript-view :text("Opening a")').count())
  })

  it('keeps the rows and says so when the session is deleted', async () => {
    unlinkSync(paths.a)
    await page.waitForSelector(`.reader-notice :text("${GONE}")`, { timeout: 4000 })
    assert.ok(await page.locator('.transcript-view :text("Opening a")').count())
    // A reload now fails with the read's own error; what was read stays.
    const reads = sent('read_session').length
    await page.click('.transcript-view .reload')
    await page.waitForFunction((gone) => {
      const text = document.querySelector('.reader-notice .notice-text')?.textContent ?? ''
      return text !== '' && text !== gone
    }, GONE)
    assert.equal(sent('read_session').length, reads + 1)
    assert.ok(await page.locator('.transcript-view :text("Opening a")').count())
  })

  it('watches the session of the tab that becomes active', async () => {
    await page.goto(backend.url)
    await page.click('.project-entry[data-dir="-work-live"]')
    await page.waitForSelector('.session-row')
    const open = async (k) => {
      const list = page.locator('.pane.focused .strip-list-tab')
      if (await list.count()) await list.click()
      await page.click(`.pane.focused .session-row[data-path="${paths[k]}"]`)
      await page.waitForSelector(`.transcript-view :text("Reply ${k}")`)
      await wait_until(`the watch of ${k}`, () => sent('watch_session').at(-1)?.args.path === paths[k])
    }
    await open('b')
    await open('c')
    const before = ipc.length
    await page.locator('.pane.focused .strip-tab', { hasText: 'Opening b' }).click()
    await wait_until('the watch of b again', () => sent('watch_session').at(-1)?.args.path === paths.b)
    await page.waitForTimeout(500)
    const watches = ipc.slice(before).filter((c) => /watch/.test(c.command))
    assert.deepEqual(watches.map((c) => [c.command, c.args.path]), [['watch_session', paths.b]])
  })

  it('ends the watch when the last tab closes', async () => {
    const close = page.locator('.pane.focused .strip-tab.active .strip-tab-close')
    await close.click()
    // Another tab remains: it is watched instead.
    await wait_until('the watch of c', () => ipc.at(-1)?.command === 'watch_session' && ipc.at(-1).args.path === paths.c)
    await close.click()
    await wait_until('the unwatch', () => ipc.at(-1)?.command === 'unwatch_session')
  })
})
