import { describe, expect, it } from 'vitest'
import { translate } from '../src/model/i18n'
import { home_short, path_in, highlight_parts } from '../src/model/tools/common'
import {
  apply_outcome,
  budget,
  display_command,
  filter_servers,
  form_edits,
  form_input,
  masked_value,
  name_problem,
  plan_view,
  server_state,
  shown_url,
  split_command_line,
  sync_edits,
  sync_state,
  toggle_edits,
  type McpApplyResult,
  type McpDefinition,
  type McpScan,
  type McpServerDef,
  type McpServerInfo,
} from '../src/model/tools/mcp'

const t = (key: string, values?: Record<string, unknown>) => translate('en', key, values)
const HOME = '/home/u'
const CLAUDE_FILE = '/home/u/.claude.json'
const CODEX_FILE = '/home/u/.codex/config.toml'

function def(over: Partial<McpServerDef> = {}): McpServerDef {
  return {
    name: 'srv',
    transport: 'stdio',
    command: 'npx',
    args: ['-y', 'pkg'],
    url: null,
    urlMasked: null,
    env: [],
    headers: [],
    cwd: null,
    enabled: true,
    incomplete: false,
    ...over,
  }
}

function entry(agent: string, path: string, d: McpServerDef, effective = true, precedence = 1): McpDefinition {
  return { agent, source: { path, scope: 'user', origin: 'own', precedence, conditional: false }, def: d, effective }
}

function server(over: Partial<McpServerInfo> = {}): McpServerInfo {
  return {
    name: 'srv',
    defs: [entry('claude', CLAUDE_FILE, def())],
    agents: ['claude'],
    inactiveAgents: [],
    conflict: false,
    fingerprints: ['a'],
    tools: null,
    tokens: 0,
    ...over,
  }
}

function scan(servers: McpServerInfo[]): McpScan {
  return {
    home: HOME,
    servers,
    agents: [
      { agent: 'claude', installed: true, supported: true, writePath: CLAUDE_FILE, sources: [] },
      { agent: 'codex', installed: true, supported: true, writePath: CODEX_FILE, sources: [] },
    ],
    summary: { servers: servers.length, active: 0, conflicts: 0, tools: 0, tokens: 0, measured: 0 },
  }
}

describe('server state and display', () => {
  it.each([
    [server({ conflict: true }), 'conflict'],
    [server({ defs: [entry('claude', CLAUDE_FILE, def({ command: null, args: [], incomplete: true }))] }), 'incomplete'],
    [server({ agents: [] }), 'off'],
    [server(), 'on'],
  ])('state %#', (s, want) => expect(server_state(s)).toBe(want))

  it('shows commands and masked URLs', () => {
    expect(display_command(def())).toBe('npx -y pkg')
    expect(display_command(def({ command: '', args: ['a', '', 'b'] }))).toBe('a b')
    expect(display_command(def({ url: 'https://x/?k=1', urlMasked: 'https://x/?k=••••' }))).toBe('https://x/?k=••••')
    expect(display_command(def({ url: 'https://x/', urlMasked: null }))).toBe('••••')
    const bare = def({ url: 'https://x/' })
    delete (bare as Partial<McpServerDef>).urlMasked
    expect(display_command(bare)).toBe('https://x/')
    expect(shown_url(def({ url: 'https://x/?k=1', urlMasked: 'm' }), true)).toBe('https://x/?k=1')
    expect(shown_url(def({ url: 'https://x/?k=1', urlMasked: 'm' }), false)).toBe('m')
  })

  it.each([
    ['abc', '••••'],
    ['12345678', '••••'],
    ['abcdefghij', 'ab••••ij'],
  ])('masks %s', (v, want) => expect(masked_value(v)).toBe(want))
})

describe('sync and edits', () => {
  it('derives the sync state from the writable file', () => {
    const s = server()
    const sc = scan([s])
    expect(sync_state(sc, s, 'claude')).toBe('checked')
    expect(sync_state(sc, s, 'codex')).toBe('unchecked')
    expect(sync_state(null, s, 'claude')).toBe('locked')
    const noWrite = { ...sc, agents: [{ ...sc.agents[1], writePath: null }] }
    expect(sync_state(noWrite, s, 'codex')).toBe('locked')
    const disabled = server({ defs: [entry('claude', CLAUDE_FILE, def({ enabled: false }))] })
    expect(sync_state(scan([disabled]), disabled, 'claude')).toBe('unchecked')
  })

  it('a project-only definition is active but unticked, and ticking puts it', () => {
    const s = server({ defs: [entry('claude', '/work/p/.mcp.json', def())] })
    const sc = scan([s])
    expect(sync_state(sc, s, 'claude')).toBe('unchecked')
    expect(sync_edits(sc, s, 'claude')).toEqual([
      { agent: 'claude', name: 'srv', op: 'put', def: expect.objectContaining({ command: 'npx', args: ['-y', 'pkg'] }) },
    ])
  })

  it('builds sync, toggle and form edits', () => {
    const s = server()
    const sc = scan([s])
    expect(sync_edits(sc, s, 'claude')).toEqual([{ agent: 'claude', name: 'srv', op: 'drop', def: null }])
    expect(sync_edits(sc, s, 'codex')?.[0].op).toBe('put')
    expect(toggle_edits(sc, s, false)).toEqual([{ agent: 'claude', name: 'srv', op: 'disable', def: null }])
    // Only a project file defines it: nothing writable, nothing to do.
    const proj = server({ defs: [entry('claude', '/work/p/.mcp.json', def())] })
    expect(toggle_edits(scan([proj]), proj, false)).toEqual([])
    const input = form_input('npx srv', [], '')!
    expect(form_edits(sc, 'srv', input, ['codex'], s)).toEqual([
      { agent: 'codex', name: 'srv', op: 'put', def: input },
      { agent: 'claude', name: 'srv', op: 'drop', def: null },
    ])
  })

  it('filters by state, agents and search', () => {
    const a = server({ name: 'alpha' })
    const b = server({ name: 'beta', agents: [], inactiveAgents: ['codex'], defs: [entry('codex', CODEX_FILE, def({ command: 'uvx' }))] })
    expect(filter_servers([a, b], '', 'off', []).map((s) => s.name)).toEqual(['beta'])
    expect(filter_servers([a, b], '', null, ['codex']).map((s) => s.name)).toEqual(['beta'])
    expect(filter_servers([a, b], ' UVX ', null, []).map((s) => s.name)).toEqual(['beta'])
  })
})

describe('command line and name', () => {
  it.each([
    ['npx -y pkg', ['npx', '-y', 'pkg']],
    ['node  "my file.js"', ['node', 'my file.js']],
    ["run 'a b' c", ['run', 'a b', 'c']],
    ['x "" y', ['x', '', 'y']],
    ['pre"fix b"c', ['prefix bc']],
    ['', []],
  ])('splits %j', (line, words) => expect(split_command_line(line)).toEqual(words))

  it('turns the form into a stdio definition', () => {
    expect(form_input('uvx tool --dir "/a b"', [{ key: ' ', value: 'x' }, { key: 'K', value: 'v' }], '  ')).toEqual({
      transport: 'stdio',
      command: 'uvx',
      args: ['tool', '--dir', '/a b'],
      url: null,
      env: [{ key: 'K', value: 'v' }],
      headers: [],
      cwd: null,
    })
    expect(form_input('   ', [], '')).toBeNull()
  })

  it.each([
    ['', true, null],
    ['a b', true, 'invalid'],
    ['a.b', true, 'invalid'],
    ['srv', true, 'taken'],
    ['srv', false, null],
    ['my_srv-2', true, null],
  ])('name %j', (name, adding, want) => expect(name_problem(name, adding, [server()])).toBe(want))
})

describe('budget and plans', () => {
  it.each([
    [60_000, 30, 'danger'],
    [10_000, 5, 'ok'],
    [20_000, 10, 'warn'],
    [500_000, 100, 'danger'],
  ])('%d tokens', (tokens, percent, level) => {
    const b = budget({ servers: 1, active: 3, conflicts: 0, tools: 1, tokens, measured: 1 })
    expect(b.percent).toBe(percent)
    expect(b.level).toBe(level)
    expect(b.unmeasured).toBe(2)
  })

  const result = (over: Partial<McpApplyResult> = {}): McpApplyResult => ({
    dryRun: true,
    steps: [
      { agent: 'codex', name: 'srv', kind: 'add', path: CODEX_FILE, before: null, after: '[mcp_servers.srv]', note: 'newFile', shadowedBy: null, done: false },
    ],
    blocked: [],
    stamps: [],
    failed: null,
    ...over,
  })

  it('prepares the plan view', () => {
    const v = plan_view('Sync to Codex', result({ blocked: [{ agent: 'claude', name: 'srv', reason: 'noEnableSwitch', path: CLAUDE_FILE }] }), HOME, t)
    expect(v.summary).toBe('1 added')
    expect(v.applyLabel).toBe('Run 1 step')
    expect(v.rows[0]).toEqual({ kind: 'Add', place: 'Codex · ~/.codex/config.toml', detail: '[mcp_servers.srv]', note: t('tools.mcp.plan.newFile') })
    expect(v.blocked[0].startsWith('Claude · srv —— ')).toBe(true)
    expect(v.danger).toBe(false)
  })

  it('tells the outcome of an apply', () => {
    expect(apply_outcome(result(), 1, HOME, t)).toEqual({ text: 'All 1 step done.', error: false })
    expect(apply_outcome(result({ failed: { kind: 'stale', path: CODEX_FILE, detail: null } }), 1, HOME, t).text).toContain('~/.codex/config.toml changed elsewhere')
    const partial = result({ failed: { kind: 'write', path: CODEX_FILE, detail: 'disk full' } })
    partial.steps[0].done = true
    expect(apply_outcome(partial, 1, HOME, t).text).toBe(
      'Could not write ~/.codex/config.toml: disk full. 1 step(s) had already landed — those configs are changed.',
    )
  })
})

describe('shared helpers', () => {
  it.each([
    ['/home/u', '~'],
    ['/home/u/.codex', '~/.codex'],
    ['/home/user2/x', '/home/user2/x'],
  ])('shortens %s', (p, want) => expect(home_short(p, '/home/u/')).toBe(want))
  it('knows what lies in a folder', () => {
    expect(path_in('/a/b', '/a/')).toBe(true)
    expect(path_in('/a/bc', '/a/b')).toBe(false)
    expect(path_in('C:\\s\\x', 'C:\\s')).toBe(true)
  })
  it('marks every occurrence', () => {
    expect(highlight_parts('Abcab', 'ab')).toEqual([
      { text: 'Ab', hit: true },
      { text: 'c', hit: false },
      { text: 'ab', hit: true },
    ])
  })
})
