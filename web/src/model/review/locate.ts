// Where a cited evidence item lies in the transcript shown: a model call or
// history event of the request traces, or a message with the block it names
// (a tool result shown through its call). The view then marks and scrolls.
import type { Block, Msg } from '../transcript/types'
import type { ToolPairing } from '../transcript/viewmodel'
import type { TraceAnchors, TraceCallNode, TraceEventNode, TraceFile } from '../transcript/trace'
import type { EvidenceItem } from './report'

export type EvidenceTarget =
  | { kind: 'trace'; node: TraceCallNode | TraceEventNode; line?: number }
  | { kind: 'block'; index: number; block: Block | null; call: Block | null; callIndex: number }

export interface TraceState {
  files: readonly TraceFile[]
  anchors: TraceAnchors | undefined
}

function text(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null
}

function count(v: unknown): number | null {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null
}

function event_lines(node: TraceEventNode): number[] {
  const ev = node.event
  if (ev.kind === 'background') return (ev.changes ?? []).map((c) => c.line)
  return ev.summary ? [ev.line, ev.summary.line] : [ev.line]
}

function trace_hits(item: EvidenceItem, path: string | null, anchors: TraceAnchors | undefined): EvidenceTarget[] {
  if (!anchors) return []
  const callId = text(item.callId)
  const line = count(item.traceLine)
  const onPath = (p: string) => path === null || p === path
  const hits: EvidenceTarget[] = []
  if (callId !== null) {
    for (const nodes of anchors.calls.values()) for (const node of nodes) if (node.call.id === callId && onPath(node.path)) hits.push({ kind: 'trace', node })
    return hits
  }
  if (line === null) return hits
  for (const map of [anchors.events.before, anchors.events.after]) {
    for (const nodes of map.values()) {
      for (const node of nodes) if (onPath(node.path) && event_lines(node).includes(line)) hits.push({ kind: 'trace', node, line })
    }
  }
  return hits
}

// Null: not located. Traces must have finished loading before this is asked.
export function evidence_target(item: EvidenceItem, msgs: readonly Msg[], traces: TraceState, pairing: ToolPairing): EvidenceTarget | null {
  const msgId = text(item.msgId)
  const index = msgId !== null ? msgs.findIndex((m) => m.msgId === msgId) : (count(item.messageIndex) ?? -1)
  const msg = index >= 0 ? msgs[index] : undefined
  if (text(item.callId) !== null || count(item.traceLine) !== null) {
    const given = text(item.tracePath)
    const path = given ?? (msgId !== null ? text(msg?.sourceLocator?.path) : null)
    const known = given === null || traces.files.some((f) => f.path === given)
    const hits = known ? trace_hits(item, path, traces.anchors) : []
    if (hits.length === 1) return hits[0]
    if (!(text(item.callId) !== null && msgId !== null)) return null
  }
  if (!msg) return null
  const blockId = text(item.blockId)
  let block: Block | null
  if (msgId !== null) block = blockId !== null ? (msg.blocks.find((b) => b.blockId === blockId) ?? null) : msg.blocks.length === 1 ? msg.blocks[0] : null
  else block = msg.blocks[count(item.blockIndex) ?? -1] ?? null
  if (!block && (blockId !== null || msgId === null)) return null
  const call = block && block.kind === 'tool_result' ? (pairing.calls.get(block) ?? block) : block
  let callIndex = index
  if (call && call !== block) {
    const at = msgs.findIndex((m) => m.blocks.includes(call))
    if (at >= 0) callIndex = at
  }
  return { kind: 'block', index, block, call, callIndex }
}
