// The reader's state: the current project's session pages, its notice, the
// panes with their session tabs, the find state of the open transcript,
// live following, and the actions the panes and tabs call.
import { onBeforeUnmount, provide, ref, shallowRef, toRaw, watch, type Ref } from 'vue'
import { COPY_FAILED_NOTICE, READ_ONLY_NOTICE, error_text, type Agent, type CommandLayer } from '../../model/commands'
import { readOnlyPrefs, storage_get, storage_remove, storage_set } from '../../composables/preferences'
import { reset_list_controls } from '../../composables/session_list'
import { use_live_follow, type LiveFollowTab } from '../../composables/live_follow'
import { PAGE_SIZE, type SessionSummary } from '../../model/nav/sessions'
import { session_page_args } from '../../model/nav/projects'
import { PANE_ACTIONS, type PaneActions } from '../tabs/drag'
import { create_pane_store, type ViewTab } from './store'
import { FIND_STATE, create_find_state, reset_find } from './find'

export interface DebugSession {
  agent: Agent
  path: string
  flash: number | null
}

// "#agent=claude&session=/path" opens that session in a tab outside any
// project (used by the end-to-end tests); a fragment, since the start
// address's query is consumed by the sign-in redirect.
export function read_debug_session(hash: string): DebugSession | null {
  const q = new URLSearchParams(hash.slice(1))
  const a = q.get('agent')
  const path = q.get('session')
  const flash = q.get('flash')
  return a === 'claude' || a === 'codex' ? (path ? { agent: a as Agent, path, flash: flash === null ? null : Number(flash) } : null) : null
}

// What the reader asks of the page around it: the sidebar's choices and the
// ways to the other views.
export interface ReaderHooks {
  saveNav: () => void
  selectProject: (dir: string) => void
  switchAgent: (agent: Agent) => Promise<void>
  openSessionStats: (agent: Agent, session: SessionSummary) => void
  openSearch: () => void
}

interface SessionPage {
  total: number
  sessions: SessionSummary[]
}

// Once the tab's transcript is read, waits frame by frame for its pane's
// view to show that tab with the message among its rows, then flashes it.
// A busy machine can take many frames to mount the view; the wait ends
// after FLASH_WAIT_MS, or when the tab is closed or unloaded meanwhile.
const FLASH_WAIT_MS = 10000
interface FlashingView {
  tab?: unknown
  flashMessage?: (index: number, uuid?: string | null) => Promise<boolean>
}

export function use_reader(deps: { commands: CommandLayer; agent: Ref<Agent>; projectKey: Ref<string | null>; hooks: ReaderHooks }) {
  const { commands, agent, projectKey, hooks } = deps
  const notice = ref('')
  // The current project's session pages.
  const sessions = shallowRef<SessionSummary[]>([])
  const sessionTotal = ref(0)
  const loadingList = ref(false)
  const loadingMore = ref(false)
  let sessionLoad = 0
  let disposed = false

  // Panes, layouts and session tabs, and the find state of the open transcript.
  const find = create_find_state()
  provide(FIND_STATE, find)
  const store = create_pane_store({
    agent,
    projectKey,
    commands,
    notice: (text) => (notice.value = text),
    clearNotice: (text) => {
      if (notice.value === text) notice.value = ''
    },
    resetFind: () => reset_find(find),
    storage: { get: storage_get, set: storage_set, remove: storage_remove },
  })
  store.restore_layouts()
  store.ensure_current()
  watch([agent, projectKey], () => store.ensure_current(), { flush: 'sync' })
  // What live following watches: the session shown by the focused pane.
  provide('activeSession', store.activeSession)
  provide('paneStore', store)
  provide('paneGrid', { panes: store.panes, resize: store.resize })
  // The transcript view shown by each pane, by pane id.
  const transcriptViews = new Map<number, unknown>()
  provide('transcriptViews', transcriptViews)
  // Every newly shown tab reads its transcript.
  watch(
    () => [...store.shownIds.value].sort((a, b) => a - b).join(','),
    () => store.load_shown(),
  )
  // Live following of the session shown by the focused pane.
  const live = use_live_follow<LiveFollowTab>({
    commands,
    tabs: () => store.tabs,
    active: () => store.activeTab.value,
    visible: (tab) => store.is_visible(tab as ViewTab),
    force_reload: (tab) => void store.load_tab(tab as ViewTab, true),
    notice: (text) => (notice.value = text),
  })

  // Another agent or project: its list starts empty, unfiltered and unsorted.
  function clear_list() {
    sessionLoad += 1
    sessions.value = []
    sessionTotal.value = 0
    reset_list_controls()
  }

  function session_args(offset: number) {
    return session_page_args(agent.value, projectKey.value, offset, PAGE_SIZE, readOnlyPrefs)
  }

  async function load_first_page() {
    const gen = ++sessionLoad
    const forAgent = agent.value
    const forProject = projectKey.value
    if (forProject === null) {
      sessions.value = []
      sessionTotal.value = 0
      return
    }
    const still = () => !disposed && gen === sessionLoad && forAgent === agent.value && forProject === projectKey.value
    loadingList.value = true
    notice.value = ''
    try {
      const page = await commands.call<SessionPage>('list_sessions', session_args(0))
      if (!still()) return
      sessions.value = page.sessions
      sessionTotal.value = page.total
    } catch (err) {
      if (still()) notice.value = error_text(err)
    } finally {
      if (gen === sessionLoad) loadingList.value = false
    }
  }

  async function load_more() {
    if (loadingList.value || loadingMore.value || projectKey.value === null) return
    if (sessions.value.length >= sessionTotal.value) return
    const gen = sessionLoad
    const forAgent = agent.value
    const forProject = projectKey.value
    loadingMore.value = true
    try {
      const page = await commands.call<SessionPage>('list_sessions', session_args(sessions.value.length))
      if (disposed || forAgent !== agent.value || forProject !== projectKey.value) return
      if (gen === sessionLoad) {
        sessions.value = [...sessions.value, ...page.sessions]
        sessionTotal.value = page.total
      }
    } catch (err) {
      if (!disposed && forAgent === agent.value && forProject === projectKey.value) notice.value = error_text(err)
    } finally {
      loadingMore.value = false
    }
  }

  async function copy_text(text: string) {
    try {
      await navigator.clipboard.writeText(text)
    } catch {
      notice.value = COPY_FAILED_NOTICE
    }
  }

  function flash_when_loaded(tab: ViewTab, index: number, uuid: string | null) {
    let until = 0
    const attempt = async () => {
      if (disposed || !tab.msgsLoaded || !store.tab_by_id(tab.uiId)) return
      const view = transcriptViews.get(tab.paneId) as FlashingView | undefined
      if (view?.flashMessage && toRaw(view.tab) === toRaw(tab) && (await view.flashMessage(index, uuid))) return
      if (performance.now() < until) requestAnimationFrame(() => void attempt())
    }
    const begin = () => {
      until = performance.now() + FLASH_WAIT_MS
      void attempt()
    }
    // A tab already read starts at once (a watcher's first run would come
    // before the watcher could be stopped).
    if (tab.msgsLoaded) return begin()
    const stop = watch(
      () => tab.msgsLoaded,
      (loaded) => {
        if (!loaded) return
        stop()
        begin()
      },
    )
  }

  // The start address's session, flashed at a message when it names one.
  function open_debug_session(d: DebugSession) {
    const tab = store.open_detached(d.agent, d.path)
    if (d.flash !== null) flash_when_loaded(tab, d.flash, null)
  }

  // The notice's retry: the shown session read again, else the projects.
  function retry(loadProjects: () => void) {
    notice.value = ''
    if (store.activeTab.value) store.reload_active()
    else loadProjects()
  }

  function refresh_focused() {
    if (store.activeTab.value) store.reload_active()
    else load_first_page()
  }

  function show_list_in_focused() {
    store.show_list()
    reset_find(find)
    hooks.saveNav()
  }

  // Ctrl+W: closes the focused pane's session tab; false when none is shown.
  function close_active_tab(): boolean {
    const tab = store.activeTab.value
    if (!tab) return false
    store.close_tab(tab.uiId)
    hooks.saveNav()
    return true
  }

  const paneActions: PaneActions = {
    openSession(row, background = false) {
      if (projectKey.value === null) return
      store.open_session(row, background)
      notice.value = ''
      hooks.saveNav()
    },
    listClick: show_list_in_focused,
    back: show_list_in_focused,
    tabClick(uiId) {
      store.activate_tab(uiId)
      reset_find(find)
      hooks.saveNav()
    },
    tabClose(uiId) {
      store.close_tab(uiId)
      hooks.saveNav()
    },
    closeOthersOfProject(uiId) {
      store.close_others_of_project(uiId)
      hooks.saveNav()
    },
    closeProject() {
      store.close_project()
      hooks.saveNav()
    },
    closeOthers(uiId) {
      store.close_others(uiId)
      hooks.saveNav()
    },
    closeAll() {
      store.close_project()
      hooks.saveNav()
    },
    tabsReordered: hooks.saveNav,
    refresh: refresh_focused,
    loadMore: () => void load_more(),
    splitH() {
      store.split('row')
      hooks.saveNav()
    },
    splitV() {
      store.split('col')
      hooks.saveNav()
    },
    exitPane(paneId) {
      store.exit_pane(paneId)
      hooks.saveNav()
    },
    selectProject: hooks.selectProject,
    switchAgent: (a) => hooks.switchAgent(a),
    copyText: (text) => void copy_text(text),
    openSessionStats: hooks.openSessionStats,
    readOnly() {
      notice.value = READ_ONLY_NOTICE
    },
    focusPane: (paneId) => store.focus_pane(paneId),
    reloadTab(uiId) {
      const tab = store.tab_by_id(uiId)
      if (tab) void store.load_tab(tab, true)
    },
    dropTab: (uiId, paneId, createdAt) => store.drop_tab(uiId, paneId, createdAt),
    paneTabs: (paneId) => store.pane_tabs(paneId),
    paneCount: store.paneCount,
    focusedPaneId: store.focusedPaneId,
    openSearch: hooks.openSearch,
    registerTranscript(paneId, view) {
      if (view) transcriptViews.set(paneId, view)
      else transcriptViews.delete(paneId)
    },
  }
  provide(PANE_ACTIONS, paneActions)

  onBeforeUnmount(() => {
    disposed = true
  })

  return {
    notice,
    sessions,
    sessionTotal,
    loadingList,
    loadingMore,
    find,
    store,
    live,
    transcriptViews,
    clear_list,
    load_first_page,
    flash_when_loaded,
    open_debug_session,
    retry,
    close_active_tab,
  }
}
