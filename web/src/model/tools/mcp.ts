// Rules of the MCP panel: what a scanned server's state, command and reach
// are, how secrets are masked, which edits each action sends, how a dry run
// becomes the plan dialog, and how the form's command line splits into words.
import type { Translate } from '../i18n'
import { agent_short, home_short } from './common'

export interface KeyValue {
  key: string
  value: string
  secret?: boolean
}
export interface McpServerDef {
  name: string
  transport: string
  command: string | null
  args: string[]
  url: string | null
  urlMasked?: string | null
  env: KeyValue[]
  headers: KeyValue[]
  cwd: string | null
  enabled: boolean
  incomplete: boolean
}
export interface ConfigSource {
  path: string
  scope: string
  origin: string
  precedence: number
  conditional: boolean
  error?: string | null
}
export interface McpDefinition {
  agent: string
  source: ConfigSource
  def: McpServerDef
  effective: boolean
}
export interface McpServerInfo {
  name: string
  defs: McpDefinition[]
  agents: string[]
  inactiveAgents: string[]
  conflict: boolean
  fingerprints: string[]
  tools: number | null
  tokens: number
}
export interface McpAgentInfo {
  agent: string
  installed: boolean
  supported: boolean
  writePath: string | null
  sources: ConfigSource[]
}
export interface McpSummary {
  servers: number
  active: number
  conflicts: number
  tools: number
  tokens: number
  measured: number
}
export interface McpScan {
  home: string
  servers: McpServerInfo[]
  agents: McpAgentInfo[]
  summary: McpSummary
}
export interface McpServerInput {
  transport: string
  command: string | null
  args: string[]
  url: string | null
  env: { key: string; value: string }[]
  headers: { key: string; value: string }[]
  cwd: string | null
}
export type McpOp = 'put' | 'drop' | 'enable' | 'disable'
export interface McpEdit {
  agent: string
  name: string
  op: McpOp
  def: McpServerInput | null
}
export interface McpStep {
  agent: string
  name: string
  kind: 'add' | 'update' | 'remove' | 'enable' | 'disable'
  path: string
  before: string | null
  after: string | null
  note: 'newFile' | 'shadowed' | null
  shadowedBy: string | null
  done: boolean
}
export interface McpBlocked {
  agent: string
  name: string
  reason: string
  path: string | null
}
export interface McpApplyResult {
  dryRun: boolean
  steps: McpStep[]
  blocked: McpBlocked[]
  stamps: { path: string; stamp: string }[]
  failed: { kind: 'stale' | 'write'; path: string; detail: string | null } | null
}

export type ServerState = 'conflict' | 'incomplete' | 'off' | 'on'
export const SERVER_STATES: readonly ServerState[] = ['conflict', 'incomplete', 'off', 'on']
export const MASK = '••••'

export function server_state(s: McpServerInfo): ServerState {
  if (s.conflict) return 'conflict'
  if (s.defs.some((d) => d.effective && d.def.incomplete)) return 'incomplete'
  if (s.agents.length === 0) return 'off'
  return 'on'
}

export function primary_def(s: McpServerInfo): McpServerDef | null {
  return (s.defs.find((d) => d.effective) ?? s.defs[0])?.def ?? null
}

// The command line as shown: secret arguments and the passwords and secret
// query values of URLs masked (revealed: as it is); a URL definition's URL.
export function display_command(d: McpServerDef, revealed = false): string {
  if (d.url) {
    if ('urlMasked' in d) return d.urlMasked ?? MASK
    return d.url
  }
  return command_line(d.command, revealed ? d.args : masked_args(d.args))
}

// Whether the command line hides something until revealed.
export function command_has_secret(d: McpServerDef): boolean {
  return !d.url && masked_args(d.args).some((a, i) => a !== d.args[i])
}

// A name that holds a secret: its ASCII letters and digits, upper-cased,
// contain one of these words (the native side's rule).
const SECRET_WORDS = ['TOKEN', 'SECRET', 'PASSWORD', 'PASSWD', 'APIKEY', 'ACCESSKEY', 'PRIVATEKEY', 'CREDENTIAL', 'AUTH', 'COOKIE', 'SESSIONID', 'BEARER']
export function is_secret_key(key: string): boolean {
  const folded = key.replace(/[^A-Za-z0-9]/g, '').toUpperCase()
  return SECRET_WORDS.some((w) => folded.includes(w))
}

// A URL with its user-info's password and its secret query values masked
// (the native side's rule).
export function mask_url(url: string): string {
  const scheme = url.indexOf('://')
  const prefix = scheme < 0 ? '' : url.slice(0, scheme + 3)
  const rest = scheme < 0 ? url : url.slice(scheme + 3)
  const cut = rest.search(/[/?#]/)
  let authority = cut < 0 ? rest : rest.slice(0, cut)
  const tail = cut < 0 ? '' : rest.slice(cut)
  const at = authority.lastIndexOf('@')
  if (at >= 0) {
    const info = authority.slice(0, at)
    const colon = info.indexOf(':')
    authority = (colon < 0 ? info : info.slice(0, colon)) + ':' + MASK + '@' + authority.slice(at + 1)
  }
  const q = tail.indexOf('?')
  if (q < 0) return prefix + authority + tail
  if (q + 1 === tail.length) return prefix + authority + tail.slice(0, q)
  const query = tail
    .slice(q + 1)
    .split('&')
    .map((piece) => {
      const eq = piece.indexOf('=')
      return eq >= 0 && is_secret_key(piece.slice(0, eq)) ? piece.slice(0, eq + 1) + MASK : piece
    })
    .join('&')
  return prefix + authority + tail.slice(0, q + 1) + query
}

// The arguments as the plan's summary shows them: a secret option's value
// (KEY=value, or the word after a secret --option) and URLs masked.
export function masked_args(args: readonly string[]): string[] {
  let maskNext = false
  return args.map((a) => {
    if (maskNext) {
      maskNext = false
      return MASK
    }
    const eq = a.indexOf('=')
    const scheme = a.indexOf('://')
    const urlFirst = scheme >= 0 && (eq < 0 || scheme < eq)
    if (eq >= 0 && !urlFirst && is_secret_key(a.slice(0, eq))) return a.slice(0, eq) + '=' + MASK
    maskNext = a.startsWith('-') && is_secret_key(a)
    return scheme >= 0 ? mask_url(a) : a
  })
}

export function shown_url(d: McpServerDef, revealed: boolean): string {
  if (revealed && d.url) return d.url
  return d.urlMasked ?? MASK
}

export function url_has_secret(d: McpServerDef): boolean {
  return d.url != null && d.urlMasked != null && d.url !== d.urlMasked
}

export function masked_value(value: string): string {
  if (value.length <= 8) return MASK
  return value.slice(0, 2) + MASK + value.slice(-2)
}

export function shown_value(kv: KeyValue, revealed: boolean): string {
  return !kv.secret || revealed ? kv.value : masked_value(kv.value)
}

export type Reach = 'on' | 'off' | 'absent'
export function reach_of(s: McpServerInfo, agent: string): { reach: Reach; def: McpDefinition | null } {
  const d = s.defs.find((x) => x.agent === agent && x.effective) ?? null
  if (!d) return { reach: 'absent', def: null }
  return { reach: d.def.enabled ? 'on' : 'off', def: d }
}

export function shadowed_defs(s: McpServerInfo, agent: string): McpDefinition[] {
  return s.defs.filter((d) => d.agent === agent && !d.effective).sort((a, b) => b.source.precedence - a.source.precedence)
}

export function writable_def(s: McpServerInfo, agent: McpAgentInfo | undefined): McpDefinition | null {
  if (!agent?.writePath) return null
  return s.defs.find((d) => d.agent === agent.agent && d.source.path === agent.writePath) ?? null
}

export type SyncState = 'locked' | 'checked' | 'unchecked'
export function sync_state(scan: McpScan | null, s: McpServerInfo, agent: string): SyncState {
  const info = scan?.agents.find((a) => a.agent === agent)
  if (!scan || !info?.writePath) return 'locked'
  const w = writable_def(s, info)
  return w && w.def.enabled ? 'checked' : 'unchecked'
}

export function server_agents(s: McpServerInfo): string[] {
  return [...s.agents, ...s.inactiveAgents]
}

export function as_input(d: McpServerDef): McpServerInput {
  return {
    transport: d.transport,
    command: d.command,
    args: [...d.args],
    url: d.url,
    env: d.env.map((e) => ({ key: e.key, value: e.value })),
    headers: d.headers.map((e) => ({ key: e.key, value: e.value })),
    cwd: d.cwd,
  }
}

// The edits of the sync checkbox; null in the locked case (the caller then
// notifies that the agent has no writable file).
export function sync_edits(scan: McpScan | null, s: McpServerInfo, agent: string): McpEdit[] | null {
  const state = sync_state(scan, s, agent)
  if (state === 'locked') return null
  if (state === 'checked') return [{ agent, name: s.name, op: 'drop', def: null }]
  const d = primary_def(s)
  if (!d) return null
  return [{ agent, name: s.name, op: 'put', def: as_input(d) }]
}

function writable_agents(scan: McpScan, s: McpServerInfo): string[] {
  return server_agents(s).filter((a, i, all) => all.indexOf(a) === i && writable_def(s, scan.agents.find((x) => x.agent === a)) !== null)
}

export function toggle_edits(scan: McpScan, s: McpServerInfo, on: boolean): McpEdit[] {
  return writable_agents(scan, s).map((agent) => ({ agent, name: s.name, op: on ? 'enable' : 'disable', def: null }))
}

export function delete_edits(scan: McpScan, s: McpServerInfo): McpEdit[] {
  return writable_agents(scan, s).map((agent) => ({ agent, name: s.name, op: 'drop', def: null }))
}

export function form_edits(
  scan: McpScan,
  name: string,
  input: McpServerInput,
  ticked: readonly string[],
  editing: McpServerInfo | null,
): McpEdit[] {
  // An agent whose own file already holds this very definition, switched
  // on, is left alone: writing it again would change nothing it asked for.
  const holds = (agent: string) => {
    const w = editing && writable_def(editing, scan.agents.find((a) => a.agent === agent))
    return !!w && w.def.enabled && same_input(as_input(w.def), input)
  }
  const out: McpEdit[] = ticked.filter((agent) => !holds(agent)).map((agent) => ({ agent, name, op: 'put', def: input }))
  if (editing) {
    for (const agent of server_agents(editing)) {
      if (ticked.includes(agent) || out.some((e) => e.agent === agent && e.op === 'drop')) continue
      if (sync_state(scan, editing, agent) === 'checked') out.push({ agent, name, op: 'drop', def: null })
    }
  }
  return out
}

export function matches(s: McpServerInfo, query: string): boolean {
  const q = query.trim().toLowerCase()
  if (!q) return true
  const d = primary_def(s)
  return s.name.toLowerCase().includes(q) || (d !== null && display_command(d).toLowerCase().includes(q))
}

export function filter_servers(
  servers: readonly McpServerInfo[],
  query: string,
  stateFilter: ServerState | null,
  agentFilter: readonly string[],
): McpServerInfo[] {
  return servers.filter((s) => {
    if (stateFilter && server_state(s) !== stateFilter) return false
    const agents = server_agents(s)
    if (agentFilter.length && agents.length && !agents.some((a) => agentFilter.includes(a))) return false
    return matches(s, query)
  })
}

export function state_counts(servers: readonly McpServerInfo[]): Record<ServerState, number> {
  const out: Record<ServerState, number> = { conflict: 0, incomplete: 0, off: 0, on: 0 }
  for (const s of servers) out[server_state(s)] += 1
  return out
}

export const BUDGET_TOKENS = 200_000
export interface Budget {
  ratio: number
  level: 'ok' | 'warn' | 'danger'
  fill: number
  percent: number
  unmeasured: number
}
export function budget(summary: McpSummary): Budget {
  const ratio = summary.tokens / BUDGET_TOKENS
  const fill = Math.min(1, Math.max(0, ratio))
  return {
    ratio,
    level: ratio >= 0.25 ? 'danger' : ratio >= 0.1 ? 'warn' : 'ok',
    fill,
    percent: Math.round(fill * 1000) / 10,
    unmeasured: summary.active - summary.measured,
  }
}

// The blanks of a command line: the characters with the Unicode White_Space
// property, the same set with which the native side decides what to quote.
const BLANK = /[\t\n\v\f\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/

// One word as split_command_line reads it back: unchanged when it is not
// empty and holds no blank and no quote; otherwise in double quotes, a run
// that starts with a double quote in single quotes (runs in a row make one
// word). The plan's summary lines quote the same way.
export function quote_word(word: string): string {
  if (word !== '' && !/['"]/.test(word) && !BLANK.test(word)) return word
  if (word === '') return '""'
  let out = ''
  for (let i = 0; i < word.length; ) {
    const q = word[i] === '"' ? "'" : '"'
    const end = word.indexOf(q, i)
    const stop = end < 0 ? word.length : end
    out += q + word.slice(i, stop) + q
    i = stop
  }
  return out
}

// The command and its arguments as one line that splits back into the same
// words; an absent command is left out.
export function command_line(command: string | null, args: readonly string[]): string {
  return [...(command === null ? [] : [command]), ...args].map(quote_word).join(' ')
}

// Blanks separate words; a quote runs to the same quote character and is
// dropped, keeping what it holds as it is; no escapes; an empty quoted part
// still makes a word.
export function split_command_line(line: string): string[] {
  const words: string[] = []
  let cur = ''
  let inWord = false
  let quote: string | null = null
  for (const ch of line) {
    if (quote) {
      if (ch === quote) quote = null
      else cur += ch
    } else if (ch === '"' || ch === "'") {
      quote = ch
      inWord = true
    } else if (BLANK.test(ch)) {
      if (inWord) words.push(cur)
      cur = ''
      inWord = false
    } else {
      cur += ch
      inWord = true
    }
  }
  if (inWord) words.push(cur)
  return words
}

export type NameProblem = null | 'invalid' | 'taken'
export function name_problem(name: string, adding: boolean, servers: readonly McpServerInfo[]): NameProblem {
  const n = name.trim()
  if (n === '') return null
  if (!/^[A-Za-z0-9_-]+$/.test(n)) return 'invalid'
  if (adding && servers.some((s) => s.name === n)) return 'taken'
  return null
}

export function block_text(b: McpBlocked, home: string, t: Translate): string {
  return t('tools.mcp.block.' + b.reason, { path: home_short(b.path ?? '', home) })
}

export interface PlanRow {
  kind: string
  place: string
  detail: string
  // What a replaced definition was, when it differs from what replaces it.
  was: string | null
  note: string | null
}
export interface PlanView {
  title: string
  summary: string
  rows: PlanRow[]
  blocked: string[]
  danger: boolean
  applyLabel: string
  footnote: string
}

const STEP_KINDS = ['add', 'update', 'remove', 'enable', 'disable'] as const

export function plan_view(title: string, r: McpApplyResult, home: string, t: Translate): PlanView {
  const summary = STEP_KINDS.map((k) => [k, r.steps.filter((s) => s.kind === k).length] as const)
    .filter(([, n]) => n > 0)
    .map(([k, n]) => t('tools.mcp.plan.count.' + k, { n }))
    .join(' · ')
  const rows = r.steps.map((s) => ({
    kind: t('tools.mcp.plan.kind.' + s.kind),
    place: agent_short(s.agent) + ' · ' + home_short(s.path, home),
    detail: s.after ?? s.before ?? s.name,
    was: s.kind === 'update' && s.before !== null && s.before !== s.after ? s.before : null,
    note:
      s.note === 'newFile'
        ? t('tools.mcp.plan.newFile')
        : s.note === 'shadowed'
          ? t('tools.mcp.plan.shadowed', { path: home_short(s.shadowedBy ?? '', home) })
          : null,
  }))
  const danger = r.steps.some((s) => s.kind === 'remove')
  return {
    title,
    summary,
    rows,
    blocked: r.blocked.map((b) => agent_short(b.agent) + ' · ' + b.name + ' —— ' + block_text(b, home, t)),
    danger,
    applyLabel: t('tools.mcp.plan.apply', { n: r.steps.length }),
    footnote: danger ? t('tools.mcp.plan.removeNote') : t('tools.mcp.plan.backupNote'),
  }
}

// What a dry run without steps tells: the first blocked reason as an error,
// else that there is nothing to do.
export function empty_plan_notice(r: McpApplyResult, home: string, t: Translate): { text: string; error: boolean } {
  if (r.blocked.length) return { text: block_text(r.blocked[0], home, t), error: true }
  return { text: t('tools.mcp.plan.nothing'), error: false }
}

export function apply_outcome(r: McpApplyResult, stepCount: number, home: string, t: Translate): { text: string; error: boolean } {
  const f = r.failed
  if (!f) return { text: t('tools.mcp.plan.applied', { n: stepCount }), error: false }
  const path = home_short(f.path, home)
  if (f.kind === 'stale') return { text: t('tools.mcp.fail.stale', { path }), error: true }
  const done = r.steps.filter((s) => s.done).length
  const detail = f.detail ?? ''
  if (done > 0) return { text: t('tools.mcp.fail.writePartial', { path, detail, n: done }), error: true }
  return { text: t('tools.mcp.fail.write', { path, detail }), error: true }
}

// The form's command line from an initial definition: its words, each
// quoted where splitting needs it, so that reading it back gives them again.
export function form_command_line(d: McpServerInput | McpServerDef | null): string {
  if (!d) return ''
  return command_line(d.command, d.args)
}

// The form's definition. A field the user left as it was filled in (the
// command line, the working folder) gives the initial definition's value
// exactly; a changed command line is split into words, a changed working
// folder trimmed. Rows without a name are left out; the other rows, and the
// initial headers, which the form keeps, go as they are.
export function form_input(
  commandLine: string,
  env: readonly { key: string; value: string }[],
  cwd: string,
  initial: McpServerInput | McpServerDef | null = null,
  headers: readonly { key: string; value: string }[] = initial?.headers ?? [],
): McpServerInput | null {
  const same = initial !== null && commandLine === form_command_line(initial)
  const words = same ? [initial.command ?? '', ...initial.args] : split_command_line(commandLine)
  if (words.length === 0 || words[0].trim() === '') return null
  const keep = (rows: readonly { key: string; value: string }[]) =>
    rows.filter((e) => e.key.trim() !== '').map((e) => ({ key: e.key, value: e.value }))
  return {
    transport: 'stdio',
    command: words[0],
    args: words.slice(1),
    url: null,
    env: keep(env),
    headers: keep(headers),
    cwd: initial !== null && cwd === (initial.cwd ?? '') ? initial.cwd : cwd.trim() === '' ? null : cwd.trim(),
  }
}

function same_input(a: McpServerInput, b: McpServerInput): boolean {
  const pairs = (rows: readonly { key: string; value: string }[]) => rows.map((r) => [r.key, r.value])
  const flat = (x: McpServerInput) =>
    JSON.stringify([x.transport, x.command, x.args, x.url, pairs(x.env), pairs(x.headers), x.cwd])
  return flat(a) === flat(b)
}

// Whether Edit can change the server: a remote one (a URL, or a transport
// other than stdio) cannot be written by the form.
export function editable_def(d: McpServerDef | null): boolean {
  return d !== null && d.transport === 'stdio' && !d.url
}
