#!/usr/bin/env node
// Regenerates the golden transcripts of the interface tests: writes small
// Claude Code and Codex homes into a temporary folder, reads each session
// through the native read_session (build/tallowmere-call) and stores the
// messages under tests/goldens. Usage: node scripts/export-goldens.mjs [CALL]
import { execFileSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const call = resolve(process.argv[2] ?? join(here, '../../build/tallowmere-call'))
const out = join(here, '../tests/goldens')

const lines = (records) => records.map((r) => JSON.stringify(r)).join('\n') + '\n'

// ---- Claude Code ---------------------------------------------------------------
const SID = '11111111-1111-4111-8111-111111111111'
let seq = 0
function claude(type, uuid, parent, ts, message, extra = {}) {
  seq++
  return { type, uuid, parentUuid: parent, sessionId: SID, timestamp: ts, cwd: '/work/demo', isSidechain: false, message, ...extra }
}
const question = {
  questions: [{ question: 'Which colour?', header: 'Colour', multiSelect: false, options: [{ label: 'Red' }, { label: 'Blue', description: 'calm' }] }],
}
const claudeRecords = [
  claude('user', 'u1', null, '2026-01-01T10:00:00.000Z', { role: 'user', content: 'List the files please' }),
  claude('assistant', 'a1', 'u1', '2026-01-01T10:00:02.000Z', {
    role: 'assistant', model: 'claude-sonnet-4-5', id: 'm1',
    content: [{ type: 'text', text: 'Listing.' }, { type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls -la' } }],
  }),
  claude('user', 'r1', 'a1', '2026-01-01T10:00:03.000Z', {
    role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: 'a.txt\nb.txt' }],
  }),
  claude('assistant', 'a2', 'r1', '2026-01-01T10:00:05.000Z', {
    role: 'assistant', model: 'claude-sonnet-4-5', id: 'm2', content: [{ type: 'text', text: 'There are **two** files.' }],
  }),
  claude('user', 'u2', 'a2', '2026-01-02T09:00:00.000Z', { role: 'user', content: 'Ask me a question' }),
  claude('assistant', 'a3', 'u2', '2026-01-02T09:00:01.000Z', {
    role: 'assistant', model: 'claude-sonnet-4-5', id: 'm3',
    content: [{ type: 'tool_use', id: 'toolu_q', name: 'AskUserQuestion', input: question }],
  }),
  claude('user', 'r3', 'a3', '2026-01-02T09:00:09.000Z', {
    role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_q', content: 'User has answered your questions: "Which colour?"="Blue". You can now continue.' }],
  }),
  claude('assistant', 'a4', 'r3', '2026-01-02T09:00:11.000Z', {
    role: 'assistant', model: 'claude-sonnet-4-5', id: 'm4',
    content: [
      { type: 'tool_use', id: 'toolu_d', name: 'Read', input: { file_path: '/work/demo/a.txt' } },
      { type: 'tool_use', id: 'toolu_d', name: 'Read', input: { file_path: '/work/demo/b.txt' } },
    ],
  }),
  claude('user', 'r4', 'a4', '2026-01-02T09:00:12.000Z', {
    role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_d', content: 'contents' }],
  }),
  claude('assistant', 'a5', 'r4', '2026-01-02T09:00:13.000Z', {
    role: 'assistant', model: 'claude-sonnet-4-5', id: 'm5', content: [{ type: 'text', text: 'Blue it is.' }],
  }),
]

// ---- Codex -----------------------------------------------------------------------
const CID = '019b0000-0000-7000-8000-00000000000a'
const ev = (ts, payload) => ({ timestamp: ts, type: 'event_msg', payload })
const ri = (ts, payload) => ({ timestamp: ts, type: 'response_item', payload })
const t = '2026-01-03T08:00:'
const patch = '*** Begin Patch\n*** Delete File: src/x.txt\n*** Add File: src/x.txt\n+one\n+two\n*** End Patch'
const codexRecords = [
  { timestamp: t + '00.000Z', type: 'session_meta', payload: { id: CID, timestamp: t + '00.000Z', cwd: '/work/demo', model: 'gpt-5' } },
  ri(t + '01.000Z', { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'Run the checks' }] }),
  ev(t + '01.100Z', { type: 'user_message', message: 'Run the checks' }),
  { timestamp: t + '02.000Z', type: 'turn_context', payload: { turn_id: 'turn-1', model: 'gpt-5' } },
  ev(t + '02.100Z', { type: 'task_started', turn_id: 'turn-1' }),
  ri(t + '03.000Z', { type: 'function_call', name: 'exec_command', call_id: 'c1', arguments: JSON.stringify({ cmd: 'make build' }) }),
  ri(t + '03.500Z', { type: 'function_call_output', call_id: 'c1', output: 'built' }),
  ri(t + '04.000Z', { type: 'function_call', name: 'exec_command', call_id: 'c2', arguments: JSON.stringify({ cmd: 'make test' }) }),
  ri(t + '04.500Z', { type: 'function_call_output', call_id: 'c2', output: 'passed' }),
  ri(t + '05.000Z', { type: 'function_call', name: 'exec_command', call_id: 'c3', arguments: JSON.stringify({ cmd: 'git status --short' }) }),
  ri(t + '05.500Z', { type: 'function_call_output', call_id: 'c3', output: '' }),
  ri(t + '06.000Z', { type: 'custom_tool_call', name: 'apply_patch', call_id: 'p1', input: patch, status: 'completed' }),
  ri(t + '06.500Z', { type: 'custom_tool_call_output', call_id: 'p1', output: 'Success. Updated the following files:\nA src/x.txt\n' }),
  ri(t + '07.000Z', { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'All checks pass.' }], phase: 'final_answer' }),
  ev(t + '07.050Z', { type: 'agent_message', message: 'All checks pass.', phase: 'final_answer' }),
  ev(t + '07.100Z', { type: 'task_complete', turn_id: 'turn-1' }),
]

const home = mkdtempSync(join(tmpdir(), 'tallowmere-goldens-'))
try {
  const claudeFile = join(home, '.claude/projects/-work-demo', `${SID}.jsonl`)
  const codexFile = join(home, '.codex/sessions/2026/01/03', `rollout-2026-01-03T08-00-00-${CID}.jsonl`)
  for (const [file, records] of [[claudeFile, claudeRecords], [codexFile, codexRecords]]) {
    mkdirSync(dirname(file), { recursive: true })
    writeFileSync(file, lines(records))
  }
  const env = { ...process.env, TALLOWMERE_TEST_HOME: home, HOME: home, TALLOWMERE_DATA_DIR: join(home, 'data') }
  for (const v of ['CLAUDE_CONFIG_DIR', 'CODEX_HOME', 'CODEX_ROLLOUT_TRACE_ROOT', 'OTEL_LOG_RAW_API_BODIES']) delete env[v]
  mkdirSync(out, { recursive: true })
  for (const [name, agent, path] of [['claude-basic', 'claude', claudeFile], ['codex-turn', 'codex', codexFile]]) {
    const answer = JSON.parse(execFileSync(call, ["read_session", JSON.stringify({ agent, path })], { env, encoding: "utf8" }))
    if (!answer.ok) throw new Error(`${name}: ${JSON.stringify(answer)}`)
    const reply = answer.value
    const messages = reply.messages.map((m) => {
      const { sourceLocator: _drop, ...rest } = m
      return rest
    })
    writeFileSync(join(out, `${name}.json`), JSON.stringify(messages, null, 1) + '\n')
    console.log(`${name}: ${messages.length} messages`)
  }
} finally {
  rmSync(home, { recursive: true, force: true })
}
