// Titles and projects of reviewed sessions, asked of the desktop once per
// [agent, path] for as long as the list or view that asked lives. A failed
// call gives its paths back, so that a later page asks again.
import { shallowRef, type ShallowRef } from 'vue'
import type { CommandLayer } from '../model/commands'
import { meta_key, paths_to_ask, unmark, type HistoryMetadata } from '../model/review/history'

export interface MetadataCache {
  meta: ShallowRef<ReadonlyMap<string, HistoryMetadata>>
  load(pairs: readonly { agent: string; path: string }[]): Promise<void>
}

export function use_history_metadata(commands: CommandLayer): MetadataCache {
  const meta = shallowRef<ReadonlyMap<string, HistoryMetadata>>(new Map())
  const asked = new Set<string>()
  async function for_agent(agent: string, pairs: readonly { agent: string; path: string }[]) {
    const paths = paths_to_ask(pairs, agent, asked)
    if (!paths.length) return
    try {
      const reply = await commands.call<unknown>('review_history_metadata', { agent, paths })
      const next = new Map(meta.value)
      if (Array.isArray(reply)) {
        for (const item of reply) {
          if (item && typeof item === 'object' && typeof item.path === 'string') next.set(meta_key(agent, item.path), item as HistoryMetadata)
        }
      }
      meta.value = next
    } catch {
      unmark(asked, agent, paths)
    }
  }
  return {
    meta,
    load: async (pairs) => {
      await Promise.all(['codex', 'claude'].map((agent) => for_agent(agent, pairs)))
    },
  }
}
