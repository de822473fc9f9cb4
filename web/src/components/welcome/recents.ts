// The recent projects of each agent ("recents:v1"): selecting a project puts
// it first; the welcome view removes one or clears an agent's list. Every
// change writes the whole object; a failed write keeps the list for this run.
import { ref } from 'vue'
import { parse_recents, push_recent } from '../../model/nav/layout'
import { storage_get, storage_set } from '../../composables/preferences'

export const RECENTS_KEY = 'recents:v1'

export const recents = ref<Record<string, string[]>>(parse_recents(storage_get(RECENTS_KEY)))

function write(next: Record<string, string[]>) {
  recents.value = next
  storage_set(RECENTS_KEY, JSON.stringify(next))
}

export function record_recent(agent: string, dirName: string): void {
  write({ ...recents.value, [agent]: push_recent(recents.value[agent] ?? [], dirName) })
}

export function remove_recent(agent: string, dirName: string): void {
  write({ ...recents.value, [agent]: (recents.value[agent] ?? []).filter((d) => d !== dirName) })
}

export function clear_recents(agent: string): void {
  write({ ...recents.value, [agent]: [] })
}
