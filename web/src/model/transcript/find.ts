// Find in an open session and the prompt rail: matches are computed from the
// message data (so rows outside the virtual list's window are found), the
// rail's entries and window, and the jump menu's filter.
import type { Block, Msg } from './types'
import {
  EDIT_TOOLS,
  block_visible,
  display_role,
  is_caveat_wrapper,
  is_file_change_result,
  is_prompt,
  is_question_instruction,
  message_key,
  turn_order,
  type Context,
  type ExecutionTurn,
} from './viewmodel'

export type FindScope = 'all' | 'user' | 'agent' | 'tools'
export type TextScope = 'user' | 'assistant' | 'tools-edit' | 'tools-other'

export interface FindMatch {
  index: number
  part?: 'process' | 'final'
}

// Which text scopes a find scope passes.
export function scope_passes(scope: FindScope, text: string | null | undefined): boolean {
  switch (scope) {
    case 'all':
      return true
    case 'user':
      return text === 'user'
    case 'agent':
      return text === 'assistant' || text === 'tools-edit'
    case 'tools':
      return text === 'tools-other'
  }
}

export function message_scope(m: Msg): TextScope {
  return display_role(m) === 'user' ? 'user' : 'assistant'
}

export function tool_use_scope(b: Block): TextScope {
  return EDIT_TOOLS.has(b.toolName ?? '') ? 'tools-edit' : 'tools-other'
}

// The scope of a tool result shown on its own or under its call.
export function tool_result_scope(b: Block, call: Block | undefined): TextScope {
  if (is_file_change_result(b)) return 'tools-edit'
  if (call) return tool_use_scope(call)
  return EDIT_TOOLS.has(b.toolName ?? '') ? 'tools-edit' : 'tools-other'
}

// Extra labels anchored at a block (child-session entries), by block.
export type BlockLabels = (b: Block) => readonly string[]

// Calls `visit` with every searchable text of the shown blocks and its scope;
// stops early when `visit` answers true.
export function each_text(
  m: Msg,
  blocks: readonly Block[],
  ctx: Context,
  visit: (text: string, scope: TextScope) => boolean,
  labels?: BlockLabels,
): boolean {
  const own = message_scope(m)
  for (const b of blocks) {
    if (!block_visible(b, ctx)) continue
    if (labels) for (const l of labels(b)) if (visit(l, own)) return true
    switch (b.kind) {
      case 'thinking':
        if (visit(b.text ?? '', own)) return true
        break
      case 'tool_use': {
        const scope = tool_use_scope(b)
        if (visit(`${b.toolName ?? ''} ${b.toolInput ?? ''}`, scope)) return true
        for (const r of ctx.pairing.results.get(b) ?? []) {
          const rs = is_file_change_result(r) ? 'tools-edit' : scope
          if (visit(r.text ?? '', rs) || visit(r.filePath ?? '', rs)) return true
        }
        continue // a call's own file path is not searched
      }
      case 'tool_result': {
        if (visit(b.text ?? '', tool_result_scope(b, ctx.pairing.calls.get(b)))) return true
        break
      }
      case 'agent_event': {
        const known = (b.childThreadIds ?? []).length > 0
        if ((!known || b.text) && visit((b as { agentAuthor?: string | null }).agentAuthor ?? '', own)) return true
        if (visit(b.text ?? '', own)) return true
        break
      }
      case 'question_reply': {
        const q = b.questionReply
        if (q && (visit(q.question, own) || visit(q.answer, own))) return true
        if (visit(b.text ?? '', own)) return true
        break
      }
      default:
        if (visit(b.text ?? '', own)) return true
    }
    if (b.kind !== 'tool_use' && b.filePath && visit(b.filePath, b.kind === 'tool_result' ? tool_result_scope(b, ctx.pairing.calls.get(b)) : own)) return true
  }
  return false
}

function slice_matches(m: Msg, blocks: readonly Block[], ctx: Context, q: string, scope: FindScope, labels?: BlockLabels): boolean {
  if (is_caveat_wrapper(m) || is_question_instruction(m)) return false
  return each_text(m, blocks, ctx, (text, s) => scope_passes(scope, s) && text.toLowerCase().includes(q), labels)
}

// The matches of a query, in message order; hidden messages count only while
// they are shown. A split final message matches as its process slice, else
// as its final slice.
export function find_matches(ctx: Context, query: string, scope: FindScope, labels?: BlockLabels): FindMatch[] {
  const q = query.trim().toLowerCase()
  if (q === '') return []
  const splitAt = new Map<number, ExecutionTurn>()
  for (const t of ctx.turns) if (t.finalMessage !== null && t.split) splitAt.set(t.finalMessage, t)
  const out: FindMatch[] = []
  const { msgs, inputs } = ctx
  for (let i = 0; i < msgs.length; i++) {
    const m = msgs[i]
    if (!inputs.showHidden && inputs.hidden.has(message_key(m, i))) continue
    const t = splitAt.get(i)
    if (t && t.split) {
      if (slice_matches(m, t.split.process.message.blocks, ctx, q, scope, labels)) out.push({ index: i, part: 'process' })
      else if (slice_matches(m, t.split.final.message.blocks, ctx, q, scope, labels)) out.push({ index: i, part: 'final' })
      continue
    }
    if (slice_matches(m, m.blocks, ctx, q, scope, labels)) out.push({ index: i })
  }
  return out
}

// The current match after a recomputation.
export function current_after(current: number, count: number): number {
  return count === 0 ? 0 : Math.min(current || 1, count)
}

// Moving by +1 or -1 through `count` matches numbered from 1, wrapping.
export function step_match(current: number, by: number, count: number): number {
  if (count === 0) return 0
  return ((((current - 1 + by) % count) + count) % count) + 1
}

// ---- prompt rail -----------------------------------------------------------

export interface PromptRailEntry {
  idx: number
  seq: number
  uuid?: string
  text: string
  summary: string
  time: string
}

const TAG_RE = /<[^>]+>/g

function prompt_text(m: Msg): string {
  return m.blocks
    .filter((b) => b.kind === 'text' && b.text)
    .map((b) => (b.text ?? '').replace(TAG_RE, '').trim())
    .filter((s) => s !== '')
    .join('\n')
}

function first_text(m: Msg): string {
  for (const b of m.blocks) {
    if (b.kind !== 'text') continue
    const s = (b.text ?? '').trim()
    if (s !== '') return s
  }
  return ''
}

// Every prompt in turn order, with the first assistant text after it.
export function rail_entries(msgs: readonly Msg[], turns: readonly ExecutionTurn[], time: (m: Msg) => string): PromptRailEntry[] {
  return timed_rail(msgs, rail_prompts(msgs, turns), time)
}

// The rail's entries without their times, which change with the language.
export type RailPrompt = Omit<PromptRailEntry, 'time'>
export function rail_prompts(
  msgs: readonly Msg[],
  turns: readonly ExecutionTurn[],
  order: readonly number[] = turn_order(msgs.length, turns),
  prompts?: readonly boolean[],
): RailPrompt[] {
  const out: RailPrompt[] = []
  let open: RailPrompt | null = null
  for (const i of order) {
    const m = msgs[i]
    if (prompts ? prompts[i] : is_prompt(m)) {
      const seq = out.length + 1
      const text = prompt_text(m)
      open = { idx: i, seq, text: text === '' ? `#${seq}` : text, summary: '' }
      if (m.uuid) open.uuid = m.uuid
      out.push(open)
      continue
    }
    if (open && open.summary === '' && m.role === 'assistant') open.summary = first_text(m)
  }
  return out
}

export function timed_rail(msgs: readonly Msg[], prompts: readonly RailPrompt[], time: (m: Msg) => string): PromptRailEntry[] {
  return prompts.map((p) => ({ ...p, time: time(msgs[p.idx]) }))
}

// The first entry of the rail's window of `count` entries around the active
// one, kept inside the list.
// The rail waits after a session opens so that the first rendering of a long
// transcript is not delayed: for an idle moment (at most 500 ms), or 120 ms
// where idle callbacks do not exist. Gives the function that cancels the wait.
export interface IdleHost {
  requestIdleCallback?: (fn: () => void, options?: { timeout: number }) => number
  cancelIdleCallback?: (id: number) => void
  setTimeout: (fn: () => void, ms: number) => unknown
  clearTimeout: (id: never) => void
}
export const RAIL_IDLE_TIMEOUT_MS = 500
export const RAIL_FALLBACK_MS = 120
export function rail_settle(host: IdleHost, settled: () => void): () => void {
  if (typeof host.requestIdleCallback === 'function') {
    const id = host.requestIdleCallback(settled, { timeout: RAIL_IDLE_TIMEOUT_MS })
    return () => host.cancelIdleCallback?.(id)
  }
  const timer = host.setTimeout(settled, RAIL_FALLBACK_MS)
  return () => host.clearTimeout(timer as never)
}

export function rail_window_start(total: number, active: number, count: number): number {
  if (total <= count) return 0
  const start = Math.max(0, active - Math.floor((count - 1) / 2))
  return Math.min(start, total - count)
}

// Width of a dot: the active one is widest; others grow near the pointer.
export function dot_width(active: boolean, distance: number | null): number {
  if (active) return 25
  if (distance === null) return 5
  const p = Math.max(0, 1 - distance / 3) ** 2
  return 5 + 20 * p
}

// The jump menu's filter: entries whose text contains the text, any case.
export function filter_entries(entries: readonly PromptRailEntry[], filter: string): PromptRailEntry[] {
  const f = filter.trim().toLowerCase()
  if (f === '') return [...entries]
  return entries.filter((e) => e.text.toLowerCase().includes(f))
}
