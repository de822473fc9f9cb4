// The memory limit of session tabs: hidden tabs keep their transcript only
// while they are among the eight most recently shown and were shown within
// the last ten minutes.
export const MEMORY_TICK_MS = 60_000
export const MAX_HIDDEN_LOADED = 8
export const HIDDEN_KEEP_MS = 600_000

export interface TabMemory {
  shown: boolean
  loaded: boolean
  lastShownAt: number // 0 until first seen shown at a tick
}

// One tick: shown tabs are marked as seen now (in place); returns the hidden
// loaded tabs to unload.
export function memory_tick<T extends TabMemory>(tabs: readonly T[], now: number): T[] {
  for (const tab of tabs) if (tab.shown) tab.lastShownAt = now
  const hidden = tabs.filter((tab) => !tab.shown && tab.loaded)
  hidden.sort((a, b) => b.lastShownAt - a.lastShownAt)
  return hidden.filter((tab, rank) => rank >= MAX_HIDDEN_LOADED || now - tab.lastShownAt >= HIDDEN_KEEP_MS)
}
