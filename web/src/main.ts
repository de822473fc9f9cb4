// Start of the page: the first project list asked for, preferences (nothing
// is drawn before the theme, language and size are known), then the platform
// class, the link guard, and the root component.
import { createApp } from 'vue'
import App from './App.vue'
import { apply_preferences, readOnlyPrefs, storage_get, use_zoomer } from './composables/preferences'
import { CommandLayer } from './model/commands'
import { NAV_KEY, read_nav_state } from './model/prefs'
import { project_list_args } from './model/nav/projects'
import { vTip } from './components/tooltip'
import './styles/main.css'
import './styles/markdown.css'

const commands = new CommandLayer(window.__TALLOWMERE__ ?? null)
// The first project list is asked for before the interface is built: its
// answer is on its way while the components mount.
commands.prefetch('list_projects', project_list_args(read_nav_state(storage_get(NAV_KEY)).agent, readOnlyPrefs))
use_zoomer((factor) => commands.set_zoom(factor))
apply_preferences()

if (navigator.platform.startsWith('Mac')) document.documentElement.classList.add('is-macos')

// Links never navigate the web view.
document.addEventListener('click', (e) => {
  const link = (e.target as Element | null)?.closest?.('a[href]')
  if (link) e.preventDefault()
})

const app = createApp(App)
app.provide('commands', commands)
app.directive('tip', vTip)
app.mount('#app')
