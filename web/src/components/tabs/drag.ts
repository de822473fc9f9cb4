// The one tab drag of the window (a drag can leave its strip), and the pane
// actions every strip and pane reaches through injection.
import { reactive, type Ref } from 'vue'
import type { Agent } from '../../model/commands'
import type { SessionSummary } from '../../model/nav/sessions'
import type { ViewTab } from '../panes/store'

export interface DragState {
  active: boolean
  source: number | null
  sourcePane: number | null
  overPane: number | null
  dropIndex: number | null
  dropPos: 'before' | 'after'
  before: number | null
  after: number | null
  ready: boolean
}

function idle(): DragState {
  return { active: false, source: null, sourcePane: null, overPane: null, dropIndex: null, dropPos: 'after', before: null, after: null, ready: false }
}

export const drag = reactive<DragState>(idle())

export function reset_drag(): void {
  Object.assign(drag, idle())
}

export interface PaneActions {
  openSession(row: SessionSummary, background?: boolean): void
  listClick(): void
  tabClick(uiId: number): void
  tabClose(uiId: number): void
  closeOthersOfProject(uiId: number): void
  closeProject(): void
  closeOthers(uiId: number): void
  closeAll(): void
  tabsReordered(): void
  refresh(): void
  loadMore(): void
  splitH(): void
  splitV(): void
  exitPane(paneId: number): void
  selectProject(dirName: string): void
  switchAgent(agent: Agent): void
  copyText(text: string): void
  openSessionStats(agent: Agent, session: SessionSummary): void
  readOnly(): void
  back(): void
  focusPane(paneId: number): void
  reloadTab(uiId: number): void
  // A dragged tab lands; false when nothing changed.
  dropTab(uiId: number, paneId: number, createdAt: number): boolean
  paneTabs(paneId: number): ViewTab[]
  paneCount: Ref<number>
  focusedPaneId: Ref<number>
  registerTranscript(paneId: number, view: unknown): void
  // The welcome view's button opens the search across the agent's sessions.
  openSearch(): void
}

export const PANE_ACTIONS = 'paneActions'
