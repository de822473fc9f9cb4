// The preference store of the page: reads the stored preferences once,
// applies them to the document before the interface mounts, and offers each
// as a shared reactive value whose setter stores it.
import { ref, type Ref } from 'vue'
import { local_file_url } from '../model/commands'
import { set_format_locale } from '../model/format'
import { initial_language, translate, type TextValues } from '../model/i18n'
import {
  ALL_THEME_CLASSES,
  KEYS,
  background_style,
  read_preferences,
  storage_get,
  theme_classes,
  zoom_factor,
  type Preferences,
  type SettingsTab,
  type Theme,
} from '../model/prefs'

export { storage_get }

export function storage_remove(key: string): void {
  try {
    window.localStorage.removeItem(key)
  } catch {
    // storage refused: nothing stored to remove
  }
}

export function storage_set(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

const initial: Preferences = read_preferences(storage_get)

export const language: Ref<string> = ref(
  initial_language(storage_get(KEYS.lang), navigator.languages?.length ? navigator.languages : [navigator.language]),
)
set_format_locale(language.value)
export const theme: Ref<Theme> = ref(initial.theme)
export const fontScale: Ref<number> = ref(initial.fontScale)
export const showToolCalls: Ref<boolean> = ref(initial.showToolCalls)
export const showThinking: Ref<boolean> = ref(initial.showThinking)
export const statsScope: Ref<string> = ref(initial.statsScope)
export const statsRange: Ref<string> = ref(initial.statsRange)
export const readOnlyPrefs: Readonly<Preferences> = initial

// Translation bound to the current language; reading it inside a render
// makes that render follow language changes.
export function t(key: string, values?: TextValues): string {
  return translate(language.value, key, values)
}

export function set_language(code: string): void {
  set_format_locale(code)
  language.value = code
  storage_set(KEYS.lang, code)
}

let darkQuery: MediaQueryList | null = null

function apply_theme(): void {
  const root = document.documentElement
  root.classList.remove(...ALL_THEME_CLASSES)
  const classes = theme_classes(theme.value, darkQuery?.matches ?? false)
  if (classes.length) root.classList.add(...classes)
}

export function set_theme(value: Theme): void {
  theme.value = value
  storage_set(KEYS.theme, value)
  apply_theme()
}

// The text size is stored at once; the zoom follows when the settings
// dialog closes (while it is open only its preview shows the new size).
export function set_font_scale(value: number): void {
  fontScale.value = value
  storage_set(KEYS.fontScale, String(value))
}

export function set_show_tool_calls(on: boolean): void {
  showToolCalls.value = on
  storage_set(KEYS.showToolCalls, on ? '1' : '0')
}

export function set_show_thinking(on: boolean): void {
  showThinking.value = on
  storage_set(KEYS.showThinking, on ? '1' : '0')
}

export function set_stats_scope(value: string): void {
  statsScope.value = value
  storage_set(KEYS.statsScope, value)
}

export function set_stats_range(value: string): void {
  statsRange.value = value
  storage_set(KEYS.statsRange, value)
}

export function stored_settings_tab(): SettingsTab {
  return read_preferences(storage_get).settingsActiveTab
}

export function store_settings_tab(tab: SettingsTab): void {
  storage_set(KEYS.settingsActiveTab, tab)
}

// The zoom goes to the web view through the shell; when that call fails or
// is refused, the body's CSS zoom takes the factor instead.
let zoomer: ((factor: number) => Promise<boolean>) | null = null

export function use_zoomer(fn: (factor: number) => Promise<boolean>): void {
  zoomer = fn
}

// The factor of the body's CSS zoom: 1 while the web view zooms the page
// itself, whose pointer and box coordinates are then already the page's own.
let cssZoom = 1

export async function apply_zoom(): Promise<void> {
  const factor = zoom_factor(fontScale.value)
  document.documentElement.style.setProperty('--app-zoom', String(factor))
  const done = zoomer ? await zoomer(factor) : false
  cssZoom = done ? 1 : factor
  if (done) document.body.style.removeProperty('zoom')
  else document.body.style.setProperty('zoom', String(factor))
}

// What positions taken from the pointer or from boxes are divided by.
export function current_zoom(): number {
  return cssZoom
}

function apply_rest(): void {
  const style = document.documentElement.style
  style.setProperty('--chat-spacing-scale', String(initial.chatSpacing / 100))
  if (initial.fontFamily) document.documentElement.style.fontFamily = initial.fontFamily
  const bg = background_style(initial.backgroundImagePath)
  const cl = document.documentElement.classList
  cl.remove('has-custom-background', 'has-custom-image-background', 'has-custom-video-background')
  if (bg.classes.length) cl.add(...bg.classes)
  if (bg.image) style.setProperty('--custom-background-image', `url("${file_address(bg.image)}")`)
  else style.removeProperty('--custom-background-image')
  style.setProperty('--custom-background-opacity', `${initial.backgroundImageOpacity}%`)
  style.setProperty('--custom-background-border-opacity', `${initial.backgroundBorderOpacity}%`)
}

function file_address(path: string): string {
  return local_file_url(path)
}

// Start of the page: everything applied before anything is drawn.
export function apply_preferences(): void {
  darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null
  darkQuery?.addEventListener('change', () => {
    if (theme.value === 'system') apply_theme()
  })
  apply_theme()
  apply_zoom()
  apply_rest()
}
