// A reply whose object holds long arrays (the model calls of a long session:
// tens of MB of calls and their evidence), taken in piece by piece as its
// text arrives: the items of each array member complete so far are parsed
// about a MiB at a time, and only the unparsed rest of the last item is
// kept, so that the page never parses the whole text in one task at the end.
// The other members (scalars, objects) are kept as text and parsed at the
// end with the arrays put in their places. Any other form (an array, a
// string) is kept whole and parsed at the end.
import { StringEnds } from './json_strings'

const QUOTE = 34
const BATCH_CHARS = 1 << 20
// The key before the array member that opens at the end of the outer text.
const KEY_BEFORE = /"((?:[^"\\]|\\.)*)"\s*:\s*\[$/

export class StreamedObject {
  // The characters taken in so far.
  size = 0
  // The text outside the arrays taken apart, each of them as "[]".
  private outer: string[] = []
  private isObject: boolean | null = null
  private depth = 0
  private inString = false
  private readonly strings = new StringEnds()
  // The array member being taken apart: its key, its items so far, and the
  // text of those not parsed yet (from the start of the first of them).
  private key: string | null = null
  private items: unknown[] = []
  private readonly arrays = new Map<string, unknown[]>()
  private pending: string[] = []
  private pendingSize = 0
  // Where in `pending` the last comma between two items lies (-1: none).
  private cutPiece = -1
  private cutAt = 0
  private failed = false

  push(piece: string): void {
    if (piece.length === 0 || this.failed) return
    this.size += piece.length
    if (this.isObject === null) {
      const first = piece.trimStart()
      if (first === '') {
        this.outer.push(piece)
        return
      }
      this.isObject = first.charCodeAt(0) === 123 /* { */
    }
    if (!this.isObject) {
      this.outer.push(piece)
      return
    }
    this.scan(piece)
  }

  // The whole value once every piece is in; null when it is no JSON.
  finish(): unknown {
    if (this.failed || this.key !== null) return null
    try {
      const value = JSON.parse(this.outer.join('')) as unknown
      if (this.isObject) {
        const object = value as Record<string, unknown>
        for (const [key, items] of this.arrays) object[key] = items
      }
      return value
    } catch {
      return null
    } finally {
      this.outer = []
      this.arrays.clear()
    }
  }

  // Walks the piece outside strings: the outer text goes to `outer`; an
  // array opening right inside the object starts a member taken apart, whose
  // items (between the commas at its own depth) go to `pending`.
  private scan(piece: string): void {
    const n = piece.length
    let depth = this.depth
    let inString = this.inString
    // Where the text not yet handed to outer or pending starts.
    let from = 0
    const strings = this.strings
    let i = strings.reset(piece)
    while (i < n) {
      if (inString) {
        i = strings.after(i)
        if (i < 0) break
        inString = false
        continue
      }
      const c = piece.charCodeAt(i)
      if (c === QUOTE) inString = true
      else if (c === 123 || c === 91) {
        depth++
        if (depth === 2 && c === 91 && this.key === null) {
          this.outer.push(piece.slice(from, i + 1))
          from = i + 1
          if (!this.open_member()) return
        }
      } else if (c === 125 || c === 93) {
        depth--
        if (depth === 1 && this.key !== null) {
          this.take_items(piece.slice(from, i), true)
          from = i
          this.close_member()
        }
      } else if (c === 44 /* , */ && depth === 2 && this.key !== null) {
        this.cutPiece = this.pending.length
        this.cutAt = i - from
      }
      i++
    }
    this.depth = depth
    this.inString = inString
    const rest = piece.slice(from)
    if (this.key === null) this.outer.push(rest)
    else this.take_items(rest, false)
  }

  private open_member(): boolean {
    // The outer text is short: only the members that are no arrays.
    const outer = this.outer.join('')
    this.outer = [outer]
    const m = KEY_BEFORE.exec(outer)
    let key: string | null = null
    if (m) {
      try {
        key = JSON.parse('"' + m[1] + '"') as string
      } catch {
        key = null
      }
    }
    // A key seen twice, or none found: the reply is not one of ours.
    if (key === null || this.arrays.has(key)) {
      this.failed = true
      this.outer = []
      return false
    }
    this.key = key
    this.items = []
    return true
  }

  private close_member(): void {
    this.arrays.set(this.key!, this.items)
    this.key = null
    this.items = []
  }

  // Keeps the text of items and parses those complete so far once about a
  // MiB of them is pending, or all of them at the array's end.
  private take_items(text: string, end: boolean): void {
    if (text.length > 0) {
      this.pending.push(text)
      this.pendingSize += text.length
    }
    if (end) {
      const all = this.pending.join('')
      this.reset_pending([])
      this.parse_items(all)
      return
    }
    if (this.pendingSize < BATCH_CHARS || this.cutPiece < 0) return
    const last = this.pending[this.cutPiece]
    const done = this.pending.slice(0, this.cutPiece).join('') + last.slice(0, this.cutAt)
    this.reset_pending([last.slice(this.cutAt + 1), ...this.pending.slice(this.cutPiece + 1)])
    this.parse_items(done)
  }

  private reset_pending(pending: string[]): void {
    this.pending = pending
    this.pendingSize = 0
    for (const p of pending) this.pendingSize += p.length
    this.cutPiece = -1
  }

  private parse_items(text: string): void {
    if (text.trim() === '') return
    try {
      const batch = JSON.parse('[' + text + ']') as unknown[]
      for (const item of batch) this.items.push(item)
    } catch {
      this.failed = true
      this.outer = []
      this.pending = []
    }
  }
}
