// Start of the page: preferences first (nothing is drawn before the theme,
// language and size are known), then the platform class, the link guard,
// and the root component.
import { createApp } from 'vue'
import App from './App.vue'
import { apply_preferences, use_zoomer } from './composables/preferences'
import { CommandLayer } from './model/commands'
import { vTip } from './components/tooltip'
import './styles/main.css'
import './styles/markdown.css'

const commands = new CommandLayer(window.__TALLOWMERE__ ?? null)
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
