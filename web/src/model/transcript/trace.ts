// Model calls and history events of a session's request traces, placed among
// the messages: which files are read, how each run of reads is superseded,
// where every call and event is anchored, and how a call's request sections
// are grouped for display.
import type { Block, Msg } from './types'

export interface LlmToolCall {
  id: string
  name: string
  arguments?: string | null
  status?: string | null
}
export interface LlmResponse {
  text?: string | null
  tools?: LlmToolCall[] | null
}
export interface LlmCall {
  id: string
  line: number
  anchorIds?: string[] | null
  turnId?: string | null
  evidence?: number[] | null
  response?: LlmResponse | null
  previousToolsCallId?: string | null
}
export interface TraceEvidence {
  line?: number
  scope: string
  kind: string
  label: string
  text: string
}
export interface TraceChange {
  line: number
  kind: string
  label: string
  value?: string | null
  delta?: string | null
}
export interface TraceEvent {
  kind: 'compaction' | 'background' | string
  line: number
  turnId?: string | null
  summary?: { line: number; text: string } | null
  initial?: boolean
  changes?: TraceChange[] | null
}
export interface LlmTrace {
  calls: LlmCall[]
  evidence: TraceEvidence[]
  events: TraceEvent[]
}
export interface TraceFile {
  path: string
  trace: LlmTrace | null
  // Asks for one call whole (the call at that position, with that id) when
  // the trace was read light: its sections came without their texts.
  detail?: (call: number, id: string) => Promise<unknown>
}

export interface TraceTarget {
  index: number
  block?: Block
}
export interface TraceCallNode {
  path: string
  trace: LlmTrace
  call: LlmCall
  number: number
  sourceIndex: number
  textTarget?: TraceTarget
  toolTargets: Map<string, TraceTarget>
  feedback: TraceTarget[]
  previousTools?: TraceCallNode
  // Present when the call's sections must be asked for (see call_sections).
  detail?: () => Promise<unknown>
}
export interface TraceEventNode {
  path: string
  event: TraceEvent
  key: string
  summaryIndex?: number
}
export interface EventAnchors {
  before: Map<number, TraceEventNode[]>
  after: Map<number, TraceEventNode[]>
  replacedSummaries: Set<number>
}
export interface TraceAnchors {
  calls: Map<number, TraceCallNode[]>
  events: EventAnchors
}

export const NO_ANCHORS: TraceAnchors = {
  calls: new Map(),
  events: { before: new Map(), after: new Map(), replacedSummaries: new Set() },
}

// ---- files and loading ---------------------------------------------------------

const SESSION_FILE_RE = /^\/.*\.jsonl(?:\.zst)?$/i

export function trace_paths(sessionPath: string, msgs: readonly Msg[]): string[] {
  const seen = new Set<string>()
  for (const m of msgs) {
    const loc = m.sourceLocator
    if (loc && loc.kind !== 'codexProjection' && loc.path) seen.add(loc.path)
  }
  if (SESSION_FILE_RE.test(sessionPath)) seen.add(sessionPath)
  if (seen.size === 0 && sessionPath.startsWith('codex://')) seen.add(sessionPath)
  return [...seen]
}

// Anything that is not a trace object counts as a failed read.
export function as_trace(v: unknown): LlmTrace | null {
  const t = v as LlmTrace | null
  if (!t || typeof t !== 'object' || !Array.isArray(t.calls) || !Array.isArray(t.evidence) || !Array.isArray(t.events)) return null
  return t
}

// What a view holds of one file's trace: the reply's generation, named in
// the next read so that the program answers with what changed since.
export interface HeldTrace {
  generation: string
  trace: LlmTrace
}

// What a read names of the copy held: nothing held yet (""), or that copy's
// generation and call count.
export interface KnownTrace {
  knownTrace: string
  knownCalls?: number
}

export function known_of(held: HeldTrace | undefined): KnownTrace {
  return held ? { knownTrace: held.generation, knownCalls: held.trace.calls.length } : { knownTrace: '' }
}

// The held list up to `at`, then the reply's tail; null when `at` is no
// position in the held list.
function went_on<T>(held: readonly T[], at: unknown, tail: readonly T[]): T[] | null {
  if (typeof at !== 'number' || !Number.isInteger(at) || at < 0 || at > held.length) return null
  return held.slice(0, at).concat(tail)
}

// The trace a reply gives to the view that holds `held`: a reply with
// "from" goes on from the held lists (each kept up to its position there,
// then the reply's items), any other is whole. Null when the reply is not a
// trace, or does not follow the copy held; a reply without a generation
// (the program keeps none) is taken whole and not held.
export function take_trace_reply(held: HeldTrace | undefined, reply: unknown): { trace: LlmTrace; held?: HeldTrace } | null {
  const t = as_trace(reply)
  if (!t) return null
  const r = reply as { generation?: unknown; since?: unknown; from?: { calls?: unknown; evidence?: unknown; events?: unknown } | null }
  const generation = typeof r.generation === 'string' ? r.generation : undefined
  if (r.from == null) {
    const trace: LlmTrace = { calls: t.calls, evidence: t.evidence, events: t.events }
    return generation === undefined ? { trace } : { trace, held: { generation, trace } }
  }
  if (!held || generation === undefined || r.since !== held.generation) return null
  const calls = went_on(held.trace.calls, r.from.calls, t.calls)
  const evidence = went_on(held.trace.evidence, r.from.evidence, t.evidence)
  const events = went_on(held.trace.events, r.from.events, t.events)
  if (!calls || !evidence || !events) return null
  const trace: LlmTrace = { calls, evidence, events }
  return { trace, held: { generation, trace } }
}

// What asks for one call of the reply held: its generation, the call's
// position in it and its id.
export interface CallAsked {
  knownTrace: string
  call: number
  callId: string
}

// Runs of reads for one view: a newer run abandons the older one, whose
// results are never published; a read of a path still running for an
// abandoned run is waited for, so that one path is never read twice at once.
// Each file's last trace is held with its generation, so that a read after
// records were appended brings only what changed.
export class TraceLoader {
  private run = 0
  private running = new Map<string, Promise<unknown>>()
  private held = new Map<string, HeldTrace>()

  // With `detail`, the reads are light ones and each file that has a
  // generation asks for its calls whole through it.
  constructor(
    private read: (agent: string, path: string, known: KnownTrace) => Promise<unknown>,
    private detail?: (agent: string, path: string, asked: CallAsked) => Promise<unknown>,
  ) {}

  cancel(): void {
    this.run += 1
  }

  // The next reads start from nothing held.
  forget(): void {
    this.held.clear()
  }

  // One file's trace, gone on from the copy held when the reply allows it,
  // else read whole; null when the read fails.
  private async read_file(agent: string, path: string, key: string): Promise<LlmTrace | null> {
    const held = this.held.get(key)
    this.held.delete(key)
    try {
      let got = take_trace_reply(held, await this.read(agent, path, known_of(held)))
      // A reply that does not fit the copy held: read it all.
      if (!got && held) got = take_trace_reply(undefined, await this.read(agent, path, known_of(undefined)))
      if (got?.held) this.held.set(key, got.held)
      return got?.trace ?? null
    } catch {
      return null
    }
  }

  async start(
    agent: string,
    paths: readonly string[],
    publish: (files: TraceFile[] | null, loading: boolean) => void,
  ): Promise<void> {
    const run = ++this.run
    publish(null, paths.length > 0)
    const files: TraceFile[] = []
    const keys = new Set<string>()
    for (const path of paths) {
      const key = JSON.stringify([agent, path])
      keys.add(key)
      const earlier = this.running.get(key)
      if (earlier) await earlier.catch(() => {})
      if (run !== this.run) return
      const p = this.read_file(agent, path, key)
      this.running.set(key, p)
      let trace: LlmTrace | null = null
      try {
        trace = await p
      } finally {
        if (this.running.get(key) === p) this.running.delete(key)
      }
      if (run !== this.run) return
      files.push(this.file_of(agent, path, trace, this.held.get(key)))
    }
    // Files this view no longer reads are let go.
    for (const key of [...this.held.keys()]) if (!keys.has(key)) this.held.delete(key)
    if (run === this.run) publish(files, false)
  }

  private file_of(agent: string, path: string, trace: LlmTrace | null, held: HeldTrace | undefined): TraceFile {
    const ask = this.detail
    if (!ask || !trace || !held) return { path, trace }
    const knownTrace = held.generation
    return { path, trace, detail: (call, callId) => ask(agent, path, { knownTrace, call, callId }) }
  }
}

// ---- anchoring -------------------------------------------------------------------

interface FileIndex {
  ids: Map<string, number | null>
  tools: Map<string, TraceTarget | null>
}

// Kept per message list: made once calls are to be placed in it (a session
// whose traces hold no call needs none).
const pathIndices = new WeakMap<readonly Msg[], Map<string, FileIndex>>()

function index_by_path(msgs: readonly Msg[]): Map<string, FileIndex> {
  const kept = pathIndices.get(msgs)
  if (kept) return kept
  const out = new Map<string, FileIndex>()
  msgs.forEach((m, i) => {
    const loc = m.sourceLocator
    if (!loc?.path) return
    let f = out.get(loc.path)
    if (!f) out.set(loc.path, (f = { ids: new Map(), tools: new Map() }))
    const id = loc.kind === 'codexProjection' ? loc.itemId : m.uuid
    if (id) f.ids.set(id, f.ids.has(id) ? null : i)
    for (const b of m.blocks) {
      if (b.kind !== 'tool_use' || !b.toolId) continue
      f.tools.set(b.toolId, f.tools.has(b.toolId) ? null : { index: i, block: b })
    }
  })
  pathIndices.set(msgs, out)
  return out
}

const SHOWN_KINDS = new Set(['instruction', 'tools', 'discoveredTool', 'skill', 'rag', 'memory'])

function has_text_block(m: Msg): boolean {
  return m.blocks.some((b) => b.kind === 'text' && (b.text ?? '').trim() !== '')
}

// A placed call, whose text target (the first of its anchored messages with
// text) is looked for when first asked: only the cards drawn ask, and the
// look at each anchored message's blocks was a third of the placing of a
// long session's calls.
class CallNode implements TraceCallNode {
  previousTools?: TraceCallNode
  detail?: () => Promise<unknown>
  constructor(
    readonly path: string,
    readonly trace: LlmTrace,
    readonly call: LlmCall,
    readonly number: number,
    readonly sourceIndex: number,
    readonly toolTargets: Map<string, TraceTarget>,
    readonly feedback: TraceTarget[],
    private readonly msgs: readonly Msg[],
    private readonly anchors: readonly number[] | null,
  ) {}

  // Kept beside the node rather than in it: a card reads it while drawing,
  // where a write to the node could reach a reactive copy of it.
  get textTarget(): TraceTarget | undefined {
    if (!textTargets.has(this)) {
      const at = this.anchors?.find((i) => has_text_block(this.msgs[i]))
      textTargets.set(this, at === undefined ? undefined : { index: at })
    }
    return textTargets.get(this)
  }
}
const textTargets = new WeakMap<CallNode, TraceTarget | undefined>()

// Calls placed between two steps of anchor_calls_steps.
const STEP_CALLS = 512

export function anchor_calls(files: readonly TraceFile[], msgs: readonly Msg[]): Map<number, TraceCallNode[]> {
  const steps = anchor_calls_steps(files, msgs)
  let step = steps.next()
  while (!step.done) step = steps.next()
  return step.value
}

// The anchoring of calls, a step every STEP_CALLS calls, so that the calls of
// a long session can be placed a slice per task.
export function* anchor_calls_steps(files: readonly TraceFile[], msgs: readonly Msg[]): Generator<void, Map<number, TraceCallNode[]>, void> {
  const out = new Map<number, TraceCallNode[]>()
  if (!files.some((f) => (f.trace?.calls.length ?? 0) > 0)) return out
  const byPath = index_by_path(msgs)
  yield
  let number = 0
  let walked = 0
  for (const file of files) {
    const trace = file.trace
    if (!trace || trace.calls.length === 0) continue
    const idx = byPath.get(file.path) ?? { ids: new Map(), tools: new Map() }
    const byCallId = new Map<string, TraceCallNode | null>()
    const nodes: TraceCallNode[] = []
    for (let position = 0; position < trace.calls.length; position++) {
      const call = trace.calls[position]
      if (++walked % STEP_CALLS === 0) yield
      // One pass over each list, without arrays made per call: a long
      // session places tens of thousands of calls.
      const turnId = call.turnId
      let at = Infinity
      let anchors: number[] | null = null
      for (const id of call.anchorIds ?? []) {
        const i = idx.ids.get(id)
        if (i == null || (turnId && msgs[i].turnId !== turnId)) continue
        ;(anchors ??= []).push(i)
        if (i < at) at = i
      }
      const toolTargets = new Map<string, TraceTarget>()
      const tools = call.response?.tools ?? []
      for (const tool of tools) {
        const target = idx.tools.get(tool.id)
        if (!target || (turnId && msgs[target.index].turnId !== turnId)) continue
        toolTargets.set(tool.id, target)
        if (target.index < at) at = target.index
      }
      if (at === Infinity) continue
      const feedback: TraceTarget[] = []
      let shownKind = false
      for (const k of call.evidence ?? []) {
        const e = trace.evidence[k]
        if (!e || e.scope !== 'request') continue
        if (e.kind === 'toolResult') {
          const target = idx.tools.get(e.label)
          if (target) feedback.push(target)
        } else if (SHOWN_KINDS.has(e.kind)) shownKind = true
      }
      const shown = (call.response?.text ?? '').trim() !== '' || tools.length > 0 || feedback.length > 0 || shownKind
      if (!shown) continue
      const node = new CallNode(file.path, trace, call, ++number, at, toolTargets, feedback, msgs, anchors)
      const ask = file.detail
      if (ask) node.detail = () => ask(position, call.id)
      nodes.push(node)
      byCallId.set(call.id, byCallId.has(call.id) ? null : node)
      const list = out.get(at)
      if (list) list.push(node)
      else out.set(at, [node])
    }
    for (const node of nodes) {
      const prev = node.call.previousToolsCallId ? byCallId.get(node.call.previousToolsCallId) : undefined
      if (prev && prev !== node) node.previousTools = prev
    }
  }
  return out
}

export function anchor_events(files: readonly TraceFile[], msgs: readonly Msg[]): EventAnchors {
  const out: EventAnchors = { before: new Map(), after: new Map(), replacedSummaries: new Set() }
  const push = (map: Map<number, TraceEventNode[]>, i: number, node: TraceEventNode) => {
    const list = map.get(i)
    if (list) list.push(node)
    else map.set(i, [node])
  }
  for (const file of files) {
    const events = file.trace?.events ?? []
    if (events.length === 0) continue
    // The file's messages with a line, by line (recorded order ties): a
    // file's messages mostly come in the order of their lines already, and
    // a long session has a quarter of a million of them, so they are kept
    // as two arrays of numbers and sorted only when out of order. The arrays
    // are typed and sized for every message at once: pushed one by one onto
    // two lists, the numbers cost several times the walk itself.
    let index = new Int32Array(msgs.length)
    let line = new Float64Array(msgs.length)
    let count = 0
    let ordered = true
    const summaries = new Map<number, number>()
    // Positions in those lists by turn, taken in the same walk while the
    // lines come in order (a second walk of the messages is made only after
    // a sort).
    const byTurn = new Map<string, number[]>()
    let lastTurn: string | null = null
    let lastList: number[] = []
    const add_turn = (turn: string | null | undefined, k: number) => {
      if (!turn) return
      // Neighbours mostly share their turn.
      if (turn === lastTurn) {
        lastList.push(k)
        return
      }
      let list = byTurn.get(turn)
      if (list) list.push(k)
      else byTurn.set(turn, (list = [k]))
      lastTurn = turn
      lastList = list
    }
    for (let i = 0; i < msgs.length; i++) {
      const m = msgs[i]
      const loc = m.sourceLocator
      if (!loc || loc.path !== file.path || loc.kind === 'codexProjection' || typeof loc.line !== 'number') continue
      if (count > 0 && loc.line < line[count - 1]) ordered = false
      if (ordered) add_turn(m.turnId, count)
      index[count] = i
      line[count] = loc.line
      count++
      if (m.metaKind === 'compact') summaries.set(loc.line, i)
    }
    index = index.subarray(0, count)
    line = line.subarray(0, count)
    if (!ordered) {
      const by = new Array<{ index: number; line: number }>(count)
      for (let k = 0; k < count; k++) by[k] = { index: index[k], line: line[k] }
      by.sort((a, b) => a.line - b.line)
      for (let k = 0; k < count; k++) {
        index[k] = by[k].index
        line[k] = by[k].line
      }
      byTurn.clear()
      lastTurn = null
      for (let k = 0; k < index.length; k++) add_turn(msgs[index[k]].turnId, k)
    }
    // Positions in those lists, all of them or a turn's.
    const all = { length: index.length, at: (k: number) => k }
    for (const event of events) {
      const turnList = event.turnId ? byTurn.get(event.turnId) : undefined
      const candidates = turnList ? { length: turnList.length, at: (k: number) => turnList[k] } : all
      if (candidates.length === 0) continue
      let lo = 0
      let hi = candidates.length
      while (lo < hi) {
        const mid = (lo + hi) >> 1
        if (line[candidates.at(mid)] < event.line) lo = mid + 1
        else hi = mid
      }
      const node: TraceEventNode = { path: file.path, event, key: JSON.stringify([file.path, event.kind, event.line]) }
      if (event.kind === 'compaction' && event.summary) {
        const s = summaries.get(event.summary.line)
        if (s !== undefined) {
          node.summaryIndex = s
          out.replacedSummaries.add(s)
        }
      }
      if (lo < candidates.length) push(out.before, index[candidates.at(lo)], node)
      else push(out.after, index[candidates.at(candidates.length - 1)], node)
    }
  }
  return out
}

// ---- request sections of a call ----------------------------------------------------

export type EvidenceKind = 'tools' | 'instruction' | 'skill' | 'rag' | 'memory'
export const EVIDENCE_ORDER: readonly EvidenceKind[] = ['tools', 'instruction', 'skill', 'rag', 'memory']

export interface EvidenceGroup {
  kind: EvidenceKind
  items: TraceEvidence[]
  // Distinct labels, the first three joined (not for tools and instructions).
  preview: string
  // It had items, all dropped (tool lists that were "[]").
  empty: boolean
}

export function evidence_groups(items: readonly TraceEvidence[]): EvidenceGroup[] {
  const out: EvidenceGroup[] = []
  for (const kind of EVIDENCE_ORDER) {
    const had = items.filter((e) => e.scope === 'request' && (e.kind === kind || (kind === 'tools' && e.kind === 'discoveredTool')))
    const kept = kind === 'tools' ? had.filter((e) => e.text !== '[]') : had
    if (kind !== 'tools' && kept.length === 0) continue
    let preview = ''
    if (kind !== 'tools' && kind !== 'instruction') {
      const labels = [...new Set(kept.map((e) => e.label).filter((l) => l !== ''))]
      preview = labels.slice(0, 3).join('、') + (labels.length > 3 ? '…' : '')
    }
    out.push({ kind, items: kept, preview, empty: had.length > 0 && kept.length === 0 })
  }
  return out
}

export function call_evidence(node: TraceCallNode): TraceEvidence[] {
  return (node.call.evidence ?? []).map((k) => node.trace.evidence[k]).filter((e): e is TraceEvidence => !!e)
}

// A call's sections as asked for whole: null when the reply is not that
// call with its list of sections.
function as_call_sections(reply: unknown, call: LlmCall): TraceEvidence[] | null {
  const r = reply as { call?: { id?: unknown } | null; evidence?: unknown } | null
  if (!r || typeof r !== 'object' || r.call?.id !== call.id || !Array.isArray(r.evidence)) return null
  return r.evidence as TraceEvidence[]
}

// Sections asked for, per call: the nodes placed again after an append keep
// the calls they held, and so what was asked for them.
const askedSections = new WeakMap<LlmCall, Promise<TraceEvidence[]>>()

// The sections an opened card shows: those of the trace when it was read
// whole, else asked for once per call (again after a failure).
export function call_sections(node: TraceCallNode): TraceEvidence[] | Promise<TraceEvidence[]> {
  if (!node.detail) return call_evidence(node)
  const kept = askedSections.get(node.call)
  if (kept) return kept
  const asked = node.detail().then((reply) => {
    const got = as_call_sections(reply, node.call)
    if (!got) throw new Error('not the model call asked for')
    return got
  })
  askedSections.set(node.call, asked)
  asked.catch(() => askedSections.delete(node.call))
  return asked
}

// The status word after a returned tool: "Denied", "Failed" or none.
export function tool_status_key(status: string | null | undefined): string | null {
  if (status === 'rejected' || status === 'denied') return 'trace.rejected'
  if (status === 'failed') return 'trace.failedTool'
  return null
}

export const CHANGE_ORDER = ['tools', 'instruction', 'skillCatalog', 'environment'] as const

export function change_groups(changes: readonly TraceChange[]): { kind: string; changes: TraceChange[] }[] {
  return CHANGE_ORDER.map((kind) => ({ kind, changes: changes.filter((c) => c.kind === kind) })).filter((g) => g.changes.length > 0)
}
