import { describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { create_pane_store, LAYOUTS_KEY, TABS_KEY } from '../src/components/panes/store'
import { run_memory_tick } from '../src/composables/session_tab'
import { leaves, parse_saved_layouts, with_sizes, type LayoutNode } from '../src/model/nav/layout'
import { navigator_rows, parse_saved_tabs, strip_menu_position, strip_shortcut } from '../src/model/nav/tabs'
import type { SessionSummary } from '../src/model/nav/sessions'
import type { Agent } from '../src/model/commands'

const row = (n: number, title = `Session ${n}`): SessionSummary => ({
  id: `id-${n}`, path: `/h/s${n}.jsonl`, title, modified: n, size: 1, messageCount: 2,
})

type Read = (path: string) => Promise<{ messages: unknown[]; watchDigest: number[] }>

function make(stored: Record<string, string> = {}, read?: Read) {
  const storage = { ...stored }
  const agent = ref<Agent>('claude')
  const projectKey = ref<string | null>('p')
  let clock = 1000
  const notices: string[] = []
  let finds = 0
  const call = async (_name: string, args?: unknown) => {
    const path = (args as { path: string }).path
    return { schemaVersion: 1, agent: 'claude', ...(await (read ?? (async () => ({ messages: [], watchDigest: [] })))(path)) }
  }
  const store = create_pane_store({
    agent,
    projectKey,
    commands: { call, call_in_parts: call } as never,
    notice: (t) => notices.push(t),
    clearNotice: (t) => notices.push('cleared ' + t),
    resetFind: () => finds++,
    now: () => clock++,
    storage: {
      get: (k) => storage[k] ?? null,
      set: (k, v) => void (storage[k] = v),
      remove: (k) => void delete storage[k],
    },
  })
  store.restore_layouts()
  store.ensure_current()
  store.restore_tabs()
  return { store, storage, agent, projectKey, notices, finds: () => finds, tick: (ms: number) => (clock += ms) }
}

const shown = (s: ReturnType<typeof make>['store']) => s.focusedPane.value?.activeViewTabId ?? null
const sizes = (n: LayoutNode) => (n.kind === 'split' ? n.sizes : [])

describe('opening, activating and closing session tabs', () => {
  it('reuses the tab of a session already open, even in another pane, keeping its first title', () => {
    const { store, finds } = make()
    store.open_session(row(1), false)
    const first = shown(store)!
    store.split('row')
    expect(shown(store)).toBeNull()
    store.open_session(row(1, 'Renamed'), false)
    expect(store.tabs.length).toBe(1)
    expect(store.focusedPaneId.value).toBe(store.tab_by_id(first)!.paneId)
    expect(store.tab_by_id(first)!.title).toBe('Session 1')
    expect(finds()).toBe(2)
  })

  it('opens in the background without changing what the pane shows', () => {
    const { store } = make()
    store.open_session(row(1), true)
    expect(shown(store)).toBeNull()
    store.open_session(row(2), false)
    const second = shown(store)
    store.open_session(row(3), true)
    expect(shown(store)).toBe(second)
    expect(store.pane_tabs(store.focusedPaneId.value).map((t) => t.title)).toEqual(['Session 1', 'Session 2', 'Session 3'])
  })

  it('does nothing without a current project', () => {
    const { store, projectKey } = make()
    projectKey.value = null
    store.ensure_current()
    store.open_session(row(1), false)
    expect(store.tabs.length).toBe(0)
  })

  it('shows the most recently created remaining tab of the pane after closing the shown one, then the list', () => {
    const { store } = make()
    for (const n of [1, 2, 3]) store.open_session(row(n), false)
    const [a, b, c] = store.tabs.map((t) => t.uiId)
    store.activate_tab(b)
    store.close_tab(b)
    expect(shown(store)).toBe(c)
    store.close_tab(c)
    expect(shown(store)).toBe(a)
    store.close_tab(a)
    expect(shown(store)).toBeNull()
  })

  it('closes groups: others of the project, the whole project, and every tab of a removed pane', () => {
    const { store, projectKey } = make()
    for (const n of [1, 2, 3]) store.open_session(row(n), false)
    projectKey.value = 'q'
    store.ensure_current()
    store.open_session(row(9), false)
    projectKey.value = 'p'
    store.ensure_current()
    store.close_others_of_project(store.tabs[3].uiId)
    expect(store.tabs.map((t) => t.title)).toEqual(['Session 1', 'Session 2', 'Session 3', 'Session 9'])
    const keep = store.tabs[1].uiId
    store.close_others(keep)
    expect(store.tabs.map((t) => t.title)).toEqual(['Session 2', 'Session 9'])
    store.open_session(row(5), false)
    store.close_others_of_project(keep)
    expect(store.tabs.map((t) => t.title)).toEqual(['Session 2', 'Session 9'])
    store.close_project()
    expect(store.tabs.map((t) => t.title)).toEqual(['Session 9'])
    store.open_session(row(4), false)
    store.split('col')
    store.open_session(row(5), false)
    const newPane = store.focusedPaneId.value
    store.exit_pane(newPane)
    expect(store.tabs.map((t) => t.title)).toEqual(['Session 9', 'Session 4'])
    expect(store.panes.has(newPane)).toBe(false)
    expect(store.paneCount.value).toBe(1)
  })

  it('moves a tab activated from another project to that project`s layout', () => {
    const { store, projectKey } = make()
    store.open_session(row(1), false)
    const tab = store.tabs[0]
    const own = tab.paneId
    projectKey.value = 'q'
    store.ensure_current()
    tab.paneId = store.focusedPaneId.value
    store.activate_tab(tab.uiId)
    expect(tab.paneId).toBe(own)
    expect(store.panes.get(own)!.activeViewTabId).toBe(tab.uiId)
    expect(shown(store)).toBeNull()
  })
})

describe('panes and layouts', () => {
  it('splits three times the same way into quarters and focuses each new pane', () => {
    const { store } = make()
    const first = store.focusedPaneId.value
    for (let i = 0; i < 3; i++) {
      store.focus_pane(first)
      store.split('row')
    }
    expect(sizes(store.currentLayout.value.tree)).toEqual([0.25, 0.25, 0.25, 0.25])
    expect(store.focusedPaneId.value).toBe(leaves(store.currentLayout.value.tree)[1])
  })

  it('keeps each project`s layout, and stores only split ones', () => {
    const { store, storage, projectKey } = make()
    store.split('row')
    expect(JSON.parse(storage[LAYOUTS_KEY] ?? 'null')).toBeNull()
    store.save()
    const saved = JSON.parse(storage[LAYOUTS_KEY])
    expect(saved).toEqual([{ agent: 'claude', projectKey: 'p', tree: store.currentLayout.value.tree, focusedPaneId: store.focusedPaneId.value }])
    projectKey.value = 'q'
    store.ensure_current()
    expect(store.paneCount.value).toBe(1)
    projectKey.value = 'p'
    expect(store.paneCount.value).toBe(2)
    store.exit_pane(store.focusedPaneId.value)
    store.save()
    expect(storage[LAYOUTS_KEY]).toBeUndefined()
  })

  it('resizes the split on a path and never below a tenth', () => {
    const { store } = make()
    store.split('row')
    store.split('col')
    const before = store.currentLayout.value.tree
    store.resize([1], [0.95, 0.05])
    const tree = store.currentLayout.value.tree
    expect(tree.kind === 'split' && tree.children[1].kind === 'split' && tree.children[1].sizes).toEqual([0.95, 0.05])
    expect(with_sizes(before, [5], [1])).toEqual(before)
    expect(with_sizes(before, [], [1])).toEqual(before)
  })
})

describe('dragging tabs', () => {
  it('moves a tab to another pane, shows it there and the highest remaining tab in the source', () => {
    const { store } = make()
    for (const n of [1, 2, 3]) store.open_session(row(n), false)
    const [a, b, c] = store.tabs
    const source = a.paneId
    store.activate_tab(c.uiId)
    store.split('row')
    const target = store.focusedPaneId.value
    b.createdAt = 10_000
    expect(store.drop_tab(c.uiId, target, c.createdAt)).toBe(true)
    expect(c.paneId).toBe(target)
    expect(store.panes.get(target)!.activeViewTabId).toBe(c.uiId)
    expect(store.panes.get(source)!.activeViewTabId).toBe(b.uiId)
    expect(store.focusedPaneId.value).toBe(target)
    // Same pane, same value: nothing to do.
    expect(store.drop_tab(c.uiId, target, c.createdAt)).toBe(false)
    expect(store.drop_tab(a.uiId, source, 20_000)).toBe(true)
    expect(store.pane_tabs(source).map((t) => t.uiId)).toEqual([b.uiId, a.uiId])
  })
})

describe('restoring after a restart', () => {
  it('brings back split layouts, tabs in their panes, and the active tab', () => {
    const first = make()
    for (const n of [1, 2]) first.store.open_session(row(n), false)
    first.store.split('row')
    first.store.open_session(row(3), false)
    first.store.save()
    const again = make(first.storage)
    const s = again.store
    expect(s.currentLayout.value.tree).toEqual(first.store.currentLayout.value.tree)
    expect(s.tabs.map((t) => [t.title, t.paneId])).toEqual(first.store.tabs.map((t) => [t.title, t.paneId]))
    expect(s.activeTab.value?.title).toBe('Session 3')
    // The other pane shows the list; new panes are numbered above the restored ones.
    expect(s.panes.get(s.tabs[0].paneId)!.activeViewTabId).toBeNull()
    s.split('col')
    expect(s.focusedPaneId.value).toBeGreaterThan(Math.max(...leaves(first.store.currentLayout.value.tree)))
  })

  it('stores which tabs some pane shows, in any project, and the active one', () => {
    const { store, storage, projectKey } = make()
    store.open_session(row(1), false)
    store.open_session(row(2), false)
    projectKey.value = 'q'
    store.open_session(row(3), false)
    store.save()
    const saved = JSON.parse(storage[TABS_KEY])
    expect(saved.tabs.map((t: { isActive: boolean; sessionId: string }) => [t.sessionId, t.isActive])).toEqual([
      ['id-1', false], ['id-2', true], ['id-3', true],
    ])
    expect(saved.activeIdx).toBe(2)
  })

  it('puts tabs of a one-pane layout into the fresh pane of their project', () => {
    const first = make()
    first.store.open_session(row(1), false)
    first.store.save()
    const stored = JSON.parse(first.storage[TABS_KEY])
    stored.tabs[0].paneId = 77
    const again = make({ [TABS_KEY]: JSON.stringify(stored) })
    expect(again.store.tabs[0].paneId).toBe(again.store.focusedPaneId.value)
    expect(again.store.activeTab.value?.title).toBe('Session 1')
  })

  it.each([
    ['not JSON', '{', 0],
    ['no tabs list', '{"activeIdx":0}', 0],
    ['unknown agent and other types', '{"tabs":[{"type":"session","agent":"x","session":{"path":"/a"}},{"type":"terminal","agent":"claude","session":{"path":"/a"}}]}', 0],
    ['session without a path', '{"tabs":[{"type":"session","agent":"claude","session":{}}]}', 0],
  ])('restores nothing from %s', (_name, raw, n) => {
    expect(parse_saved_tabs(raw).tabs.length).toBe(n)
  })

  it('keeps the last of repeated sessions and numbers tabs without a creation time', () => {
    const el = (id: string | null, path: string, extra = {}) => ({ type: 'session', agent: 'claude', projectKey: 'p', sessionId: id, session: { path }, ...extra })
    const raw = JSON.stringify({
      tabs: [el('a', '/1', { title: 'old' }), el(null, '/2'), el('a', '/1b', { title: 'new', createdAt: 5 }), el(null, '/2')],
      activeIdx: 0,
    })
    const got = parse_saved_tabs(raw)
    expect(got.tabs.map((t) => [t.title, t.createdAt])).toEqual([['new', 5], ['', 4]])
    expect(got.active).toBe(0)
  })

  it.each([
    ['not a list', '{}'],
    ['a lone leaf', '[{"agent":"claude","projectKey":"p","tree":{"kind":"leaf","paneId":1},"focusedPaneId":1}]'],
    ['a split with one child', '[{"agent":"claude","projectKey":"p","tree":{"kind":"split","dir":"row","children":[{"kind":"leaf","paneId":1}],"sizes":[1]}}]'],
    ['a pane twice', '[{"agent":"claude","projectKey":"p","tree":{"kind":"split","dir":"row","children":[{"kind":"leaf","paneId":1},{"kind":"leaf","paneId":1}],"sizes":[0.5,0.5]}}]'],
    ['a bad direction', '[{"agent":"claude","projectKey":"p","tree":{"kind":"split","dir":"up","children":[{"kind":"leaf","paneId":1},{"kind":"leaf","paneId":2}],"sizes":[0.5,0.5]}}]'],
  ])('restores no layout from %s', (_name, raw) => {
    expect(parse_saved_layouts(raw)).toEqual([])
  })

  it('focuses the first leaf when the saved focus is not in the tree, and refuses trees too deep', () => {
    const split = { kind: 'split', dir: 'row', children: [{ kind: 'leaf', paneId: 4 }, { kind: 'leaf', paneId: 2 }], sizes: [0.5, 0.5] }
    expect(parse_saved_layouts(JSON.stringify([{ agent: 'codex', projectKey: '', tree: split, focusedPaneId: 9 }]))[0].focusedPaneId).toBe(4)
    let deep: unknown = { kind: 'leaf', paneId: 1 }
    for (let i = 0; i < 100; i++) deep = { kind: 'split', dir: 'row', children: [deep, { kind: 'leaf', paneId: i + 2 }], sizes: [0.5, 0.5] }
    expect(parse_saved_layouts(JSON.stringify([{ agent: 'codex', projectKey: '', tree: deep, focusedPaneId: 1 }]))).toEqual([])
  })
})

describe('loading transcripts and the memory limit', () => {
  it('reads a tab only while shown, shows read errors and reads again when forced', async () => {
    let calls = 0
    let fail = true
    const { store, notices } = make({}, async () => {
      calls++
      if (fail) throw new Error('Session history changed')
      return { messages: [{ role: 'user' }], watchDigest: [1] }
    })
    store.open_session(row(1), true)
    await store.load_tab(store.tabs[0])
    expect(calls).toBe(0)
    store.activate_tab(store.tabs[0].uiId)
    await store.load_tab(store.tabs[0])
    expect(store.tabs[0].readError).toBe('Session history changed')
    expect(notices).toEqual(['Session history changed'])
    fail = false
    await store.load_tab(store.tabs[0], true)
    expect(store.tabs[0].msgsLoaded).toBe(true)
    expect(store.tabs[0].msgs.length).toBe(1)
    expect(notices).toEqual(['Session history changed', 'cleared Session history changed'])
    await store.load_tab(store.tabs[0])
    expect(calls).toBe(2)
  })

  it('marks the tabs panes show, so that the memory limit drops hidden ones and closed tabs leave it', async () => {
    const { store } = make()
    store.open_session(row(1), false)
    await store.load_tab(store.tabs[0])
    store.split('row')
    store.open_session(row(2), false)
    await store.load_tab(store.tabs[1])
    expect(store.tabs.map((t) => t.shown)).toEqual([true, true])
    store.show_list()
    expect(store.tabs.map((t) => t.shown)).toEqual([true, false])
    run_memory_tick(Date.now() + 600_000)
    expect(store.tabs.map((t) => t.msgsLoaded)).toEqual([true, false])
    const closed = store.tabs[0]
    store.close_tab(closed.uiId)
    expect(closed.msgsLoaded).toBe(false)
  })
})

describe('strip keys and menus', () => {
  const key = (k: Partial<Parameters<typeof strip_shortcut>[0]>) => ({
    key: '', code: '', ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...k,
  })
  it.each([
    [key({ ctrlKey: true, shiftKey: true, key: '!', code: 'Digit1' }), false, 1],
    [key({ ctrlKey: true, shiftKey: true, key: '9', code: 'Numpad9' }), false, 9],
    [key({ ctrlKey: true, shiftKey: true, key: '3', code: 'KeyE' }), false, 3],
    [key({ ctrlKey: true, key: '1', code: 'Digit1' }), false, 0],
    [key({ ctrlKey: true, shiftKey: true, altKey: true, key: '1', code: 'Digit1' }), false, 0],
    [key({ ctrlKey: true, shiftKey: true, repeat: true, key: '1', code: 'Digit1' }), false, 0],
    [key({ metaKey: true, shiftKey: true, key: '2', code: 'Digit2' }), true, 2],
    [key({ metaKey: true, ctrlKey: true, shiftKey: true, key: '2', code: 'Digit2' }), true, 0],
  ])('reads %o (mac %s) as item %i', (e, mac, n) => {
    expect(strip_shortcut(e, mac)).toBe(n)
  })

  it('reads a key event whose fields live on its prototype', () => {
    const proto = { key: '@', code: 'Digit2', ctrlKey: true, metaKey: false, shiftKey: true, altKey: false, repeat: false }
    expect(strip_shortcut(Object.create(proto), false)).toBe(2)
  })

  it('keeps a menu of the given height inside the window', () => {
    expect(strip_menu_position(1000, 900, 200, 800, 600)).toEqual({ x: 572, y: 392 })
    expect(strip_menu_position(0, 0, 80, 800, 600)).toEqual({ x: 8, y: 8 })
  })
})

describe('session navigator rows', () => {
  const r = (path: string, title: string, extra: Partial<SessionSummary> = {}): SessionSummary => ({
    id: '', path, title, modified: 0, size: 0, messageCount: 0, ...extra,
  })
  const loaded = [r('/a.jsonl', 'Fix the build', { id: 'ID-1', cwd: '/work/Alpha' }), r('/b.jsonl', 'Write docs')]
  it.each([
    ['', null, ['/a.jsonl', '/b.jsonl']],
    ['', r('/c.jsonl', 'Open one'), ['/c.jsonl', '/a.jsonl', '/b.jsonl']],
    ['', r('/b.jsonl', 'Write docs'), ['/a.jsonl', '/b.jsonl']],
    ['  alpha ', null, ['/a.jsonl']],
    ['id-1', null, ['/a.jsonl']],
    ['B.JSONL', null, ['/b.jsonl']],
    ['nothing', null, []],
  ])('searching %j with open %j keeps %j', (query, open, want) => {
    expect(navigator_rows(loaded, open, query).map((x) => x.path)).toEqual(want)
  })
})
