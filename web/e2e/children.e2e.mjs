// Child sessions end to end: the entry under the call that started a
// sub-agent opens the side panel with one read_child_session, nested children
// and the back button use the panel's cache, the open entry closes the panel,
// a reload empties the cache, a failed read offers a retry, and a child with
// nothing to show says so.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, settles, start_backend, stop_backend, until, steady } from './harness.mjs'

let dirs
let backend
let context
let page
const problems = []
const childReads = []

const SID = '77777777-7777-4777-8777-777777777777'
const write = (path, records) => {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, records.map((r) => JSON.stringify(r)).join('\n') + '\n')
}
const ts = (s) => new Date(Date.UTC(2026, 2, 1, 9, 0, s)).toISOString()
const rec = (type, uuid, parent, s, message, extra = {}) => ({
  type,
  uuid,
  parentUuid: parent,
  sessionId: SID,
  timestamp: ts(s),
  cwd: '/work/demo',
  isSidechain: false,
  message,
  ...extra,
})
const asst = (content) => ({ role: 'assistant', model: 'claude-sonnet-4-5', id: 'm-' + Math.random(), content })
const task = (id, prompt) => ({ type: 'tool_use', id, name: 'Task', input: { description: prompt, prompt, subagent_type: 'Explore' } })
const taskResult = (id, text) => ({ role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content: [{ type: 'text', text }] }] })

// A parent session starting four sub-agents: one that starts a nested one,
// one whose transcript is missing, one that only ran a search, and one whose
// call names only its kind (its description is in the sidecar Claude Code
// keeps beside its transcript).
function parent_session() {
  return [
    rec('user', 'p1', null, 0, { role: 'user', content: 'Look around the project' }),
    rec('assistant', 'a1', 'p1', 1, asst([task('tu_outer', 'Survey the code')])),
    rec('user', 'r1', 'a1', 2, taskResult('tu_outer', 'Surveyed.'), { toolUseResult: { status: 'completed', agentId: 'aaaa1111' } }),
    rec('assistant', 'a2', 'r1', 3, asst([task('tu_gone', 'Vanish')])),
    rec('user', 'r2', 'a2', 4, taskResult('tu_gone', 'Gone.'), { toolUseResult: { status: 'completed', agentId: 'cccc3333' } }),
    rec('assistant', 'a3', 'r2', 5, asst([task('tu_quiet', 'Search quietly')])),
    rec('user', 'r3', 'a3', 6, taskResult('tu_quiet', 'Searched.'), { toolUseResult: { status: 'completed', agentId: 'dddd4444' } }),
    rec('assistant', 'a5', 'r3', 7, asst([{ type: 'tool_use', id: 'tu_side', name: 'Agent', input: { prompt: 'Check the sidecar', subagent_type: 'general-purpose' } }])),
    rec('user', 'r5', 'a5', 8, taskResult('tu_side', 'Checked.'), { toolUseResult: { status: 'completed', agentId: 'eeee5555' } }),
    rec('assistant', 'a4', 'r5', 9, asst([{ type: 'text', text: 'All four sub-agents finished.' }])),
  ]
}

function child(agentId, records) {
  return records.map((r) => ({ ...r, isSidechain: true, agentId }))
}

function outer_child() {
  return child('aaaa1111', [
    rec('user', 'o1', null, 10, { role: 'user', content: 'Survey the code' }),
    rec('assistant', 'o2', 'o1', 11, asst([task('tu_inner', 'Dig deeper')])),
    rec('user', 'o3', 'o2', 12, taskResult('tu_inner', 'Dug.'), { toolUseResult: { status: 'completed', agentId: 'bbbb2222' } }),
    rec('assistant', 'o4', 'o3', 13, asst([{ type: 'text', text: 'Outer child answer' }])),
  ])
}

function inner_child() {
  return child('bbbb2222', [
    rec('user', 'i1', null, 20, { role: 'user', content: 'Dig deeper' }),
    rec('assistant', 'i2', 'i1', 21, asst([{ type: 'text', text: 'Inner child answer' }])),
  ])
}

function quiet_child() {
  return child('dddd4444', [
    rec('assistant', 'q1', null, 30, asst([{ type: 'tool_use', id: 'tu_grep', name: 'Grep', input: { pattern: 'x' } }])),
    rec('user', 'q2', 'q1', 31, { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'tu_grep', content: 'no match' }] }),
  ])
}

let path
before(async () => {
  dirs = make_home()
  const project = join(dirs.home, '.claude/projects/-work-demo')
  path = join(project, `${SID}.jsonl`)
  write(path, parent_session())
  write(join(project, SID, 'subagents', 'agent-aaaa1111.jsonl'), outer_child())
  write(join(project, SID, 'subagents', 'agent-bbbb2222.jsonl'), inner_child())
  write(join(project, SID, 'subagents', 'agent-dddd4444.jsonl'), quiet_child())
  write(join(project, SID, 'subagents', 'agent-eeee5555.jsonl'), child('eeee5555', [
    rec('user', 's1', null, 40, { role: 'user', content: 'Check the sidecar' }),
    rec('assistant', 's2', 's1', 41, asst([{ type: 'text', text: 'Sidecar child answer' }])),
  ]))
  writeFileSync(join(project, SID, 'subagents', 'agent-eeee5555.meta.json'), JSON.stringify({ agentType: 'general-purpose', description: 'Read the sidecar' }))
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  page.on('request', (r) => {
    if (r.url().endsWith('/ipc/read_child_session')) childReads.push(JSON.parse(r.postData() ?? '{}').childThreadId)
  })
  await page.goto(`${backend.url}#agent=claude&session=${encodeURIComponent(path)}`)
  await page.reload()
  await page.waitForSelector('.transcript-view .row')
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

const entry = (id) => page.locator(`.transcript-scroll .child-entry[data-child-id="${id}"]`)
const panel = () => page.locator('aside.child-panel')

describe('child sessions', () => {
  it('shows an entry under the call that started the sub-agent and opens it with one read', async () => {
    await settles(() => entry('aaaa1111').count(), 1)
    assert.match(await entry('aaaa1111').innerText(), /Child session · Survey the code/)
    const card = page.locator('.row-slot', { has: page.locator('.child-entry[data-child-id="aaaa1111"]') }).locator('details.tool-call[data-tool="Task"]')
    await settles(() => card.count(), 1)
    await entry('aaaa1111').click()
    await panel().getByText('Outer child answer').waitFor()
    assert.deepEqual(childReads, ['aaaa1111'])
    assert.equal(await entry('aaaa1111').getAttribute('aria-expanded'), 'true')
    assert.equal(await entry('aaaa1111').getAttribute('aria-controls'), 'child-session-panel')
    assert.equal(await panel().getAttribute('aria-label'), 'Child session · Survey the code')
    await settles(() => page.evaluate(() => document.activeElement?.className), 'child-close')
    assert.match(await panel().innerText(), /Child transcript/)
  })

  it('opens a nested child and goes back to the first from the cache', async () => {
    await panel().locator('.child-entry[data-child-id="bbbb2222"]').click()
    await panel().getByText('Inner child answer').waitFor()
    assert.deepEqual(childReads, ['aaaa1111', 'bbbb2222'])
    const back = panel().getByRole('button', { name: 'Back to parent child session' })
    await settles(() => page.evaluate(() => document.activeElement?.className), 'child-back')
    await back.click()
    await panel().getByText('Outer child answer').waitFor()
    await back.waitFor({ state: 'detached' })
    assert.deepEqual(childReads, ['aaaa1111', 'bbbb2222'])
  })

  it('closes the panel from the open entry, and opens it again from the cache', async () => {
    await entry('aaaa1111').click()
    await panel().waitFor({ state: 'detached' })
    assert.equal(await entry('aaaa1111').getAttribute('aria-expanded'), 'false')
    await entry('aaaa1111').click()
    await panel().getByText('Outer child answer').waitFor()
    assert.equal(childReads.length, 2)
    await page.keyboard.press('Escape')
    await panel().waitFor({ state: 'detached' })
  })

  it('reads the child again after a reload of the session', async () => {
    await page.click('.transcript-head .reload')
    await page.waitForFunction(() => !document.querySelector('.transcript-head .reload:disabled'))
    await entry('aaaa1111').click()
    await panel().getByText('Outer child answer').waitFor()
    assert.deepEqual(childReads.slice(2), ['aaaa1111'])
  })

  it('says when a child cannot be read and tries again on Retry', async () => {
    await entry('cccc3333').click()
    await panel().getByText('The local child session could not be read').waitFor()
    assert.doesNotMatch(await panel().innerText(), /No (linked|verified)/)
    const before = childReads.length
    await panel().getByRole('button', { name: 'Retry' }).click()
    await until(() => childReads.length > before)
    await panel().getByText('The local child session could not be read').waitFor()
    assert.equal(childReads.length, before + 1)
    assert.equal(childReads[childReads.length - 1], 'cccc3333')
  })

  it('says when a child has nothing to show with tool calls hidden', async () => {
    await page.click('.more-toggle')
    await page.click('.menu-tool-calls')
    await entry('dddd4444').click()
    await panel().getByText('The child session contains no displayable records').waitFor()
    await page.click('.more-toggle')
    await page.click('.menu-tool-calls')
    await panel().locator('details.tool-call[data-tool="Grep"]').waitFor()
    assert.equal(await panel().getByText('The child session contains no displayable records').count(), 0)
  })

  it('keeps the first row in view at its place when the panel narrows the list', async () => {
    await panel().getByRole('button', { name: 'Close' }).click()
    await panel().waitFor({ state: 'detached' })
    await page.setViewportSize({ width: 1100, height: 420 })
    const scroller = page.locator('.transcript-scroll')
    await scroller.evaluate((el) => (el.scrollTop = 120))
    const top = () =>
      page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        const box = el.getBoundingClientRect()
        const slot = [...el.querySelectorAll('.row-slot')].find((s) => s.getBoundingClientRect().bottom > box.top)
        return { key: slot.dataset.rowKey, offset: Math.round(slot.getBoundingClientRect().top - box.top) }
      })
    const before = await top()
    await entry('aaaa1111').scrollIntoViewIfNeeded()
    await scroller.evaluate((el) => (el.scrollTop = 120))
    const placed = await top()
    await page.evaluate(() => document.querySelector('.transcript-scroll .child-entry[data-child-id="aaaa1111"]').click())
    await panel().getByText('Outer child answer').waitFor()
    // The list re-anchors over the frames after the panel narrows it.
    const after = await steady(top)
    assert.equal(after.key, placed.key)
    assert.ok(Math.abs(after.offset - placed.offset) <= 1, JSON.stringify({ before, placed, after }))
  })

  it("labels a sub-agent whose call gives no description by the description Claude Code kept beside it", async () => {
    assert.match(await entry('eeee5555').innerText(), /Child session · Read the sidecar/)
    await entry('eeee5555').click()
    await panel().getByText('Sidecar child answer').waitFor()
    assert.equal(await panel().getAttribute('aria-label'), 'Child session · Read the sidecar')
    await panel().getByRole('button', { name: 'Close' }).click()
    await panel().waitFor({ state: 'detached' })
  })

  it('raised no page errors', () => {
    assert.deepEqual(problems, [])
  })
})
