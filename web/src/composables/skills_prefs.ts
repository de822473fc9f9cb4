// Page-wide choices of the Skills panel, shared by every panel instance:
// filters in memory; pins, sort and the main store in local storage.
import { ref } from 'vue'
import { read_pins, read_sort, type Filters, type Sort } from '../model/tools/skills'
import { storage_get, storage_remove, storage_set } from './preferences'

const PINS_KEY = 'toolsSkillPins:v1'
const SORT_KEY = 'toolsSkillSort:v1'
const MAIN_KEY = 'toolsMainStore:v1'

export const skillFilters = ref<Filters>({ badge: null, fromGit: false, scopes: ['user', 'project'] })
export const skillPins = ref<string[]>(read_pins(storage_get(PINS_KEY)))
export const skillSort = ref<Sort>(read_sort(storage_get(SORT_KEY)))
export const mainStorePref = ref<string | null>(storage_get(MAIN_KEY))

export function toggle_pin(name: string) {
  skillPins.value = skillPins.value.includes(name) ? skillPins.value.filter((n) => n !== name) : [...skillPins.value, name]
  storage_set(PINS_KEY, JSON.stringify(skillPins.value))
}

export function set_sort(sort: Sort) {
  skillSort.value = sort
  storage_set(SORT_KEY, sort)
}

export function set_main_store(path: string | null) {
  mainStorePref.value = path
  if (path === null) storage_remove(MAIN_KEY)
  else storage_set(MAIN_KEY, path)
}
