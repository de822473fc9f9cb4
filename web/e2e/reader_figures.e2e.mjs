// What the reader shows of a session's figures and files: token totals in
// the list that count each streamed response once, the model calls of a
// current Codex rollout whose items name no response id, a file written
// anew by Claude Code shown as an added file with its lines; and how a long
// session reads: its place kept across tab switches, focus when opened from
// the keyboard, the prompt rail's preview, words that agree with counts.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, open_session, settles, steady } from './harness.mjs'

const SID = '7a1b2c3d-0000-4000-8000-000000000073'
const CID = '01a0f516-dce2-7560-a37b-000000000073'

let dirs
let backend
let context
let page
const problems = []
const paths = {}

const lines = (records) => records.map((r) => JSON.stringify(r)).join('\n') + '\n'
function write(path, text) {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, text)
}

// One prompt; one response streamed over three lines that repeat its usage
// (1,200 tokens once, 3,600 when every line is added), which writes a new
// file; the tool's result says the file was created, with its content.
function claude_session() {
  const base = { sessionId: SID, cwd: '/work/figures', version: '2.1.0', isSidechain: false, userType: 'external' }
  const usage = { input_tokens: 1000, output_tokens: 200, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 }
  const assistant = (uuid, parent, s, content) => ({
    ...base, type: 'assistant', uuid, parentUuid: parent, requestId: 'req_1', timestamp: `2026-05-01T10:00:0${s}.000Z`,
    message: { id: 'msg_1', type: 'message', role: 'assistant', model: 'claude-sonnet-4-5', content, usage },
  })
  const content = 'first line\n  second line\nthird line\n'
  return [
    { ...base, type: 'user', uuid: 'u1', parentUuid: null, timestamp: '2026-05-01T10:00:00.000Z', message: { role: 'user', content: 'Write the notes file' } },
    assistant('a1', 'u1', 1, [{ type: 'text', text: 'Writing it.' }]),
    assistant('a2', 'a1', 2, [{ type: 'tool_use', id: 'tw', name: 'Write', input: { file_path: '/work/figures/notes.txt', content } }]),
    assistant('a3', 'a2', 3, [{ type: 'text', text: 'Done.' }]),
    {
      ...base, type: 'user', uuid: 'r1', parentUuid: 'a2', timestamp: '2026-05-01T10:00:04.000Z',
      toolUseResult: { type: 'create', filePath: '/work/figures/notes.txt', content, structuredPatch: [] },
      message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tw', content: 'File created successfully at: /work/figures/notes.txt' }] },
    },
  ]
}

// A rollout as current Codex writes it: the items carry ids of their own
// but no response id; each model call is named only by its usage record.
function codex_rollout() {
  const t = '2026-10-01T01:31:'
  const turn = 'turn-73'
  const item = (s, payload) => ({ timestamp: t + s, type: 'response_item', payload })
  const usage = (s, response) => ({ timestamp: t + s, type: 'token_usage_record', payload: { thread_id: CID, session_id: CID, turn_id: turn, response_id: response } })
  return [
    { timestamp: t + '51.000Z', type: 'session_meta', payload: { id: CID, timestamp: t + '51.000Z', cwd: '/work/figures', cli_version: '0.151.0' } },
    { timestamp: t + '51.100Z', type: 'event_msg', payload: { type: 'task_started', turn_id: turn } },
    { timestamp: t + '51.200Z', type: 'turn_context', payload: { turn_id: turn, model: 'gpt-5', cwd: '/work/figures' } },
    item('51.300Z', { type: 'message', id: 'msg-u', role: 'user', content: [{ type: 'input_text', text: 'List the files' }] }),
    { timestamp: t + '51.300Z', type: 'event_msg', payload: { type: 'user_message', message: 'List the files', turn_id: turn } },
    item('52.000Z', { type: 'message', id: 'msg-a', role: 'assistant', content: [{ type: 'output_text', text: 'Listing them.' }] }),
    { timestamp: t + '52.000Z', type: 'event_msg', payload: { type: 'agent_message', message: 'Listing them.', phase: 'commentary', turn_id: turn } },
    item('52.100Z', { type: 'custom_tool_call', id: 'ctc-1', call_id: 'call-1', name: 'exec', input: 'ls' }),
    usage('52.200Z', 'resp-1'),
    item('53.000Z', { type: 'custom_tool_call_output', id: 'ctco-1', call_id: 'call-1', output: 'a.txt\nb.txt' }),
    item('54.000Z', { type: 'message', id: 'msg-b', role: 'assistant', content: [{ type: 'output_text', text: 'Two files: a.txt and b.txt.' }] }),
    { timestamp: t + '54.000Z', type: 'event_msg', payload: { type: 'agent_message', message: 'Two files: a.txt and b.txt.', phase: 'final_answer', turn_id: turn } },
    usage('54.100Z', 'resp-2'),
    { timestamp: t + '54.200Z', type: 'event_msg', payload: { type: 'task_complete', turn_id: turn } },
  ]
}

// Forty prompts with long answers, and one Task call whose sub-agent has no
// author of its own.
const LONG_ID = '7a1b2c3d-0000-4000-8000-00000000a073'
function long_session() {
  const base = { sessionId: LONG_ID, cwd: '/work/figures', version: '2.1.0', isSidechain: false, userType: 'external' }
  const out = []
  let parent = null
  const at = (i, s) => `2026-05-02T${String(10 + Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:0${s}.000Z`
  for (let i = 0; i < 40; i++) {
    const u = `lu${i}`
    const a = `la${i}`
    out.push({ ...base, type: 'user', uuid: u, parentUuid: parent, timestamp: at(i, 0), message: { role: 'user', content: `Question number ${i}` } })
    const text = Array.from({ length: 12 }, (_, k) => `Answer ${i}, paragraph ${k}: ` + 'words '.repeat(30)).join('\n\n')
    const content = [{ type: 'text', text }]
    if (i === 0) content.push({ type: 'tool_use', id: 'task1', name: 'Task', input: { description: 'Survey the parser', subagent_type: 'Explore', prompt: 'Look around' } })
    out.push({ ...base, type: 'assistant', uuid: a, parentUuid: u, timestamp: at(i, 1), message: { id: `lm${i}`, role: 'assistant', model: 'claude-sonnet-4-5', content } })
    parent = a
    if (i === 0) {
      out.push({
        ...base, type: 'user', uuid: 'lr0', parentUuid: a, timestamp: at(i, 2), toolUseResult: { agentId: 'a0c7af5d7ac59f2a8', status: 'completed' },
        message: { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'task1', content: 'Surveyed.' }] },
      })
      parent = 'lr0'
    }
  }
  return out
}

before(async () => {
  dirs = make_home()
  mkdirSync(join(dirs.home, 'figures'))
  paths.claude = join(dirs.home, '.claude', 'projects', '-work-figures', `${SID}.jsonl`)
  write(paths.claude, lines(claude_session()))
  paths.long = join(dirs.home, '.claude', 'projects', '-work-figures', `${LONG_ID}.jsonl`)
  write(paths.long, lines(long_session()))
  write(join(dirs.home, '.claude', 'projects', '-work-figures', LONG_ID, 'subagents', 'agent-a0c7af5d7ac59f2a8.jsonl'),
    lines([{ sessionId: LONG_ID, agentId: 'a0c7af5d7ac59f2a8', isSidechain: true, type: 'user', uuid: 's1', parentUuid: null, timestamp: '2026-05-02T10:00:01.500Z', message: { role: 'user', content: 'Look around' } }]))
  paths.codex = join(dirs.home, '.codex/sessions/2026/10/01', `rollout-2026-10-01T01-31-51-${CID}.jsonl`)
  write(paths.codex, lines(codex_rollout()))
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

const open = (path, agent = 'claude') => open_session(page, backend.url, path, { agent })

describe('figures and files of the reader', () => {
  it('counts a response streamed over several lines once in the session list', async () => {
    await page.goto(backend.url)
    await page.click('.project-entry[data-dir="-work-figures"]')
    const cell = page.locator('.session-row', { hasText: 'Write the notes file' }).locator('.token-cell')
    await page.waitForFunction(() => /tokens$/.test([...document.querySelectorAll('.session-row')].find((r) => r.textContent.includes('Write the notes file'))?.querySelector('.token-cell')?.textContent?.trim() ?? ''))
    // 3.6K when each streamed line's usage is added.
    assert.equal((await cell.innerText()).trim(), '1.2K tokens')
  })

  it('shows a file Claude Code wrote anew as an added file with its lines', async () => {
    await open(paths.claude)
    await page.locator('details.tool-call[data-tool="Write"] > summary').first().click()
    const file = page.locator('.patch-file').first()
    await file.waitFor()
    assert.equal(await file.getAttribute('data-op'), 'add')
    assert.match(await file.locator('.patch-head').innerText(), /Added\s*\+3\s*-0/)
    const texts = async () => (await file.locator('.patch-line.add .txt').allInnerTexts()).map((s) => s.replace(/\u00a0/g, ''))
    await settles(texts, ['first line', '  second line', 'third line'])
  })

  it('shows the model calls of a current Codex rollout whose items name no response id', async () => {
    await open(paths.codex, 'codex')
    await page.locator('details.llm-call[data-number="1"]').waitFor()
    assert.ok((await page.locator('details.llm-call').count()) >= 1)
    const first = page.locator('details.llm-call[data-number="1"]')
    await first.locator('> summary').click()
    const returned = first.locator('.llm-call-body .trace-returned')
    await returned.waitFor()
    assert.match(await returned.innerText(), /Listing them\./)
    assert.deepEqual((await returned.locator('.returned-tool').allInnerTexts()).map((s) => s.trim()), ['exec'])
  })

  it('keeps the reading place and open cards when another tab is shown and back', async () => {
    await open(paths.claude)
    await page.goto(backend.url)
    await page.click('.project-entry[data-dir="-work-figures"]')
    await page.locator('.session-row', { hasText: 'Question number 0' }).first().click()
    const scroller = page.locator('.transcript-scroll')
    await page.waitForFunction(() => {
      const el = document.querySelector('.transcript-scroll')
      return el && el.scrollHeight > el.clientHeight * 4
    })
    await page.locator('details.tool-call[data-tool="Task"] > summary').first().click()
    await scroller.evaluate((el) => (el.scrollTop = el.scrollHeight / 2))
    const top_key = () =>
      page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        const top = el.getBoundingClientRect().top
        const row = [...el.querySelectorAll('.row-slot[data-row-key]')].find((r) => r.getBoundingClientRect().bottom > top)
        return row?.dataset.rowKey
      })
    // The virtual list measures the rows it drew over the next frames.
    const before = await steady(top_key)
    await page.click('.strip-list-tab')
    await page.waitForSelector('.transcript-view', { state: 'detached' })
    await page.locator('.strip-tab', { hasText: 'Question number 0' }).click()
    await page.waitForFunction((key) => {
      const el = document.querySelector('.transcript-scroll')
      if (!el || el.scrollTop < 100) return false
      const top = el.getBoundingClientRect().top
      const row = [...el.querySelectorAll('.row-slot[data-row-key]')].find((r) => r.getBoundingClientRect().bottom > top)
      return row?.dataset.rowKey === key
    }, before, { timeout: 5000 })
    await page.waitForTimeout(1500)
    await scroller.evaluate((el) => (el.scrollTop = 0))
    await page.waitForFunction(() => document.querySelector('details.tool-call[data-tool="Task"]')?.open === true, null, { timeout: 5000 })
  })

  it('moves focus into a transcript opened from the keyboard, and names the icon buttons', async () => {
    await page.click('.strip-list-tab')
    const row = page.locator('.session-row', { hasText: 'Write the notes file' }).first()
    await row.focus()
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.activeElement?.classList.contains('transcript-scroll'))
    for (const [cls, name] of [['session-stats', 'Session statistics'], ['reload', 'Reload']]) {
      const label = await page.locator(`.transcript-view button.${cls}`).getAttribute('aria-label')
      assert.ok(label && label.length > 0, cls)
      assert.match(label, new RegExp(name, 'i'))
    }
  })

  it('shows the prompt rail preview beside the rail, in the window', async () => {
    await page.locator('.strip-tab', { hasText: 'Question number 0' }).click()
    const dot = page.locator('.chat-rail .rail-dot').nth(3)
    await dot.hover()
    const preview = page.locator('.rail-preview')
    await preview.waitFor({ state: 'visible' })
    const p = await preview.boundingBox()
    const rail = await page.locator('.chat-rail').boundingBox()
    const view = page.viewportSize()
    assert.ok(p.x + p.width <= rail.x + 1, `preview ${JSON.stringify(p)} is not left of the rail ${JSON.stringify(rail)}`)
    assert.ok(p.x >= 0 && p.y >= 0 && p.y + p.height <= view.height, JSON.stringify(p))
    // Not clipped: the element at its centre is the preview itself.
    const hit = await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest('.rail-preview'), { x: p.x + p.width / 2, y: p.y + p.height / 2 })
    assert.ok(hit)
    assert.match(await preview.innerText(), /Question number/)
  })

  it('agrees the words of counts with one', async () => {
    await page.click('.strip-list-tab')
    assert.match(await page.locator('.sidebar-count').innerText(), /^\d+ projects?$/)
    await page.locator('.strip-tab', { hasText: 'Write the notes file' }).click()
    await settles(async () => (await page.locator('.transcript-counts').innerText()).trim(), '1 prompt · 0 replies')
  })

  it('raised no page errors', () => {
    assert.deepEqual(problems, [])
  })
})
