import { describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { create_archive_locate, type ArchiveLocateDeps } from '../src/composables/archive_locate'
import type { HistoryEntry } from '../src/model/review/history'
import type { Agent } from '../src/model/commands'

const PATH = '/h/.claude/projects/-work-demo/s.jsonl'
const ORIGIN_DIGEST = Array.from({ length: 32 }, (_, i) => i)
const GROWN_DIGEST = Array.from({ length: 32 }, (_, i) => 255 - i)
const ENTRY: HistoryEntry = { id: 'r1', sourceAgent: 'claude', sessionPath: PATH, captureId: 'c'.repeat(64), scope: { title: 'Tidy', firstRound: 1, lastRound: 1 } }
const ORIGIN = JSON.stringify({ projectKey: '-work-demo', agent: 'claude', session: { path: PATH, title: 's.jsonl' }, digest: ORIGIN_DIGEST })
const ITEM = { id: 'M1.B1', msgId: 'm1' }

type Reply = { watchDigest: number[]; messages: unknown[]; matchedMessageCount?: number }

// A reader whose session tab shows `shown` once opened, and a transcript
// view that opens and locates as told.
function world(opts: { origin?: string | null; reply: Reply; shown?: number[]; projects?: string[]; located?: boolean }) {
  const mode = ref<'reports' | 'reader'>('reports')
  const tab = { sessionPath: PATH, msgsLoaded: true, loadingMsgs: false, watchDigest: opts.shown ?? opts.reply.watchDigest, paneId: 1 }
  const view = { openReviewReport: vi.fn(() => true), locateReviewEvidence: vi.fn(async () => opts.located ?? true) }
  const deps: ArchiveLocateDeps = {
    commands: { read_session: vi.fn(async () => opts.reply) },
    storage: () => (opts.origin === undefined ? ORIGIN : opts.origin),
    agent: ref<Agent>('codex'),
    projectKey: ref<string | null>(null),
    projects: () => (opts.projects ?? ['-work-demo']).map((dirName) => ({ dirName })),
    inHistory: () => mode.value === 'reports',
    inReader: () => mode.value === 'reader',
    switchAgent: vi.fn(async (a: Agent) => void (deps.agent.value = a)),
    selectProject: vi.fn((dir: string) => void (deps.projectKey.value = dir)),
    openSession: vi.fn(),
    activeTab: () => tab,
    reloadTab: vi.fn(async () => void (tab.watchDigest = opts.reply.watchDigest)),
    transcriptView: () => view,
    showReader: () => (mode.value = 'reader'),
    showHistory: () => (mode.value = 'reports'),
  }
  return { deps, mode, view, locate: create_archive_locate(deps) }
}

describe('following a citation from the review history view', () => {
  it('opens the session of the captured version, the review in its panel and the block', async () => {
    const w = world({ reply: { watchDigest: ORIGIN_DIGEST, messages: [{}, {}] } })
    expect(await w.locate(ENTRY, ITEM)).toBe(true)
    expect(w.deps.commands.read_session).toHaveBeenCalledWith('claude', PATH, null, ORIGIN_DIGEST)
    expect(w.deps.switchAgent).toHaveBeenCalledWith('claude')
    expect(w.deps.selectProject).toHaveBeenCalledWith('-work-demo')
    expect(w.deps.openSession).toHaveBeenCalledWith({ path: PATH, title: 'Tidy' })
    expect(w.view.openReviewReport).toHaveBeenCalledWith(ENTRY)
    expect(w.view.locateReviewEvidence).toHaveBeenCalledWith(ITEM)
    expect(w.mode.value).toBe('reader')
  })

  it('follows a file that has grown, reading an open tab of an older read again', async () => {
    const w = world({ reply: { watchDigest: GROWN_DIGEST, messages: [{}, {}, {}], matchedMessageCount: 2 }, shown: ORIGIN_DIGEST })
    expect(await w.locate(ENTRY, ITEM)).toBe(true)
    expect(w.deps.reloadTab).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['without an origin record', { origin: null, reply: { watchDigest: ORIGIN_DIGEST, messages: [{}] } }],
    ['when the file was replaced', { reply: { watchDigest: GROWN_DIGEST, messages: [{}] } }],
    ['when the project is gone', { reply: { watchDigest: ORIGIN_DIGEST, messages: [{}] }, projects: ['-other'] }],
  ])('is not located %s, and the history view stays', async (_name, opts) => {
    const w = world(opts)
    expect(await w.locate(ENTRY, ITEM)).toBe(false)
    expect(w.mode.value).toBe('reports')
    expect(w.view.openReviewReport).not.toHaveBeenCalled()
  })

  it('returns to the history view when the block is not found in the reader', async () => {
    const w = world({ reply: { watchDigest: ORIGIN_DIGEST, messages: [{}] }, located: false })
    expect(await w.locate(ENTRY, ITEM)).toBe(false)
    expect(w.mode.value).toBe('reports')
  })

  it('stops when the user leaves the history view meanwhile, and leaves them there', async () => {
    const w = world({ reply: { watchDigest: ORIGIN_DIGEST, messages: [{}] } })
    ;(w.deps.commands.read_session as ReturnType<typeof vi.fn>).mockImplementation(async () => {
      w.mode.value = 'reader'
      return { watchDigest: ORIGIN_DIGEST, messages: [{}] }
    })
    expect(await w.locate(ENTRY, ITEM)).toBe(false)
    expect(w.mode.value).toBe('reader')
    expect(w.deps.openSession).not.toHaveBeenCalled()
  })
})
