// A read_session reply carries its messages in a lean form: what most
// messages of a long session repeat is left out and filled in again here, on
// arrival, so that the view works on the whole records it always had. Left
// out are a message's uuid and timestamp when null and sidechain when false;
// a block's text, toolName, toolInput, toolId, filePath, diff and imageSrc
// when null and isError when false; and the path of a line locator ("jsonl"
// or "zstdJsonl") when it is the transcript's own path. Left out too is what
// the message before tells: the role when it is the same; the model when it
// is that message's and the role the same, or null otherwise; the turnId when
// it is the same; the locator when it is the next line of the same file of
// the same kind; and a block's blockId when it is "B" and its place from 1.
// Where the message before has a turnId or a line locator and this one has
// none, the lean form says null. Messages in the whole form (events, child
// sessions) are not passed here: an absent turnId or locator means none there.
import type { Block, Msg } from './types'

// The ids of blocks by place, made once: most blocks of a long session are
// their message's first.
const blockIds: string[] = []
function block_id(index: number): string {
  while (blockIds.length <= index) blockIds.push('B' + (blockIds.length + 1))
  return blockIds[index]
}

// Each field by name: a loop over the names would make every access a keyed
// one, which costs several times as much over the hundreds of thousands of
// blocks of a long session.
function restore_block(b: Block, index: number): void {
  if (b.blockId === undefined) b.blockId = block_id(index)
  if (b.text === undefined) b.text = null
  if (b.toolName === undefined) b.toolName = null
  if (b.toolInput === undefined) b.toolInput = null
  if (b.toolId === undefined) b.toolId = null
  if (b.filePath === undefined) b.filePath = null
  if (b.diff === undefined) b.diff = null
  if (b.imageSrc === undefined) b.imageSrc = null
  if (b.isError === undefined) b.isError = false
}

// Lists of messages filled in already, as they arrived or by an earlier
// check: the check of the whole reply does not walk them again.
const filled = new WeakSet<unknown[]>()
export function mark_lean_filled(messages: unknown[]): void {
  filled.add(messages)
}

// Fills in, in place, what the lean form of the messages left out; `before`
// is the message (filled in) that came before the first of them, if any.
export function restore_lean_messages(messages: unknown[], transcriptPath: string, before: Msg | null = null): void {
  if (filled.has(messages)) return
  let prev = before
  for (const item of messages) {
    if (item === null || typeof item !== 'object') continue
    const m = item as Msg
    if (m.uuid === undefined) m.uuid = null
    if (m.timestamp === undefined) m.timestamp = null
    if (m.sidechain === undefined) m.sidechain = false
    const loc = m.sourceLocator
    if (prev === null) {
      if (m.model === undefined) m.model = null
    } else {
      if (m.role === undefined) m.role = prev.role
      if (m.model === undefined) m.model = m.role === prev.role ? prev.model : null
      if (m.turnId === undefined) {
        if (typeof prev.turnId === 'string') m.turnId = prev.turnId
      } else if (m.turnId === null) delete m.turnId
      if (loc === undefined) {
        const p = prev.sourceLocator
        if (p && (p.kind === 'jsonl' || p.kind === 'zstdJsonl'))
          m.sourceLocator = { kind: p.kind, path: p.path, line: (p.line as number) + 1 }
      } else if (loc === null) delete m.sourceLocator
    }
    if (loc && loc.path === undefined && (loc.kind === 'jsonl' || loc.kind === 'zstdJsonl')) loc.path = transcriptPath
    const blocks = m.blocks
    if (Array.isArray(blocks))
      for (let i = 0; i < blocks.length; i++) {
        const b = blocks[i]
        if (b !== null && typeof b === 'object') restore_block(b, i)
      }
    prev = m
  }
  // A second pass would take a turn or locator that is rightly absent for
  // one left out.
  filled.add(messages)
}
