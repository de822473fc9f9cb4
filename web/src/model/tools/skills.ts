// Rules of the Skills panel and its changes: which Skills a filter lists and
// in what order, how an agent reaches a Skill, which requests the adoption and
// repair actions send, the main store, the detail's file tree, findings
// groups and the plan summary.
import type { Translate } from '../i18n'
import { agent_long, home_short, path_in } from './common'

export const BADGES = ['duplicate', 'twoHop', 'copyStale', 'cyclic', 'broken'] as const
export type Badge = (typeof BADGES)[number]
export type Scope = 'user' | 'project'
export type Sort = 'newest' | 'oldest' | 'name'
export const SORTS: readonly Sort[] = ['newest', 'oldest', 'name']
export const RISKS = ['none', 'low', 'medium', 'high', 'critical'] as const

export interface SkillStore {
  path: string
  agents: string[]
  scope: string
  origin: string
  exists: boolean
  total: number
  links: number
  realDirs: number
  broken: number
  canBeMain: boolean
}
export interface SkillRef {
  path: string
  store: string
  agents: string[]
  reachedBy: string[]
  health: { state: string; detail: string | null }
  hops: { from: string; to: string; exists: boolean }[]
  resolved: string | null
}
export interface SkillBody {
  path: string
  store: string
  files: number
  bytes: number
  modified: number | null
  truncated: boolean
  risk: string
}
export interface SkillEntry {
  name: string
  description: string | null
  refs: SkillRef[]
  bodies: SkillBody[]
  badges: string[]
  git: { remote: string } | null
  risk: string
  truncated: boolean
}
export interface SkillScan {
  home: string
  defaultMain: string
  suggestedMain: string | null
  stores: SkillStore[]
  skills: SkillEntry[]
  summary: Record<string, number>
}
export interface RiskFinding {
  rule: string
  baseLevel: string
  level: string
  context: string
  file: string
  line: number
  excerpt: string
}
export interface SkillDetail {
  name: string
  refs: SkillRef[]
  bodies: SkillBody[]
  primary: string | null
  truncated: boolean
  files: { path: string; bytes: number }[]
  frontmatter: { name: string | null; description: string | null; allowedTools: string[] | null; extra: { key: string; value: string }[] } | null
  findings: RiskFinding[]
  git: { remote: string } | null
  risk: string
}
export interface Surface {
  agent: string
  installed: boolean
  skillsDir?: string | null
}
export interface Filters {
  badge: Badge | null
  fromGit: boolean
  scopes: Scope[]
}

export function store_kind(s: SkillStore | undefined): Scope {
  return s?.scope === 'user' ? 'user' : 'project'
}

function store_of(scan: SkillScan, path: string): SkillStore | undefined {
  return scan.stores.find((s) => s.path === path)
}

export function skill_scopes(scan: SkillScan, k: SkillEntry): Scope[] {
  const kinds = new Set([...k.refs.map((r) => r.store), ...k.bodies.map((b) => b.store)].map((p) => store_kind(store_of(scan, p))))
  return (['user', 'project'] as const).filter((s) => kinds.has(s))
}

export function skill_agents(k: SkillEntry): string[] {
  const out: string[] = []
  for (const r of k.refs) for (const a of r.agents) if (!out.includes(a)) out.push(a)
  return out
}

export function worst_badge(k: SkillEntry): Badge | null {
  let best = -1
  for (const b of k.badges) best = Math.max(best, BADGES.indexOf(b as Badge))
  return best >= 0 ? BADGES[best] : null
}

export function is_dead(r: SkillRef): boolean {
  return r.health.state === 'broken' || r.health.state === 'cyclic' || r.health.state === 'notADirectory'
}

export function risk_rank(risk: string): number {
  return Math.max(0, RISKS.indexOf(risk as (typeof RISKS)[number]))
}

export function last_modified(k: SkillEntry): number {
  return k.bodies.reduce((m, b) => Math.max(m, b.modified ?? 0), 0)
}

export function main_store(scan: SkillScan | null, preferred: string | null): string | null {
  if (!scan) return preferred
  const p = preferred ? store_of(scan, preferred) : undefined
  if (p && p.exists && p.canBeMain) return p.path
  return scan.suggestedMain
}

export function main_store_choices(scan: SkillScan): SkillStore[] {
  return scan.stores
    .filter((s) => s.canBeMain && (s.exists || s.path === scan.defaultMain))
    .sort((a, b) => b.realDirs - a.realDirs || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
}

export type Reach = { kind: 'off' | 'own' | 'shared'; refs: SkillRef[] }
export function reach_for(k: SkillEntry, agent: string, skillsDir: string | null | undefined): Reach {
  const refs = k.refs.filter((r) => !is_dead(r) && r.agents.includes(agent))
  if (refs.length === 0) return { kind: 'off', refs }
  if (skillsDir && refs.some((r) => r.store === skillsDir)) return { kind: 'own', refs }
  return { kind: 'shared', refs }
}

function matches_search(k: SkillEntry, q: string): boolean {
  return (
    k.name.toLowerCase().includes(q) ||
    (k.description ?? '').toLowerCase().includes(q) ||
    k.refs.some((r) => r.path.toLowerCase().includes(q)) ||
    k.bodies.some((b) => b.path.toLowerCase().includes(q))
  )
}

export function search_rank(k: SkillEntry, q: string): number {
  const name = k.name.toLowerCase()
  if (name === q) return 0
  if (name.startsWith(q)) return 1
  if (name.includes(q)) return 2
  if ((k.description ?? '').toLowerCase().includes(q)) return 3
  return 4
}

export function list_skills(
  scan: SkillScan | null,
  search: string,
  filters: Filters,
  agentFilter: readonly string[],
  pins: readonly string[],
  sort: Sort,
  collator: Intl.Collator = new Intl.Collator(),
): SkillEntry[] {
  if (!scan) return []
  const q = search.trim().toLowerCase()
  const both = filters.scopes.includes('user') && filters.scopes.includes('project')
  const listed = scan.skills.filter((k) => {
    if (q && !matches_search(k, q)) return false
    if (filters.badge && !k.badges.includes(filters.badge)) return false
    if (filters.fromGit && !k.git) return false
    if (!both) {
      const scopes = skill_scopes(scan, k)
      if (scopes.length && !scopes.some((s) => filters.scopes.includes(s))) return false
    }
    if (agentFilter.length && !skill_agents(k).some((a) => agentFilter.includes(a))) return false
    return true
  })
  const pinAt = (k: SkillEntry) => {
    const i = pins.indexOf(k.name)
    return i < 0 ? Infinity : i
  }
  return listed.sort((a, b) => {
    const pa = pinAt(a)
    const pb = pinAt(b)
    if (pa !== pb) return pa < pb ? -1 : 1
    if (q) {
      const d = search_rank(a, q) - search_rank(b, q)
      if (d) return d
    }
    if (sort === 'name') return collator.compare(a.name, b.name)
    const ma = last_modified(a)
    const mb = last_modified(b)
    if ((ma === 0) !== (mb === 0)) return ma === 0 ? -1 : 1
    if (ma !== mb) return sort === 'newest' ? mb - ma : ma - mb
    const wa = worst_badge(a)
    const wb = worst_badge(b)
    const ra = wa === null ? -1 : BADGES.indexOf(wa)
    const rb = wb === null ? -1 : BADGES.indexOf(wb)
    if (ra !== rb) return rb - ra
    const rr = risk_rank(b.risk) - risk_rank(a.risk)
    if (rr) return rr
    return collator.compare(a.name, b.name)
  })
}

// The row's second line: a matching path when the search matches neither
// name nor description, else the description, else the first body's path.
export function description_line(k: SkillEntry, search: string, home: string): string {
  const q = search.trim().toLowerCase()
  if (q && !k.name.toLowerCase().includes(q) && !(k.description ?? '').toLowerCase().includes(q)) {
    const hit = k.bodies.find((b) => b.path.toLowerCase().includes(q)) ?? k.refs.find((r) => r.path.toLowerCase().includes(q))
    if (hit) return home_short(hit.path, home)
  }
  if (k.description) return k.description
  return k.bodies[0] ? home_short(k.bodies[0].path, home) : ''
}

export interface AdoptRequest {
  name: string
  body: string
  resolution: Resolution | null
}
export type Resolution = { kind: 'keepMain' } | { kind: 'useExternal' } | { kind: 'keepBoth'; value: string }
export type RepairAction = { kind: 'relink'; value: string } | { kind: 'unlink' }
export interface RepairRequest {
  path: string
  action: RepairAction
}

export function adoption_requests(k: SkillEntry, main: string | null): AdoptRequest[] {
  return k.bodies.filter((b) => !main || !path_in(b.path, main)).map((b) => ({ name: k.name, body: b.path, resolution: null }))
}

export function link_target(k: SkillEntry, main: string | null): string | null {
  return (main ? k.bodies.find((b) => path_in(b.path, main)) : undefined)?.path ?? k.bodies[0]?.path ?? null
}

export function project_store(scan: SkillScan | null): SkillStore | null {
  return scan?.stores.find((s) => s.scope === 'project' && s.agents.includes('claude')) ?? null
}

export function repair_requests(k: SkillEntry, main: string | null): RepairRequest[] {
  const target = link_target(k, main)
  const out: RepairRequest[] = []
  for (const r of k.refs) {
    if (r.health.state === 'realDir') continue
    if (!is_dead(r) && r.hops.length <= 1) continue
    if (r.resolved === null) out.push({ path: r.path, action: target ? { kind: 'relink', value: target } : { kind: 'unlink' } })
    else if (target) out.push({ path: r.path, action: { kind: 'relink', value: target } })
  }
  return out
}

// Takes the remembered requests without the skipped names, each with the
// resolution recorded for its Skill.
export function resolved_requests(
  requests: readonly AdoptRequest[],
  resolutions: Readonly<Record<string, Resolution>>,
  skipped: readonly string[],
): AdoptRequest[] {
  return requests
    .filter((r) => !skipped.includes(r.name))
    .map((r) => ({ ...r, resolution: resolutions[r.name] ?? r.resolution }))
}

export interface PlanStep {
  kind: 'ensureDir' | 'move' | 'backup' | 'link' | 'unlink' | 'deleteDir'
  path: string
  target: string | null
  note: string | null
  done: boolean
}
export interface ChangePlan {
  dryRun: boolean
  steps: PlanStep[]
  conflicts: AdoptConflict[]
  ticket: string | null
}
export interface ConflictSide {
  path: string
  files: number
  bytes: number
  modified: number | null
  truncated: boolean
}
export interface AdoptConflict {
  name: string
  main: ConflictSide
  external: ConflictSide
  skillMd: { plus: number; minus: number; truncated: boolean; hunks: unknown[]; clipped: boolean } | null
  files: { path: string; status: 'onlyMain' | 'same' | 'different' | 'onlyExternal' }[]
  suggestedRename: string | null
  mainInStore: boolean
}

export function plan_summary(steps: readonly PlanStep[], t: Translate): string {
  const parts: [PlanStep['kind'], string][] = [
    ['move', 'tools.skills.plan.countMove'],
    ['link', 'tools.skills.plan.countLink'],
    ['unlink', 'tools.skills.plan.countUnlink'],
    ['deleteDir', 'tools.skills.plan.countDelete'],
  ]
  return parts
    .map(([kind, key]) => [key, steps.filter((s) => s.kind === kind).length] as const)
    .filter(([, n]) => n > 0)
    .map(([key, n]) => t(key, { n }))
    .join(' · ')
}

// The long labels of the other agents reading through the given refs' stores.
export function shared_reach_text(
  scan: SkillScan,
  k: SkillEntry,
  agent: string,
  refs: readonly SkillRef[],
  t: Translate,
): string {
  const stores = [...new Set(refs.map((r) => r.store))]
  const others = new Set<string>()
  for (const p of stores) for (const a of store_of(scan, p)?.agents ?? []) if (a !== agent) others.add(a)
  return t('tools.skills.sharedReach', {
    agent: agent_long(agent),
    dirs: stores.map((p) => home_short(p, scan.home)).join(' / '),
    others: others.size ? [...others].map(agent_long).join(' / ') : '—',
  })
}

// Shortened store path: "~" for home, then the first component, "…" and the
// last two when there are more than two after the first.
export function short_store(path: string, home: string): string {
  const p = home_short(path, home)
  const sep = p.includes('\\') && !p.includes('/') ? '\\' : '/'
  const lead = p.startsWith(sep) ? sep : ''
  const parts = p.slice(lead.length).split(sep).filter((x) => x !== '')
  if (parts.length <= 3) return p
  return lead + [parts[0], '…', ...parts.slice(-2)].join(sep)
}

export interface TreeNode {
  path: string // full path of the node ("/"-joined)
  name: string // shown name (merged folders joined with "/")
  dir: boolean
  bytes: number
  files: number // files beneath a folder
  children: TreeNode[]
}

// The paths as a tree; a folder holding exactly one entry that is itself a
// folder is merged with it.
export function file_tree(files: readonly { path: string; bytes: number }[]): TreeNode[] {
  const root: TreeNode = { path: '', name: '', dir: true, bytes: 0, files: 0, children: [] }
  for (const f of files) {
    const parts = f.path.split('/').filter((p) => p !== '')
    let node = root
    for (let i = 0; i < parts.length; i++) {
      const path = parts.slice(0, i + 1).join('/')
      const last = i === parts.length - 1
      let child = node.children.find((c) => c.name === parts[i] && c.dir === !last)
      if (!child) {
        child = { path, name: parts[i], dir: !last, bytes: last ? f.bytes : 0, files: 0, children: [] }
        node.children.push(child)
      }
      node = child
    }
  }
  const finish = (n: TreeNode): TreeNode => {
    n.children = n.children.map(finish)
    n.files = n.dir ? n.children.reduce((s, c) => s + (c.dir ? c.files : 1), 0) : 0
    while (n.dir && n.path !== '' && n.children.length === 1 && n.children[0].dir) {
      const only = n.children[0]
      n = { ...only, name: n.name + '/' + only.name }
    }
    return n
  }
  return finish(root).children
}

// The rows of the tree that are visible: folders open only when asked
// (openByDefault false) or unless closed (true).
export function visible_rows(nodes: readonly TreeNode[], isOpen: (path: string) => boolean, depth = 0): { node: TreeNode; depth: number }[] {
  const out: { node: TreeNode; depth: number }[] = []
  for (const n of nodes) {
    out.push({ node: n, depth })
    if (n.dir && isOpen(n.path)) out.push(...visible_rows(n.children, isOpen, depth + 1))
  }
  return out
}

export interface FindingGroup {
  level: string
  rule: string
  findings: RiskFinding[]
}
export function finding_groups(findings: readonly RiskFinding[], collator: Intl.Collator = new Intl.Collator()): FindingGroup[] {
  const map = new Map<string, FindingGroup>()
  for (const f of findings) {
    const key = f.level + '\u0000' + f.rule
    let g = map.get(key)
    if (!g) map.set(key, (g = { level: f.level, rule: f.rule, findings: [] }))
    g.findings.push(f)
  }
  return [...map.values()].sort(
    (a, b) => risk_rank(b.level) - risk_rank(a.level) || b.findings.length - a.findings.length || collator.compare(a.rule, b.rule),
  )
}

// Lines of a reference's chain: its own path, then every hop's target.
export function chain_lines(r: SkillRef): { path: string; depth: number; missing: boolean }[] {
  return [{ path: r.path, depth: 0, missing: false }, ...r.hops.map((h, i) => ({ path: h.to, depth: i + 1, missing: !h.exists }))]
}

export function read_pins(text: string | null): string[] {
  try {
    const v = text === null ? [] : JSON.parse(text)
    return Array.isArray(v) && v.every((x) => typeof x === 'string') ? v : []
  } catch {
    return []
  }
}

export function read_sort(text: string | null): Sort {
  return SORTS.includes(text as Sort) ? (text as Sort) : 'newest'
}
