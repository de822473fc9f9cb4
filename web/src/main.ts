// Start of the page. This first script is kept small (no framework, no
// texts): it sends the first project list's request as soon as the page has
// read it, then loads the rest (start.ts) while the answer is on its way.
import { call_ahead } from './model/ahead'
import { NAV_KEY, read_nav_state, read_preferences, storage_get } from './model/prefs'
import { project_list_args } from './model/nav/projects'
import './styles/main.css'
import './styles/markdown.css'

const bridge = window.__TALLOWMERE__ ?? null
const args = project_list_args(read_nav_state(storage_get(NAV_KEY)).agent, read_preferences(storage_get))
const first = bridge ? call_ahead(bridge, 'list_projects', args) : null

void import('./start').then(({ start }) => start(first))
