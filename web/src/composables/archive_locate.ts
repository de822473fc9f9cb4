// Following a citation of a stored review from the review history view: the
// cited session is opened in the reader, but only when the exact transcript
// version the review was made from can still be read (a file that has only
// grown since still can); the reader's transcript then opens the review in
// its panel and locates the block. Anything that does not hold gives "not
// located", and the history view comes back.
import { nextTick, type Ref } from 'vue'
import { is_agent, type Agent, type CommandLayer } from '../model/commands'
import type { HistoryEntry } from '../model/review/history'
import type { EvidenceItem } from '../model/review/report'
import { ORIGIN_PREFIX, read_origin } from '../model/review/scope'
import { same_digest } from '../model/transcript/live'
import type { SessionSummary } from '../model/nav/sessions'

interface ReaderTab {
  sessionPath: string
  msgsLoaded: boolean
  loadingMsgs: boolean
  watchDigest: readonly number[] | null
  paneId: number
}

interface TranscriptOps {
  openReviewReport?: (entry: HistoryEntry) => boolean
  locateReviewEvidence?: (evidence: EvidenceItem) => Promise<boolean>
}

export interface ArchiveLocateDeps {
  commands: Pick<CommandLayer, 'read_session'>
  // The page's local storage, where the review panel keeps review origins.
  storage: (key: string) => string | null
  agent: Ref<Agent>
  projectKey: Ref<string | null>
  projects: () => readonly { dirName: string }[] | null
  inHistory: () => boolean
  inReader: () => boolean
  switchAgent: (agent: Agent) => Promise<void>
  // Selects a project of the shown agent without leaving the current mode.
  selectProject: (dir: string) => void
  openSession: (row: SessionSummary) => void
  activeTab: () => ReaderTab | null
  reloadTab: (tab: ReaderTab) => Promise<void>
  transcriptView: (paneId: number) => unknown
  showReader: () => void
  showHistory: () => void
}

const LOAD_LIMIT_MS = 30000

// Resolves once `test` holds, or false after the limit.
function until(test: () => boolean, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const end = Date.now() + ms
    const tick = () => {
      if (test()) return resolve(true)
      if (Date.now() > end) return resolve(false)
      setTimeout(tick, 30)
    }
    tick()
  })
}

export function create_archive_locate(deps: ArchiveLocateDeps) {
  let latest = 0

  return async function locate(entry: HistoryEntry, evidence: EvidenceItem): Promise<boolean> {
    const gen = ++latest
    const current = () => gen === latest && deps.inHistory()
    // Only a switch this locate made is undone: a user who left the history
    // view meanwhile stays where they went.
    let switched = false
    try {
      const origin = read_origin(deps.storage(ORIGIN_PREFIX + entry.captureId), entry)
      if (!origin || !is_agent(origin.agent)) return false
      const agent = origin.agent
      const reply = (await deps.commands.read_session(agent, entry.sessionPath, null, origin.digest)) as {
        watchDigest?: number[]
        matchedMessageCount?: number
        messages?: unknown[]
      }
      if (!current()) return false
      const whole = same_digest(reply.watchDigest, origin.digest)
      const matched = whole ? (reply.messages?.length ?? 0) : (reply.matchedMessageCount ?? 0)
      if (!matched) return false
      const readDigest = reply.watchDigest ?? null

      if (deps.agent.value !== agent) await deps.switchAgent(agent)
      if (!current() || deps.agent.value !== agent) return false
      if (!deps.projects()?.some((p) => p.dirName === origin.projectKey)) return false
      if (deps.projectKey.value !== origin.projectKey) deps.selectProject(origin.projectKey)

      const stored = origin.session as unknown as SessionSummary
      const scopeTitle = typeof entry.scope?.title === 'string' && entry.scope.title.trim() ? entry.scope.title : null
      deps.openSession({ ...stored, title: scopeTitle ?? stored.title })
      const tab = deps.activeTab()
      if (!tab || tab.sessionPath !== entry.sessionPath) return false
      const loaded = () => until(() => tab.msgsLoaded && !tab.loadingMsgs, LOAD_LIMIT_MS)
      if (!(await loaded()) || !current()) return false
      // A tab that was already open may still show an older read of a file
      // that has grown since: it is read once more before it is judged.
      if (!same_digest(tab.watchDigest, readDigest)) {
        await deps.reloadTab(tab)
        if (!(await loaded()) || !current()) return false
      }
      if (!same_digest(tab.watchDigest, readDigest)) return false

      deps.showReader()
      switched = true
      let view: TranscriptOps | undefined
      for (let i = 0; i < 12 && !view?.openReviewReport; i++) {
        await nextTick()
        view = deps.transcriptView(tab.paneId) as TranscriptOps | undefined
      }
      if (gen === latest && view?.openReviewReport?.(entry) && view.locateReviewEvidence) {
        if (await view.locateReviewEvidence(evidence)) return true
      }
    } catch {
      // any failure on the way: not located
    }
    if (switched && gen === latest && deps.inReader()) deps.showHistory()
    return false
  }
}
