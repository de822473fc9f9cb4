// Sub-agent ("child") sessions of a transcript: which blocks open which child,
// the bounded cache of child transcripts read for the side panel, and the
// entries of a child's own timeline.
import type { Block, Msg, SessionTranscript } from './types'
import {
  EDIT_TOOLS,
  build_turns,
  is_file_change_result,
  local_day,
  nest_scripts,
  pair_tools,
  turn_order,
  type ExecutionTurn,
  type ScriptNesting,
  type ToolPairing,
} from './viewmodel'

export interface ChildEvent {
  timestamp: string | null
  activity?: string
  text?: string
}

export interface ChildSessionSummary {
  id: string
  label: string
  anchor: Block
  activity?: string
  events: ChildEvent[]
}

export interface ChildSessionIndex {
  byId: Map<string, ChildSessionSummary>
  byAnchor: Map<Block, ChildSessionSummary[]>
}

export const EMPTY_CHILD_INDEX: ChildSessionIndex = { byId: new Map(), byAnchor: new Map() }

function trimmed(s: string | null | undefined): string | undefined {
  const v = (s ?? '').trim()
  return v === '' ? undefined : v
}

// What the call that started a child says of it: its description and the
// kind of agent asked for ("subagent_type").
function call_fields(call: Block | undefined): { description?: string; type?: string } {
  const input = call?.kind === 'tool_use' ? call.toolInput : undefined
  if (!input || !input.includes('"description"') && !input.includes('"subagent_type"')) return {}
  try {
    const v = JSON.parse(input) as Record<string, unknown>
    const text = (x: unknown) => (typeof x === 'string' ? trimmed(x) : undefined)
    return { description: text(v.description), type: text(v.subagent_type) }
  } catch {
    return {}
  }
}
// Children are listed under the earliest block that names them: the tool call
// that started them when its result names them, else the naming block. Ids in
// the lineage (the chain of sessions already open) are left out so that
// sessions naming each other cannot loop.
export function build_child_index(
  msgs: readonly Msg[],
  turns: readonly ExecutionTurn[],
  pairing: ToolPairing,
  lineage: readonly string[] = [],
  order?: readonly number[],
): ChildSessionIndex {
  // Only blocks that name a child, and the calls of the results among them,
  // can stand for a child: they are numbered in turn order, the other blocks
  // of a long session are passed over.
  const candidates = new Set<Block>()
  for (const m of msgs) {
    for (const b of m.blocks) {
      if (!b.childThreadIds || b.childThreadIds.length === 0) continue
      candidates.add(b)
      const call = b.kind === 'tool_result' ? pairing.calls.get(b) : undefined
      if (call?.kind === 'tool_use') candidates.add(call)
    }
  }
  if (candidates.size === 0) return { byId: new Map(), byAnchor: new Map() }
  order ??= turn_order(msgs.length, turns)
  const numbers = new Map<Block, number>()
  for (const i of order) {
    for (const b of msgs[i].blocks) if (candidates.has(b) && !numbers.has(b)) numbers.set(b, numbers.size)
  }
  const skip = new Set(lineage)
  const byId = new Map<string, ChildSessionSummary>()
  for (const i of order) {
    const m = msgs[i]
    for (const b of m.blocks) {
      if (!candidates.has(b) || !b.childThreadIds?.length) continue
      const ids = [...new Set(b.childThreadIds)]
      const call = b.kind === 'tool_result' ? pairing.calls.get(b) : undefined
      const anchor = call && numbers.has(call) ? call : b
      const at = numbers.get(anchor)!
      // An author first; then the call's description, else the name the agent
      // kept for the child (the call out of view, or silent), else its kind.
      const fields = ids.length === 1 ? call_fields(call) : {}
      const label =
        ids.length === 1
          ? (trimmed(b.agentAuthor) ?? trimmed(call?.agentAuthor) ?? fields.description ?? trimmed(b.childLabel) ?? fields.type)
          : undefined
      const event = b.kind === 'agent_event'
      const activity = event ? (b.agentActivity ?? undefined) : undefined
      const text = event && trimmed(b.text) !== undefined ? b.text! : undefined
      for (const id of ids) {
        if (id === '' || skip.has(id)) continue
        let s = byId.get(id)
        if (!s) {
          s = { id, label: label ?? id, anchor, events: [] }
          byId.set(id, s)
        } else {
          if (s.label === s.id && label) s.label = label
          if (at < numbers.get(s.anchor)!) s.anchor = anchor
        }
        if (activity) s.activity = activity
        if (activity || text !== undefined) {
          const ev: ChildEvent = { timestamp: m.timestamp ?? null }
          if (activity) ev.activity = activity
          if (text !== undefined) ev.text = text
          s.events.push(ev)
        }
      }
    }
  }
  const byAnchor = new Map<Block, ChildSessionSummary[]>()
  for (const s of byId.values()) {
    const list = byAnchor.get(s.anchor)
    if (list) list.push(s)
    else byAnchor.set(s.anchor, [s])
  }
  return { byId, byAnchor }
}

// The text key of a sub-agent's activity ("Started", "Completed"), or null.
export function activity_key(a: string | null | undefined): string | null {
  if (a === 'started') return 'chat.execution.activity.started'
  if (a === 'completed') return 'chat.execution.activity.completed'
  return null
}

// An "agent_event" that names a child the index knows.
export function names_known_child(b: Block, index: ChildSessionIndex | undefined): boolean {
  return !!index && (b.childThreadIds ?? []).some((id) => index.byId.has(id))
}

// ---- the panel's transcript cache ------------------------------------------------

export const CHILD_CACHE_ENTRIES = 4
export const CHILD_CACHE_CHARS = 8_388_608
export const CHILD_CACHE_MAX_MESSAGES = 6_000

export function child_key(agent: string, parentPath: string, childThreadId: string): string {
  return JSON.stringify([agent, parentPath, childThreadId])
}

// The size a transcript takes in the cache, in characters; counting stops
// once it passes the limit.
export function transcript_chars(t: SessionTranscript, limit = CHILD_CACHE_CHARS): number {
  let n = 0
  for (const m of t.messages) {
    for (const b of m.blocks) {
      if (n <= limit) {
        n += (b.text?.length ?? 0) + (b.toolInput?.length ?? 0)
        for (const h of b.diff ?? []) for (const l of h.lines) n += l.text.length
      }
      n += b.imageSrc?.length ?? 0
      if (b.questionReply) n += b.questionReply.question.length + b.questionReply.answer.length
    }
  }
  return n
}

interface CacheEntry {
  transcript: SessionTranscript
  chars: number
}

// At most four child transcripts and 8 Mi characters, oldest out first. A new
// generation (another agent, parent or message list) forgets everything,
// including the loads in flight, whose late results are then not stored.
export class ChildTranscriptCache {
  private entries = new Map<string, CacheEntry>()
  private total = 0
  private inflight = new Map<string, Promise<SessionTranscript>>()
  generation = 0

  get size(): number {
    return this.entries.size
  }

  get(key: string): SessionTranscript | null {
    const e = this.entries.get(key)
    if (!e) return null
    this.entries.delete(key)
    this.entries.set(key, e)
    return e.transcript
  }

  put(key: string, transcript: SessionTranscript): void {
    if (transcript.messages.length > CHILD_CACHE_MAX_MESSAGES) return
    const chars = transcript_chars(transcript)
    if (chars > CHILD_CACHE_CHARS) return
    const old = this.entries.get(key)
    if (old) {
      this.entries.delete(key)
      this.total -= old.chars
    }
    for (const [k, e] of this.entries) {
      if (this.entries.size < CHILD_CACHE_ENTRIES && this.total + chars <= CHILD_CACHE_CHARS) break
      this.entries.delete(k)
      this.total -= e.chars
    }
    this.entries.set(key, { transcript, chars })
    this.total += chars
  }

  reset(): void {
    this.entries.clear()
    this.inflight.clear()
    this.total = 0
    this.generation += 1
  }

  // Reads the key once however many ask while the read runs; the result is
  // stored unless the cache moved to another generation meanwhile.
  load(key: string, read: () => Promise<SessionTranscript>): Promise<SessionTranscript> {
    const running = this.inflight.get(key)
    if (running) return running
    const generation = this.generation
    const p = read().then(
      (t) => {
        if (generation === this.generation) {
          this.inflight.delete(key)
          this.put(key, t)
        }
        return t
      },
      (err) => {
        if (generation === this.generation) this.inflight.delete(key)
        throw err
      },
    )
    this.inflight.set(key, p)
    return p
  }
}

// ---- the child timeline --------------------------------------------------------

export interface ChildEntry {
  kind: 'entry'
  key: string
  messageIndex: number
  block: Block
  shown: boolean
  children: ChildSessionSummary[]
  outputs: Block[]
  script: Block | null
  final: boolean
  timestamp: string | null
  dayBefore: string | null
}

export interface ChildTimelineContext {
  msgs: Msg[]
  turns: ExecutionTurn[]
  pairing: ToolPairing
  nesting: ScriptNesting
  index: ChildSessionIndex
}

// The child's messages with their side-chain flag cleared, and what the
// timeline is built from.
export function child_context(messages: readonly Msg[], lineage: readonly string[]): ChildTimelineContext {
  const msgs = messages.map((m) => (m.sidechain ? { ...m, sidechain: false } : m))
  const turns = build_turns(msgs)
  const pairing = pair_tools(msgs, turns)
  return { msgs, turns, pairing, nesting: nest_scripts(msgs, turns), index: build_child_index(msgs, turns, pairing, lineage) }
}

export function child_block_shown(b: Block, c: ChildTimelineContext, showTools: boolean, showThinking: boolean): boolean {
  switch (b.kind) {
    case 'question_reply':
      return !!b.questionReply
    case 'thinking':
      return showThinking
    case 'tool_result':
      return (!c.pairing.calls.has(b) && showTools) || !!b.isError || is_file_change_result(b)
    case 'tool_use': {
      if (c.nesting.nested.has(b)) return false
      const outputs = c.pairing.results.get(b) ?? []
      return showTools || !!b.isError || EDIT_TOOLS.has(b.toolName ?? '') || outputs.some((r) => r.isError || is_file_change_result(r))
    }
    case 'agent_event':
      return trimmed(b.text) !== undefined || !names_known_child(b, c.index)
    default:
      return trimmed(b.text) !== undefined || !!b.filePath
  }
}

// Entries of the child timeline in turn order. `around` adds the rows that
// stand before and after a message (model calls and trace events) and tells
// which messages an event replaces.
export function child_entries<R>(
  c: ChildTimelineContext,
  showTools: boolean,
  showThinking: boolean,
  around?: { before(i: number): R[]; after(i: number): R[]; replaced(i: number): boolean },
): (ChildEntry | R)[] {
  const out: (ChildEntry | R)[] = []
  const finals = new Set<number>()
  for (const t of c.turns) if (t.finalMessage !== null) finals.add(t.finalMessage)
  let lastDay: string | null = null
  for (const i of turn_order(c.msgs.length, c.turns)) {
    const m = c.msgs[i]
    if (around) out.push(...around.before(i))
    if (around?.replaced(i)) {
      out.push(...around.after(i))
      continue
    }
    const final = finals.has(i)
    const answer = (b: Block) => (b.kind === 'text' || b.kind === 'file' || b.kind === 'image') && !b.toolId
    const blocks = final ? [...m.blocks.filter((b) => !answer(b)), ...m.blocks.filter(answer)] : m.blocks
    let first = true
    for (const b of blocks) {
      const shown = child_block_shown(b, c, showTools, showThinking)
      const children = c.index.byAnchor.get(b) ?? []
      if (!shown && children.length === 0) continue
      let dayBefore: string | null = null
      if (first) {
        first = false
        const day = local_day(m.timestamp)
        if (day) {
          if (lastDay !== null && day > lastDay) dayBefore = day
          if (lastDay === null || day > lastDay) lastDay = day
        }
      }
      const j = m.blocks.indexOf(b)
      out.push({
        kind: 'entry',
        key: `${i}:${j}`,
        messageIndex: i,
        block: b,
        shown,
        children,
        outputs: b.kind === 'tool_use' ? (c.pairing.results.get(b) ?? []) : [],
        script: c.nesting.scripts.get(b) ?? null,
        final,
        timestamp: m.timestamp ?? null,
        dayBefore,
      })
    }
    if (around) out.push(...around.after(i))
  }
  return out
}
