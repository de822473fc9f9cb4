// The window's find state, shared by the top bar's find box and the
// transcript view that computes the matches (provided as "findState").
import { reactive } from 'vue'

export type FindScope = 'all' | 'user' | 'agent' | 'tools'
export const FIND_SCOPES: readonly FindScope[] = ['all', 'user', 'agent', 'tools']

export interface FindState {
  query: string
  scope: FindScope
  matchCount: number
  current: number
  toolsCollapsed: boolean
  // Set by the transcript view: moves between matches by +1 or -1.
  step: ((by: number) => void) | null
  // Bumped on every reset so the find box drops its pending text.
  generation: number
}

export const FIND_STATE = 'findState'

export function create_find_state(): FindState {
  return reactive<FindState>({ query: '', scope: 'all', matchCount: 0, current: 0, toolsCollapsed: true, step: null, generation: 0 })
}

export function reset_find(s: FindState): void {
  s.toolsCollapsed = true
  s.query = ''
  s.matchCount = 0
  s.current = 0
  s.scope = 'all'
  s.generation += 1
}
