// A transcript reply taken in piece by piece as its text arrives: the
// messages complete so far are parsed as each piece comes, a batch at a time,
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
// Every message after the first begins so in the reply writer's output.
const MESSAGE_START = ',{"msgId":'
// Messages are parsed a batch of about this many characters at a time.
const BATCH_CHARS = 1 << 15
// A text this long without a message's start found in it is walked for the
// commas between messages instead: a reply of another form.
const UNCUT_CHARS = 4 << 20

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
  private pendingSize = 0
  private inString = false
  // The last characters pending, too few to hold a message's start: one
  // may begin among them and end in the next piece.
  private carry = ''
  // Where in the pending text the last message's start found lies; -1:
  // none since the last parse.
  private lastStart = -1
  private uncutLimit = UNCUT_CHARS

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
    if (this.stage === Stage.Messages) this.flush(true)
    if (!this.headValue || this.messages.length === 0) return null
    const messages = this.messages.slice()
    mark_lean_filled(messages)
    return { ...this.headValue, messages }
  }

  // The whole reply's value once every piece is in; null when it is no
  // JSON (the check of the transcript then refuses it).
  finish(): unknown {
    try {
      // The last message has no start after it to be found by.
      if (this.stage === Stage.Messages) this.flush(true)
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

  // Pieces are taken in until a batch's worth is pending and a message is
  // known to start in it; the messages before the last such start are then
  // parsed, a batch at a time.
  private take_messages(piece: string): void {
    // The piece is searched as it is: joined to the characters before it,
    // it would be copied whole for the search.
    const start = piece.lastIndexOf(MESSAGE_START)
    const keep = MESSAGE_START.length - 1
    if (start >= 0) this.lastStart = this.pendingSize + start
    else if (this.carry !== '') {
      const across = (this.carry + piece.slice(0, keep)).indexOf(MESSAGE_START)
      if (across >= 0) this.lastStart = this.pendingSize - this.carry.length + across
    }
    this.carry = piece.length >= keep ? piece.slice(-keep) : (this.carry + piece).slice(-keep)
    this.pending.push(piece)
    this.pendingSize += piece.length
    if (this.lastStart >= 0 ? this.pendingSize >= BATCH_CHARS : this.pendingSize >= this.uncutLimit) this.flush()
  }

  // Parses the messages before the last start of one found so far or, when
  // none was found in a long text or with `whole`, before the last comma
  // between two of them (or the messages' end, then moving on to the tail).
  private flush(whole = false): void {
    const last = this.lastStart
    if (this.pending.length === 0 || (last < 0 && this.pendingSize < this.uncutLimit && !whole)) return
    // The last piece is parsed in slices of its own, and only the message
    // begun before it is joined to its start: a text joined of pieces of
    // which one holds a character beyond Latin-1 is copied two bytes a
    // character, slowly, and parsed so.
    const piece = this.pending[this.pending.length - 1]
    const base = this.pendingSize - piece.length
    const first = last >= base ? piece.indexOf(MESSAGE_START) : -1
    let text: string
    let from = 0
    let end = last
    if (first >= 0) {
      const head = this.pending.slice(0, -1).join('') + piece.slice(0, first)
      from = this.parse_run(head, 0, head.length, false)
      if (from > head.length) {
        text = piece
        from = first + 1
        end = last - base
      } else {
        text = head.slice(from) + piece.slice(first)
        end = last - base - first + head.length - from
        from = 0
      }
    } else {
      text = this.pending.join('')
      if (last < 0 && !whole) from = this.scan(text, 0, Infinity)
    }
    from = this.parse_run(text, from, end, true)
    if (whole && from >= 0 && this.stage === Stage.Messages) from = this.scan(text, from, Infinity)
    if (this.stage !== Stage.Messages) return
    if (from < 0) {
      this.stage = Stage.Failed
      this.pending = []
      return
    }
    const rest = text.slice(from)
    this.pending = [rest]
    this.pendingSize = rest.length
    this.carry = rest.slice(1 - MESSAGE_START.length)
    this.lastStart = -1
    this.uncutLimit = Math.max(UNCUT_CHARS, 2 * rest.length)
  }

  // Parses the messages of `text` from `from` (a message's start) to `last`
  // (the comma before another's, or the text's end), a batch at a time, and
  // answers where it stopped: past `last` when all are parsed. Each batch
  // runs from one message's start to another's, found by indexOf where a
  // walk would look at every character. Where the marker's brace does not
  // open a message (an object of the same key within one) the batch's text
  // is no list of values and does not parse: it is then walked instead, with
  // `walk`, or left as it is.
  private parse_run(text: string, from: number, last: number, walk: boolean): number {
    while (from >= 0 && from < last) {
      let end = from + BATCH_CHARS < last ? text.indexOf(MESSAGE_START, from + BATCH_CHARS) : last
      if (end < 0 || end > last) end = last
      if (this.parse_batch(text.slice(from, end))) from = end + 1
      else if (!walk) break
      else {
        // A walk that ends before the marker came to the text's end: the
        // message goes on in the pieces to come.
        from = this.scan(text, from, end)
        if (from <= end) break
      }
    }
    return from
  }

  // Walks `text` from a message's start, past strings, to the first comma
  // between two messages at or after `past`, or to the text's end: parses
  // the messages before that comma (or the last one seen) and answers where
  // the next message starts, -1 for a text that does not parse. At the
  // messages' end it parses those before it and moves on to the tail.
  private scan(text: string, from: number, past: number): number {
    const strings = new StringEnds()
    strings.reset(text)
    const n = text.length
    let depth = 0
    let cut = -1
    let i = from
    while (i < n) {
      const c = text.charCodeAt(i)
      if (c === QUOTE) {
        i = strings.after(i + 1)
        if (i < 0) break
        continue
      }
      if (c === 123 || c === 91) depth++
      else if (c === 125 || c === 93) {
        if (depth === 0) {
          if (!this.parse_batch(text.slice(from, i))) return -1
          this.stage = Stage.Tail
          this.pending = [text.slice(i + 1)]
          return n
        }
        depth--
      } else if (c === 44 /* , */ && depth === 0) {
        cut = i
        if (i >= past) break
      }
      i++
    }
    if (cut < 0) return from
    return this.parse_batch(text.slice(from, cut)) ? cut + 1 : -1
  }

  // Parses a list of whole messages; false when it is no such list.
  private parse_batch(text: string): boolean {
    if (text.trim() === '') return true
    let batch: unknown[]
    try {
      batch = JSON.parse('[' + text + ']') as unknown[]
    } catch {
      return false
    }
    const path = this.headValue?.path
    if (typeof path === 'string')
      restore_lean_messages(batch, path, (this.messages[this.messages.length - 1] as Msg | undefined) ?? null)
    for (const m of batch) this.messages.push(m)
    return true
  }
}
