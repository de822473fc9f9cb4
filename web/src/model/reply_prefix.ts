// The start of a transcript reply still arriving: its members before
// "messages" and the messages complete so far, as a value of the same form
// (without the members that follow the messages). Used to show the first
// rows of a long session while the rest of its reply is still on its way.
import { ReplyReader } from './reply_reader'

// The value of the complete messages in `text`, or null when none is complete
// yet (or the text is not a reply of that form).
export function reply_prefix(text: string): unknown | null {
  const reader = new ReplyReader()
  reader.push(text)
  return reader.start()
}
