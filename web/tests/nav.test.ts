import { describe, expect, it } from 'vitest'
import {
  can_drop,
  chained_reader_values,
  context_menu_position,
  drag_started,
  entry_name,
  group_entries,
  parse_project_order,
  parse_project_prefs,
  pin_dot_color,
  reorder_projects,
  shortcut_digit,
  shortcut_hint,
  sort_projects,
  toggle_project_pref,
  type ProjectSummary,
} from '../src/model/nav/projects'
import { drop_slot, dropped_created_at, fallback_after_close, fallback_after_move, find_session_tab, strip_tabs, tab_title, type TabRef } from '../src/model/nav/tabs'
import { leaves, parse_recents, push_recent, remove_pane, resize_sizes, split_pane, type LayoutNode } from '../src/model/nav/layout'

const proj = (dirName: string, extra: Partial<ProjectSummary> = {}): ProjectSummary => ({
  dirName,
  displayPath: `/home/u/${dirName}`,
  ...extra,
})

describe('project list order and grouping', () => {
  const list = [proj('a'), proj('b'), proj('c'), proj('wt1', { parentDirName: 'c', worktreeName: 'feature' }), proj('d')]

  it('sorts by pin group, then manual order (worktrees at their parent), then arrival', () => {
    const prefs = { 'claude::d': 'pinned', 'claude::a': 'sunk', 'codex::b': 'pinned' } as const
    const sorted = sort_projects(list, 'claude', ['c', 'b'], prefs)
    expect(sorted.map((p) => p.dirName)).toEqual(['d', 'c', 'wt1', 'b', 'a'])
  })

  it('puts worktrees under their parent, hides them when collapsed, and shows orphans last', () => {
    const withOrphan = [...list, proj('wt2', { parentDirName: 'gone' })]
    const entries = group_entries(withOrphan)
    expect(entries.map((e) => `${e.kind}:${e.project.dirName}`)).toEqual([
      'solo:a', 'solo:b', 'parent:c', 'child:wt1', 'solo:d', 'solo:wt2',
    ])
    expect(group_entries(withOrphan, new Set(['c'])).map((e) => e.project.dirName)).toEqual(['a', 'b', 'c', 'd', 'wt2'])
    expect(entries.map(entry_name)).toEqual(['a', 'b', 'c', 'feature', 'd', 'wt2'])
  })

  it.each([
    ['/home/u/proj/', 'proj'],
    ['C:\\work\\tool', 'tool'],
    ['///', '///'],
    ['plain', 'plain'],
  ])('names %s as %s', (displayPath, name) => {
    expect(entry_name({ kind: 'solo', project: { dirName: 'x', displayPath } })).toBe(name)
  })

  it('colours the pin dot from a signed 32-bit hash', () => {
    expect(pin_dot_color('')).toBe('hsl(0, 72%, 52%)')
    expect(pin_dot_color('a')).toBe('hsl(97, 72%, 52%)')
    // Long keys overflow and go negative; the hue stays in 0..359.
    const hue = Number(/hsl\((\d+),/.exec(pin_dot_color('-home-user-a-very-long-project-folder-name'))![1])
    let h = 0
    for (const c of '-home-user-a-very-long-project-folder-name') h = (h * 31 + c.charCodeAt(0)) | 0
    expect(hue).toBe(((h % 360) + 360) % 360)
  })
})

describe('project preferences, order and keys', () => {
  it('toggles a state off, and replaces the other state', () => {
    let prefs = toggle_project_pref({}, 'codex', 'p', 'sunk')
    expect(prefs).toEqual({ 'codex::p': 'sunk' })
    prefs = toggle_project_pref(prefs, 'codex', 'p', 'pinned')
    expect(prefs).toEqual({ 'codex::p': 'pinned' })
    expect(toggle_project_pref(prefs, 'codex', 'p', 'pinned')).toEqual({})
  })

  it('moves a dragged project before or after the target, null when nothing changes', () => {
    expect(reorder_projects(['a', 'b', 'c'], 'c', 'a', true)).toEqual(['c', 'a', 'b'])
    expect(reorder_projects(['a', 'b', 'c'], 'a', 'c', false)).toEqual(['b', 'c', 'a'])
    expect(reorder_projects(['a', 'b', 'c'], 'a', 'b', true)).toBeNull()
    expect(reorder_projects(['a', 'b', 'c'], 'a', 'a', true)).toBeNull()
  })

  const key = (k: Partial<Parameters<typeof shortcut_digit>[0]>) => ({
    key: '', code: '', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...k,
  })
  it.each([
    [key({ ctrlKey: true, key: '3', code: 'Digit3' }), false, 3],
    [key({ ctrlKey: true, key: 'End', code: 'Numpad1' }), false, 1],
    [key({ ctrlKey: true, key: '7', code: 'KeyQ' }), false, 7],
    [key({ ctrlKey: true, key: '0', code: 'Digit0' }), false, 0],
    [key({ ctrlKey: true, shiftKey: true, key: '#', code: 'Digit3' }), false, 0],
    [key({ ctrlKey: true, metaKey: true, key: '3', code: 'Digit3' }), false, 0],
    [key({ ctrlKey: true, repeat: true, key: '3', code: 'Digit3' }), false, 0],
    [key({ metaKey: true, key: '2', code: 'Digit2' }), true, 2],
    [key({ ctrlKey: true, key: '2', code: 'Digit2' }), true, 0],
  ])('reads %o (mac %s) as entry %i', (e, mac, n) => {
    expect(shortcut_digit(e, mac)).toBe(n)
  })

  it('drops only next to another draggable entry of the same pin group, after 4 px', () => {
    expect(can_drop('a', 'b', true, 1, 1)).toBe(true)
    expect(can_drop('a', 'b', true, 0, 1)).toBe(false) // pinned over plain
    expect(can_drop('a', 'b', false, 1, 1)).toBe(false) // a worktree child
    expect(can_drop('a', 'a', true, 1, 1)).toBe(false)
    expect([drag_started(3, 2.6), drag_started(0, 4), drag_started(-3, -3)]).toEqual([false, true, true])
  })

  it('hints the shortcut of an entry', () => {
    expect([shortcut_hint(3, false), shortcut_hint(9, true)]).toEqual(['Ctrl+3', '⌘9'])
  })

  it('keeps the context menu inside the window', () => {
    expect(context_menu_position(1000, 900, 800, 600)).toEqual({ x: 580, y: 420 })
    expect(context_menu_position(2, 3, 800, 600)).toEqual({ x: 8, y: 8 })
  })

  it.each([
    ['{"agent":"codex"}', '{"claude":[]}', '{}', { order: '{"claude":[]}', prefs: '{}' }],
    [null, null, '{}', { order: null, prefs: '{}' }],
    ['{bad', '{"claude":[]}', '{}', { order: null, prefs: null }],
    ['{}', 'bad', '{}', { order: null, prefs: null }],
    ['{}', '{}', 'bad', { order: '{}', prefs: 'bad' }],
  ])('reads the stored reader values as one step: %s, %s, %s', (nav, order, prefs, want) => {
    expect(chained_reader_values(nav, order, prefs)).toEqual(want)
  })

  it('reads stored preferences and order, dropping what is not valid', () => {
    expect(parse_project_prefs('{"claude::a":"pinned","claude::b":"up","x":"sunk"}')).toEqual({ 'claude::a': 'pinned', x: 'sunk' })
    expect(parse_project_prefs('[1]')).toEqual({})
    expect(parse_project_prefs('{')).toEqual({})
    expect(parse_project_order('{"claude":["a",3,"b"],"codex":"no"}')).toEqual({ claude: ['a', 'b'] })
  })
})

describe('pane layouts', () => {
  const one: LayoutNode = { kind: 'leaf', paneId: 1 }

  it('gives four equal panes after three splits the same way, and nests the other way', () => {
    let tree = split_pane(one, 1, 'row', 2)
    tree = split_pane(tree, 2, 'row', 3)
    tree = split_pane(tree, 1, 'row', 4)
    expect(tree).toEqual({ kind: 'split', dir: 'row', children: [1, 4, 2, 3].map((paneId) => ({ kind: 'leaf', paneId })), sizes: [0.25, 0.25, 0.25, 0.25] })
    const nested = split_pane(tree, 2, 'col', 5)
    expect(nested.kind === 'split' && nested.children[2]).toEqual({
      kind: 'split', dir: 'col', children: [{ kind: 'leaf', paneId: 2 }, { kind: 'leaf', paneId: 5 }], sizes: [0.5, 0.5],
    })
    expect(leaves(nested)).toEqual([1, 4, 2, 5, 3])
  })

  it('removes a pane, falls back on the one before it, and never removes the last', () => {
    expect(remove_pane(one, 1)).toBeNull()
    let tree = split_pane(split_pane(one, 1, 'row', 2), 2, 'col', 3)
    const first = remove_pane(tree, 1)!
    expect(first.fallback).toBe(2)
    expect(first.tree).toEqual({ kind: 'split', dir: 'col', children: [{ kind: 'leaf', paneId: 2 }, { kind: 'leaf', paneId: 3 }], sizes: [0.5, 0.5] })
    tree = split_pane(split_pane(one, 1, 'row', 2), 2, 'row', 3)
    const mid = remove_pane(tree, 2)!
    expect(mid.fallback).toBe(1)
    expect(mid.tree).toEqual({ kind: 'split', dir: 'row', children: [{ kind: 'leaf', paneId: 1 }, { kind: 'leaf', paneId: 3 }], sizes: [0.5, 0.5] })
    expect(remove_pane(tree, 9)).toBeNull()
  })

  it.each([
    [[0.5, 0.5], 0.2, [0.7, 0.3]],
    [[0.5, 0.5], -0.45, [0.1, 0.9]],
    [[0.25, 0.25, 0.5], 0.3, [0.4, 0.1, 0.5]],
  ])('resizes %j by %f to %j, keeping a tenth', (sizes, delta, want) => {
    const got = resize_sizes(sizes, 0, delta)
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i], 10))
  })

  it('keeps six recent projects, newest first, and reads bad storage as empty', () => {
    let list: string[] = []
    for (const d of ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'c']) list = push_recent(list, d)
    expect(list).toEqual(['c', 'g', 'f', 'e', 'd', 'b'])
    expect(parse_recents('[]')).toEqual({})
    expect(parse_recents('nope')).toEqual({})
    expect(parse_recents('{"claude":["x",1]}')).toEqual({ claude: ['x'] })
  })
})

describe('session tabs', () => {
  const tab = (uiId: number, paneId: number, createdAt: number, extra: Partial<TabRef> = {}): TabRef => ({
    uiId, paneId, createdAt, agent: 'claude', projectKey: 'p', sessionPath: `/s${uiId}`, ...extra,
  })

  it.each([
    ['', null],
    ['x'.repeat(22), 'x'.repeat(22)],
    ['x'.repeat(23), 'x'.repeat(20) + '…'],
    ['会'.repeat(23), '会'.repeat(20) + '…'],
  ])('titles %s as %s', (title, want) => {
    expect(tab_title(title)).toBe(want)
  })

  it('finds a session tab in any pane of its project, and orders a strip by creation time', () => {
    const tabs = [tab(1, 1, 30), tab(2, 2, 10), tab(3, 1, 10), tab(4, 1, 5, { projectKey: 'q' })]
    expect(find_session_tab(tabs, 'claude', 'p', '/s2')?.uiId).toBe(2)
    expect(find_session_tab(tabs, 'codex', 'p', '/s2')).toBeUndefined()
    expect(strip_tabs(tabs, 'claude', 'p', 1).map((t) => t.uiId)).toEqual([3, 1])
  })

  it('shows the most recently opened remaining tab of the pane after a close, else the list', () => {
    const tabs = [tab(1, 1, 1), tab(2, 1, 2), tab(3, 2, 3), tab(4, 1, 0)]
    expect(fallback_after_close(tabs, tabs[1])).toBe(4)
    expect(fallback_after_close([tabs[2]], tabs[2])).toBeNull()
    expect(fallback_after_move(tabs, tabs[1])).toBe(1)
  })

  it('places a dragged tab between its new neighbours', () => {
    // Three tabs 100 px wide at 0, 100, 200; the second dragged right of the third.
    const centres = [50, 150, 250]
    const values = [1, 2, 3]
    const slot = drop_slot(centres, values, 1, 260, 100)!
    expect(slot).toEqual({ index: 3, before: 3, after: null })
    expect(dropped_created_at(2, slot.before, slot.after)).toBe(1003)
    // Its own gaps change nothing.
    expect(drop_slot(centres, values, 1, 90, 100)).toBeNull()
    expect(drop_slot(centres, values, 1, 120, 100)).toBeNull()
    // From another strip: counted by the copy's centre.
    expect(drop_slot(centres, values, -1, 110, 100)).toEqual({ index: 2, before: 2, after: 3 })
    expect(dropped_created_at(9, 2, 3)).toBe(2.5)
    expect(dropped_created_at(9, null, 3)).toBe(-997)
    expect(dropped_created_at(9, null, null)).toBe(9)
  })
})
