// The transcript view end to end: sessions with every block kind and a long
// one, opened through the app root's "?agent=…&session=…" parameters.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, truncateSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, open_session, settles } from './harness.mjs'

let dirs
let backend
let context
let page
const problems = []

const SID = '22222222-2222-4222-8222-222222222222'
const BIG = '33333333-3333-4333-8333-333333333333'
const CID = '019b0000-0000-7000-8000-0000000000e2'
const XID = '44444444-4444-4444-8444-444444444444'
const LID = '55555555-5555-4555-8555-555555555555'
const write = (path, records) => {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, records.map((r) => JSON.stringify(r)).join('\n') + '\n')
}

function claude_rec(sid, type, uuid, parent, ts, message) {
  return { type, uuid, parentUuid: parent, sessionId: sid, timestamp: ts, cwd: '/work/demo', isSidechain: false, message }
}

function every_kind(sid) {
  const ts = (s) => `2026-02-01T10:00:${String(s).padStart(2, '0')}.000Z`
  const question = { questions: [{ question: 'Which colour?', options: [{ label: 'Red' }, { label: 'Blue' }] }] }
  const answer = 'Here:\n\n```js\nconst x = 1\n```\n\n```mermaid\ngraph TD\n  A-->B\n```\n\nArea $x^2$ done.'
  return [
    claude_rec(sid, 'user', 'u1', null, ts(0), { role: 'user', content: 'Look at /tmp/nowhere/clipboard-1.png please' }),
    claude_rec(sid, 'assistant', 'a1', 'u1', ts(1), {
      role: 'assistant', model: 'claude-sonnet-4-5', id: 'm1',
      content: [
        { type: 'thinking', thinking: 'Let me think', signature: 's' },
        { type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls -la' } },
      ],
    }),
    claude_rec(sid, 'user', 'r1', 'a1', ts(2), { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: 'a.txt' }] }),
    claude_rec(sid, 'assistant', 'a2', 'r1', ts(3), {
      role: 'assistant', model: 'claude-sonnet-4-5', id: 'm2',
      content: [{ type: 'tool_use', id: 'toolu_q', name: 'AskUserQuestion', input: question }],
    }),
    claude_rec(sid, 'user', 'r2', 'a2', ts(4), {
      role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_q', content: 'User has answered your questions: "Which colour?"="Blue".' }],
    }),
    claude_rec(sid, 'assistant', 'a3', 'r2', ts(5), { role: 'assistant', model: 'claude-sonnet-4-5', id: 'm3', content: [{ type: 'text', text: answer }] }),
  ]
}

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
const CONTEXT_REPORT = [
  '## Context Usage',
  '',
  '**Model:** claude-sonnet-4-5',
  '**Tokens:** 52.1k / 200k (26%)',
  '',
  '### Estimated usage by category',
  '',
  '| Category | Tokens | Percentage |',
  '|----------|--------|------------|',
  '| System prompt | 3.1k | 1.6% |',
  '| Messages | 49k | 24.5% |',
  '| Free space | 148k | 73.9% |',
  '',
  '### MCP tools',
  '',
  '| Tool | Server | Tokens |',
  '|---|---|---|',
  '| mcp__docs__search | docs | 1.2k |',
].join('\n')

// Pasted and Markdown images, a command, and a /context report.
function extras(sid) {
  const ts = (s) => `2026-02-04T09:00:${String(s).padStart(2, '0')}.000Z`
  const dot = `data:image/png;base64,${PNG}`
  return [
    claude_rec(sid, 'user', 'e1', null, ts(0), {
      role: 'user',
      content: [{ type: 'text', text: 'What is in [Image #1]?' }, { type: 'image', source: { type: 'base64', media_type: 'image/png', data: PNG } }],
    }),
    claude_rec(sid, 'assistant', 'e2', 'e1', ts(1), {
      role: 'assistant', model: 'claude-sonnet-4-5', id: 'me2',
      content: [{ type: 'text', text: `Two dots: ![first](${dot}) and ![second](${dot})` }],
    }),
    claude_rec(sid, 'user', 'e3', 'e2', ts(2), { role: 'user', content: '/review the latest change' }),
    claude_rec(sid, 'assistant', 'e4', 'e3', ts(3), { role: 'assistant', model: 'claude-sonnet-4-5', id: 'me4', content: [{ type: 'text', text: 'Reviewed.' }] }),
    claude_rec(sid, 'user', 'e5', 'e4', ts(4), { role: 'user', content: `<local-command-stdout>${CONTEXT_REPORT}</local-command-stdout>` }),
    {
      type: 'system', subtype: 'local_command', uuid: 'e6', parentUuid: 'e5', sessionId: sid, timestamp: ts(5), cwd: '/work/demo', isSidechain: false, level: 'info',
      content: '<local-command-stdout>Kept model as \u001b[1mDefault\u001b[22m <img src=x onerror="window.__meta_xss=1"></local-command-stdout>',
    },
  ]
}

function big(sid, pairs) {
  const out = []
  let parent = null
  for (let i = 0; i < pairs; i++) {
    const ts = new Date(Date.UTC(2026, 1, 2, 0, 0, i)).toISOString()
    out.push(claude_rec(sid, 'user', `u${i}`, parent, ts, { role: 'user', content: `Question number ${i}` }))
    out.push(claude_rec(sid, 'assistant', `a${i}`, `u${i}`, ts, { role: 'assistant', model: 'claude-sonnet-4-5', id: `m${i}`, content: [{ type: 'text', text: `Answer **${i}**` }] }))
    parent = `a${i}`
  }
  return out
}

function codex_patch() {
  const t = '2026-02-03T08:00:'
  const ri = (s, payload) => ({ timestamp: t + s, type: 'response_item', payload })
  const patch = '*** Begin Patch\n*** Delete File: src/x.txt\n*** Add File: src/x.txt\n+one\n+two\n*** End Patch'
  return [
    { timestamp: t + '00.000Z', type: 'session_meta', payload: { id: CID, timestamp: t + '00.000Z', cwd: '/work/demo', model: 'gpt-5' } },
    ri('01.000Z', { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Rewrite x' }] }),
    { timestamp: t + '02.000Z', type: 'turn_context', payload: { turn_id: 'turn-1', model: 'gpt-5' } },
    ri('03.000Z', { type: 'custom_tool_call', name: 'apply_patch', call_id: 'p1', input: patch, status: 'completed' }),
    ri('04.000Z', { type: 'custom_tool_call_output', call_id: 'p1', output: 'Success.' }),
    { timestamp: t + '05.000Z', type: 'event_msg', payload: { type: 'agent_message', message: 'Rewritten.', phase: 'final_answer' } },
    { timestamp: t + '06.000Z', type: 'event_msg', payload: { type: 'user_message', message: 'Summarise it with @pdf please' } },
    { timestamp: t + '07.000Z', type: 'event_msg', payload: { type: 'agent_message', message: 'Done.', phase: 'final_answer' } },
  ]
}

let paths
before(async () => {
  dirs = make_home()
  paths = {
    kinds: join(dirs.home, '.claude/projects/-work-demo', `${SID}.jsonl`),
    big: join(dirs.home, '.claude/projects/-work-demo', `${BIG}.jsonl`),
    extras: join(dirs.home, '.claude/projects/-work-demo', `${XID}.jsonl`),
    codex: join(dirs.home, '.codex/sessions/2026/02/03', `rollout-2026-02-03T08-00-00-${CID}.jsonl`),
    local: join(dirs.home, '.claude/projects/-work-demo', `${LID}.jsonl`),
    picture: join(dirs.root, 'shots', 'screen shot.png'),
    huge: join(dirs.root, 'shots', 'huge.png'),
  }
  mkdirSync(dirname(paths.picture), { recursive: true })
  writeFileSync(paths.picture, Buffer.from(PNG, 'base64'))
  // A picture one byte over the shell's limit (sparse: no disk).
  writeFileSync(paths.huge, Buffer.from(PNG, 'base64'))
  truncateSync(paths.huge, 256 * 1024 * 1024 + 1)
  write(paths.local, [
    claude_rec(LID, 'user', 'l1', null, '2026-02-01T11:00:00.000Z', { role: 'user', content: `What is in ${paths.picture}?` }),
    claude_rec(LID, 'user', 'l2', 'l1', '2026-02-01T11:01:00.000Z', { role: 'user', content: `And in ${paths.huge}?` }),
  ])
  write(paths.kinds, every_kind(SID))
  write(paths.big, big(BIG, 2000))
  write(paths.extras, extras(XID))
  write(paths.codex, codex_patch())
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused|WebAssembly|unsafe-eval/.test(m.text())) problems.push(m.text())
  })
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

const open = (agent, path) => open_session(page, backend.url, path, { agent })

describe('transcript view', () => {
  it('renders every block kind of a Claude session', async () => {
    await open('claude', paths.kinds)
    const tool = page.locator('.tool-call[data-tool="Bash"] summary').first()
    assert.match(await tool.innerText(), /Command ·\s*ls -la/)
    const q = page.locator('.question-card')
    assert.match(await q.innerText(), /Which colour\?/)
    assert.equal(await q.locator('.question-options li.selected .question-label').innerText(), 'Blue')
    const img = page.locator('.image-unavailable').first()
    assert.match(await img.innerText(), /Image unavailable[\s\S]*clipboard-1\.png/)
    await page.waitForSelector('.md-mermaid svg', { timeout: 20000 })
    assert.equal(await page.locator('.md-mermaid .md-mermaid-export').innerText(), 'Export as PNG')
    await page.waitForSelector('.md-math .katex', { timeout: 20000 })
    await page.waitForSelector('pre.code-block[data-hl="done"]', { timeout: 20000 })
    const colour = await page.locator('pre.code-block[data-hl="done"] span[style*="color"]').first().getAttribute('style')
    assert.ok(colour, 'highlighted tokens carry colours')
  })

  it('re-colours highlighted code when the theme changes', async () => {
    const before = await page.locator('pre.code-block[data-hl="done"]').first().getAttribute('data-theme')
    await page.click('.footer-settings')
    await page.waitForSelector('.settings-dialog')
    await page.click('.settings-tab[data-tab="theme"]')
    await page.click('.theme-menu .menu-trigger')
    await page.click('.theme-menu .menu-item[data-value="dracula"]')
    await page.click('.settings-close')
    await page.waitForFunction(() => document.querySelector('pre.code-block[data-hl="done"]')?.getAttribute('data-theme') === 'dracula')
    assert.notEqual(before, 'dracula')
  })

  it('shows a Codex patch as one Added file with its counts', async () => {
    await open('codex', paths.codex)
    const call = page.locator('.tool-call[data-tool="apply_patch"]').first()
    assert.match(await call.locator('summary').innerText(), /\+2 -0/)
    await call.locator('summary').click()
    const files = call.locator('.patch-file')
    // The card's body is drawn after the click is handled; count once it is there.
    await files.first().waitFor()
    assert.equal(await files.count(), 1)
    assert.match(await files.first().locator('.patch-head').innerText(), /src\/x\.txt[\s\S]*Added[\s\S]*\+2[\s\S]*-0/)
  })

  it('chips a plugin named after @ in a Codex prompt', async () => {
    const chip = page.locator('.msg-user .plugin-chip').first()
    await settles(() => chip.innerText(), 'PDF')
    await settles(() => chip.getAttribute('title'), 'Read, create, and verify PDF files')
  })

  it('opens pasted and Markdown images in the lightbox', async () => {
    await open('claude', paths.extras)
    const tile = page.locator('.image-tile').first()
    assert.match(await tile.locator('.image-pasted').innerText(), /Pasted/)
    assert.equal(await tile.locator('.image-pasted').getAttribute('data-placeholder'), '[Image #1]')
    await tile.click()
    await page.waitForSelector('.lightbox .lightbox-image')
    assert.equal(await page.locator('.lightbox-next').count(), 0, 'one image has no stepping')
    await page.keyboard.press('Escape')
    await page.waitForSelector('.lightbox', { state: 'detached' })
    await page.locator('img.md-image').nth(1).click()
    await page.waitForSelector('.lightbox')
    assert.equal(await page.locator('.lightbox-counter').innerText(), '2 / 2')
    assert.equal(await page.locator('.lightbox-image').getAttribute('alt'), 'second')
    await page.locator('.lightbox-next').click()
    assert.equal(await page.locator('.lightbox-image').getAttribute('alt'), 'first')
    await page.locator('.lightbox-close').click()
    await page.waitForSelector('.lightbox', { state: 'detached' })
  })

  it('marks the command name of a prompt', async () => {
    assert.equal(await page.locator('.msg-user .md-cmd-name').first().innerText(), '/review')
  })

  it('shows a /context report as the context card', async () => {
    const card = page.locator('.context-card')
    assert.match(await card.locator('.context-head').innerText(), /Context window[\s\S]*52\.1k \/ 200k \(26%\)/)
    assert.equal(await card.locator('.context-segment').count(), 2, 'free space is not on the bar')
    await card.locator('.context-head').click()
    // The card's body is drawn after the click is handled.
    await settles(() => card.locator('.context-categories li').count(), 3)
    const detail = card.locator('.context-detail').first()
    assert.match(await detail.locator('summary').innerText(), /MCP tools[\s\S]*1/)
    await detail.locator('summary').click()
    assert.match(await detail.locator('li').first().innerText(), /mcp__docs__search[\s\S]*1\.2k/)
  })

  it('folds command output away, without its wrapper, colour codes or markup', async () => {
    const block = page.locator('.meta-block[data-meta="command-output"]').last()
    assert.equal(await block.evaluate((el) => el.tagName), 'DETAILS')
    assert.equal(await block.evaluate((el) => el.open), false, 'starts closed')
    assert.match(await block.locator('summary').innerText(), /Command output/)
    await block.locator('summary').click()
    const text = await block.locator('pre.meta-pre').innerText()
    assert.equal(text, 'Kept model as Default <img src=x onerror="window.__meta_xss=1">')
    assert.equal(await block.locator('img').count(), 0)
    assert.equal(await page.evaluate(() => window.__meta_xss), undefined)
  })

  it('shows a mentioned local picture through the shell', async () => {
    await open('claude', paths.local)
    const img = page.locator('.transcript-view img').first()
    await img.waitFor()
    assert.match(await img.getAttribute('src'), /^\/__file\?path=/)
    await page.waitForFunction(() => [...document.querySelectorAll('.transcript-view img')].some((i) => i.complete && i.naturalWidth === 1))
  })

  it('says a local picture over the size limit is not shown, naming the limit', async () => {
    await open('claude', paths.local)
    const tile = page.locator('.transcript-view .image-too-large')
    await tile.waitFor()
    assert.match(await tile.innerText(), /larger than the 256\.0 MB limit for pictures[\s\S]*huge\.png/)
  })

  it('renders a long session virtually', async () => {
    await open('claude', paths.big)
    const rows = await page.locator('.transcript-rows .row').count()
    assert.ok(rows > 0 && rows < 200, `rendered ${rows} rows for 4000 messages`)
    assert.equal(await page.locator('.transcript-scroll').getAttribute('data-virtual'), '1')
    // The rows of the whole list are built a slice at a time after the first
    // screen, and rows not measured yet count at an estimated height: the end
    // moves meanwhile, so this scrolls to it until the last answer shows, as
    // a reader dragging to the bottom would.
    await page.waitForFunction(() => {
      const el = document.querySelector('.transcript-scroll')
      el.scrollTo(0, el.scrollHeight)
      return [...document.querySelectorAll('.transcript-rows .row')].some((r) => r.textContent.includes('Answer 1999'))
    })
    assert.ok((await page.locator('.transcript-rows .row').count()) < 200)
  })

  it('met no security policy violation', () => {
    assert.deepEqual(problems, [])
  })
})
