// Pane layouts as pure trees: splitting the focused pane, removing a pane,
// resizing neighbours, and the per-agent list of recent projects. The tree is
// replaced, never mutated, so a stored copy stays as it was saved.

export type SplitDir = 'row' | 'col'
export type LayoutNode =
  | { kind: 'leaf'; paneId: number }
  | { kind: 'split'; dir: SplitDir; children: LayoutNode[]; sizes: number[] }

export interface Layout {
  tree: LayoutNode
  focusedPaneId: number
}

export const MIN_PANE_SIZE = 0.1
export const RECENT_LIMIT = 6

export function layout_key(agent: string, projectKey: string | null): string {
  return `${agent} ${projectKey ?? ''}`
}

export function leaves(node: LayoutNode): number[] {
  return node.kind === 'leaf' ? [node.paneId] : node.children.flatMap(leaves)
}

function equal_sizes(n: number): number[] {
  return Array.from({ length: n }, () => 1 / n)
}

// A new leaf goes right after the pane: into its parent when that parent
// splits the same way (all children then share equally), else into a new
// two-way split of the pane's leaf.
export function split_pane(tree: LayoutNode, paneId: number, dir: SplitDir, newPaneId: number): LayoutNode {
  const fresh: LayoutNode = { kind: 'leaf', paneId: newPaneId }
  const walk = (node: LayoutNode): LayoutNode => {
    if (node.kind === 'leaf') {
      return node.paneId === paneId ? { kind: 'split', dir, children: [node, fresh], sizes: [0.5, 0.5] } : node
    }
    const at = node.children.findIndex((c) => c.kind === 'leaf' && c.paneId === paneId)
    if (at >= 0 && node.dir === dir) {
      const children = [...node.children.slice(0, at + 1), fresh, ...node.children.slice(at + 1)]
      return { ...node, children, sizes: equal_sizes(children.length) }
    }
    return { ...node, children: node.children.map(walk) }
  }
  return walk(tree)
}

// Removes a pane's leaf; the pane to fall back on is the first leaf of the
// sibling before it (after it when it is first). Null when the layout has a
// single pane or the pane is not in it.
export function remove_pane(tree: LayoutNode, paneId: number): { tree: LayoutNode; fallback: number } | null {
  if (tree.kind === 'leaf') return null
  let fallback = -1
  const walk = (node: LayoutNode): LayoutNode => {
    if (node.kind === 'leaf') return node
    const at = node.children.findIndex((c) => c.kind === 'leaf' && c.paneId === paneId)
    if (at < 0) return { ...node, children: node.children.map(walk) }
    fallback = leaves(node.children[at > 0 ? at - 1 : 1])[0]
    const children = node.children.filter((_, i) => i !== at)
    return children.length === 1 ? children[0] : { ...node, children, sizes: equal_sizes(children.length) }
  }
  const next = walk(tree)
  return fallback < 0 ? null : { tree: next, fallback }
}

// Moves the border between children i and i+1 by a fraction of the split;
// their sum is kept and neither drops below a tenth.
export function resize_sizes(sizes: readonly number[], i: number, delta: number): number[] {
  const out = [...sizes]
  const sum = sizes[i] + sizes[i + 1]
  let a = sizes[i] + delta
  let b = sum - a
  if (a < MIN_PANE_SIZE) {
    a = MIN_PANE_SIZE
    b = sum - a
  } else if (b < MIN_PANE_SIZE) {
    b = MIN_PANE_SIZE
    a = sum - b
  }
  out[i] = a
  out[i + 1] = b
  return out
}

// The stored recent projects: an unreadable value, or one that is not a
// plain object, reads as empty.
export function parse_recents(raw: string | null): Record<string, string[]> {
  if (raw === null) return {}
  try {
    const v: unknown = JSON.parse(raw)
    if (v === null || typeof v !== 'object' || Array.isArray(v)) return {}
    const out: Record<string, string[]> = {}
    for (const [k, list] of Object.entries(v)) {
      if (Array.isArray(list)) out[k] = list.filter((d): d is string => typeof d === 'string')
    }
    return out
  } catch {
    return {}
  }
}

export function push_recent(list: readonly string[], dirName: string): string[] {
  return [dirName, ...list.filter((d) => d !== dirName)].slice(0, RECENT_LIMIT)
}

export interface Pane {
  id: number
  agent: string
  projectKey: string
  activeViewTabId: number | null
  activeUiId: null
}

export interface SavedLayout {
  agent: string
  projectKey: string
  tree: LayoutNode
  focusedPaneId: number
}

// Layout trees come from storage; deeper ones are not ours and read as
// nothing rather than recursing without end.
const MAX_TREE_DEPTH = 64

function read_tree(v: unknown, depth: number): LayoutNode | null {
  if (depth > MAX_TREE_DEPTH || v === null || typeof v !== 'object') return null
  const n = v as Record<string, unknown>
  if (n.kind === 'leaf') {
    return Number.isSafeInteger(n.paneId) && (n.paneId as number) > 0 ? { kind: 'leaf', paneId: n.paneId as number } : null
  }
  if (n.kind !== 'split' || (n.dir !== 'row' && n.dir !== 'col') || !Array.isArray(n.children) || n.children.length < 2) return null
  const children: LayoutNode[] = []
  for (const c of n.children) {
    const child = read_tree(c, depth + 1)
    if (!child) return null
    children.push(child)
  }
  const sizes = n.sizes
  const valid = Array.isArray(sizes) && sizes.length === children.length && sizes.every((s) => typeof s === 'number' && Number.isFinite(s) && s > 0)
  return { kind: 'split', dir: n.dir, children, sizes: valid ? [...(sizes as number[])] : equal_sizes(children.length) }
}

// The stored split layouts. Anything unreadable restores nothing; an element
// whose tree is not a split of at least two distinct panes, or that reuses a
// pane of an earlier element, is skipped.
export function parse_saved_layouts(raw: string | null): SavedLayout[] {
  if (raw === null) return []
  let list: unknown
  try {
    list = JSON.parse(raw)
  } catch {
    return []
  }
  if (!Array.isArray(list)) return []
  const out: SavedLayout[] = []
  const taken = new Set<number>()
  for (const el of list) {
    if (el === null || typeof el !== 'object') continue
    const e = el as Record<string, unknown>
    if (typeof e.agent !== 'string' || typeof e.projectKey !== 'string') continue
    const tree = read_tree(e.tree, 0)
    if (!tree || tree.kind !== 'split') continue
    const ids = leaves(tree)
    if (new Set(ids).size !== ids.length || ids.some((id) => taken.has(id))) continue
    if (out.some((o) => o.agent === e.agent && o.projectKey === e.projectKey)) continue
    ids.forEach((id) => taken.add(id))
    const focused = typeof e.focusedPaneId === 'number' && ids.includes(e.focusedPaneId) ? e.focusedPaneId : ids[0]
    out.push({ agent: e.agent, projectKey: e.projectKey, tree, focusedPaneId: focused })
  }
  return out
}

// The layouts worth storing: only splits, named by the pane of their first
// leaf. Null when none is split (the key is then removed).
export function serialize_layouts(layouts: Iterable<Layout>, panes: ReadonlyMap<number, Pane>): string | null {
  const out: SavedLayout[] = []
  for (const l of layouts) {
    if (l.tree.kind !== 'split') continue
    const first = panes.get(leaves(l.tree)[0])
    if (!first) continue
    out.push({ agent: first.agent, projectKey: first.projectKey, tree: l.tree, focusedPaneId: l.focusedPaneId })
  }
  return out.length ? JSON.stringify(out) : null
}

// The pane the window's actions address: the focused one when it is in the
// tree, else the first.
export function focused_pane(l: Layout): number {
  const ids = leaves(l.tree)
  return ids.includes(l.focusedPaneId) ? l.focusedPaneId : ids[0]
}

// Replaces the sizes of the split reached by child indices from the root;
// the tree is unchanged when the path leads nowhere or the count differs.
export function with_sizes(tree: LayoutNode, path: readonly number[], sizes: number[]): LayoutNode {
  if (tree.kind === 'leaf') return tree
  if (path.length === 0) return sizes.length === tree.children.length ? { ...tree, sizes } : tree
  const [at, ...rest] = path
  if (at < 0 || at >= tree.children.length) return tree
  return { ...tree, children: tree.children.map((c, i) => (i === at ? with_sizes(c, rest, sizes) : c)) }
}
