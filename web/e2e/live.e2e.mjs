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
  long: '44444444-4444-4444-8444-444444444444',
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

// Enough messages for the transcript to use its virtual list, with texts of
// uneven length so that measured rows differ from the estimated height.
const LONG_PAIRS = 60
function long_session(sid) {
  const out = []
  let parent = null
  for (let i = 1; i <= LONG_PAIRS; i++) {
    const body = Array.from({ length: 1 + (i % 7) * 3 }, (_, k) => `Line ${k} of answer ${i}.`).join('\n\n')
    out.push(rec(sid, 'user', `lu${i}`, parent, i % 60, `Question ${i}`))
    out.push(rec(sid, 'assistant', `la${i}`, `lu${i}`, i % 60, `Answer ${i}\n\n${body}`))
    parent = `la${i}`
  }
  return out
}

const sent = (command) => ipc.filter((c) => c.command === command)

async function wait_until(what, check, ms = 20000) {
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
  for (const [k, id] of Object.entries(IDS)) writeFileSync(paths[k], (k === 'long' ? long_session(id) : first_pair(id, k)).map(line).join(''))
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
    await page.waitForSelector('.transcript-view :text("Streamed answer")', { timeout: 20000 })
    await page.locator('.transcript-view :text("Streamed question")').first().waitFor()
    assert.equal(sent('read_session').length, reads)
  })

  it('reads the session once in full after it was truncated', async () => {
    const reads = sent('read_session').length
    truncateSync(paths.a, Buffer.byteLength(first_pair(IDS.a, 'a').map(line).join('').split('\n')[0] + '\n'))
    await page.waitForFunction(() => !document.querySelector('.transcript-view')?.textContent.includes('Streamed answer'), null, { timeout: 20000 })
    assert.equal(sent('read_session').length, reads + 1)
    // Nothing more follows once the watch knows the shorter transcript.
    await wait_until('the renewed watch', () => sent('watch_session').at(-1).args.knownCount === 1)
    await page.waitForTimeout(2000)
    assert.equal(sent('read_session').length, reads + 1)
    assert.ok(await page.locator('.transcript-view :text("Opening a")').count())
  })

  it('keeps the rows and says so when the session is deleted', async () => {
    unlinkSync(paths.a)
    await page.waitForSelector(`.reader-notice :text("${GONE}")`, { timeout: 20000 })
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

  describe('with a long transcript', () => {
    let next = LONG_PAIRS // last pair written
    const append_pairs = (n, body = (i) => `Late answer ${i}`) => {
      let text = ''
      for (let k = 0; k < n; k++) {
        next += 1
        text += line(rec(IDS.long, 'user', `lu${next}`, `la${next - 1}`, 0, `Late question ${next}`))
        text += line(rec(IDS.long, 'assistant', `la${next}`, `lu${next}`, 1, body(next)))
      }
      appendFileSync(paths.long, text)
    }
    // The first row whose bottom is below the top of the scroll area, and
    // its offset from that top.
    const anchor = () =>
      page.evaluate(() => {
        const box = document.querySelector('.transcript-scroll').getBoundingClientRect()
        const slots = [...document.querySelectorAll('.transcript-scroll .row-slot')]
          .map((el) => ({ key: el.dataset.rowKey, r: el.getBoundingClientRect() }))
          .filter((s) => s.r.bottom > box.top + 1)
          .sort((a, b) => a.r.top - b.r.top)
        // Right after a jump the virtual list can hold no row in view for a
        // frame, until it renders the rows of the new position.
        return slots.length ? { key: slots[0].key, offset: slots[0].r.top - box.top } : null
      })
    const offset_of = (key) =>
      page.evaluate((k) => {
        const box = document.querySelector('.transcript-scroll').getBoundingClientRect()
        const el = document.querySelector(`.transcript-scroll .row-slot[data-row-key="${CSS.escape(k)}"]`)
        return el ? el.getBoundingClientRect().top - box.top : null
      }, key)
    // Waits until the rows stop moving (measurement settles over frames).
    const settled = async () => {
      let last = await anchor()
      for (let i = 0; i < 40; i++) {
        await page.waitForTimeout(100)
        const now = await anchor()
        if (now && last && now.key === last.key && Math.abs(now.offset - last.offset) < 0.5) return now
        last = now
      }
      throw new Error('rows kept moving')
    }
    const replies = (n) => page.waitForFunction((want) => document.querySelector('.transcript-counts')?.textContent.includes(`${want} replies`), n, { timeout: 20000 })
    // The row noted before a change stays where it was, also over the
    // following frames while new rows are measured.
    const stays = async (at) => {
      for (let i = 0; i < 6; i++) {
        const now = await offset_of(at.key)
        assert.ok(now !== null && Math.abs(now - at.offset) <= 2, `row ${at.key} moved from ${at.offset} to ${now}`)
        await page.waitForTimeout(100)
      }
    }

    before(async () => {
      await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(paths.long)}`)
      await page.reload()
      await page.waitForSelector('.transcript-scroll[data-virtual="1"] .row-slot')
      await replies(LONG_PAIRS)
      await wait_until('the watch', () => sent('watch_session').some((c) => c.args.path === paths.long))
    })

    it('keeps the row at the top of a reader in the middle in place', async () => {
      await page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        el.scrollTop = (el.scrollHeight - el.clientHeight) / 2
      })
      const at = await settled()
      const reads = sent('read_session').length
      append_pairs(2)
      await replies(next)
      await stays(at)
      // A large record: many lines that render far taller than estimated.
      append_pairs(1, (i) => `Long answer ${i}\n\n` + Array.from({ length: 400 }, (_, k) => `Paragraph ${k} of a long answer.`).join('\n\n'))
      await replies(next)
      await stays(at)
      assert.equal(sent('read_session').length, reads)
    })

    // The session's own model calls are read again after each append; the
    // rows of the calls already read stay meanwhile (taking them out and
    // back would move every row below them twice).
    it('keeps the model calls in view while they are read again after an append', async () => {
      await page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        el.scrollTop = (el.scrollHeight - el.clientHeight) / 2
      })
      const at = await settled()
      const calls = () => page.locator('.transcript-scroll .row-slot[data-row-key^="llm-call:"]').count()
      const shown = await calls()
      assert.ok(shown > 0)
      let release = () => {}
      const held = new Promise((r) => (release = r))
      let asked = 0
      let passed = 0
      const hold = async (route) => {
        asked += 1
        await held
        await route.continue()
        passed += 1
      }
      await page.route('**/ipc/read_llm_trace', hold)
      try {
        append_pairs(1)
        await replies(next)
        await wait_until('the read of the model calls', () => asked > 0)
        assert.equal(await calls(), shown)
        await stays(at)
      } finally {
        release()
        await wait_until('the held reads', () => passed === asked)
        await page.unroute('**/ipc/read_llm_trace', hold)
      }
      await page.waitForSelector('.transcript-view .trace-status', { state: 'detached', timeout: 20000 })
      assert.equal(await calls(), shown)
      await stays(at)
    })

    // After an append the page names the copy of the calls it holds, and the
    // reply carries what changed since: here the one new call.
    it('brings the model calls up to date from what changed', async () => {
      const answers = []
      const note = async (r) => {
        if (!r.url().endsWith('/ipc/read_llm_trace')) return
        answers.push({ args: JSON.parse(r.request().postData() || '{}'), reply: await r.json().catch(() => null) })
      }
      page.on('response', note)
      try {
        await page.waitForSelector('.transcript-view .trace-status', { state: 'detached', timeout: 20000 })
        append_pairs(1)
        await replies(next)
        await wait_until('the model calls read again', () => answers.some((a) => a.args.path === paths.long && a.reply))
      } finally {
        page.off('response', note)
      }
      const { args, reply } = answers.find((a) => a.args.path === paths.long && a.reply)
      assert.match(args.knownTrace, /^.+-\d+$/)
      assert.ok(args.knownCalls >= LONG_PAIRS, `knownCalls ${args.knownCalls}`)
      assert.equal(reply.since, args.knownTrace)
      assert.deepEqual(reply.from.calls, args.knownCalls)
      assert.deepEqual(reply.calls.map((c) => c.anchorIds), [[`la${next}`]])
      await page.waitForSelector('.transcript-view .trace-status', { state: 'detached', timeout: 20000 })
    })

    it('does not scroll a reader at the bottom along with an append', async () => {
      await page.click('.transcript-view .go-bottom')
      const at = await settled()
      append_pairs(2, (i) => `Answer at the end ${i}\n\n` + Array.from({ length: 30 }, (_, k) => `Tail line ${k}.`).join('\n\n'))
      await replies(next)
      await stays(at)
      await page.waitForSelector('.transcript-view .go-bottom')
    })

    // On a loaded machine frames come slowly, and the bottom button follows
    // the end over several of them while rows are measured: an append in
    // that time must not carry the reader along.
    it('keeps the place of a reader who has just gone to the bottom, while frames come slowly', async () => {
      await page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        el.scrollTop = (el.scrollHeight - el.clientHeight) / 2
      })
      await settled()
      await page.evaluate(() => {
        const raf = window.requestAnimationFrame.bind(window)
        const caf = window.cancelAnimationFrame.bind(window)
        // Ids of their own, apart from the browser's: a frame asked for
        // before or after the slow spell is cancelled by the browser.
        const live = new Map()
        let next = 1e9
        window.__frames = { raf }
        window.requestAnimationFrame = (cb) => {
          const id = next++
          live.set(id, { frame: raf(() => live.set(id, { timer: setTimeout(() => (live.delete(id), cb(performance.now())), 80) })) })
          return id
        }
        window.cancelAnimationFrame = (id) => {
          const h = live.get(id)
          if (!h) return caf(id)
          if (h.frame) caf(h.frame)
          if (h.timer) clearTimeout(h.timer)
          live.delete(id)
        }
      })
      try {
        await page.click('.transcript-view .go-bottom')
        await page.waitForFunction(() => {
          const el = document.querySelector('.transcript-scroll')
          return el.scrollHeight - el.clientHeight - el.scrollTop <= 1
        })
        const at = await settled()
        append_pairs(1, (i) => `Answer right after the click ${i}\n\n` + Array.from({ length: 30 }, (_, k) => `Line ${k}.`).join('\n\n'))
        await replies(next)
        await stays(at)
      } finally {
        await page.evaluate(() => (window.requestAnimationFrame = window.__frames.raf))
      }
    })

    it('keeps the place when the last turn goes on with tool work', async () => {
      await page.click('.transcript-view .go-bottom')
      const at = await settled()
      // The turn's final answer becomes process and a new answer ends it.
      const last = `la${next}`
      const use = { ...rec(IDS.long, 'assistant', 'lt1', last, 5, ''), message: { role: 'assistant', model: 'claude-sonnet-4-5', id: 'm-lt1', content: [{ type: 'tool_use', id: 'toolu_lt1', name: 'Bash', input: { command: 'ls' } }] } }
      const result = { ...rec(IDS.long, 'user', 'lt2', 'lt1', 6, ''), message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_lt1', content: 'a\nb' }] } }
      const answer = rec(IDS.long, 'assistant', 'lt3', 'lt2', 7, 'Tool work done\n\n' + Array.from({ length: 20 }, (_, k) => `Summary line ${k}.`).join('\n\n'))
      appendFileSync(paths.long, [use, result, answer].map(line).join(''))
      await page.waitForSelector('.transcript-scroll .row-slot :text("Tool work done")', { state: 'attached', timeout: 20000 })
      await stays(at)
    })

    it('reads the session again in full after a reset and stays readable', async () => {
      const reads = sent('read_session').length
      await page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        el.scrollTop = (el.scrollHeight - el.clientHeight) / 3
      })
      await settled()
      writeFileSync(paths.long, long_session(IDS.long).slice(0, 100).map(line).join(''))
      next = 50
      await replies(50)
      assert.equal(sent('read_session').length, reads + 1)
      const at = await settled()
      assert.ok(/^[\s\S]+$/.test(at.key))
      const inView = await page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        return el.scrollTop >= 0 && el.scrollTop <= el.scrollHeight - el.clientHeight + 1 && el.querySelectorAll('.row-slot').length > 0
      })
      assert.ok(inView)
    })
  })
})
