// The session lists' window-wide state: the list controls (query, sort,
// starred only) that every list and the top bar share, and the star set,
// read once at start and written back whole on every toggle.
import { reactive, shallowRef } from 'vue'
import { storage_get } from './preferences'
import {
  initial_controls,
  parse_stars,
  serialize_stars,
  star_key,
  type ListControls,
  type SessionSummary,
} from '../model/nav/sessions'
import type { AgentId } from '../model/nav/projects'

export const STARS_KEY = 'sessionStars:v1'
export const SESSION_PREFS_KEY = 'sessionPrefs:v1'

export const listControls = reactive<ListControls>(initial_controls())

export function reset_list_controls(): void {
  Object.assign(listControls, initial_controls())
}

export const sessionStars = shallowRef<Set<string>>(parse_stars(storage_get(STARS_KEY)) ?? new Set())

// Adds or removes the row's star from the stored set, read again first so
// that an unreadable stored value is reported instead of overwritten. False
// when reading or writing failed; then nothing changed.
export function toggle_star(agent: AgentId, row: Pick<SessionSummary, 'id' | 'path'>): boolean {
  let raw: string | null
  try {
    raw = window.localStorage.getItem(STARS_KEY)
  } catch {
    return false
  }
  const current = parse_stars(raw)
  if (current === null) return false
  const key = star_key(agent, row)
  if (current.has(key)) current.delete(key)
  else current.add(key)
  try {
    window.localStorage.setItem(STARS_KEY, serialize_stars(current))
  } catch {
    return false
  }
  sessionStars.value = current
  return true
}
