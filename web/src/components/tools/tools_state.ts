// What the Tools view keeps while the page lives: its tab, agent filter,
// search text, chosen project, the installed agents and the width of its
// list column.
import { computed, ref, type Ref } from 'vue'
import type { Agent, CommandLayer } from '../../model/commands'
import type { ProjectSummary } from '../../model/nav/projects'
import {
  TOOLS_LIST_WIDTH_KEY,
  TOOLS_PROJECT_KEY,
  installed_agents,
  read_tools_list_width,
  tools_list_width,
  type ToolsTab,
} from '../../model/tools_nav'
import { storage_get, storage_remove, storage_set } from '../../composables/preferences'
import { follow_pointer } from '../../composables/pointer_drag'

export function use_tools_state(deps: {
  commands: Pick<CommandLayer, 'call'>
  // The sidebar's project and the projects it lists.
  sidebarProject: Ref<string | null>
  projects: () => ProjectSummary[] | null
}) {
  const tab = ref<ToolsTab>('skills')
  const filter = ref<Agent[]>([]) // empty: all
  const search = ref('') // applied search text
  const pending = ref('') // text in the search field
  const project = ref<string | null>(storage_get(TOOLS_PROJECT_KEY))
  const agents = ref<Agent[]>(['claude', 'codex'])
  const listWidth = ref(read_tools_list_width(storage_get(TOOLS_LIST_WIDTH_KEY), window.innerWidth))
  const notice = ref<{ text: string; error: boolean } | null>(null)
  let agentsKnown = false

  // The folder the tools work in: the chosen project's, else the sidebar's.
  const cwd = computed(() => {
    const key = project.value ?? deps.sidebarProject.value
    return deps.projects()?.find((p) => p.dirName === key)?.displayPath ?? null
  })

  // The list column follows a drag of its resizer and is stored when the
  // drag ends.
  function start_resize(e: PointerEvent) {
    const startW = listWidth.value
    follow_pointer(
      e,
      (dx) => (listWidth.value = tools_list_width(startW + dx, window.innerWidth)),
      () => storage_set(TOOLS_LIST_WIDTH_KEY, String(listWidth.value)),
    )
  }

  // Asked once per page; after a failure both agents are offered and the
  // next opening asks again.
  async function ask_agents() {
    if (agentsKnown) return
    try {
      const reply = await deps.commands.call('tool_surfaces', { cwd: null })
      agents.value = installed_agents(reply)
      agentsKnown = true
    } catch {
      agents.value = ['claude', 'codex']
    }
    filter.value = filter.value.filter((a) => agents.value.includes(a))
  }

  function set_project(key: string | null) {
    project.value = key
    if (key === null) storage_remove(TOOLS_PROJECT_KEY)
    else storage_set(TOOLS_PROJECT_KEY, key)
  }

  // The view opens afresh: no notice, and the installed agents asked for.
  function opened() {
    notice.value = null
    void ask_agents()
  }

  return { tab, filter, search, pending, project, agents, listWidth, notice, cwd, start_resize, set_project, opened }
}
