// The command layer: the one wrapper through which the interface calls the
// native side, the commands open in this edition (every other name is refused
// before anything is sent), the check of transcript replies, channels with
// ordered delivery, event registrations and the texts of failures.
import { has_text, type Translate } from './i18n'
import { ReplyReader } from './reply_reader'
import { StreamedObject } from './streamed_object'
import { restore_lean_messages } from './transcript/lean'
import { call_ahead, type AheadCall } from './ahead'
import { model_failure_key } from './review/model_settings'

// How much of a long reply is read before its start is shown.
export const PREFIX_BYTES = 2 << 20

// The shell's script bridge (window.__TALLOWMERE__).
export interface Bridge {
  readonly version?: string
  invoke(command: string, args?: unknown, options?: unknown): Promise<unknown>
  transformCallback(fn: (payload: unknown) => void, once?: boolean): number
  unregisterCallback(id: number): void
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void>
  convertFileSrc?(path: string): string
  readonly window?: {
    startDragging(): Promise<unknown>
    toggleMaximize(): Promise<unknown>
    setZoom(value: number): Promise<unknown>
  }
}

export const OPEN_COMMANDS: ReadonlySet<string> = new Set([
  'list_projects',
  'list_sessions',
  'read_session',
  'read_child_session',
  'read_llm_trace',
  'session_usage',
  'session_last_prompt',
  'search_sessions',
  'cancel_search',
  'watch_session',
  'unwatch_session',
  'check_watched_session',
  'review_selection_preview',
  'capture_review_evidence',
  'review_preview',
  'review_start',
  'review_progress',
  'review_cancel',
  'review_history',
  'review_history_metadata',
  'review_detail',
  'review_background',
  'get_review_model_config',
  'save_review_model_config',
  'test_review_model_connection',
  'start_agent_stats',
  'cancel_stats',
  'pricing_status',
  'refresh_pricing',
  'local_video_poster',
  'window_exit_app',
  'tool_surfaces',
  'tools_scan_mcp',
  'tools_apply_mcp',
  'tools_scan_skills',
  'tools_skill_detail',
  'tools_adopt_skills',
  'tools_toggle_skill',
  'tools_delete_skill',
  'tools_delete_body',
  'tools_unlink_ref',
  'tools_repair_links',
  'tools_list_skill_files',
  'tools_read_skill_file',
  'tools_write_skill_file',
])

// Benchmark commands that go to the bridge directly, outside the open set.
export const DIRECT_COMMANDS: ReadonlySet<string> = new Set([
  'benchmark_history',
  'save_benchmark_comparison',
  'benchmark_review',
])

export const REFUSED_PREFIX = '第一阶段未开放此操作：'
export const READ_ONLY_NOTICE = '第一阶段提供只读会话浏览。'
export const OUTSIDE_APP_NOTICE = '请在 Tallowmere 桌面应用中浏览本地会话。'
export const COPY_FAILED_NOTICE = '复制失败，请选择文本后使用系统复制。'
export const TRANSCRIPT_REFUSED = 'Unsupported session transcript version or source'

export const AGENTS = ['claude', 'codex'] as const
export type Agent = (typeof AGENTS)[number]
export const AGENT_LABELS: Readonly<Record<Agent, { label: string; short: string }>> = {
  claude: { label: 'Claude Code', short: 'Claude' },
  codex: { label: 'Codex', short: 'Codex' },
}
export function is_agent(v: unknown): v is Agent {
  return v === 'claude' || v === 'codex'
}

// The address under which the shell serves a local file the page shows (a
// picture or video by its path); a conversion failure keeps the path.
export function local_file_url(path: string, bridge: Bridge | null = window.__TALLOWMERE__ ?? null): string {
  try {
    return bridge?.convertFileSrc ? bridge.convertFileSrc(path) : path
  } catch {
    return path
  }
}

// The shell refuses a local picture or video over its size limit with 413,
// the limit in bytes as the body: the limit when an answer is that refusal.
export function local_file_size_limit(status: number, body: string): number | null {
  if (status !== 413 || !/^\d{1,15}$/.test(body.trim())) return null
  return Number(body.trim())
}

export class CommandLayer {
  // A call asked for ahead (prefetch), until a call of its command takes it.
  private ahead: AheadCall | null = null

  constructor(private readonly bridge: Bridge | null) {}

  get available(): boolean {
    return this.bridge !== null
  }

  get version(): string | undefined {
    return this.bridge?.version
  }

  // The one wrapper: a name outside the open set fails at once and nothing
  // reaches the native side; otherwise the bridge's promise is returned as is.
  call<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!OPEN_COMMANDS.has(command)) return Promise.reject(new Error(REFUSED_PREFIX + command))
    if (!this.bridge) return Promise.reject(new Error(OUTSIDE_APP_NOTICE))
    const ahead = this.ahead
    if (ahead && ahead.command === command) {
      this.ahead = null
      if (ahead.key === JSON.stringify(args)) return ahead.answer as Promise<T>
    }
    return this.bridge.invoke(command, args) as Promise<T>
  }

  // Sends a call before the interface asks for it (the first project list,
  // while the components are still being built): the next call of that
  // command with the same arguments takes its answer instead of asking again;
  // one with other arguments asks anew.
  prefetch(command: string, args: Record<string, unknown>): void {
    if (!OPEN_COMMANDS.has(command) || !this.bridge) return
    this.adopt(call_ahead(this.bridge, command, args))
  }

  // A call the page sent before this layer existed, taken as if prefetched.
  adopt(ahead: AheadCall | null): void {
    if (ahead && OPEN_COMMANDS.has(ahead.command)) this.ahead = ahead
  }

  // A call whose reply may be long: its text is read piece by piece as it
  // arrives (ReplyReader) and, once `early` bytes of it have come, onPrefix
  // gets the start of it (its complete messages), at most once; the promise
  // answers the whole reply. A bridge that cannot stream only answers the
  // promise.
  async call_in_parts<T = unknown>(
    command: string,
    args: Record<string, unknown>,
    onPrefix: (prefix: unknown) => void,
    early = PREFIX_BYTES,
  ): Promise<T> {
    if (!OPEN_COMMANDS.has(command)) throw new Error(REFUSED_PREFIX + command)
    if (!this.bridge) throw new Error(OUTSIDE_APP_NOTICE)
    const reader = new ReplyReader()
    let handed = false
    // The window hands a long reply over in parts, the first about `early`
    // long: its end is the start to show.
    // True tells the bridge that the start was handed over: it lets a frame
    // be drawn before it reads on.
    const onText = (piece: string, partEnded?: boolean): boolean => {
      reader.push(piece)
      if (handed || (reader.size < early && !partEnded)) return false
      handed = true
      const prefix = reader.start()
      if (prefix === null) return false
      onPrefix(prefix)
      return true
    }
    const value = await this.bridge.invoke(command, args, { onText, taken: true })
    // A bridge that read the reply whole answers it; one that left it to
    // the pieces answers nothing.
    return (value === undefined ? reader.finish() : value) as T
  }

  // A call whose reply is an object of long arrays (the model calls of a
  // long session): taken in piece by piece as it arrives (StreamedObject),
  // so that no one task parses the whole text. A reply that is no JSON
  // answers null; a failure is thrown as by call.
  async call_streamed<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!OPEN_COMMANDS.has(command)) throw new Error(REFUSED_PREFIX + command)
    if (!this.bridge) throw new Error(OUTSIDE_APP_NOTICE)
    const reader = new StreamedObject()
    const onText = (piece: string): boolean => {
      reader.push(piece)
      return false
    }
    const value = await this.bridge.invoke(command, args, { onText, taken: true })
    return (value === undefined ? reader.finish() : value) as T
  }

  // The three benchmark commands, called without the open-set check.
  call_direct<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!DIRECT_COMMANDS.has(command)) return Promise.reject(new Error(REFUSED_PREFIX + command))
    if (!this.bridge) return Promise.reject(new Error(OUTSIDE_APP_NOTICE))
    return this.bridge.invoke(command, args) as Promise<T>
  }

  // The web view's zoom through the shell; false when it cannot be asked.
  async set_zoom(value: number): Promise<boolean> {
    if (!this.bridge?.window) return false
    try {
      await this.bridge.window.setZoom(value)
      return true
    } catch {
      return false
    }
  }

  start_dragging(): void {
    this.bridge?.window?.startDragging().catch(() => {})
  }

  toggle_maximize(): void {
    this.bridge?.window?.toggleMaximize().catch(() => {})
  }

  async read_session(agent: string, path: string, leafId: string | null, matchDigest?: unknown): Promise<unknown> {
    const args: Record<string, unknown> = { agent, path, leafId }
    if (matchDigest !== undefined) args.matchDigest = matchDigest
    return check_transcript(await this.call('read_session', args), agent)
  }

  async read_child_session(agent: string, parentPath: string, childThreadId: string): Promise<unknown> {
    return check_transcript(await this.call('read_child_session', { agent, parentPath, childThreadId }), agent, false)
  }

  channel<T = unknown>(handler: (message: T) => void): Channel<T> {
    if (!this.bridge) throw new Error(OUTSIDE_APP_NOTICE)
    return new Channel<T>(this.bridge, handler)
  }

  // Resolves to a function that removes the registration.
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): Promise<() => void> {
    if (!this.bridge) return Promise.reject(new Error(OUTSIDE_APP_NOTICE))
    return this.bridge.listen(event, handler)
  }
}

// A transcript reply is accepted only in schema version 1 and for the agent
// that was asked; the messages of a read_session reply (`lean`) are then
// filled in from their lean form. A child session's come whole.
export function check_transcript(reply: unknown, agent: string, lean = true): unknown {
  const r = reply as { schemaVersion?: unknown; agent?: unknown; path?: unknown; messages?: unknown } | null
  if (!r || typeof r !== 'object' || r.schemaVersion !== 1 || r.agent !== agent) {
    throw new Error(TRANSCRIPT_REFUSED)
  }
  if (lean && typeof r.path === 'string' && Array.isArray(r.messages)) restore_lean_messages(r.messages, r.path)
  return reply
}

type ChannelPacket<T> = { index: number; message?: T; end?: boolean }

// A streaming argument: serialises as "__CHANNEL__:" + callback id; messages
// reach the handler strictly in index order, early ones held back until the
// missing ones arrive; after the end mark and everything before it, the
// callback is unregistered.
export class Channel<T = unknown> {
  readonly id: number
  private next = 0
  private held = new Map<number, ChannelPacket<T>>()
  private closed = false

  constructor(
    private readonly bridge: Pick<Bridge, 'transformCallback' | 'unregisterCallback'>,
    private readonly handler: (message: T) => void,
  ) {
    this.id = bridge.transformCallback((payload) => this.receive(payload as ChannelPacket<T>))
  }

  toJSON(): string {
    return '__CHANNEL__:' + this.id
  }

  private receive(packet: ChannelPacket<T>): void {
    if (this.closed || !packet || typeof packet.index !== 'number' || packet.index < this.next) return
    this.held.set(packet.index, packet)
    for (let p = this.held.get(this.next); p; p = this.held.get(this.next)) {
      this.held.delete(this.next)
      this.next += 1
      if (p.end) {
        this.close()
        return
      }
      this.handler(p.message as T)
    }
  }

  close(): void {
    if (this.closed) return
    this.closed = true
    this.held.clear()
    this.bridge.unregisterCallback(this.id)
  }
}

// Event registrations of one owner: disposing removes those that completed
// and undoes those still pending as soon as they complete.
export class EventRegistrations {
  private unlisteners: (() => void)[] = []
  private disposed = false

  add(pending: Promise<() => void>): void {
    pending.then(
      (unlisten) => {
        if (this.disposed) unlisten()
        else this.unlisteners.push(unlisten)
      },
      () => {},
    )
  }

  dispose(): void {
    this.disposed = true
    for (const u of this.unlisteners.splice(0)) u()
  }
}

// Counter of request ids: the first id is 1.
export function make_request_ids(): () => number {
  let n = 0
  return () => ++n
}

export function error_text(err: unknown): string {
  if (err instanceof Error) return err.message
  if (err && typeof err === 'object' && 'message' in err && typeof (err as { message: unknown }).message === 'string') {
    return (err as { message: string }).message
  }
  return String(err)
}

// The first upper-case code of the failure, or "UNKNOWN". The benchmark
// view also recognises codes beginning with "BENCHMARK_".
export function error_code(err: unknown, withBenchmark = false): string {
  const re = withBenchmark ? /(?:REVIEW|EVIDENCE|BENCHMARK)_[A-Z_]+/ : /(?:REVIEW|EVIDENCE)_[A-Z_]+/
  const m = re.exec(error_text(err))
  return m ? m[0] : 'UNKNOWN'
}

// "report.error." + code when the table has it, else the model settings'
// message of a failure of the model, else the generic text and the code.
export function review_error_text(code: string, t: Translate): string {
  const key = 'report.error.' + code
  if (has_text(key)) return t(key)
  const model = model_failure_key(code)
  if (model && has_text(model)) return t(model)
  return t('report.error') + ' · ' + code
}

// Whether the user can mend the failure in the model settings.
export function model_settings_mend(code: string | null | undefined): boolean {
  return !!code && (code === 'REVIEW_MODEL_NOT_CONFIGURED' || model_failure_key(code) !== null)
}
