import { describe, expect, it } from 'vitest'
import { translate } from '../src/model/i18n'
import { home_short, path_in, highlight_parts, usable_cwd } from '../src/model/tools/common'
import {
  apply_outcome,
  budget,
  command_has_secret,
  command_line,
  display_command,
  editable_def,
  form_command_line,
  filter_servers,
  form_edits,
  form_input,
  is_secret_key,
  mask_url,
  masked_args,
  masked_value,
  name_problem,
  plan_view,
  quote_word,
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
    expect(display_command(def({ command: '', args: ['a', '', 'b'] }))).toBe('"" a "" b')
    expect(display_command(def({ command: null, args: ['a'] }))).toBe('a')
    expect(display_command(def({ command: 'node', args: ['/opt/my tools/srv.js', '--port', '9', ''] }))).toBe(
      'node "/opt/my tools/srv.js" --port 9 ""',
    )
    expect(display_command(def({ url: 'https://x/?k=1', urlMasked: 'https://x/?k=••••' }))).toBe('https://x/?k=••••')
    expect(display_command(def({ url: 'https://x/', urlMasked: null }))).toBe('••••')
    const bare = def({ url: 'https://x/' })
    delete (bare as Partial<McpServerDef>).urlMasked
    expect(display_command(bare)).toBe('https://x/')
    expect(shown_url(def({ url: 'https://x/?k=1', urlMasked: 'm' }), true)).toBe('https://x/?k=1')
    expect(shown_url(def({ url: 'https://x/?k=1', urlMasked: 'm' }), false)).toBe('m')
  })

  // The same rules as the native side's summary lines (its table test).
  const M = '••••'
  it.each([
    ['PATH', false],
    ['Authorization', true],
    ['author', true],
    ['session_id', true],
    ['x-api-key', true],
    ['t.o.k.e.n', true],
    ['éè', false],
  ])('secret key %s: %s', (key, want) => expect(is_secret_key(key)).toBe(want))
  it.each([
    ['https://h:8080/p/a#frag', 'https://h:8080/p/a#frag'],
    ['https://u:pw@h/x?token=abc&a=1', `https://u:${M}@h/x?token=${M}&a=1`],
    ['https://u@h/x', `https://u:${M}@h/x`],
    ['https://a@b:c@h/', `https://a@b:${M}@h/`],
    ['https://h/p@x', 'https://h/p@x'],
    ['https://h/x?a=1&api_key=s#f&b', `https://h/x?a=1&api_key=${M}&b`],
    ['https://h/x?', 'https://h/x'],
    ['u:p@h/x', `u:${M}@h/x`],
  ])('masks the URL %s', (url, want) => expect(mask_url(url)).toBe(want))
  it.each([
    [['--api-key', 'sk-1', 'TOKEN=abc'], ['--api-key', M, `TOKEN=${M}`]],
    [['--port', '80', '--token'], ['--port', '80', '--token']],
    [['--x=my_token', 'v'], ['--x=my_token', M]],
    [['https://me:pw7@x/y?secret=s3'], [`https://me:${M}@x/y?secret=${M}`]],
    [['--db=postgres://u:pw@h/d'], [`--db=postgres://u:${M}@h/d`]],
    [['--url=https://u:pw@h/?token=t', 'v'], [`--url=https://u:${M}@h/?token=${M}`, M]],
    [['--token=https://u:pw@h/'], [`--token=${M}`]],
  ])('masks the arguments %j', (args, want) => expect(masked_args(args)).toEqual(want))
  it('shows a command line with secrets masked until revealed', () => {
    const d = def({ command: 'node', args: ['a b', '--api-key', 'sk-1'] })
    expect(command_has_secret(d)).toBe(true)
    expect(display_command(d)).toBe(`node "a b" --api-key ${M}`)
    expect(display_command(d, true)).toBe('node "a b" --api-key sk-1')
    expect(command_has_secret(def())).toBe(false)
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

  it('leaves alone an agent whose file already holds the definition', () => {
    const d = def({ command: 'node', args: ['a b', ''] })
    const both = server({
      defs: [entry('claude', CLAUDE_FILE, d), entry('codex', CODEX_FILE, d)],
      agents: ['claude', 'codex'],
    })
    const sc = scan([both])
    const same = form_input(form_command_line(d), [], '', d)!
    // Codex unticked, nothing else changed: only the removal from Codex.
    expect(form_edits(sc, 'srv', same, ['claude'], both)).toEqual([{ agent: 'codex', name: 'srv', op: 'drop', def: null }])
    // Nothing changed at all: no edit.
    expect(form_edits(sc, 'srv', same, ['claude', 'codex'], both)).toEqual([])
    // A changed definition goes to every ticked agent.
    const changed = form_input('node x', [], '', d)!
    expect(form_edits(sc, 'srv', changed, ['claude', 'codex'], both).map((e) => [e.agent, e.op])).toEqual([
      ['claude', 'put'],
      ['codex', 'put'],
    ])
    // A switched-off copy is written again when ticked (that switches it on).
    const off = server({
      defs: [entry('claude', CLAUDE_FILE, d), entry('codex', CODEX_FILE, { ...d, enabled: false })],
      agents: ['claude'],
      inactiveAgents: ['codex'],
    })
    expect(form_edits(scan([off]), 'srv', same, ['claude', 'codex'], off).map((e) => [e.agent, e.op])).toEqual([['codex', 'put']])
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

  // Every word comes back from its quoted form, whatever it holds.
  it.each([
    [['node', '/opt/my tools/srv.js', '--port', '9', '']],
    [['a', "it's", 'say "hi"', `a'b"c`, '"', "'", '""', "''", ' lead', 'trail ', 'x\ty', 'a\u3000b', 'a\u00a0b']],
    [['', '']],
  ])('quotes %j so that splitting gives it back', (words) => {
    const line = command_line(words[0], words.slice(1))
    expect(split_command_line(line)).toEqual(words)
  })

  it.each([
    ['plain', 'plain'],
    ['', '""'],
    ['a b', '"a b"'],
    ["it's", `"it's"`],
    ['say "hi"', `"say "'"hi"'`],
  ])('quotes %j as %s', (word, want) => expect(quote_word(word)).toBe(want))

  it('writes back a command line and working folder left as they were', () => {
    const d = def({ command: 'node', args: ['/opt/my tools/srv.js', '--port', '9', ''], cwd: ' /srv/x ' })
    const line = form_command_line(d)
    expect(line).toBe('node "/opt/my tools/srv.js" --port 9 ""')
    const same = form_input(line, [], ' /srv/x ', d)!
    expect([same.command, same.args, same.cwd]).toEqual(['node', ['/opt/my tools/srv.js', '--port', '9', ''], ' /srv/x '])
    // A changed line is split again; a changed folder is trimmed.
    const changed = form_input(line + ' x', [], '/srv/y ', d)!
    expect([changed.args, changed.cwd]).toEqual([['/opt/my tools/srv.js', '--port', '9', '', 'x'], '/srv/y'])
    // Headers the form does not change are kept.
    const withHeaders = def({ headers: [{ key: 'Authorization', value: 'Bearer x', secret: true }] })
    expect(form_input(form_command_line(withHeaders), [], '', withHeaders)!.headers).toEqual([{ key: 'Authorization', value: 'Bearer x' }])
  })

  it('edits only a stdio definition', () => {
    expect(editable_def(def())).toBe(true)
    expect(editable_def(def({ transport: 'http', command: null, url: 'https://x/' }))).toBe(false)
    expect(editable_def(null)).toBe(false)
  })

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
    expect(v.rows[0]).toEqual({
      kind: 'Add',
      place: 'Codex · ~/.codex/config.toml',
      detail: '[mcp_servers.srv]',
      was: null,
      note: t('tools.mcp.plan.newFile'),
    })
    const two = result()
    two.steps = [
      { ...two.steps[0], kind: 'update', before: 'node "a b"', after: 'node "a b" [cwd: /x]', note: null },
      { ...two.steps[0], kind: 'update', before: 'same', after: 'same', note: null },
    ]
    const v2 = plan_view('Edit', two, HOME, t)
    expect(v2.applyLabel).toBe('Run 2 steps')
    expect(v2.rows.map((r) => [r.detail, r.was])).toEqual([
      ['node "a b" [cwd: /x]', 'node "a b"'],
      ['same', null],
    ])
    expect(v.blocked[0].startsWith('Claude · srv —— ')).toBe(true)
    expect(v.danger).toBe(false)
  })

  it('tells the outcome of an apply', () => {
    expect(apply_outcome(result(), 1, HOME, t)).toEqual({ text: '1 step done.', error: false })
    expect(apply_outcome(result(), 2, HOME, t)).toEqual({ text: 'All 2 steps done.', error: false })
    expect(apply_outcome(result({ failed: { kind: 'stale', path: CODEX_FILE, detail: null } }), 1, HOME, t).text).toContain('~/.codex/config.toml changed elsewhere')
    const partial = result({ failed: { kind: 'write', path: CODEX_FILE, detail: 'disk full' } })
    partial.steps[0].done = true
    expect(apply_outcome(partial, 1, HOME, t).text).toBe(
      'Could not write ~/.codex/config.toml: disk full. 1 step had already landed — that config is changed.',
    )
  })
})

describe('shared helpers', () => {
  it.each([
    ['/home/u', '~'],
    ['/home/u/.codex', '~/.codex'],
    ['/home/user2/x', '/home/user2/x'],
  ])('shortens %s', (p, want) => expect(home_short(p, '/home/u/')).toBe(want))
  it('falls back to the user level for a project the tools cannot use', () => {
    expect(usable_cwd('/gone', 'The selected workspace is no longer available')).toEqual({
      cwd: null,
      error: 'The selected workspace is no longer available',
    })
    expect(usable_cwd('/x', 'Select a discovered Codex or Claude Code workspace first').cwd).toBeNull()
    expect(usable_cwd('/p', '')).toEqual({ cwd: '/p', error: '' })
    expect(usable_cwd('/p', 'disk on fire')).toEqual({ cwd: '/p', error: '' })
    expect(usable_cwd('/p', 'toString')).toEqual({ cwd: '/p', error: '' })
  })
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
