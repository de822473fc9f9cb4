// The window's panes, layouts and session tabs, and the actions on them:
// opening a session into a tab, activating and closing tabs, splitting and
// removing panes, moving a tab by drag, loading a shown tab's transcript,
// the memory limit of hidden tabs, and what is stored between runs. The root
// component owns one store and hands its actions to every pane.
import { computed, markRaw, reactive, shallowReactive, watch, type ComputedRef, type Ref } from 'vue'
import type { Agent, CommandLayer } from '../../model/commands'
import type { SessionSummary } from '../../model/nav/sessions'
import type { ProjectSummary } from '../../model/nav/projects'
import {
  create_session_tab,
  load_session_tab,
  register_session_tab,
  release_session_tab,
  unload_session_tab,
  type SessionTab,
} from '../../composables/session_tab'
import {
  focused_pane,
  layout_key,
  leaves,
  parse_saved_layouts,
  remove_pane,
  serialize_layouts,
  split_pane,
  with_sizes,
  type Layout,
  type Pane,
  type SplitDir,
} from '../../model/nav/layout'
import {
  fallback_after_close,
  fallback_after_move,
  find_session_tab,
  parse_saved_tabs,
  serialize_tabs,
  strip_tabs,
} from '../../model/nav/tabs'

export const LAYOUTS_KEY = 'savedLayouts:v1'
export const TABS_KEY = 'savedViewTabs:v1'

// A session tab: the transcript fields shared with the transcript view and
// live following, and where the tab sits.
export interface ViewTab extends SessionTab {
  readonly agent: Agent
  uiId: number
  type: 'session'
  projectKey: string
  session: SessionSummary
  title: string
  paneId: number
  createdAt: number
}

// The reader data every pane of the grid receives.
export interface ReaderProps {
  activeProject: ProjectSummary | null
  agent: Agent
  projects: ProjectSummary[]
  sessions: SessionSummary[]
  sessionTotal: number
  loadingList: boolean
  loadingMore: boolean
}

export interface PaneStoreDeps {
  agent: Ref<Agent>
  projectKey: Ref<string | null>
  commands: Pick<CommandLayer, 'call' | 'call_in_parts'>
  // The reader notice: shown for read errors of shown tabs, cleared when
  // the same tab loads later.
  notice: (text: string) => void
  clearNotice: (text: string) => void
  resetFind: () => void
  now?: () => number
  storage: { get(key: string): string | null; set(key: string, value: string): void; remove(key: string): void }
}

export type PaneStore = ReturnType<typeof create_pane_store>

export function create_pane_store(deps: PaneStoreDeps) {
  const now = deps.now ?? (() => Date.now())
  const panes = shallowReactive(new Map<number, Pane>())
  const layouts = shallowReactive(new Map<string, Layout>())
  const tabs = shallowReactive<ViewTab[]>([])
  let paneCounter = 0
  let uiCounter = 0
  let tabsRestored = false

  function new_pane(agent: string, projectKey: string, id = ++paneCounter): Pane {
    const pane = reactive<Pane>({ id, agent, projectKey, activeViewTabId: null, activeUiId: null }) as Pane
    panes.set(id, pane)
    return pane
  }

  // The layout of an agent and project, made on first use as one fresh pane.
  function layout_for(agent: string, projectKey: string): Layout {
    const key = layout_key(agent, projectKey)
    let l = layouts.get(key)
    if (!l) {
      const pane = new_pane(agent, projectKey)
      l = { tree: { kind: 'leaf', paneId: pane.id }, focusedPaneId: pane.id }
      layouts.set(key, l)
    }
    return l
  }

  function set_layout(agent: string, projectKey: string, l: Layout) {
    layouts.set(layout_key(agent, projectKey), l)
  }

  const currentKey = computed(() => deps.projectKey.value ?? '')
  const currentLayout: ComputedRef<Layout> = computed(() => {
    // Made by ensure_current before it is read; the fallback keeps a read
    // during a switch from failing.
    return layouts.get(layout_key(deps.agent.value, currentKey.value)) ?? { tree: { kind: 'leaf', paneId: 0 }, focusedPaneId: 0 }
  })
  function ensure_current() {
    layout_for(deps.agent.value, currentKey.value)
  }
  const focusedPaneId = computed(() => focused_pane(currentLayout.value))
  const focusedPane = computed(() => panes.get(focusedPaneId.value) ?? null)
  const paneCount = computed(() => leaves(currentLayout.value.tree).length)

  function tab_by_id(uiId: number | null): ViewTab | undefined {
    return uiId === null ? undefined : tabs.find((t) => t.uiId === uiId)
  }

  const shownIds = computed(() => {
    const ids = new Set<number>()
    for (const id of leaves(currentLayout.value.tree)) {
      const shown = panes.get(id)?.activeViewTabId
      if (shown != null && tab_by_id(shown)) ids.add(shown)
    }
    return ids
  })
  // The transcript view and the memory limit read whether a tab is shown.
  watch(
    shownIds,
    (ids) => {
      for (const t of tabs) t.shown = ids.has(t.uiId)
    },
    { flush: 'sync', immediate: true },
  )
  const activeTab = computed(() => tab_by_id(focusedPane.value?.activeViewTabId ?? null) ?? null)
  // What live following watches: the session shown by the focused pane.
  const activeSession = computed(() => {
    const t = activeTab.value
    return t ? { agent: t.agent, path: t.sessionPath, uiId: t.uiId } : null
  })

  function pane_tabs(paneId: number): ViewTab[] {
    return strip_tabs(tabs, deps.agent.value, currentKey.value, paneId)
  }

  function focus_pane(paneId: number) {
    const pane = panes.get(paneId)
    if (!pane) return
    const l = layouts.get(layout_key(pane.agent, pane.projectKey))
    if (l && l.focusedPaneId !== paneId && leaves(l.tree).includes(paneId)) {
      set_layout(pane.agent, pane.projectKey, { ...l, focusedPaneId: paneId })
    }
  }

  function show_in_pane(tab: ViewTab) {
    let pane = panes.get(tab.paneId)
    const l = layout_for(tab.agent, tab.projectKey)
    if (!pane || pane.agent !== tab.agent || pane.projectKey !== tab.projectKey || !leaves(l.tree).includes(pane.id)) {
      pane = panes.get(focused_pane(l))!
      tab.paneId = pane.id
    }
    pane.activeViewTabId = tab.uiId
    focus_pane(pane.id)
  }

  function activate_tab(uiId: number) {
    const tab = tab_by_id(uiId)
    if (tab) show_in_pane(tab)
  }

  // Opens a list row's session in a tab, reusing the tab that already
  // shows it anywhere in the window.
  function open_session(row: SessionSummary, background: boolean) {
    if (deps.projectKey.value === null) return
    ensure_current()
    const agent = deps.agent.value
    const projectKey = currentKey.value
    let tab = find_session_tab(tabs, agent, projectKey, row.path)
    if (!tab) tab = add_tab({ agent, projectKey, session: row, title: row.title, paneId: focusedPaneId.value, createdAt: now() })
    // In the background the pane keeps what it showed; a new tab only joins
    // its strip.
    if (!background) {
      show_in_pane(tab)
      deps.resetFind()
    }
  }

  // Opens a session by path alone, outside any project (the page's start
  // address can name one); an open tab of it is reused.
  function open_detached(agent: Agent, path: string) {
    let tab = find_session_tab(tabs, agent, '', path)
    if (!tab) {
      const title = path.split(/[\\/]/).filter(Boolean).pop() ?? path
      const row: SessionSummary = { id: '', path, title, modified: 0, size: 0, messageCount: 0 }
      tab = add_tab({ agent, projectKey: '', session: row, title, paneId: focused_pane(layout_for(agent, '')), createdAt: now() })
    }
    show_in_pane(tab)
    return tab
  }

  function add_tab(t: { agent: Agent; projectKey: string; session: SessionSummary; title: string; paneId: number; createdAt: number }): ViewTab {
    let lastError: string | null = null
    const base = create_session_tab(t.agent, t.session.path, {
      error: (text) => {
        lastError = text
        deps.notice(text)
      },
      loaded: ({ clearedError }) => {
        if (clearedError && lastError !== null) deps.clearNotice(lastError)
        lastError = null
      },
    }, t.session.size)
    const tab = Object.assign(base, {
      uiId: ++uiCounter,
      type: 'session' as const,
      projectKey: t.projectKey,
      session: markRaw(t.session),
      title: t.title,
      paneId: t.paneId,
      createdAt: t.createdAt,
    }) as ViewTab
    tab.shown = false
    register_session_tab(tab)
    tabs.push(tab)
    return tab
  }

  // The pane shows the list: no tab.
  function show_list(paneId = focusedPaneId.value) {
    const pane = panes.get(paneId)
    if (pane) pane.activeViewTabId = null
  }

  function close_tab(uiId: number) {
    const at = tabs.findIndex((t) => t.uiId === uiId)
    if (at < 0) return
    const tab = tabs[at]
    const next = fallback_after_close(tabs, tab)
    tabs.splice(at, 1)
    release_session_tab(tab)
    unload_session_tab(tab)
    const pane = panes.get(tab.paneId)
    if (pane && pane.activeViewTabId === uiId) pane.activeViewTabId = next
  }

  function close_where(keep: (t: ViewTab) => boolean) {
    for (const t of [...tabs]) if (!keep(t)) close_tab(t.uiId)
  }
  const inCurrent = (t: ViewTab) => t.agent === deps.agent.value && t.projectKey === currentKey.value

  // The tab menus' group closes.
  function close_others_of_project(uiId: number) {
    const tab = tab_by_id(uiId)
    if (tab) close_where((t) => t.uiId === uiId || t.projectKey !== tab.projectKey)
  }
  function close_project() {
    close_where((t) => !inCurrent(t))
  }
  function close_others(uiId: number) {
    close_where((t) => t.uiId === uiId || !inCurrent(t))
  }

  function split(dir: SplitDir) {
    ensure_current()
    const l = currentLayout.value
    const at = focused_pane(l)
    const pane = new_pane(deps.agent.value, currentKey.value)
    set_layout(deps.agent.value, currentKey.value, { tree: split_pane(l.tree, at, dir, pane.id), focusedPaneId: pane.id })
  }

  function exit_pane(paneId: number) {
    const pane = panes.get(paneId)
    if (!pane) return
    const l = layouts.get(layout_key(pane.agent, pane.projectKey))
    if (!l) return
    const removed = remove_pane(l.tree, paneId)
    if (!removed) return
    close_where((t) => t.paneId !== paneId)
    panes.delete(paneId)
    const focused = l.focusedPaneId === paneId ? removed.fallback : l.focusedPaneId
    set_layout(pane.agent, pane.projectKey, { tree: removed.tree, focusedPaneId: focused })
  }

  function resize(path: readonly number[], sizes: number[]) {
    const l = currentLayout.value
    set_layout(deps.agent.value, currentKey.value, { ...l, tree: with_sizes(l.tree, path, sizes) })
  }

  // A dragged tab lands in a pane with a new creation time. False when
  // nothing changes.
  function drop_tab(uiId: number, targetPaneId: number, createdAt: number): boolean {
    const tab = tab_by_id(uiId)
    const target = panes.get(targetPaneId)
    if (!tab || !target) return false
    if (tab.paneId === targetPaneId && tab.createdAt === createdAt) return false
    if (tab.paneId !== targetPaneId) {
      const source = panes.get(tab.paneId)
      if (source && source.activeViewTabId === uiId) source.activeViewTabId = fallback_after_move(tabs, tab)
      tab.paneId = targetPaneId
      target.activeViewTabId = uiId
      focus_pane(targetPaneId)
    }
    tab.createdAt = createdAt
    return true
  }

  // A tab of the current agent and project that some pane shows.
  function is_visible(tab: ViewTab): boolean {
    return inCurrent(tab) && shownIds.value.has(tab.uiId) && tabs.includes(tab)
  }

  // Reads a tab's transcript when it is shown; a forced read waits for the
  // tab to be shown.
  function load_tab(tab: ViewTab, force = false): Promise<void> {
    return load_session_tab(tab, deps.commands as CommandLayer, force)
  }

  function load_shown() {
    for (const id of shownIds.value) {
      const tab = tab_by_id(id)
      if (tab) void load_tab(tab)
    }
  }

  function reload_active() {
    const tab = activeTab.value
    if (tab) void load_tab(tab, true)
  }

  // Stored layouts come back before any layout is made.
  function restore_layouts() {
    for (const s of parse_saved_layouts(deps.storage.get(LAYOUTS_KEY))) {
      for (const id of leaves(s.tree)) if (!panes.has(id)) new_pane(s.agent, s.projectKey, id)
      set_layout(s.agent, s.projectKey, { tree: s.tree, focusedPaneId: s.focusedPaneId })
      paneCounter = Math.max(paneCounter, ...leaves(s.tree))
    }
  }

  // Once, after the first project load.
  function restore_tabs() {
    if (tabsRestored) return
    tabsRestored = true
    const saved = parse_saved_tabs(deps.storage.get(TABS_KEY))
    let active: ViewTab | null = null
    saved.tabs.forEach((s, i) => {
      const l = layout_for(s.agent, s.projectKey)
      const paneId = s.paneId !== null && leaves(l.tree).includes(s.paneId) ? s.paneId : focused_pane(l)
      const session = s.session as unknown as SessionSummary
      const tab = add_tab({ agent: s.agent, projectKey: s.projectKey, session, title: s.title, paneId, createdAt: s.createdAt })
      if (i === saved.active) active = tab
    })
    ensure_current()
    const a = active as ViewTab | null
    if (a && inCurrent(a)) show_in_pane(a)
    else show_list()
  }

  function save() {
    if (!tabsRestored) return
    try {
      const layoutsJson = serialize_layouts(layouts.values(), panes)
      if (layoutsJson === null) deps.storage.remove(LAYOUTS_KEY)
      else deps.storage.set(LAYOUTS_KEY, layoutsJson)
      // A tab counts as shown when any pane of any layout shows it.
      const inSomePane = new Set<number>()
      for (const p of panes.values()) if (p.activeViewTabId !== null) inSomePane.add(p.activeViewTabId)
      deps.storage.set(TABS_KEY, serialize_tabs(tabs, inSomePane, activeTab.value?.uiId ?? null))
    } catch {
      // storage unavailable: the layout lasts for this run only
    }
  }

  return {
    panes,
    layouts,
    tabs,
    currentLayout,
    focusedPaneId,
    focusedPane,
    paneCount,
    shownIds,
    activeTab,
    activeSession,
    tab_by_id,
    pane_tabs,
    ensure_current,
    focus_pane,
    activate_tab,
    open_session,
    open_detached,
    show_list,
    close_tab,
    close_where,
    close_others_of_project,
    close_project,
    close_others,
    split,
    exit_pane,
    resize,
    drop_tab,
    load_tab,
    is_visible,
    load_shown,
    reload_active,
    restore_layouts,
    restore_tabs,
    save,
  }
}
