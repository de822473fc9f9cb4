// The statistics runner: one current request at a time, told apart from
// older ones only by its id. Starting cancels the previous request first;
// events of any other id, and any event after done or error, are dropped.
// The state object may be reactive (the view passes one); the runner only
// assigns its fields.
import { error_text, make_request_ids, type CommandLayer } from '../commands'
import type { StatsSummary } from './summary'

export const STATS_PROGRESS = 'stats://progress'
export const STATS_DONE = 'stats://done'
export const STATS_ERROR = 'stats://error'

export type Stage = 'idle' | 'computing' | 'done' | 'error'

export interface RunnerState {
  summary: StatsSummary | null
  progress: { processed: number; total: number }
  stage: Stage
  error: string
}

export function initial_runner_state(): RunnerState {
  return { summary: null, progress: { processed: 0, total: 0 }, stage: 'idle', error: '' }
}

// Page-wide: ids are never reused while the page lives.
const pageIds = make_request_ids()

type Commands = Pick<CommandLayer, 'call' | 'listen'>
type Payload = { requestId?: unknown; processed?: unknown; total?: unknown; partial?: unknown; stats?: unknown; error?: unknown }

export class StatsRunner {
  private current: number | null = null
  private disposed = false
  private unlisteners: (() => void)[] = []
  private registering: Promise<void> | null = null
  private registered = false

  constructor(
    private readonly commands: Commands,
    readonly state: RunnerState = initial_runner_state(),
    // Summaries can be large: the view keeps them out of deep reactivity.
    private readonly keep: (s: StatsSummary) => StatsSummary = (s) => s,
    private readonly nextId: () => number = pageIds,
  ) {}

  get currentId(): number | null {
    return this.current
  }

  async start(scope: string, range: string): Promise<void> {
    if (this.disposed) return
    const previous = this.current
    const id = this.nextId()
    this.current = id
    const st = this.state
    st.summary = null
    st.progress = { processed: 0, total: 0 }
    st.error = ''
    st.stage = 'computing'
    if (previous !== null) {
      await this.commands.call('cancel_stats', { requestId: previous }).catch(() => {})
    }
    if (this.current !== id || this.disposed) return
    try {
      await this.ensure_listeners()
      if (this.current !== id || this.disposed) return
      await this.commands.call('start_agent_stats', { scope, range, requestId: id })
    } catch (err) {
      if (this.current === id && !this.disposed && st.stage === 'computing') {
        st.stage = 'error'
        st.error = error_text(err)
      }
    }
  }

  // One registration for the runner's life, each listener after the
  // previous one so that no event of a request arrives before all three exist.
  private ensure_listeners(): Promise<void> {
    if (this.registered) return Promise.resolve()
    if (!this.registering) {
      this.registering = (async () => {
        try {
          for (const name of [STATS_PROGRESS, STATS_DONE, STATS_ERROR]) {
            const unlisten = await this.commands.listen(name, (e) => this.on_event(name, e.payload as Payload))
            if (this.disposed) {
              unlisten()
              return
            }
            this.unlisteners.push(unlisten)
          }
          this.registered = true
        } catch (err) {
          for (const u of this.unlisteners.splice(0)) u()
          throw err
        } finally {
          this.registering = null
        }
      })()
    }
    return this.registering
  }

  on_event(name: string, p: Payload): void {
    const st = this.state
    if (this.disposed || !p || p.requestId !== this.current || st.stage !== 'computing') return
    if (name === STATS_PROGRESS) {
      st.summary = p.partial ? this.keep(p.partial as StatsSummary) : null
      st.progress = { processed: Number(p.processed) || 0, total: Number(p.total) || 0 }
    } else if (name === STATS_DONE) {
      st.summary = p.stats ? this.keep(p.stats as StatsSummary) : null
      st.stage = 'done'
    } else if (name === STATS_ERROR) {
      st.summary = null
      st.error = typeof p.error === 'string' ? p.error : error_text(p.error)
      st.stage = 'error'
    }
  }

  dispose(): void {
    if (this.disposed) return
    this.disposed = true
    for (const u of this.unlisteners.splice(0)) u()
    if (this.current !== null) void this.commands.call('cancel_stats', { requestId: this.current }).catch(() => {})
  }
}
