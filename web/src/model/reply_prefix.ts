// The start of a transcript reply still arriving: its members before
// "messages" and the messages complete so far, as a value of the same form
// (without the members that follow the messages). Used to show the first
// rows of a long session while the rest of its reply is still on its way.

const MESSAGES_KEY = '"messages":['

// The value of the complete messages in `text`, or null when none is complete
// yet (or the text is not a reply of that form).
export function reply_prefix(text: string): unknown | null {
  if (text.charCodeAt(0) !== 123 /* { */) return null
  // Before the key the reply holds only scalar members: a brace or a bracket
  // outside a string there means another form.
  let open = -1
  let inString = false
  for (let i = 1; i < text.length && open < 0; i++) {
    const c = text.charCodeAt(i)
    if (inString) {
      if (c === 92 /* \ */) i++
      else if (c === 34 /* " */) inString = false
    } else if (c === 34) {
      if (text.startsWith(MESSAGES_KEY, i)) open = i + MESSAGES_KEY.length
      else inString = true
    } else if (c === 123 || c === 91 || c === 125 || c === 93) {
      return null
    }
  }
  if (open < 0) return null
  let depth = 0
  let lastEnd = -1
  for (let i = open; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (inString) {
      if (c === 92) i++
      else if (c === 34) inString = false
      continue
    }
    if (c === 34) inString = true
    else if (c === 123 || c === 91) depth++
    else if (c === 125 || c === 93) {
      if (depth === 0) break // the end of the messages: the whole reply is there
      depth--
      if (depth === 0) lastEnd = i
    }
  }
  if (lastEnd < 0) return null
  try {
    return JSON.parse(text.slice(0, lastEnd + 1) + ']}')
  } catch {
    return null
  }
}
