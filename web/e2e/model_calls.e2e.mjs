// Model calls between the messages, end to end: a Claude Code session whose
// requests were captured (OTEL_LOG_RAW_API_BODIES names the capture folder)
// shows "Model call {n}" rows that open to their request sections and to
// what they returned, with the tools' outcomes; the earlier tool definitions
// of a call jump to that call with its tools open; a trace that cannot be
// read says so and shows no calls, and a thread kept in two files whose
// first file cannot be read says so while the second keeps its calls. A
// Codex rollout whose inferences were logged in a trace bundle shows the
// bundle's calls, with the link from a call that reused the tool list to
// the one that carried it.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend, open_session } from './harness.mjs'

let dirs
let backend
let context
let page
const problems = []
const traceReads = []
// What the page asked read_llm_trace for: a light read of a file, or one
// call whole.
const traceAsks = []
// While set, asking for one call whole fails.
let failCalls = false

const SID = '88888888-8888-4888-8888-888888888888'
const REUSE = '99999999-9999-4999-8999-999999999999'
const FAIL = 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa'
const CID = '019d0000-0000-7000-8000-00000000c0de'
const SPLIT = '019d0000-0000-7000-8000-0000000051a7'
const write = (path, text) => {
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, text)
}
const lines = (records) => records.map((r) => JSON.stringify(r)).join('\n') + '\n'
const ts = (s) => new Date(Date.UTC(2026, 3, 1, 8, 0, s)).toISOString()
const use = (id) => ({ type: 'tool_use', id, name: 'Read', input: { file_path: `/work/demo/${id}.txt` } })
const result = (id, error) => ({ type: 'tool_result', tool_use_id: id, content: 'x', ...(error ? { is_error: true } : {}) })
const rec = (sid, type, uuid, parent, s, extra) => ({ type, sessionId: sid, uuid, parentUuid: parent, timestamp: ts(s), cwd: '/work/demo', isSidechain: false, ...extra })

// One request captured with its response: four reads, of which the session
// denied one and one failed.
function captured_session() {
  return [
    rec(SID, 'user', 'u1', null, 0, { message: { role: 'user', content: 'Read the four files' } }),
    { type: 'api-request', id: 'ar1', timestamp: ts(1) },
    rec(SID, 'assistant', 'a1', 'u1', 2, {
      requestId: 'req1',
      requestRef: 'ar1',
      message: { id: 'm1', role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'Reading them now.' }, use('t1'), use('t2'), use('t3')] },
    }),
    rec(SID, 'user', 'u2', 'a1', 3, { toolUseResult: { type: 'permission_denied' }, message: { role: 'user', content: [result('t2', true)] } }),
    rec(SID, 'user', 'u3', 'u2', 4, { message: { role: 'user', content: [result('t1', false), result('t3', true)] } }),
    rec(SID, 'assistant', 'a2', 'u3', 5, { requestId: 'req2', message: { id: 'm2', role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: 'Two of them could be read.' }] } }),
  ]
}

function captures(root) {
  const row = { message_uuid: 'a1', session_id: SID, request_id: 'req1', message_id: 'm1', request_file: 'req/r1.request.json', response_file: 'req/r1.response.json' }
  write(join(root, 'index.jsonl'), JSON.stringify(row) + '\n')
  write(
    join(root, 'req/r1.request.json'),
    JSON.stringify({ system: 'You are careful.', messages: [{ role: 'user', content: 'Read the four files' }], tools: [{ name: 'Read', input_schema: { type: 'object' } }] }),
  )
  write(join(root, 'req/r1.response.json'), JSON.stringify({ id: 'm1', content: [{ type: 'text', text: 'Reading them now.' }, use('t1'), use('t2'), use('t3')] }))
}

function plain_session(sid, n) {
  const out = [rec(sid, 'user', `${sid}-u`, null, 0, { message: { role: 'user', content: 'Start' } })]
  let parent = `${sid}-u`
  for (let i = 1; i <= n; i++) {
    out.push(rec(sid, 'assistant', `b${i}`, parent, i, { message: { id: `mb${i}`, role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: `Step ${i} answer` }] } }))
    parent = `b${i}`
  }
  return out
}

// A trace whose second call reused the tool list of the first.
function reuse_trace() {
  const call = (id, anchor, extra) => ({ id, line: 1, anchorLines: [], anchorIds: [anchor], turnId: null, evidence: [], gaps: [], response: { text: `said ${id}`, tools: [] }, ...extra })
  return {
    calls: [call('first', 'b1', { evidence: [0] }), call('second', 'b3', { previousToolsCallId: 'first' })],
    evidence: [{ line: 1, scope: 'request', kind: 'tools', label: 'Read', text: '[{"name":"Read"}]' }],
    events: [],
  }
}

// A Codex rollout whose thread logged its inferences in a trace bundle
// (CODEX_ROLLOUT_TRACE_ROOT names the folder of bundles).
function codex_rollout() {
  const t = '2026-04-01T08:00:'
  const item = (s, payload) => ({ timestamp: t + s, type: 'response_item', payload: { turn_id: 'turn-1', ...payload } })
  const event = (s, payload) => ({ timestamp: t + s, type: 'event_msg', payload: { turn_id: 'turn-1', ...payload } })
  const fc = (s, n, response) => item(s, { type: 'function_call', response_id: response, id: `fc-${n}`, call_id: `call-${n}`, name: 'shell', arguments: `{"command":["cat","f${n}.txt"]}` })
  const out = (s, n, output) => item(s, { type: 'function_call_output', call_id: `call-${n}`, output })
  return [
    { timestamp: t + '00.000Z', type: 'session_meta', payload: { id: CID, timestamp: t + '00.000Z', cwd: '/work/demo', model: 'gpt-5' } },
    { timestamp: t + '01.000Z', type: 'turn_context', payload: { turn_id: 'turn-1', model: 'gpt-5', cwd: '/work/demo' } },
    item('02.000Z', { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Check the files' }] }),
    event('02.000Z', { type: 'user_message', message: 'Check the files' }),
    item('03.000Z', { type: 'message', role: 'assistant', response_id: 'resp-A', id: 'out-A', content: [{ type: 'output_text', text: 'Looking at them.' }] }),
    event('03.000Z', { type: 'agent_message', message: 'Looking at them.', phase: 'commentary' }),
    fc('03.100Z', 1, 'resp-A'),
    fc('03.200Z', 2, 'resp-A'),
    fc('03.300Z', 3, 'resp-A'),
    out('04.000Z', 1, 'one'),
    out('04.100Z', 2, 'cat: f2.txt: No such file'),
    out('04.200Z', 3, 'rejected by the user'),
    fc('05.000Z', 4, 'resp-B'),
    out('05.500Z', 4, 'four'),
    item('06.000Z', { type: 'message', role: 'assistant', response_id: 'resp-C', id: 'out-C', content: [{ type: 'output_text', text: 'Files 1 and 4 could be read.' }] }),
    event('06.000Z', { type: 'agent_message', message: 'Files 1 and 4 could be read.', phase: 'final_answer' }),
  ]
}
// One part of a Codex thread that goes on in a later file: a prompt, a
// command the model asked for in one response, its output and an answer.
function split_part(day, turn, prompt, file, answer) {
  const t = `2026-04-${day}T09:00:`
  const item = (s, payload) => ({ timestamp: t + s, type: 'response_item', payload: { turn_id: turn, ...payload } })
  const event = (s, payload) => ({ timestamp: t + s, type: 'event_msg', payload: { turn_id: turn, ...payload } })
  return [
    { timestamp: t + '00.000Z', type: 'session_meta', payload: { id: SPLIT, timestamp: t + '00.000Z', cwd: '/work/demo', model: 'gpt-5' } },
    { timestamp: t + '01.000Z', type: 'turn_context', payload: { turn_id: turn, model: 'gpt-5', cwd: '/work/demo' } },
    item('02.000Z', { type: 'message', role: 'user', content: [{ type: 'input_text', text: prompt }] }),
    event('02.000Z', { type: 'user_message', message: prompt }),
    item('03.000Z', { type: 'function_call', response_id: `resp-${turn}`, id: `fc-${turn}`, call_id: `call-${turn}`, name: 'shell', arguments: `{"command":["cat","${file}"]}` }),
    item('04.000Z', { type: 'function_call_output', call_id: `call-${turn}`, output: 'text' }),
    item('05.000Z', { type: 'message', role: 'assistant', response_id: `resp-${turn}-end`, id: `out-${turn}`, content: [{ type: 'output_text', text: answer }] }),
    event('05.000Z', { type: 'agent_message', message: answer, phase: 'final_answer' }),
  ]
}

// The thread's trace bundle: request A carries the tool list, B reuses it;
// the tools A asked for ended completed, failed and rejected.
function codex_bundle(dir) {
  const json = (name, value) => write(join(dir, name), JSON.stringify(value))
  const fcall = (n) => ({ type: 'function_call', id: `fc-${n}`, call_id: `call-${n}`, name: 'shell', arguments: '{}' })
  json('manifest.json', { schema_version: 1, rollout_id: 'ro-1' })
  json('p/reqA.json', { instructions: 'Be careful.', tools: [{ type: 'function', name: 'shell' }], input: [{ type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Check the files' }] }] })
  json('p/respA.json', { output_items: [{ type: 'message', role: 'assistant', id: 'out-A', content: [{ type: 'output_text', text: 'Looking at them.' }] }, fcall(1), fcall(2), fcall(3)] })
  json('p/reqB.json', { previous_response_id: 'resp-A', input: [1, 2, 3].map((n) => ({ type: 'function_call_output', call_id: `call-${n}`, output: 'x' })) })
  json('p/respB.json', { output_items: [fcall(4)] })
  const ev = (payload) => ({ thread_id: CID, rollout_id: 'ro-1', codex_turn_id: 'turn-1', payload })
  const inference = (id, at) => [
    { ...ev({ type: 'inference_started', inference_call_id: `inf-${id}`, model: 'gpt-5', request_payload: { path: `p/req${id}.json` } }), wall_time_unix_ms: at },
    ev({ type: 'inference_completed', inference_call_id: `inf-${id}`, response_id: `resp-${id}`, response_payload: { path: `p/resp${id}.json` } }),
  ]
  const ended = (n, status) => ev({ type: 'tool_call_ended', tool_call_id: `call-${n}`, status })
  write(join(dir, 'trace.jsonl'), lines([...inference('A', 1775030403000), ended(1, 'completed'), ended(2, 'failed'), ended(3, 'rejected'), ...inference('B', 1775030405000), ended(4, 'completed')]))
}

const paths = {}
before(async () => {
  dirs = make_home({ captures: true })
  const project = join(dirs.home, '.claude/projects/-work-demo')
  paths.captured = join(project, `${SID}.jsonl`)
  paths.reuse = join(project, `${REUSE}.jsonl`)
  paths.fail = join(project, `${FAIL}.jsonl`)
  write(paths.captured, lines(captured_session()))
  write(paths.reuse, lines(plain_session(REUSE, 3)))
  write(paths.fail, lines(plain_session(FAIL, 2)))
  captures(dirs.captures.claude)
  paths.codex = join(dirs.home, '.codex/sessions/2026/04/01', `rollout-2026-04-01T08-00-00-${CID}.jsonl`)
  write(paths.codex, lines(codex_rollout()))
  codex_bundle(join(dirs.captures.codex, `trace-1-${CID}`))
  paths.splitFirst = join(dirs.home, '.codex/sessions/2026/04/01', `rollout-2026-04-01T09-00-00-${SPLIT}.jsonl`)
  paths.splitSecond = join(dirs.home, '.codex/sessions/2026/04/02', `rollout-2026-04-02T09-00-00-${SPLIT}.jsonl`)
  write(paths.splitFirst, lines(split_part('01', 'turn-a', 'Read the first file', 'a.txt', 'The first file is read.')))
  write(paths.splitSecond, lines(split_part('02', 'turn-b', 'Read the second file', 'b.txt', 'The second file is read.')))
  backend = await start_backend(dirs)
  context = await launch_browser(dirs)
  page = context.pages()[0] ?? (await context.newPage())
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message))
  await page.route('**/ipc/read_llm_trace', async (route) => {
    const args = JSON.parse(route.request().postData() ?? '{}')
    traceReads.push(args.path)
    traceAsks.push(args.call === undefined ? { light: args.light === true } : { call: args.call, callId: args.callId })
    if (failCalls && args.call !== undefined) return route.fulfill({ status: 500, contentType: 'text/plain', body: 'Session history changed while reading LLM requests' })
    if (args.path === paths.fail || args.path === paths.splitFirst) return route.fulfill({ status: 500, contentType: 'text/plain', body: 'Session history changed while reading LLM requests' })
    if (args.path === paths.reuse) return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reuse_trace()) })
    return route.continue()
  })
})

after(async () => {
  await context?.close()
  if (backend) await stop_backend(backend.process)
  if (dirs) remove_home(dirs)
})

const open = (path, agent = 'claude') => open_session(page, backend.url, path, { agent })
const call = (n) => page.locator(`details.llm-call[data-number="${n}"]`)

describe('model calls in the transcript', () => {
  it('shows a captured call that opens to its request sections and what it returned', async () => {
    await open(paths.captured)
    // Calls are numbered in the trace's order: the rebuilt call of the
    // second answer comes before the captured one.
    await call(2).waitFor()
    assert.match(await call(1).locator('summary').innerText(), /Model call 1/)
    assert.match(await call(2).locator('summary').innerText(), /Model call 2/)
    // Its body is built only once it is opened: the trace was read light,
    // and the opened call comes whole.
    assert.equal(await call(2).locator('.llm-call-body').count(), 0)
    assert.ok(traceAsks.length > 0 && traceAsks.every((a) => a.light))
    await call(2).locator('summary').click()
    const body = call(2).locator('.llm-call-body')
    await body.waitFor()
    await body.locator('.trace-evidence').waitFor()
    assert.deepEqual(traceAsks.filter((a) => a.call !== undefined).map((a) => a.callId), [await call(2).getAttribute('data-call-id')])
    assert.match(await body.locator('.evidence-group[data-kind="tools"]').innerText(), /Tool definitions/)
    assert.match(await body.locator('.evidence-group[data-kind="instruction"]').innerText(), /System instructions/)
    const returned = body.locator('.trace-returned')
    assert.match(await returned.innerText(), /Returned/)
    assert.match(await returned.innerText(), /Reading them now\./)
    const statuses = await returned.locator('.returned-tool').allInnerTexts()
    assert.deepEqual(statuses.map((s) => s.replace(/\s+/g, ' ').trim()), ['Read', 'Read Denied', 'Read Failed'])
    // The tool definitions open one by one, as JSON text.
    await body.locator('.evidence-group[data-kind="tools"] > summary').click()
    await body.locator('.evidence-item > summary').first().click()
    assert.match(await body.locator('.evidence-item pre.json-view').first().innerText(), /"name"/)
  })

  it('goes to a returned tool call from its link', async () => {
    const link = call(2).locator('.returned-tool .trace-link').first()
    await link.click()
    await page.locator('.row-slot.flash details.tool-call[open]').first().waitFor()
  })

  it('jumps from the earlier tool definitions to that call with its tools open', async () => {
    await open(paths.reuse)
    await call(2).waitFor()
    await call(2).locator('summary').click()
    const tools = call(2).locator('.evidence-group[data-kind="tools"]')
    await tools.locator('> summary').click()
    await tools.getByRole('button', { name: 'Earlier tool definitions · Model call 1' }).click()
    await page.waitForFunction(() => document.querySelector('details.llm-call[data-number="1"]')?.open === true)
    await page.waitForFunction(() => document.querySelector('details.llm-call[data-number="1"] .evidence-group[data-kind="tools"]')?.open === true)
    assert.equal(await call(1).getAttribute('data-review-target'), '1')
  })

  it('says when the trace cannot be read and shows no model calls', async () => {
    await open(paths.fail)
    await page.getByText('Could not read model calls').waitFor()
    assert.equal(await page.locator('details.llm-call').count(), 0)
    assert.match(await page.locator('.transcript-scroll').innerText(), /Step 2 answer/)
  })

  it('says when one file of a thread cannot be read and keeps the calls of the other', async () => {
    traceReads.length = 0
    await open(paths.splitSecond, 'codex')
    await page.getByText('Could not read model calls').waitFor()
    await call(1).waitFor()
    assert.deepEqual(traceReads, [paths.splitFirst, paths.splitSecond])
    assert.equal(await page.locator('details.llm-call').count(), 1)
    // The call kept is the second file's: it comes after that file's prompt
    // and returned the command of that file.
    const text = await page.locator('.transcript-scroll').innerText()
    assert.ok(text.indexOf('Read the first file') >= 0 && text.indexOf('Read the second file') < text.indexOf('Model call 1'), text)
    await call(1).locator('> summary').click()
    const returned = call(1).locator('.llm-call-body .trace-returned')
    await returned.waitFor()
    assert.deepEqual((await returned.locator('.returned-tool').allInnerTexts()).map((s) => s.trim()), ['shell'])
  })

  it('shows the calls of a Codex trace bundle in place of the rebuilt ones, with the outcomes of their tools', async () => {
    await open(paths.codex, 'codex')
    await call(2).waitFor()
    assert.equal(await page.locator('details.llm-call').count(), 2)
    await call(1).locator('> summary').click()
    const returned = call(1).locator('.llm-call-body .trace-returned')
    await returned.waitFor()
    assert.match(await returned.innerText(), /Looking at them\./)
    const statuses = await returned.locator('.returned-tool').allInnerTexts()
    assert.deepEqual(statuses.map((s) => s.replace(/\s+/g, ' ').trim()), ['shell', 'shell Failed', 'shell Denied'])
    assert.match(await call(1).locator('.evidence-group[data-kind="instruction"]').innerText(), /System instructions/)
  })

  it('jumps from a Codex call that reused the tool list to the call that carried it', async () => {
    await call(1).locator('> summary').click()
    await page.waitForFunction(() => document.querySelector('details.llm-call[data-number="1"]')?.open === false)
    await call(2).locator('> summary').click()
    const tools = call(2).locator('.evidence-group[data-kind="tools"]')
    await tools.locator('> summary').click()
    await tools.getByRole('button', { name: 'Earlier tool definitions · Model call 1' }).click()
    await page.waitForFunction(() => document.querySelector('details.llm-call[data-number="1"] .evidence-group[data-kind="tools"]')?.open === true)
    assert.equal(await call(1).getAttribute('data-review-target'), '1')
    assert.match(await call(1).locator('.evidence-group[data-kind="tools"]').innerText(), /shell/)
  })

  it('says so in an opened card whose call cannot be read, and asks again when it is opened again', async () => {
    await open(paths.codex, 'codex')
    await call(2).waitFor()
    failCalls = true
    await call(2).locator('> summary').click()
    const body = call(2).locator('.llm-call-body')
    await body.locator('.trace-failed').waitFor()
    assert.match(await body.locator('.trace-failed').innerText(), /Could not read model calls/)
    // What the light read carried still shows.
    assert.deepEqual((await body.locator('.returned-tool').allInnerTexts()).map((s) => s.trim()), ['shell'])
    failCalls = false
    await call(2).locator('> summary').click()
    await page.waitForFunction(() => document.querySelector('details.llm-call[data-number="2"]')?.open === false)
    await call(2).locator('> summary').click()
    await body.locator('.evidence-group[data-kind="tools"]').waitFor()
    assert.equal(await body.locator('.trace-failed').count(), 0)
  })

  it('raised no page errors', () => {
    assert.deepEqual(problems, [])
  })
})
