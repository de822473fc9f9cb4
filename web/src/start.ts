// The rest of the page's start (after main.ts): preferences (nothing is drawn
// before the theme, language and size are known), the platform class, the
// link guard, and the root component.
import { createApp } from 'vue'
import App from './App.vue'
import { apply_preferences, use_zoomer } from './composables/preferences'
import { CommandLayer } from './model/commands'
import type { AheadCall } from './model/ahead'
import { vTip } from './components/tooltip'

export function start(first: AheadCall | null): void {
  const commands = new CommandLayer(window.__TALLOWMERE__ ?? null)
  // The first project list, asked for by main.ts, is taken by the sidebar's
  // first call.
  commands.adopt(first)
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
}
