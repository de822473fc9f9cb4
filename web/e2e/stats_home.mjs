// A home for the statistics tests, dated relative to now so that every
// range holds what the tests expect: two Claude Code sessions (one today, one
// three days ago) and one Codex rollout (today), plus a price cache and the
// catalogue answer that holds the same prices.
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const CLAUDE_MODEL = 'claude-sonnet-4-5'
export const CODEX_MODEL = 'gpt-5'
// Dollars per million tokens: a thousand times the real ones, so that the
// few tokens here cost whole dollars.
export const PRICES = {
  [CLAUDE_MODEL]: { input: 3000, output: 15000, cache_read: 300, cache_write: 3750 },
  [CODEX_MODEL]: { input: 1250, output: 10000, cache_read: 125, cache_write: 0 },
}

export const CLAUDE_PROJECT = '-work-alpha'
export const CLAUDE_IDS = ['7a0b5c1e-1111-4c1e-9a55-2f6d8e9b0c01', '7a0b5c1e-2222-4c1e-9a55-2f6d8e9b0c02']
export const CODEX_ID = '019b0000-0000-7000-8000-00000000c0de'

const iso = (d) => d.toISOString()
const lines = (rows) => rows.map((r) => JSON.stringify(r)).join('\n') + '\n'

// Noon of the local day `daysAgo` days before today (never in the future).
export function day_at(daysAgo, now = new Date()) {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysAgo, 12, 0, 0)
  return d > now ? new Date(now.getTime() - 60_000) : d
}

function claude_session(id, cwd, title, at, calls) {
  const rows = [
    { type: 'user', uuid: id + '-u', parentUuid: null, sessionId: id, cwd, timestamp: iso(at), message: { role: 'user', content: title } },
  ]
  let parent = id + '-u'
  calls.forEach((u, i) => {
    const uuid = `${id}-a${i}`
    rows.push({
      type: 'assistant',
      uuid,
      parentUuid: parent,
      sessionId: id,
      cwd,
      timestamp: iso(new Date(at.getTime() + (i + 1) * 1000)),
      message: {
        id: `msg_${id}_${i}`,
        role: 'assistant',
        model: CLAUDE_MODEL,
        content: i === 0 ? [{ type: 'tool_use', id: `tu_${i}`, name: 'Read', input: { file_path: '/work/alpha/a.txt' } }] : [{ type: 'text', text: 'done' }],
        usage: { input_tokens: u[0], output_tokens: u[1], cache_read_input_tokens: u[2], cache_creation_input_tokens: u[3] },
      },
    })
    parent = uuid
  })
  return lines(rows)
}

function codex_rollout(at, cwd) {
  const usage = { input_tokens: 1000, cached_input_tokens: 400, cache_write_input_tokens: 0, output_tokens: 200, reasoning_output_tokens: 0, total_tokens: 1200 }
  const t = (ms) => iso(new Date(at.getTime() + ms))
  return lines([
    { timestamp: t(0), type: 'session_meta', payload: { id: CODEX_ID, timestamp: t(0), cwd, originator: 'codex_cli_rs', cli_version: '0.77.0' } },
    { timestamp: t(1), type: 'turn_context', payload: { cwd, model: CODEX_MODEL } },
    { timestamp: t(2), type: 'event_msg', payload: { type: 'user_message', message: 'codex work', images: [] } },
    { timestamp: t(3), type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'codex work' }] } },
    { timestamp: t(2000), type: 'event_msg', payload: { type: 'token_count', info: { total_token_usage: usage, last_token_usage: usage, model_context_window: 258400 } } },
    { timestamp: t(2500), type: 'event_msg', payload: { type: 'task_complete', turn_id: 't1', last_agent_message: 'ok', duration_ms: 2500 } },
  ])
}

// Writes the sessions under `home`; `cwd` is a folder inside it.
export function write_stats_home(home, now = new Date()) {
  const cwd = join(home, 'alpha')
  mkdirSync(cwd, { recursive: true })
  const dir = join(home, '.claude', 'projects', CLAUDE_PROJECT)
  mkdirSync(dir, { recursive: true })
  const today = day_at(0, now)
  const earlier = day_at(3, now)
  writeFileSync(join(dir, CLAUDE_IDS[0] + '.jsonl'), claude_session(CLAUDE_IDS[0], cwd, 'alpha today', today, [[100, 50, 1000, 200], [300, 150, 2000, 0]]))
  writeFileSync(join(dir, CLAUDE_IDS[1] + '.jsonl'), claude_session(CLAUDE_IDS[1], cwd, 'alpha earlier', earlier, [[500, 100, 0, 400]]))
  const p = (n) => String(n).padStart(2, '0')
  const rdir = join(home, '.codex', 'sessions', String(today.getFullYear()), p(today.getMonth() + 1), p(today.getDate()))
  mkdirSync(rdir, { recursive: true })
  const rollout = join(rdir, `rollout-${today.getFullYear()}-${p(today.getMonth() + 1)}-${p(today.getDate())}T12-00-00-${CODEX_ID}.jsonl`)
  writeFileSync(rollout, codex_rollout(today, cwd))
  return { claude: CLAUDE_IDS.map((id) => join(dir, id + '.jsonl')), codex: rollout }
}

// The price cache of the data folder, written now (so no refresh at start-up).
export function write_price_cache(data, now = new Date()) {
  const dir = join(data, 'pricing')
  mkdirSync(dir, { recursive: true })
  const table = {}
  for (const [model, c] of Object.entries(PRICES)) {
    table[model] = { input: c.input * 1e-6, output: c.output * 1e-6, cache_write: c.cache_write * 1e-6, cache_read: c.cache_read * 1e-6, context: 200000 }
  }
  writeFileSync(join(dir, 'model-pricing-v5.json'), JSON.stringify({ timestamp_secs: Math.floor(now.getTime() / 1000), data: table }))
}

// The main catalogue's answer with the same prices.
export function catalogue_body() {
  const models = (ids) => Object.fromEntries(ids.map((id) => [id, { id, cost: PRICES[id], limit: { context: 200000 } }]))
  return JSON.stringify({ anthropic: { models: models([CLAUDE_MODEL]) }, openai: { models: models([CODEX_MODEL]) } })
}
