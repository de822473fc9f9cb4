// The transcript view model: pure computations that classify messages, group
// them into turns, pair tool calls with their results, decide what is visible
// and flatten everything into the display rows the view renders virtually.
import type { Block, Msg } from './types'
import type { ChildSessionIndex } from './children'
import type { TraceAnchors, TraceCallNode, TraceEventNode } from './trace'

// ---- message classes -------------------------------------------------------

const CAVEAT_RE = /^\s*<local-command-caveat>[\s\S]*?<\/local-command-caveat>\s*$/
const QUESTION_INSTRUCTION_RE =
  /^Use\s+the\s+AskUserQuestion\s+tool\s+exactly\s+once\b[\s\S]*\bAsk\s+(?:ONE|TWO|THREE|FOUR|FIVE|SIX|SEVEN|EIGHT|NINE|\d+)\b[\s\S]*\bquestions?\b[\s\S]*$/i
const REMINDER_RE = /^<system-reminder>([\s\S]*)<\/system-reminder>$/
const RENAME_RE = /The user named this session\s+"([^"]*)"/i
const UNIFIED_HUNK_RE = /^@@\s+-\d+(?:,\d+)?\s+\+\d+(?:,\d+)?\s+@@/m

export const EDIT_TOOLS: ReadonlySet<string> = new Set([
  'Write', 'Edit', 'MultiEdit', 'NotebookEdit', 'apply_patch', 'edit', 'write', 'fileChange', 'file_change',
])
export const COMMAND_TOOLS: ReadonlySet<string> = new Set(['exec_command', 'shell', 'Bash', 'BashTool'])
const QUESTION_TOOLS: ReadonlySet<string> = new Set(['AskUserQuestion', 'ask_user_question'])

export function is_caveat_wrapper(m: Msg): boolean {
  return m.role === 'user' && m.blocks.length > 0 && m.blocks.every((b) => b.kind === 'text' && CAVEAT_RE.test(b.text ?? ''))
}

export function is_question_instruction(m: Msg): boolean {
  return (
    m.role === 'user' && m.blocks.length === 1 && m.blocks[0].kind === 'text' &&
    QUESTION_INSTRUCTION_RE.test((m.blocks[0].text ?? '').trim())
  )
}

export type SystemEvent = { kind: 'interrupted' } | { kind: 'rename'; name: string }

export function system_event(m: Msg): SystemEvent | null {
  if (m.role !== 'user' || m.blocks.length !== 1 || m.blocks[0].kind !== 'text') return null
  const text = (m.blocks[0].text ?? '').trim()
  if (text === '[Request interrupted by user]' || text === '[Request interrupted by user for tool use]') {
    return { kind: 'interrupted' }
  }
  const reminder = REMINDER_RE.exec(text)
  if (reminder && !reminder[1].includes('<system-reminder>')) {
    const rename = RENAME_RE.exec(reminder[1])
    if (rename) return { kind: 'rename', name: rename[1] }
  }
  return null
}

function is_tool_image(b: Block): boolean {
  return b.kind === 'image' && !!b.toolId
}

export function is_prompt(m: Msg): boolean {
  if (m.role !== 'user' || m.metaKind || m.sidechain || m.blocks.length === 0) return false
  if (is_caveat_wrapper(m) || is_question_instruction(m) || system_event(m)) return false
  if (m.blocks.some((b) => b.kind === 'question_reply')) return false
  return !m.blocks.every(
    (b) => b.kind === 'tool_use' || b.kind === 'tool_result' || b.kind === 'agent_event' || is_tool_image(b),
  )
}

export function is_tool_only(m: Msg): boolean {
  return m.role === 'user' && m.blocks.every((b) => b.kind === 'tool_result' || is_tool_image(b))
}

export function is_question_call(b: Block): boolean {
  return b.kind === 'tool_use' && QUESTION_TOOLS.has(b.toolName ?? '')
}

export function display_role(m: Msg): string {
  return m.role === 'assistant' || m.blocks.some(is_question_call) ? 'assistant' : m.role
}

export function is_answer_block(b: Block): boolean {
  return (b.kind === 'text' || b.kind === 'file' || b.kind === 'image') && !b.toolId
}

function is_final_candidate(m: Msg): boolean {
  return m.role === 'assistant' && !m.sidechain && m.blocks.length > 0 && m.blocks.every(is_answer_block)
}

export function looks_like_diff(text: string): boolean {
  return /^\s*diff --git /.test(text) || UNIFIED_HUNK_RE.test(text)
}

export function is_file_change_result(b: Block): boolean {
  if (b.kind !== 'tool_result') return false
  return (
    EDIT_TOOLS.has(b.toolName ?? '') || !!b.filePath || (!!b.diff && b.diff.length > 0) || looks_like_diff(b.text ?? '')
  )
}

export function message_key(m: Msg, index: number): string {
  return m.uuid ? m.uuid : `idx:${index}`
}

// ---- turns -----------------------------------------------------------------

export interface TurnSlice {
  message: Msg
  blockIndices: number[]
}
export interface TurnSplit {
  process: TurnSlice
  final: TurnSlice
}

export interface ExecutionTurn {
  key: string
  start: number
  indices: number[]
  orderedIndices: number[]
  promptIndices: number[]
  model: string | null
  finalMessage: number | null
  split: TurnSplit | null
}

interface Group {
  turnId: string | null
  indices: number[]
}

function group_messages(msgs: readonly Msg[], prompts: readonly boolean[]): Group[] {
  const groups: Group[] = []
  const byTurnId = new Map<string, Group>()
  let current: Group | null = null
  const start = (turnId: string | null, i: number) => {
    current = { turnId, indices: [i] }
    groups.push(current)
    if (turnId) byTurnId.set(turnId, current)
  }
  msgs.forEach((m, i) => {
    const cur = current as Group | null
    if (m.turnId) {
      const open = byTurnId.get(m.turnId)
      if (open) open.indices.push(i)
      else if (cur && !cur.turnId && !prompts[i]) {
        cur.turnId = m.turnId
        byTurnId.set(m.turnId, cur)
        cur.indices.push(i)
      } else start(m.turnId, i)
    } else if (prompts[i]) start(null, i)
    else if (cur) cur.indices.push(i)
    else if (!m.metaKind) start(null, i)
  })
  // Each group's indices were pushed in transcript order: they are sorted.
  return groups
}

// Display order of a group: parents before children, cycles broken so that
// every message is placed exactly once.
export function display_order(msgs: readonly Msg[], indices: readonly number[]): number[] {
  // A group without parent links (every Codex turn) keeps its order, with
  // no map of its uuids made.
  if (!indices.some((i) => !!msgs[i].parentUuid)) return [...indices]
  const byUuid = new Map<string, number | null>()
  for (const i of indices) {
    const u = msgs[i].uuid
    if (!u) continue
    byUuid.set(u, byUuid.has(u) ? null : i)
  }
  const parent = new Map<number, number>()
  for (const i of indices) {
    const p = msgs[i].parentUuid
    if (!p) continue
    const pi = byUuid.get(p)
    if (pi != null && pi !== i) parent.set(i, pi)
  }
  // Parents that all come earlier leave the transcript order as it is.
  let forward = false
  for (const [child, p] of parent) if (p > child) forward = true
  if (!forward) return [...indices]
  // Break cycles: walk up from each message; on returning to a message of the
  // walk, drop the parent links from that point on.
  const cleared = new Set<number>()
  for (const i of indices) {
    if (cleared.has(i)) continue
    const onWalk = new Map<number, number>()
    const walk: number[] = []
    let at: number | undefined = i
    while (at !== undefined && !cleared.has(at)) {
      if (onWalk.has(at)) {
        for (const j of walk.slice(onWalk.get(at)!)) parent.delete(j)
        break
      }
      onWalk.set(at, walk.length)
      walk.push(at)
      at = parent.get(at)
    }
    for (const j of walk) cleared.add(j)
  }
  const placed = new Set<number>()
  const out: number[] = []
  for (const i of indices) {
    if (placed.has(i)) continue
    const chain: number[] = []
    let at: number | undefined = i
    while (at !== undefined && !placed.has(at)) {
      chain.push(at)
      at = parent.get(at)
    }
    for (let k = chain.length - 1; k >= 0; k--) {
      placed.add(chain[k])
      out.push(chain[k])
    }
  }
  return out
}

function split_final(m: Msg): TurnSplit | null {
  const answer: number[] = []
  const other: number[] = []
  m.blocks.forEach((b, i) => (is_answer_block(b) ? answer : other).push(i))
  if (answer.length === 0 || other.length === 0) return null
  const slice = (idx: number[]): TurnSlice => ({ message: { ...m, blocks: idx.map((i) => m.blocks[i]) }, blockIndices: idx })
  return { process: slice(other), final: slice(answer) }
}

// The turns of the timeline. keepPromptGroups keeps groups without work that
// hold a prompt (the variant used to anchor traces and by the review lists).
export function build_turns(msgs: readonly Msg[], keepPromptGroups = false, prompts: readonly boolean[] = msgs.map(is_prompt)): ExecutionTurn[] {
  const turns: ExecutionTurn[] = []
  for (const g of group_messages(msgs, prompts)) {
    const ordered = display_order(msgs, g.indices)
    const promptIndices: number[] = []
    let last = ordered[0]
    let work = false
    let model: string | null = null
    let final: number | null = null
    for (const i of ordered) {
      const m = msgs[i]
      if (prompts[i]) {
        promptIndices.push(i)
        continue
      }
      if (m.metaKind || system_event(m)) continue
      if (!m.sidechain && m.blocks.some((b) => b.kind !== 'agent_event')) last = i
      if (m.role === 'assistant' || m.blocks.some((b) => b.kind === 'tool_use')) {
        work = true
        if (!m.sidechain) {
          if (model === null && m.model) model = m.model
          if (m.phase === 'final' && m.role === 'assistant' && m.blocks.some(is_answer_block)) final = i
        }
      }
    }
    if (!work && !(keepPromptGroups && promptIndices.length > 0)) continue
    if (final === null) {
      const lm = msgs[last]
      if (!lm.phase && is_final_candidate(lm)) final = last
    } else if (msgs[final].model) model = msgs[final].model!
    const first = msgs[g.indices[0]]
    const id = g.turnId ?? first.uuid ?? String(g.indices[0])
    turns.push({
      key: `execution-turn:${id}:${g.indices[0]}`,
      start: g.indices[0],
      indices: g.indices,
      orderedIndices: ordered,
      promptIndices,
      model,
      finalMessage: final,
      split: final === null ? null : split_final(msgs[final]),
    })
  }
  return turns
}

// Message indices in turn order (prompt rail, jump menu).
export function turn_order(msgCount: number, turns: readonly ExecutionTurn[]): number[] {
  const { startAt, turnAt } = turn_index(turns)
  const out: number[] = []
  for (let i = 0; i < msgCount; i++) {
    const t = startAt[i]
    if (t) {
      const p = t.promptIndices[0]
      if (p !== undefined) out.push(p)
      for (const j of t.orderedIndices) if (j !== p) out.push(j)
    } else if (!turnAt[i]) out.push(i)
  }
  return out
}

// ---- tool pairing ------------------------------------------------------------

export interface ToolPairing {
  results: Map<Block, Block[]>
  calls: Map<Block, Block>
}

export function pair_tools(msgs: readonly Msg[], turns: readonly ExecutionTurn[]): ToolPairing {
  const results = new Map<Block, Block[]>()
  const calls = new Map<Block, Block>()
  // Tool calls of each message, by id (null when the id repeats in it).
  const callsByUuid = new Map<string, Map<string, Block | null>>()
  const idsOf = (m: Msg) => {
    const ids = new Map<string, Block | null>()
    for (const b of m.blocks) {
      if (b.kind !== 'tool_use' || !b.toolId) continue
      ids.set(b.toolId, ids.has(b.toolId) ? null : b)
    }
    return ids
  }
  for (const m of msgs) if (m.uuid && m.blocks.some((b) => b.kind === 'tool_use')) callsByUuid.set(m.uuid, idsOf(m))
  const link = (call: Block, result: Block) => {
    const list = results.get(call)
    if (!list) results.set(call, [result])
    else if (!list.includes(result)) list.push(result)
    calls.set(result, call)
  }
  for (const t of turns) {
    // The turn's calls, made only for a result whose message names its
    // parent (Codex messages name none).
    let inTurn: Set<Block> | null = null
    const calls_of_turn = () => {
      const set = new Set<Block>()
      for (const i of t.indices) for (const b of msgs[i].blocks) if (b.kind === 'tool_use') set.add(b)
      return set
    }
    const latest = new Map<string, Block>()
    for (const i of t.indices) {
      const m = msgs[i]
      const parentCalls = m.parentUuid ? callsByUuid.get(m.parentUuid) : undefined
      for (const b of m.blocks) {
        if (b.kind === 'tool_use' && b.toolId) latest.set(b.toolId, b)
        else if (b.kind === 'tool_result' && b.toolId) {
          let call: Block | null | undefined
          if (parentCalls) {
            call = parentCalls.get(b.toolId)
            if (call && !(inTurn ??= calls_of_turn()).has(call)) call = null
          } else call = latest.get(b.toolId)
          if (call) link(call, b)
        }
      }
    }
  }
  return { results, calls }
}

export interface ScriptNesting {
  scripts: Map<Block, Block>
  nested: Set<Block>
}

export function nest_scripts(msgs: readonly Msg[], turns: readonly ExecutionTurn[]): ScriptNesting {
  const scripts = new Map<Block, Block>()
  const nested = new Set<Block>()
  for (const t of turns) {
    const execs = new Map<string, Block>()
    for (const i of t.orderedIndices) {
      for (const b of msgs[i].blocks) {
        if (b.kind !== 'tool_use') continue
        if (b.toolName === 'exec' && b.toolId) execs.set(b.toolId, b)
        const parent = b.codeModeParentId ? execs.get(b.codeModeParentId) : undefined
        if (parent && !nested.has(parent)) {
          scripts.set(b, parent)
          nested.add(parent)
        }
      }
    }
  }
  return { scripts, nested }
}

// ---- visibility ----------------------------------------------------------------

export interface ViewInputs {
  agent: string
  showToolCalls: boolean
  showThinking: boolean
  hidden: ReadonlySet<string>
  showHidden: boolean
  collapsedTurns: ReadonlySet<string>
  expandedGroups: ReadonlySet<string>
  jumpBlock?: Block | null
}

export interface Context {
  msgs: readonly Msg[]
  turns: ExecutionTurn[]
  pairing: ToolPairing
  nesting: ScriptNesting
  inputs: ViewInputs
  // Child sessions by the block their entry stands under.
  children?: ChildSessionIndex
  // Model calls and history events anchored at message indices.
  anchors?: TraceAnchors
}

export function tool_use_shown(b: Block, ctx: Context): boolean {
  if (b === ctx.inputs.jumpBlock || is_question_call(b)) return true
  if (ctx.nesting.nested.has(b)) return false
  // The switch first: with tool calls shown (the default) the results are
  // not looked at, whose texts a diff is looked for in from end to end.
  if (ctx.inputs.showToolCalls || EDIT_TOOLS.has(b.toolName ?? '') || b.isError) return true
  if (ctx.inputs.agent === 'codex' && b.toolName === 'apply_patch') return true
  const results = ctx.pairing.results.get(b)
  return !!results && results.some((r) => r.isError || is_file_change_result(r))
}

export function tool_result_shown(b: Block, ctx: Context): boolean {
  const call = ctx.pairing.calls.get(b)
  if (call) return false
  if (b === ctx.inputs.jumpBlock || b.isError || is_file_change_result(b)) return true
  return EDIT_TOOLS.has(b.toolName ?? '') || ctx.inputs.showToolCalls
}

export function block_visible(b: Block, ctx: Context): boolean {
  switch (b.kind) {
    case 'agent_event':
      // Without text, an event about a known child is stood for by the
      // child's entry.
      return !!(b.text && b.text.length > 0) || !(b.childThreadIds ?? []).some((id) => ctx.children?.byId.has(id))
    case 'text':
    case 'file':
    case 'image':
    case 'question_reply':
      return true
    case 'thinking':
      return ctx.inputs.showThinking
    case 'tool_use':
      return tool_use_shown(b, ctx)
    case 'tool_result':
      return tool_result_shown(b, ctx)
    default:
      return false
  }
}

export function has_visible_content(m: Msg, ctx: Context): boolean {
  const seen = visibility_memo(ctx).seen
  let shown = seen.get(m)
  if (shown === undefined) {
    shown = visible_now(m, ctx)
    seen.set(m, shown)
  }
  return shown
}

function visible_now(m: Msg, ctx: Context): boolean {
  return !is_caveat_wrapper(m) && !is_question_instruction(m) && m.blocks.some((b) => block_visible(b, ctx) || !!ctx.children?.byAnchor.has(b))
}

// has_visible_content of message `i` of the context's list, or of `m` when it
// stands for another (a turn's split final message): the answers for the
// list's own messages are kept by index, which costs far less than a map
// keyed by a quarter of a million objects, and makes no garbage. A walk over
// many rows passes the memo it took once.
function visible_at(i: number, m: Msg, ctx: Context, memo = visibility_memo(ctx)): boolean {
  if (memo.msgs !== ctx.msgs || ctx.msgs[i] !== m) return has_visible_content(m, ctx)
  const known = memo.byIndex[i]
  if (known !== 0) return known === 2
  const shown = visible_now(m, ctx)
  memo.byIndex[i] = shown ? 2 : 1
  return shown
}

// Whether a message shows anything depends on the pairing, the nesting, the
// child index and the show switches, not on model calls or collapsed turns:
// the answers are kept per message while those stay the same, so that rows
// rebuilt for late model calls or a toggle do not ask again for every message.
interface VisibilityMemo {
  nesting: ScriptNesting
  children: ChildSessionIndex | undefined
  agent: string
  showToolCalls: boolean
  showThinking: boolean
  jumpBlock: Block | null | undefined
  // The list the answers by index are for: 0 not asked yet, 1 nothing
  // shown, 2 something shown.
  msgs: readonly Msg[]
  byIndex: Uint8Array
  // Messages that are not the list's own (slices of a message), and callers
  // that name no index.
  seen: Map<Msg, boolean>
}
const visibilityMemos = new WeakMap<ToolPairing, VisibilityMemo>()
function visibility_memo(ctx: Context): VisibilityMemo {
  const { nesting, children, inputs } = ctx
  const memo = visibilityMemos.get(ctx.pairing)
  if (
    memo && memo.nesting === nesting && memo.children === children && memo.agent === inputs.agent &&
    memo.showToolCalls === inputs.showToolCalls && memo.showThinking === inputs.showThinking && memo.jumpBlock === inputs.jumpBlock &&
    memo.msgs === ctx.msgs
  ) return memo
  const fresh: VisibilityMemo = {
    nesting, children, agent: inputs.agent, showToolCalls: inputs.showToolCalls, showThinking: inputs.showThinking,
    jumpBlock: inputs.jumpBlock, msgs: ctx.msgs, byIndex: new Uint8Array(ctx.msgs.length), seen: new Map(),
  }
  visibilityMemos.set(ctx.pairing, fresh)
  return fresh
}

// A transcript drawn as a virtual list: more than 80 messages, or more than
// 2 Mi characters of texts, tool inputs and diff lines (counting stops there).
export const LARGE_MESSAGES = 80
export const LARGE_CHARS = 2_097_152
export function is_large_transcript(msgs: readonly Msg[]): boolean {
  if (msgs.length > LARGE_MESSAGES) return true
  let n = 0
  for (const m of msgs) {
    for (const b of m.blocks) {
      n += (b.text?.length ?? 0) + (b.toolInput?.length ?? 0)
      for (const h of b.diff ?? []) for (const l of h.lines) n += l.text.length
      if (n > LARGE_CHARS) return true
    }
  }
  return false
}

// ---- rows ---------------------------------------------------------------------

export type DisplayRow =
  | { kind: 'message'; key: string; sourceIndex: number; sourceIndices: number[]; turnContent?: 'process' | 'final' | 'metadata'; slice?: TurnSlice }
  | { kind: 'turn-heading'; key: string; sourceIndex: number; sourceIndices: number[]; model: string | null }
  | { kind: 'turn-process'; key: string; sourceIndex: number; sourceIndices: number[]; turnKey: string }
  | { kind: 'date-divider'; key: string; sourceIndex: number; sourceIndices: number[]; day: string }
  | { kind: 'command-group'; key: string; sourceIndex: number; sourceIndices: number[]; count: number; expanded: boolean }
  | { kind: 'llm-call'; key: string; sourceIndex: number; sourceIndices: number[]; node: TraceCallNode }
  | { kind: 'history-event'; key: string; sourceIndex: number; sourceIndices: number[]; node: TraceEventNode }

export interface RowList {
  rows: DisplayRow[]
  sourceToDisplayIndex: Map<number, number>
  sourceToProcessIndex: Map<number, number>
  processTurnBySource: Map<number, string>
  commandGroupBySource: Map<number, string>
}

export function build_context(
  msgs: readonly Msg[],
  inputs: ViewInputs,
  turns = build_turns(msgs),
  pairing = pair_tools(msgs, turns),
  nesting = nest_scripts(msgs, turns),
  children?: ChildSessionIndex,
  anchors?: TraceAnchors,
): Context {
  return { msgs, turns, pairing, nesting, inputs, children, anchors }
}

function is_hidden(m: Msg, i: number, inputs: ViewInputs): boolean {
  // Few sessions hide anything: no key is made for each message then.
  return inputs.hidden.size > 0 && inputs.hidden.has(message_key(m, i))
}

export function local_day(timestamp: string | null | undefined): string | null {
  if (!timestamp) return null
  const d = new Date(timestamp)
  if (Number.isNaN(d.getTime())) return null
  const p = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
}

// A message's local day. Every rebuild of the rows asks it of every message
// row, and neighbours mostly share their minute: a UTC time of the usual form
// ("2026-02-23T11:54:52.353Z") in the same minute as the last one read has its
// day (no zone's offset has seconds today), without a date made per message.
let dayMinute = ''
let dayOfMinute: string | null = null
function message_day(m: Msg): string | null {
  const ts = m.timestamp
  if (!ts || !utc_minute_form(ts)) return local_day(ts)
  if (dayMinute !== '' && ts.startsWith(dayMinute)) return dayOfMinute
  const day = local_day(ts)
  // Only a minute that reads as a date is kept for the next ones.
  dayMinute = day === null ? '' : ts.slice(0, 17)
  dayOfMinute = day
  return day
}
// "YYYY-MM-DDTHH:MM:SSZ" or "YYYY-MM-DDTHH:MM:SS.mmmZ" with valid seconds:
// the part after the minute then never makes the time unreadable.
function utc_minute_form(ts: string): boolean {
  const n = ts.length
  if (n !== 20 && n !== 24) return false
  if (ts.charCodeAt(4) !== 45 || ts.charCodeAt(7) !== 45 || ts.charCodeAt(10) !== 84) return false
  if (ts.charCodeAt(13) !== 58 || ts.charCodeAt(16) !== 58 || ts.charCodeAt(n - 1) !== 90) return false
  const s0 = ts.charCodeAt(17) - 48
  if (s0 < 0 || s0 > 5 || !digit_at(ts, 18)) return false
  return n === 20 || (ts.charCodeAt(19) === 46 && digit_at(ts, 20) && digit_at(ts, 21) && digit_at(ts, 22))
}
function digit_at(s: string, i: number): boolean {
  const c = s.charCodeAt(i)
  return c >= 48 && c <= 57
}

// Where each turn starts and the turn each message belongs to (its place in
// the list plus one, 0 for none), by message index, kept per turn list: every
// rebuild of the rows needs them.
interface TurnIndex {
  startAt: (ExecutionTurn | undefined)[]
  turnAt: Int32Array
}
const turnIndices = new WeakMap<readonly ExecutionTurn[], TurnIndex>()
function turn_index(turns: readonly ExecutionTurn[]): TurnIndex {
  let index = turnIndices.get(turns)
  if (!index) {
    let size = 0
    for (const t of turns) for (const i of t.indices) if (i >= size) size = i + 1
    index = { startAt: new Array<ExecutionTurn | undefined>(size), turnAt: new Int32Array(size) }
    for (let k = 0; k < turns.length; k++) {
      const t = turns[k]
      index.startAt[t.start] = t
      for (const i of t.indices) index.turnAt[i] = k + 1
    }
    turnIndices.set(turns, index)
  }
  return index
}

// The turns that place rows: the turns of the view, plus the prompt-only
// groups that hold an index with anchored model calls or events and no turn.
function row_turns(msgs: readonly Msg[], turns: ExecutionTurn[], anchored: (i: number) => boolean, anchoredAt: ReadonlySet<number>): ExecutionTurn[] {
  const { turnAt } = turn_index(turns)
  let pulled = false
  for (const i of anchoredAt) pulled ||= i >= 0 && i < msgs.length && !turnAt[i]
  if (!pulled) return turns
  const extra = build_turns(msgs, true).filter((t) => !t.indices.some((i) => !!turnAt[i]) && t.indices.some(anchored))
  return [...turns, ...extra].sort((a, b) => a.start - b.start)
}

// A prompt's row key ends with the prompt's index: the view reads the index of
// a drawn prompt row back from its key, without a map of all rows.
const PROMPT_ROW = 'prompt:'
function prompt_row_key(m: Msg, index: number): string {
  return `${PROMPT_ROW}${message_key(m, index)}:${index}`
}
// The prompt index of a prompt row's key; null for any other key (another
// message's uuid can start the same way).
export function prompt_row_index(key: string, msgs: readonly Msg[]): number | null {
  if (!key.startsWith(PROMPT_ROW)) return null
  const index = Number(key.slice(key.lastIndexOf(':') + 1))
  const m = Number.isInteger(index) ? msgs[index] : undefined
  return m && key === prompt_row_key(m, index) ? index : null
}

// The rows of one turn and the messages it lists as its process, in the order
// they were recorded. A turn's rows change only with the messages' visibility,
// the hidden set, its own collapsed state and the model calls and events
// anchored in it; they are kept per turn with what they were made from, so
// that model calls read after the messages rebuild only the turns they land in.
interface TurnRows {
  msgs: readonly Msg[]
  visibility: VisibilityMemo
  hidden: ReadonlySet<string>
  showHidden: boolean
  collapsed: boolean
  anchorMarks: unknown[]
  rows: DisplayRow[]
  process: number[]
  // Rows put between those of `base`, the turn's rows without anything
  // anchored: `at` gives each row's index in the base rows, -1 for a new one.
  spliced?: { base: TurnRows; at: Int32Array }
}
const turnRows = new WeakMap<ExecutionTurn, TurnRows>()
// Each turn's rows as last built with nothing anchored in it.
const turnBases = new WeakMap<ExecutionTurn, TurnRows>()

type Placement = (i: number, out: DisplayRow[]) => void
const NO_MARKS: readonly number[] = []

function same_marks(a: readonly unknown[], b: readonly unknown[]): boolean {
  if (a.length !== b.length) return false
  for (let k = 0; k < a.length; k++) if (a[k] !== b[k]) return false
  return true
}

function* turn_rows(
  t: ExecutionTurn,
  ctx: Context,
  anchored: (i: number) => boolean,
  replaced: (i: number) => boolean,
  before: Placement,
  after: Placement,
  shownable: (i: number, m: Msg) => boolean,
  marks: readonly number[],
): Steps<TurnRows> {
  const { msgs, inputs } = ctx
  const collapsed = inputs.collapsedTurns.has(t.key)
  // What is anchored at each message of the turn, by identity: new model
  // calls or events give new lists, and so new rows. Only the messages that
  // have something anchored or replaced (`marks`, in index order) are looked
  // up.
  const anchorMarks: unknown[] = []
  const anchors = ctx.anchors
  if (anchors) {
    for (const j of marks) {
      const c = anchors.calls.get(j)
      const eb = anchors.events.before.get(j)
      const ea = anchors.events.after.get(j)
      const r = anchors.events.replacedSummaries.has(j)
      if (c || eb || ea || r) anchorMarks.push(j, c, eb, ea, r)
    }
  }
  const visibility = visibility_memo(ctx)
  const kept = turnRows.get(t)
  if (
    kept && kept.msgs === msgs && kept.visibility === visibility && kept.hidden === inputs.hidden &&
    kept.showHidden === inputs.showHidden && kept.collapsed === collapsed && same_marks(kept.anchorMarks, anchorMarks)
  ) return kept
  const base = turnBases.get(t)
  if (
    anchorMarks.length > 0 && base && base.msgs === msgs && base.visibility === visibility && base.hidden === inputs.hidden &&
    base.showHidden === inputs.showHidden && base.collapsed === collapsed && !replaces_summary(anchorMarks)
  ) {
    const made = splice_anchors(t, base, anchorMarks, before, after)
    if (made) {
      turnRows.set(t, made)
      return made
    }
  }
  const rows: DisplayRow[] = []
  const process: number[] = []
  const firstPrompt = t.promptIndices[0]
  if (firstPrompt !== undefined) {
    const pm = msgs[firstPrompt]
    rows.push({ kind: 'message', key: prompt_row_key(pm, firstPrompt), sourceIndex: firstPrompt, sourceIndices: [firstPrompt] })
  }
  const candidates: number[] = []
  // A turn of a long Codex session can hold hundreds of prompts: each
  // message is looked up in a set of them, not in the list.
  const prompts = t.promptIndices.length > 8 ? new Set(t.promptIndices) : null
  const is_prompt_at = (j: number) => (prompts ? prompts.has(j) : t.promptIndices.includes(j))
  let walked = 0
  for (const j of t.orderedIndices) {
    if (++walked % STEP_MESSAGES === 0) yield
    const m = msgs[j]
    if (is_prompt_at(j) || m.metaKind || system_event(m)) continue
    if (j === t.finalMessage && !t.split) continue
    process.push(j)
    const probe = j === t.finalMessage && t.split ? t.split.process.message : m
    if (shownable(j, probe)) candidates.push(j)
  }
  const replacedHere: number[] = []
  let hasAnchors = false
  if (anchorMarks.length > 0) {
    for (const j of marks) {
      if (anchored(j)) {
        hasAnchors = true
        process.push(j)
      }
      if (replaced(j)) {
        replacedHere.push(j)
        process.push(j)
      }
    }
  }
  const processSources = collapsed ? [...candidates, ...replacedHere] : []
  if (hasAnchors || candidates.length > 0 || t.finalMessage !== null) {
    // The heading lists no message: a jump to the turn's prompt lands on
    // the prompt's own row, not on the heading after it.
    rows.push({ kind: 'turn-heading', key: t.key, sourceIndex: t.start, sourceIndices: [], model: t.model })
  }
  let processEmitted = false
  if (hasAnchors) {
    processEmitted = true
    rows.push({ kind: 'turn-process', key: `${t.key}:process`, sourceIndex: candidates[0] ?? t.start, sourceIndices: processSources, turnKey: t.key })
  }
  if (firstPrompt !== undefined && !collapsed) {
    before(firstPrompt, rows)
    after(firstPrompt, rows)
  }
  for (const j of t.orderedIndices) {
    if (++walked % STEP_MESSAGES === 0) yield
    if (j === firstPrompt) continue
    const m = msgs[j]
    const key = `execution:${message_key(m, j)}:${j}`
    if (!collapsed) before(j, rows)
    if (is_prompt_at(j)) {
      rows.push({ kind: 'message', key: prompt_row_key(m, j), sourceIndex: j, sourceIndices: [j] })
      if (!collapsed) after(j, rows)
      continue
    }
    if (replaced(j)) {
      if (!collapsed) after(j, rows)
      continue
    }
    if (!processEmitted && j === candidates[0]) {
      processEmitted = true
      rows.push({ kind: 'turn-process', key: `${t.key}:process`, sourceIndex: j, sourceIndices: processSources, turnKey: t.key })
    }
    if (j === t.finalMessage && t.split && !collapsed) {
      rows.push({ kind: 'message', key: `${key}:process`, sourceIndex: j, sourceIndices: [j], turnContent: 'process', slice: t.split.process })
    }
    if (j === t.finalMessage) {
      rows.push({ kind: 'message', key, sourceIndex: j, sourceIndices: [j], turnContent: 'final', slice: t.split?.final })
    } else if (m.metaKind || system_event(m)) {
      rows.push({ kind: 'message', key, sourceIndex: j, sourceIndices: [j], turnContent: 'metadata' })
    } else if (!collapsed) {
      rows.push({ kind: 'message', key, sourceIndex: j, sourceIndices: [j], turnContent: 'process' })
    }
    if (!collapsed) after(j, rows)
  }
  const made: TurnRows = { msgs, visibility, hidden: inputs.hidden, showHidden: inputs.showHidden, collapsed, anchorMarks, rows, process }
  turnRows.set(t, made)
  if (anchorMarks.length === 0) turnBases.set(t, made)
  return made
}

// Whether any message the marks name has its summary replaced by an event
// (its rows then leave the message out): the marks run in fives, the last
// of each five telling it.
function replaces_summary(marks: readonly unknown[]): boolean {
  for (let k = 4; k < marks.length; k += 5) if (marks[k]) return true
  return false
}

// The rows turn_rows makes for a turn whose model calls and events are
// those of the marks (none replacing a summary), taken from the rows made
// with nothing anchored: a long turn that gains a few events keeps its
// message rows. With anchors the heading always shows and the process row
// moves up under it; each message's calls and events go around its rows.
// Null when the base rows do not follow the turn's messages as expected.
function splice_anchors(t: ExecutionTurn, base: TurnRows, marks: readonly unknown[], before: Placement, after: Placement): TurnRows | null {
  const rows = base.rows
  const out: DisplayRow[] = []
  const at: number[] = []
  const put = (r: DisplayRow, k: number) => {
    out.push(r)
    at.push(k)
  }
  const place = (p: Placement, j: number) => {
    const n = out.length
    p(j, out)
    for (let k = n; k < out.length; k++) at.push(-1)
  }
  let k = 0
  const firstPrompt = t.promptIndices[0]
  if (firstPrompt !== undefined) put(rows[k], k++)
  if (rows[k]?.kind === 'turn-heading') put(rows[k], k++)
  else put({ kind: 'turn-heading', key: t.key, sourceIndex: t.start, sourceIndices: [], model: t.model }, -1)
  // Without a message to show in the process, the base has no process row;
  // its sources would then be none either.
  const processAt = rows.findIndex((r) => r.kind === 'turn-process')
  if (processAt >= 0) put(rows[processAt], processAt)
  else put({ kind: 'turn-process', key: `${t.key}:process`, sourceIndex: t.start, sourceIndices: [], turnKey: t.key }, -1)
  const open = !base.collapsed
  if (firstPrompt !== undefined && open) {
    place(before, firstPrompt)
    place(after, firstPrompt)
  }
  for (const j of t.orderedIndices) {
    if (j === firstPrompt) continue
    if (open) place(before, j)
    for (; k < rows.length && rows[k].sourceIndex === j; k++) if (k !== processAt) put(rows[k], k)
    if (open) place(after, j)
  }
  if (k !== rows.length) return null
  const process = base.process.slice()
  for (let m = 0; m < marks.length; m += 5) process.push(marks[m] as number)
  return { ...base, anchorMarks: marks as unknown[], rows: out, process, spliced: { base, at: Int32Array.from(at) } }
}

// The rows of the view in order, without the indices from messages to rows.
export type RowPlacement = Omit<RowList, 'sourceToDisplayIndex' | 'sourceToProcessIndex'>

export function build_rows(ctx: Context): RowList {
  const placed = place_rows(ctx)
  return { ...placed, ...index_rows(placed.rows) }
}

// A long computation cut into steps: it yields between slices of its work,
// so that a caller can let the page breathe between them.
export type Steps<T> = Generator<void, T, void>
export function run_steps<T>(steps: Steps<T>): T {
  let step = steps.next()
  while (!step.done) step = steps.next()
  return step.value
}
// Messages or rows walked between two steps.
const STEP_MESSAGES = 512
const STEP_ROWS = 4096

// The rows before the shown ones are picked: a view that goes on to
// shown_rows indexes only the shown list.
export function place_rows(ctx: Context): RowPlacement {
  const placed = run_steps(placed_steps(ctx, false))
  return {
    rows: placed.rows,
    get processTurnBySource() {
      return placed.processTurnBySource
    },
    get commandGroupBySource() {
      return placed.commandGroupBySource
    },
  }
}

// The shown rows of a view, as shown_rows(place_rows(ctx), ctx) gives them,
// in steps.
export function* row_list_steps(ctx: Context): Steps<RowList> {
  const placed = yield* placed_steps(ctx, true)
  return shown_list(placed.shown, placed)
}

// What a turn's rows become in the list: with their date dividers and
// command groups, and the shown ones among them. The dividers depend on the
// day of the last counted row before the turn, the groups on the turn alone
// (a run of commands never goes past its turn), so both are kept with the
// turn's rows, the day they started from and the open groups: rows rebuilt
// for model calls read late, or for one collapsed turn, pass over the other
// turns without a look at their messages.
interface TurnOutcome {
  dayIn: string | null
  expandedGroups: ReadonlySet<string>
  dayOut: string | null
  rows: DisplayRow[]
  shown: DisplayRow[]
  groups: [number, string][]
}
const turnOutcomes = new WeakMap<TurnRows, TurnOutcome>()

interface Placed extends RowPlacement {
  shown: DisplayRow[]
}

function* placed_steps(ctx: Context, shownOnly: boolean): Steps<Placed> {
  const { msgs, inputs } = ctx
  const anchors = ctx.anchors
  const calls = anchors?.calls
  const events = anchors?.events
  const replaced = (i: number) => !!events?.replacedSummaries.has(i)
  // The messages with calls or events anchored, and those with a summary
  // replaced as well: a few among many.
  const anchoredAt = new Set<number>([...(calls?.keys() ?? []), ...(events?.before.keys() ?? []), ...(events?.after.keys() ?? [])])
  const marked = events?.replacedSummaries.size ? new Set([...anchoredAt, ...events.replacedSummaries]) : anchoredAt
  // Whether a message has anything anchored, by index: asked of every
  // message of the turns built or spliced.
  const anchoredFlags = new Uint8Array(msgs.length)
  for (const i of anchoredAt) if (i >= 0 && i < msgs.length) anchoredFlags[i] = 1
  const anchored = (i: number) => anchoredFlags[i] === 1
  const turns = anchors ? row_turns(msgs, ctx.turns, anchored, anchoredAt) : ctx.turns
  const { startAt, turnAt } = turn_index(turns)
  // The marked messages of each turn, in index order: sorted out once here
  // rather than looked for in every message of every turn.
  const marksOf = new Map<ExecutionTurn, number[]>()
  for (const j of marked) {
    const k = turnAt[j]
    if (!k) continue
    const t = turns[k - 1]
    const list = marksOf.get(t)
    if (list) list.push(j)
    else marksOf.set(t, [j])
  }
  for (const list of marksOf.values()) list.sort((a, b) => a - b)
  // Each turn's rows are joined once at the end, not pushed one by one.
  const rowParts: DisplayRow[][] = []
  const shownParts: DisplayRow[][] = []
  // The turn of each process message is looked up only to reveal a jump's
  // target, and its command group only to open it: the maps are made from
  // each turn's lists when first asked for.
  const processes: [number[], string][] = []
  const groupParts: [number, string][][] = []
  const event_row = (i: number, node: TraceEventNode): DisplayRow => ({ kind: 'history-event', key: `event:${node.key}`, sourceIndex: i, sourceIndices: [], node })
  // Most messages have nothing anchored: they are passed over without a
  // lookup (nor a list made for none).
  const before: Placement = (i, out) => {
    if (!anchored(i)) return
    for (const n of events?.before.get(i) ?? []) out.push(event_row(i, n))
    for (const n of calls?.get(i) ?? []) {
      out.push({ kind: 'llm-call', key: `llm-call:${n.path}:${n.number}`, sourceIndex: i, sourceIndices: [], node: n })
    }
  }
  const after: Placement = (i, out) => {
    if (!anchored(i)) return
    for (const n of events?.after.get(i) ?? []) out.push(event_row(i, n))
  }
  const shownable = (i: number, m: Msg) => (visible_at(i, m, ctx) && !is_hidden(m, i, inputs)) || inputs.showHidden
  const take = (o: TurnOutcome) => {
    if (!shownOnly) rowParts.push(o.rows)
    shownParts.push(o.shown)
    if (o.groups.length > 0) groupParts.push(o.groups)
    day = o.dayOut
  }
  let day: string | null = null
  for (let i = 0; i < msgs.length; i++) {
    if (i % STEP_MESSAGES === STEP_MESSAGES - 1) yield
    const t = startAt[i]
    if (!t) {
      if (turnAt[i]) continue
      const m = msgs[i]
      const own: DisplayRow[] = []
      before(i, own)
      if (!replaced(i)) own.push({ kind: 'message', key: m.uuid ?? `message:${i}`, sourceIndex: i, sourceIndices: [i] })
      after(i, own)
      take(yield* outcome_of(own, day, ctx))
      continue
    }
    const made = yield* turn_rows(t, ctx, anchored, replaced, before, after, shownable, marksOf.get(t) ?? NO_MARKS)
    processes.push([made.process, t.key])
    let o = turnOutcomes.get(made)
    if (!o || o.dayIn !== day || o.expandedGroups !== inputs.expandedGroups) {
      o = yield* outcome_of(made.rows, day, ctx, made)
      turnOutcomes.set(made, o)
    }
    take(o)
  }
  let byProcess: Map<number, string> | null = null
  let byGroup: Map<number, string> | null = null
  return {
    rows: joined(rowParts),
    shown: joined(shownParts),
    get processTurnBySource() {
      if (!byProcess) {
        byProcess = new Map()
        for (const [process, key] of processes) for (const j of process) byProcess.set(j, key)
      }
      return byProcess
    },
    get commandGroupBySource() {
      if (!byGroup) {
        byGroup = new Map()
        for (const groups of groupParts) for (const [s, key] of groups) byGroup.set(s, key)
      }
      return byGroup
    },
  }
}

// The lists one after the other in a new list, a slice of them at a time
// (a call takes only so many arguments).
function joined<T>(parts: readonly T[][]): T[] {
  const SLICE = 4096
  let out: T[] = []
  for (let k = 0; k < parts.length; k += SLICE) out = out.concat(...parts.slice(k, k + SLICE))
  return out
}

// What dating and grouping learn of each row of a turn's rows, by the row's
// index: the day it counts for (null when none) and its shown command calls
// (-1 when it is no command row). Both depend only on the row and what the
// rows were made from, so rows spliced from these take them as they are.
interface RowFacts {
  day: (string | null)[]
  count: Int32Array
}
const rowFacts = new WeakMap<TurnRows, RowFacts>()

function counted_day(r: DisplayRow, ctx: Context, memo: VisibilityMemo): string | null {
  if (r.kind !== 'message') return null
  const m = r.slice?.message ?? ctx.msgs[r.sourceIndex]
  const day = message_day(m)
  return day && visible_at(r.sourceIndex, m, ctx, memo) && !is_hidden(ctx.msgs[r.sourceIndex], r.sourceIndex, ctx.inputs) ? day : null
}

// The outcome of a turn's rows; the facts of a turn's rows made with nothing
// anchored are kept, for the rows spliced from them.
function* outcome_of(rows: DisplayRow[], dayIn: string | null, ctx: Context, made?: TurnRows): Steps<TurnOutcome> {
  const spliced = made?.spliced
  const known = spliced && rowFacts.get(spliced.base)
  const at = spliced?.at
  const memo = visibility_memo(ctx)
  // Kept only once whole: a build left halfway must not leave facts unfilled.
  const record: RowFacts | undefined = made && !spliced ? { day: new Array<string | null>(rows.length).fill(null), count: new Int32Array(rows.length) } : undefined
  const dayOf = (r: DisplayRow, q: number): string | null => {
    const a = known ? at![q] : -1
    const d = a >= 0 ? known!.day[a] : counted_day(r, ctx, memo)
    if (record) record.day[q] = d
    return d
  }
  const { rows: dated, day, from } = yield* insert_date_dividers(rows, dayIn, dayOf)
  const countOf = (r: DisplayRow, q: number): number => {
    const s = from[q]
    const a = known && s >= 0 ? at![s] : -1
    const n = a >= 0 ? known!.count[a] : command_row_count(r, ctx)
    if (record && s >= 0) record.count[s] = n
    return n
  }
  const grouped = ctx.inputs.agent === 'codex' ? yield* group_commands(dated, ctx, countOf) : { rows: dated, groups: [] }
  if (record) rowFacts.set(made!, record)
  return { dayIn, expandedGroups: ctx.inputs.expandedGroups, dayOut: day, rows: grouped.rows, shown: yield* shown_of(grouped.rows, ctx), groups: grouped.groups }
}

// The rows with a divider before each counted message row whose local day
// comes after that of the last one (`current` before the first row), and the
// index in `rows` of each row out (-1 for a divider).
function* insert_date_dividers(
  rows: DisplayRow[],
  current: string | null,
  dayOf: (r: DisplayRow, q: number) => string | null,
): Steps<{ rows: DisplayRow[]; day: string | null; from: number[] }> {
  const out: DisplayRow[] = []
  const from: number[] = []
  for (let q = 0; q < rows.length; q++) {
    if ((q + 1) % STEP_ROWS === 0) yield
    const r = rows[q]
    const day = dayOf(r, q)
    if (day) {
      if (current === null) current = day
      else if (day > current) {
        out.push({ kind: 'date-divider', key: `date:${day}`, sourceIndex: r.sourceIndex, sourceIndices: [], day })
        from.push(-1)
        current = day
      }
    }
    out.push(r)
    from.push(q)
  }
  return { rows: out, day: current, from }
}

function is_command_call(b: Block): boolean {
  return b.kind === 'tool_use' && COMMAND_TOOLS.has(b.toolName ?? '')
}

// Number of shown command calls when a process row holds only command calls
// (at least one of them shown) and results paired with command calls, else -1.
function command_row_count(r: DisplayRow, ctx: Context): number {
  if (r.kind !== 'message' || r.turnContent !== 'process' || r.slice) return -1
  const m = ctx.msgs[r.sourceIndex]
  let shown = 0
  let calls = 0
  for (const b of m.blocks) {
    if (is_command_call(b)) {
      calls++
      if (tool_use_shown(b, ctx)) shown++
    } else if (!(b.kind === 'tool_result' && ctx.pairing.calls.has(b) && is_command_call(ctx.pairing.calls.get(b)!))) return -1
  }
  return m.blocks.length > 0 && (calls === 0 || shown > 0) ? shown : -1
}

// The rows of one turn with each run of two or more shown command calls (rows
// of command calls and their paired results only) as one group row.
function* group_commands(
  rows: DisplayRow[],
  ctx: Context,
  countOf: (r: DisplayRow, q: number) => number,
): Steps<{ rows: DisplayRow[]; groups: [number, string][] }> {
  const out: DisplayRow[] = []
  const groups: [number, string][] = []
  // A run is rows[start, end): its rows are taken from the list, not copied
  // into one of its own.
  let start = 0
  let count = 0
  const flush = (end: number) => {
    if (count >= 2) {
      const first = rows[start]
      const key = `${first.key}:commands`
      const expanded = ctx.inputs.expandedGroups.has(key)
      const members: number[] = []
      for (let q = start; q < end; q++) members.push(rows[q].sourceIndex)
      for (const s of members) groups.push([s, key])
      out.push({ kind: 'command-group', key, sourceIndex: first.sourceIndex, sourceIndices: expanded ? [] : members, count, expanded })
      if (expanded) for (let q = start; q < end; q++) out.push(rows[q])
    } else for (let q = start; q < end; q++) out.push(rows[q])
    count = 0
  }
  for (let q = 0; q < rows.length; q++) {
    if ((q + 1) % STEP_ROWS === 0) yield
    const r = rows[q]
    const n = countOf(r, q)
    if (n >= 0) {
      count += n
      continue
    }
    flush(q)
    start = q + 1
    out.push(r)
  }
  flush(rows.length)
  return { rows: out, groups }
}

// ---- shown rows and jumps -------------------------------------------------------

function index_rows(rows: DisplayRow[]): Pick<RowList, 'sourceToDisplayIndex' | 'sourceToProcessIndex'> {
  const sourceToDisplayIndex = new Map<number, number>()
  const sourceToProcessIndex = new Map<number, number>()
  rows.forEach((r, at) => {
    for (const s of r.sourceIndices) {
      sourceToDisplayIndex.set(s, at)
      if (r.kind === 'turn-process' || r.kind === 'command-group' || (r.kind === 'message' && r.turnContent === 'process')) {
        sourceToProcessIndex.set(s, at)
      }
    }
  })
  return { sourceToDisplayIndex, sourceToProcessIndex }
}

// The rows the view renders: message rows whose message (or slice) shows
// nothing, or is hidden while hidden messages are not shown, are left out;
// the row indices are those of the shown list. Those indices are built when
// first asked for: jumps and find need them, drawing the rows does not, and
// rows rebuilt for model calls read late are drawn sooner without them.
export function shown_rows(list: RowPlacement, ctx: Context): RowList {
  return run_steps(shown_rows_steps(list, ctx))
}

function* shown_rows_steps(list: RowPlacement, ctx: Context): Steps<RowList> {
  return shown_list(yield* shown_of(list.rows, ctx), list)
}

function* shown_of(rows: readonly DisplayRow[], ctx: Context): Steps<DisplayRow[]> {
  const { msgs, inputs } = ctx
  const out: DisplayRow[] = []
  let n = 0
  // The memo answers for this context's switches, whatever is built
  // between two steps.
  const memo = visibility_memo(ctx)
  for (const r of rows) {
    if (++n % STEP_ROWS === 0) yield
    if (r.kind === 'message' && !inputs.showHidden) {
      const m = r.slice?.message ?? msgs[r.sourceIndex]
      if (!visible_at(r.sourceIndex, m, ctx, memo) || is_hidden(msgs[r.sourceIndex], r.sourceIndex, inputs)) continue
    }
    out.push(r)
  }
  return out
}

function shown_list(rows: DisplayRow[], list: Omit<RowPlacement, 'rows'>): RowList {
  let index: ReturnType<typeof index_rows> | null = null
  return {
    rows,
    get sourceToDisplayIndex() {
      return (index ??= index_rows(rows)).sourceToDisplayIndex
    },
    get sourceToProcessIndex() {
      return (index ??= index_rows(rows)).sourceToProcessIndex
    },
    get processTurnBySource() {
      return list.processTurnBySource
    },
    get commandGroupBySource() {
      return list.commandGroupBySource
    },
  }
}

// The message a jump lands on: the message with the given uuid when the one
// at index has another; null when out of range.
export function resolve_jump(msgs: readonly Msg[], index: number, uuid?: string | null): number | null {
  if (uuid && msgs[index]?.uuid !== uuid) {
    const found = msgs.findIndex((m) => m.uuid === uuid)
    if (found >= 0) index = found
  }
  return Number.isInteger(index) && index >= 0 && index < msgs.length ? index : null
}

// The row a jump to a message scrolls to: its process row when asked for
// and it has one, else the last row that lists it, else the index itself.
export function jump_row(list: RowList, index: number, part?: 'process' | 'final' | null): number {
  if (part === 'process') {
    const p = list.sourceToProcessIndex.get(index)
    if (p !== undefined) return p
  }
  return list.sourceToDisplayIndex.get(index) ?? index
}

// What must open to reveal a message: its turn when collapsed, its command
// group when grouped; null when nothing changes.
export function reveal(
  list: RowList,
  index: number,
  collapsedTurns: ReadonlySet<string>,
  expandedGroups: ReadonlySet<string>,
): { collapsedTurns: Set<string>; expandedGroups: Set<string> } | null {
  const turn = list.processTurnBySource.get(index)
  const group = list.commandGroupBySource.get(index)
  const openTurn = turn !== undefined && collapsedTurns.has(turn)
  const openGroup = group !== undefined && !expandedGroups.has(group)
  if (!openTurn && !openGroup) return null
  const turns = new Set(collapsedTurns)
  if (openTurn) turns.delete(turn!)
  const groups = new Set(expandedGroups)
  if (openGroup) groups.add(group!)
  return { collapsedTurns: turns, expandedGroups: groups }
}

// Every command group key of a row list (expanding all opens each).
export function command_group_keys(list: RowList): Set<string> {
  return new Set(list.rows.filter((r) => r.kind === 'command-group').map((r) => r.key))
}

// Where a prefix of a long transcript can be cut for its first screen: the
// first prompt at or after `from` that starts a turn of its own (no turn id,
// or one not seen before it); the length when there is none before `limit`.
// Rows of such a prefix are those of the whole transcript unless a later
// message joins or answers an earlier turn, which the full model then shows.
export function first_screen_end(msgs: readonly Msg[], from: number, limit = from * 4): number {
  if (msgs.length <= from) return msgs.length
  const seen = new Set<string>()
  for (let i = 0; i < msgs.length && i < limit; i++) {
    const m = msgs[i]
    if (i >= from && is_prompt(m) && (!m.turnId || !seen.has(m.turnId))) return i
    if (m.turnId) seen.add(m.turnId)
  }
  return msgs.length
}
