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

export function display_command(d: McpServerDef): string {
  if (d.url) {
    if ('urlMasked' in d) return d.urlMasked ?? MASK
    return d.url
  }
  return [d.command ?? '', ...d.args].filter((p) => p !== '').join(' ')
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
  const out: McpEdit[] = ticked.map((agent) => ({ agent, name, op: 'put', def: input }))
  if (editing) {
    for (const agent of server_agents(editing)) {
      if (ticked.includes(agent) || out.some((e) => e.agent === agent)) continue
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
    } else if (/\s/.test(ch)) {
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

// The form's fields from an initial definition: for a URL definition the URL
// itself, else the display command.
export function form_command_line(d: McpServerInput | McpServerDef | null): string {
  if (!d) return ''
  if (d.url) return d.url
  return [d.command ?? '', ...d.args].filter((p) => p !== '').join(' ')
}

export function form_input(commandLine: string, env: readonly { key: string; value: string }[], cwd: string): McpServerInput | null {
  const words = split_command_line(commandLine)
  if (words.length === 0 || words[0] === '') return null
  return {
    transport: 'stdio',
    command: words[0],
    args: words.slice(1),
    url: null,
    env: env.filter((e) => e.key.trim() !== '').map((e) => ({ key: e.key, value: e.value })),
    headers: [],
    cwd: cwd.trim() === '' ? null : cwd.trim(),
  }
}
