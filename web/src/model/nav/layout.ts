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
