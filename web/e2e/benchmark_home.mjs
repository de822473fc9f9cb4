// Two Claude Code sessions that did one task, for the benchmark comparison:
// the same prompts turn by turn, each turn a command, its result and an
// answer. The candidate's first command fails and the agent runs it again
// with the same input (a same-argument retry after a failure). Each session
// has a title of its own so that the pickers tell them apart. The turn count
// is a parameter: the spec uses a few, the benchmark thousands.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'

export const PROJECT = '-work-bench'
export const CWD = '/work/bench'
export const BASELINE = { sid: 'b1b1b1b1-0000-4000-8000-000000000001', title: 'Verbose flag · first try' }
export const CANDIDATE = { sid: 'c2c2c2c2-0000-4000-8000-000000000002', title: 'Verbose flag · second try' }
// What the failed command answered; its markup must show as text.
export const FAILURE_TEXT = 'build.sh: unknown option --verbose <b>stop</b>'

const PROMPTS = ['Add a --verbose flag to build.sh', 'Run the tests', 'Write the change log entry']
export const prompt_of = (n) => (n <= PROMPTS.length ? PROMPTS[n - 1] : `Step ${n}: check module ${n}`)

export const lines = (records) => records.map((r) => JSON.stringify(r)).join('\n') + '\n'

export function session_records({ sid, title }, { turns = 3, retry = false } = {}) {
  const t0 = Date.UTC(2026, 4, 3, 9, 0, 0)
  const out = [{ type: 'custom-title', customTitle: title, sessionId: sid }]
  let parent = null
  let clock = 0
  const rec = (type, uuid, message) => {
    clock += 1
    const r = { type, uuid, parentUuid: parent, sessionId: sid, timestamp: new Date(t0 + clock * 1000).toISOString(), cwd: CWD, isSidechain: false, message }
    parent = uuid
    out.push(r)
  }
  const call = (n, id, command) =>
    rec('assistant', `a${n}-${id}`, { id: `m${n}-${id}`, role: 'assistant', model: 'claude-x', content: [{ type: 'tool_use', id: `t${n}-${id}`, name: 'Bash', input: { command } }] })
  const result = (n, id, content, failed) =>
    rec('user', `r${n}-${id}`, { role: 'user', content: [{ type: 'tool_result', tool_use_id: `t${n}-${id}`, content, is_error: failed }] })
  for (let n = 1; n <= turns; n++) {
    rec('user', `u${n}`, { role: 'user', content: prompt_of(n) })
    const command = n === 1 ? './build.sh --verbose' : n === 2 ? 'make test' : `cat notes/${n}.md`
    if (n === 1 && retry) {
      call(n, 'x', command)
      result(n, 'x', FAILURE_TEXT, true)
    }
    call(n, 'y', command)
    result(n, 'y', n === 1 ? 'built with details' : `ok ${n}`, false)
    rec('assistant', `f${n}`, { id: `m${n}-f`, role: 'assistant', model: 'claude-x', content: [{ type: 'text', text: `Turn ${n} is done.` }] })
  }
  return out
}

export function session_path(home, side) {
  return join(home, '.claude/projects', PROJECT, `${side.sid}.jsonl`)
}

export function write_session(home, side, options) {
  const path = session_path(home, side)
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, lines(session_records(side, options)))
  return path
}
