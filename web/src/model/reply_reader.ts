// A transcript reply taken in piece by piece as its text arrives: the
// messages complete so far are parsed as each piece comes, a few at a time,
// so that the page never holds the whole text of a long reply nor parses it
// in one task at the end. The members before "messages" (only scalars) are
// read once they are there, those after it at the end. A reply of another
// form is kept whole and parsed at the end, as before.
import { StringEnds } from './json_strings'
import { mark_lean_filled, restore_lean_messages } from './transcript/lean'
import type { Msg } from './transcript/types'

const MESSAGES_KEY = '"messages":['
const QUOTE = 34
const BACKSLASH = 92
const BATCH_CHARS = 1 << 20

const enum Stage {
  Head, // before the messages: looking for their key
  Messages, // inside the messages' array
  Tail, // after it
  Whole, // another form: the text is kept and parsed at the end
  Failed, // a piece did not parse: the reply is no transcript
}

export class ReplyReader {
  // Every message complete so far, in the lean fields filled in when the
  // reply names its path.
  readonly messages: unknown[] = []
  // The characters taken in so far.
  size = 0
  private stage = Stage.Head
  private head = ''
  private headAt = 1
  private headValue: Record<string, unknown> | null = null
  // The text of the messages not parsed yet, from the start of the first of
  // them; the tail's or the whole's text for the two other stages.
  private pending: string[] = []
  private depth = 0
  private inString = false
  private readonly strings = new StringEnds()
  // Where in `pending` the last cut lies (-1: none yet), and the characters
  // pending.
  private cutPiece = -1
  private cutAt = 0
  private pendingSize = 0

  push(piece: string): void {
    if (piece.length === 0) return
    this.size += piece.length
    switch (this.stage) {
      case Stage.Head:
        this.take_head(piece)
        break
      case Stage.Messages:
        this.take_messages(piece)
        break
      case Stage.Tail:
      case Stage.Whole:
        this.pending.push(piece)
        break
      case Stage.Failed:
        break
    }
  }

  // The reply so far as a value of its own form: the members before the
  // messages and the messages complete so far; null before the first one.
  start(): unknown | null {
    if (this.stage === Stage.Messages) this.flush()
    if (!this.headValue || this.messages.length === 0) return null
    const messages = this.messages.slice()
    mark_lean_filled(messages)
    return { ...this.headValue, messages }
  }

  // The whole reply's value once every piece is in; null when it is no
  // JSON (the check of the transcript then refuses it).
  finish(): unknown {
    try {
      switch (this.stage) {
        case Stage.Head:
          return JSON.parse(this.head)
        case Stage.Whole:
          return JSON.parse(this.pending.join(''))
        case Stage.Tail: {
          const value = JSON.parse(this.head + ']' + this.pending.join('')) as Record<string, unknown>
          value.messages = this.messages
          mark_lean_filled(this.messages)
          return value
        }
        default:
          return null
      }
    } catch {
      return null
    } finally {
      this.pending = []
    }
  }

  private take_head(piece: string): void {
    const text = (this.head += piece)
    if (text.charCodeAt(0) !== 123 /* { */) return this.keep_whole()
    // Before the key the reply holds only scalar members: a brace or a
    // bracket outside a string there means another form.
    let i = this.headAt
    let inString = this.inString
    for (; i < text.length; i++) {
      const c = text.charCodeAt(i)
      if (inString) {
        if (c === BACKSLASH) i++
        else if (c === QUOTE) inString = false
      } else if (c === QUOTE) {
        if (text.length - i < MESSAGES_KEY.length && MESSAGES_KEY.startsWith(text.slice(i))) break // the key may go on
        if (!text.startsWith(MESSAGES_KEY, i)) inString = true
        else {
          const open = i + MESSAGES_KEY.length
          this.head = text.slice(0, open)
          try {
            this.headValue = JSON.parse(this.head + ']}') as Record<string, unknown>
          } catch {
            return this.keep_whole()
          }
          this.inString = false
          this.stage = Stage.Messages
          if (open < text.length) this.take_messages(text.slice(open))
          return
        }
      } else if (c === 123 || c === 91 || c === 125 || c === 93) {
        return this.keep_whole()
      }
    }
    this.headAt = i
    this.inString = inString
  }

  private keep_whole(): void {
    this.stage = Stage.Whole
    this.pending = [this.head]
    this.head = ''
  }

  // Finds the commas between messages and the array's end; the messages
  // before the last of them in this piece are parsed together.
  private take_messages(piece: string): void {
    const n = piece.length
    let depth = this.depth
    let inString = this.inString
    const strings = this.strings
    let i = strings.reset(piece)
    let cut = -1 // the last comma between two messages in this piece
    let end = -1 // the end of the messages' array
    while (i < n) {
      if (inString) {
        i = strings.after(i)
        if (i < 0) break
        inString = false
        continue
      }
      const c = piece.charCodeAt(i)
      if (c === QUOTE) inString = true
      else if (c === 123 || c === 91) depth++
      else if (c === 125 || c === 93) {
        if (depth === 0) {
          end = i
          break
        }
        depth--
      } else if (c === 44 /* , */ && depth === 0) cut = i
      i++
    }
    this.depth = depth
    this.inString = inString
    if (end >= 0) cut = end
    if (cut >= 0) {
      this.cutPiece = this.pending.length
      this.cutAt = cut
    }
    this.pending.push(piece)
    this.pendingSize += piece.length
    // Messages are parsed a batch of about a MiB at a time: many small
    // parses cost more than one of the same text.
    if (end >= 0 || this.pendingSize >= BATCH_CHARS) this.flush()
    if (end >= 0 && this.stage === Stage.Messages) {
      this.stage = Stage.Tail
      this.pending = [piece.slice(end + 1)]
    }
  }

  // Parses the messages before the last cut (a comma between two of them,
  // or the array's end) taken in so far.
  private flush(): void {
    if (this.cutPiece < 0) return
    const last = this.pending[this.cutPiece]
    const text = this.pending.slice(0, this.cutPiece).join('') + last.slice(0, this.cutAt)
    this.pending = [last.slice(this.cutAt + 1), ...this.pending.slice(this.cutPiece + 1)]
    this.pendingSize = 0
    for (const p of this.pending) this.pendingSize += p.length
    this.cutPiece = -1
    this.parse_messages(text)
  }

  private parse_messages(text: string): void {
    if (text.trim() === '') return
    let batch: unknown[]
    try {
      batch = JSON.parse('[' + text + ']') as unknown[]
    } catch {
      this.stage = Stage.Failed
      this.pending = []
      return
    }
    const path = this.headValue?.path
    if (typeof path === 'string')
      restore_lean_messages(batch, path, (this.messages[this.messages.length - 1] as Msg | undefined) ?? null)
    for (const m of batch) this.messages.push(m)
  }
}
