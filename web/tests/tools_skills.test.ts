import { describe, expect, it } from 'vitest'
import { translate } from '../src/model/i18n'
import {
  adoption_requests,
  chain_lines,
  description_line,
  file_tree,
  finding_groups,
  link_target,
  list_skills,
  main_store,
  plan_summary,
  reach_for,
  read_pins,
  read_sort,
  repair_requests,
  resolved_requests,
  short_store,
  type Filters,
  type SkillBody,
  type SkillEntry,
  type SkillRef,
  type SkillScan,
} from '../src/model/tools/skills'

const t = (key: string, values?: Record<string, unknown>) => translate('en', key, values)
const HOME = '/h'
const MAIN = '/h/.agents/skills'
const CLAUDE = '/h/.claude/skills'
const PROJ = '/p/.claude/skills'
const ALL: Filters = { badge: null, fromGit: false, scopes: ['user', 'project'] }

function body(path: string, store: string, modified: number | null = null): SkillBody {
  return { path, store, files: 1, bytes: 10, modified, truncated: false, risk: 'none' }
}
function ref(path: string, store: string, over: Partial<SkillRef> = {}): SkillRef {
  return { path, store, agents: ['claude'], reachedBy: ['claude'], health: { state: 'realDir', detail: null }, hops: [], resolved: path, ...over }
}
function skill(name: string, over: Partial<SkillEntry> = {}): SkillEntry {
  return { name, description: null, refs: [ref(`${CLAUDE}/${name}`, CLAUDE)], bodies: [body(`${CLAUDE}/${name}`, CLAUDE)], badges: [], git: null, risk: 'none', truncated: false, ...over }
}
function scan(skills: SkillEntry[]): SkillScan {
  return {
    home: HOME,
    defaultMain: MAIN,
    suggestedMain: MAIN,
    stores: [
      { path: CLAUDE, agents: ['claude'], scope: 'user', origin: 'own', exists: true, total: 0, links: 0, realDirs: 1, broken: 0, canBeMain: false },
      { path: MAIN, agents: ['codex'], scope: 'user', origin: 'shared', exists: true, total: 0, links: 0, realDirs: 3, broken: 0, canBeMain: true },
      { path: PROJ, agents: ['claude'], scope: 'project', origin: 'own', exists: true, total: 0, links: 0, realDirs: 0, broken: 0, canBeMain: false },
    ],
    skills,
    summary: {},
  }
}
const names = (ks: SkillEntry[]) => ks.map((k) => k.name)

describe('listing', () => {
  it('filters by search, badge, git, scope and agent', () => {
    const a = skill('alpha', { description: 'Writes docs', badges: ['broken'] })
    const b = skill('beta', { git: { remote: 'r' }, refs: [ref(`${PROJ}/beta`, PROJ, { agents: ['codex'] })], bodies: [body(`${PROJ}/beta`, PROJ)] })
    const none = skill('loose', { refs: [], bodies: [] })
    const s = scan([a, b, none])
    expect(names(list_skills(s, 'docs', ALL, [], [], 'name'))).toEqual(['alpha'])
    expect(names(list_skills(s, '', { ...ALL, badge: 'broken' }, [], [], 'name'))).toEqual(['alpha'])
    expect(names(list_skills(s, '', { ...ALL, fromGit: true }, [], [], 'name'))).toEqual(['beta'])
    expect(names(list_skills(s, '', { ...ALL, scopes: ['project'] }, [], [], 'name'))).toEqual(['beta', 'loose'])
    expect(names(list_skills(s, '', { ...ALL, scopes: [] }, [], [], 'name'))).toEqual(['loose'])
    expect(names(list_skills(s, '', ALL, ['codex'], [], 'name'))).toEqual(['beta'])
  })

  it('sorts in seven steps', () => {
    const old = skill('old', { bodies: [body('/x/old', CLAUDE, 1000)] })
    const fresh = skill('fresh', { bodies: [body('/x/fresh', CLAUDE, 5000)] })
    const unknown = skill('unknown', { bodies: [body('/x/u', CLAUDE, null)] })
    const brokenA = skill('b-broken', { badges: ['duplicate', 'broken'], bodies: [body('/x/b', CLAUDE, 3000)] })
    const dupA = skill('a-dup', { badges: ['duplicate'], bodies: [body('/x/d', CLAUDE, 3000)] })
    const riskyC = skill('c-risky', { risk: 'high', bodies: [body('/x/c', CLAUDE, 3000)] })
    const calmD = skill('d-calm', { bodies: [body('/x/e', CLAUDE, 3000)] })
    const s = scan([old, fresh, unknown, brokenA, dupA, riskyC, calmD])
    expect(names(list_skills(s, '', ALL, [], [], 'newest'))).toEqual(['unknown', 'fresh', 'b-broken', 'a-dup', 'c-risky', 'd-calm', 'old'])
    expect(names(list_skills(s, '', ALL, [], [], 'oldest'))).toEqual(['unknown', 'old', 'b-broken', 'a-dup', 'c-risky', 'd-calm', 'fresh'])
    expect(names(list_skills(s, '', ALL, [], ['old', 'd-calm'], 'name')).slice(0, 3)).toEqual(['old', 'd-calm', 'a-dup'])
  })

  it('ranks search hits and shows a matching path', () => {
    const exact = skill('lint')
    const prefix = skill('linter')
    const inside = skill('eslint')
    const desc = skill('fmt', { description: 'runs lint' })
    const path = skill('zzz', { bodies: [body('/vendor/lint-pack/zzz', CLAUDE)], refs: [] })
    const s = scan([path, desc, inside, prefix, exact])
    expect(names(list_skills(s, 'LINT', ALL, [], [], 'name'))).toEqual(['lint', 'linter', 'eslint', 'fmt', 'zzz'])
    expect(description_line(path, 'lint-pack', HOME)).toBe('/vendor/lint-pack/zzz')
    expect(description_line(desc, '', HOME)).toBe('runs lint')
    expect(description_line(skill('nodesc'), '', HOME)).toBe('~/.claude/skills/nodesc')
  })
})

describe('reach and requests', () => {
  it('tells off, own and shared reach', () => {
    const k = skill('s', { refs: [ref(`${MAIN}/s`, MAIN, { agents: ['codex'] }), ref(`${CLAUDE}/s`, CLAUDE, { health: { state: 'broken', detail: '/gone' } })] })
    expect(reach_for(k, 'codex', '/h/.codex/skills').kind).toBe('shared')
    expect(reach_for(k, 'codex', MAIN).kind).toBe('own')
    expect(reach_for(k, 'claude', CLAUDE).kind).toBe('off')
  })

  it('moves the bodies outside the main store and links at the main copy', () => {
    const k = skill('s', { bodies: [body(`${CLAUDE}/s`, CLAUDE), body(`${MAIN}/s`, MAIN)] })
    expect(adoption_requests(k, MAIN)).toEqual([{ name: 's', body: `${CLAUDE}/s`, resolution: null }])
    expect(link_target(k, MAIN)).toBe(`${MAIN}/s`)
    expect(link_target(skill('t', { bodies: [] }), MAIN)).toBeNull()
    expect(main_store(scan([]), '/nowhere')).toBe(MAIN)
    expect(main_store(null, '/nowhere')).toBe('/nowhere')
  })

  it.each([
    ['dead link without a body unlinks', [], { state: 'broken', resolved: null, hops: 1 }, { kind: 'unlink' }],
    ['dead link relinks to the body', [`${MAIN}/s`], { state: 'broken', resolved: null, hops: 1 }, { kind: 'relink', value: `${MAIN}/s` }],
    ['two hops flatten onto the body', [`${MAIN}/s`], { state: 'linked', resolved: `${MAIN}/s`, hops: 2 }, { kind: 'relink', value: `${MAIN}/s` }],
    ['one healthy hop stays', [`${MAIN}/s`], { state: 'linked', resolved: `${MAIN}/s`, hops: 1 }, null],
    ['resolved without a body stays', [], { state: 'linked', resolved: '/x', hops: 3 }, null],
  ])('repair: %s', (_name, bodies, r, action) => {
    const hops = Array.from({ length: r.hops }, (_, i) => ({ from: `/l${i}`, to: `/l${i + 1}`, exists: true }))
    const k = skill('s', {
      bodies: (bodies as string[]).map((p) => body(p, MAIN)),
      refs: [ref(`${CLAUDE}/s`, CLAUDE, { health: { state: r.state, detail: null }, resolved: r.resolved, hops })],
    })
    expect(repair_requests(k, MAIN)).toEqual(action ? [{ path: `${CLAUDE}/s`, action }] : [])
  })

  it('applies recorded resolutions and drops skipped names', () => {
    const reqs = [
      { name: 'a', body: '/a', resolution: null },
      { name: 'b', body: '/b', resolution: null },
      { name: 'c', body: '/c', resolution: null },
    ]
    expect(resolved_requests(reqs, { a: { kind: 'keepBoth', value: 'a2' } }, ['b'])).toEqual([
      { name: 'a', body: '/a', resolution: { kind: 'keepBoth', value: 'a2' } },
      { name: 'c', body: '/c', resolution: null },
    ])
  })
})

describe('shapes', () => {
  it('merges single-folder chains in the file tree', () => {
    const tree = file_tree([
      { path: 'SKILL.md', bytes: 5 },
      { path: 'a/b/c.txt', bytes: 7 },
      { path: 'a/b/d.txt', bytes: 1 },
      { path: 'docs/x.md', bytes: 2 },
    ])
    expect(tree.map((n) => [n.name, n.dir, n.files])).toEqual([
      ['SKILL.md', false, 0],
      ['a/b', true, 2],
      ['docs', true, 1],
    ])
    expect(tree[1].children.map((n) => n.name)).toEqual(['c.txt', 'd.txt'])
  })

  it('groups findings by level, size and rule', () => {
    const f = (rule: string, level: string) => ({ rule, level, baseLevel: level, context: 'prose', file: 'f', line: 1, excerpt: '' })
    const groups = finding_groups([f('b', 'low'), f('a', 'high'), f('c', 'low'), f('c', 'low')])
    expect(groups.map((g) => [g.level, g.rule, g.findings.length])).toEqual([
      ['high', 'a', 1],
      ['low', 'c', 2],
      ['low', 'b', 1],
    ])
  })

  it('summarises plans and chains', () => {
    const step = (kind: string) => ({ kind, path: '/p', target: null, note: null, done: false }) as never
    expect(plan_summary([step('ensureDir'), step('move'), step('link'), step('backup')], t)).toBe('move 1 · link 1')
    expect(chain_lines(ref('/a', CLAUDE, { hops: [{ from: '/a', to: '/b', exists: true }, { from: '/b', to: '/c', exists: false }] }))).toEqual([
      { path: '/a', depth: 0, missing: false },
      { path: '/b', depth: 1, missing: false },
      { path: '/c', depth: 2, missing: true },
    ])
    expect(short_store('/h/a/b/c/d', HOME)).toBe('~/…/c/d')
    expect(short_store('/srv/a/b/c', HOME)).toBe('/srv/…/b/c')
    expect(short_store('/h/.agents/skills', HOME)).toBe('~/.agents/skills')
  })

  it('reads stored pins and sort', () => {
    expect(read_pins('["a","b"]')).toEqual(['a', 'b'])
    expect(read_pins('[1]')).toEqual([])
    expect(read_pins('{')).toEqual([])
    expect(read_sort('oldest')).toBe('oldest')
    expect(read_sort('bogus')).toBe('newest')
  })
})
