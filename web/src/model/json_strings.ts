// The ends of JSON strings in a piece of a reply's text, for readers that
// walk a long reply outside its strings: a string is skipped with indexOf,
// and the next backslash and quote are each looked for once per piece, not
// once per string or per escape: a text of many escaped line ends would have
// its closing quote searched for again after every one of them.

// The piece ends inside the string.
export const IN_STRING = -1
// The piece ends on a backslash inside the string: the next piece's first
// character is escaped.
export const ESCAPED = -2

export class StringEnds {
  private piece = ''
  // The next backslash at or after the last place asked; -1: none left.
  private backslash = -2
  // The next quote at or after the last place asked; -1: none left.
  private quote = -2
  // The last piece ended on a backslash inside a string.
  private escaped = false

  // Starts on the next piece: answers where its walk begins (after its
  // first character when that is escaped).
  reset(piece: string): number {
    this.piece = piece
    this.backslash = -2
    this.quote = -2
    const from = this.escaped ? 1 : 0
    this.escaped = false
    return from
  }

  // From i inside a string: the index after its closing quote, or IN_STRING
  // or ESCAPED (at the piece's end).
  after(i: number): number {
    const piece = this.piece
    for (;;) {
      if (this.quote !== -1 && this.quote < i) this.quote = piece.indexOf('"', i)
      const quote = this.quote
      if (this.backslash !== -1 && this.backslash < i) this.backslash = piece.indexOf('\\', i)
      const backslash = this.backslash
      if (backslash !== -1 && (quote < 0 || backslash < quote)) {
        if (backslash + 1 >= piece.length) {
          this.escaped = true
          return ESCAPED
        }
        i = backslash + 2
        continue
      }
      return quote < 0 ? IN_STRING : quote + 1
    }
  }
}
