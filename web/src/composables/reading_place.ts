// Where the reader of a session tab was when the tab stopped being shown:
// the row at the top of the view and how far it was scrolled past, the open
// parts and the collapsed turns. Kept for as long as the tab object lives
// (a tab that is closed takes its place with it), and given back when the
// tab is shown again.
import { toRaw } from 'vue'
import type { DetailsChoices } from './transcript_context'

export interface ReadingPlace {
  // The rows in view from the top, each with its offset from the top edge.
  rows: ReadonlyArray<{ key: string; offset: number }>
  atEnd: boolean
  details: DetailsChoices
  collapsedTurns: ReadonlySet<string>
  expandedGroups: ReadonlySet<string>
}

const places = new WeakMap<object, ReadingPlace>()

export function keep_reading_place(tab: object, place: ReadingPlace): void {
  places.set(toRaw(tab), place)
}

// The place kept for the tab, taken out (a view restores it once).
export function take_reading_place(tab: object): ReadingPlace | null {
  const raw = toRaw(tab)
  const place = places.get(raw) ?? null
  places.delete(raw)
  return place
}
