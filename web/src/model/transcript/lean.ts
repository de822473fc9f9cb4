// A read_session reply carries its messages in a lean form: what most
// messages of a long session repeat is left out and filled in again here, on
// arrival, so that the view works on the whole records it always had. Left
// out are a message's uuid, timestamp and model when null and sidechain when
// false; a block's text, toolName, toolInput, toolId, filePath, diff and
// imageSrc when null and isError when false; and the path of a line locator
// ("jsonl" or "zstdJsonl") when it is the transcript's own path. Messages in
// the whole form (events, child sessions) pass unchanged.
import type { Block, Msg } from './types'

// Each field by name: a loop over the names would make every access a keyed
// one, which costs several times as much over the hundreds of thousands of
// blocks of a long session.
function restore_block(b: Block): void {
  if (b.text === undefined) b.text = null
  if (b.toolName === undefined) b.toolName = null
  if (b.toolInput === undefined) b.toolInput = null
  if (b.toolId === undefined) b.toolId = null
  if (b.filePath === undefined) b.filePath = null
  if (b.diff === undefined) b.diff = null
  if (b.imageSrc === undefined) b.imageSrc = null
  if (b.isError === undefined) b.isError = false
}

// Lists of messages filled in already, as they arrived: the check of the
// whole reply does not walk them again.
const filled = new WeakSet<unknown[]>()
export function mark_lean_filled(messages: unknown[]): void {
  filled.add(messages)
}

// Fills in, in place, what the lean form of the messages left out.
export function restore_lean_messages(messages: unknown[], transcriptPath: string): void {
  if (filled.has(messages)) return
  for (const item of messages) {
    if (item === null || typeof item !== 'object') continue
    const m = item as Msg
    if (m.uuid === undefined) m.uuid = null
    if (m.timestamp === undefined) m.timestamp = null
    if (m.model === undefined) m.model = null
    if (m.sidechain === undefined) m.sidechain = false
    const loc = m.sourceLocator
    if (loc && loc.path === undefined && (loc.kind === 'jsonl' || loc.kind === 'zstdJsonl')) loc.path = transcriptPath
    if (Array.isArray(m.blocks)) for (const b of m.blocks) if (b !== null && typeof b === 'object') restore_block(b)
  }
}
