// Stored preferences: the keys, how each stored text is read (anything
// missing, unreadable or out of range means the default, and nothing is
// written back), the five themes and the shortcut table.

export const KEYS = {
  lang: 'lang',
  theme: 'theme',
  fontScale: 'fontScale:v1',
  showToolCalls: 'showToolCalls:v1',
  showThinking: 'showThinking:v1',
  codexShowInternal: 'codexShowInternalSessions:v1',
  codexShowArchived: 'codexShowArchivedSessions:v1',
  showChatRail: 'showChatRail:v1',
  chatRailCount: 'chatRailCount:v1',
  chatSpacing: 'chatSpacing:v1',
  fontFamily: 'fontFamily:v1',
  backgroundImagePath: 'backgroundImagePath:v1',
  backgroundImageOpacity: 'backgroundImageOpacity:v1',
  backgroundBorderOpacity: 'backgroundBorderOpacity:v1',
  statsScope: 'statsScope:v1',
  statsRange: 'statsRange:v1',
  settingsActiveTab: 'settingsActiveTab:v1',
} as const

export const THEMES = ['light', 'dark', 'system', 'codex', 'dracula'] as const
export type Theme = (typeof THEMES)[number]

export const SETTINGS_TABS = ['general', 'theme', 'shortcuts', 'review-model'] as const
export type SettingsTab = (typeof SETTINGS_TABS)[number]

export const DEFAULT_FONT_SCALE = 14

export interface Preferences {
  theme: Theme
  fontScale: number
  showToolCalls: boolean
  showThinking: boolean
  codexShowInternal: boolean
  codexShowArchived: boolean
  showChatRail: boolean
  chatRailCount: number
  chatSpacing: number
  fontFamily: string
  backgroundImagePath: string | null
  backgroundImageOpacity: number
  backgroundBorderOpacity: number
  statsScope: string
  statsRange: string
  settingsActiveTab: SettingsTab
}

export function read_theme(v: string | null): Theme {
  return (THEMES as readonly string[]).includes(v ?? '') ? (v as Theme) : 'system'
}

const OLD_SCALES: Record<string, number> = { small: 13, normal: 14, large: 15 }

export function read_font_scale(v: string | null): number {
  if (v === null) return DEFAULT_FONT_SCALE
  if (v in OLD_SCALES) return OLD_SCALES[v]
  const n = read_integer(v, 12, 18)
  return n ?? DEFAULT_FONT_SCALE
}

// Flags: "on unless '0'" or "off unless '1'".
export const flag_default_on = (v: string | null) => v !== '0'
export const flag_default_off = (v: string | null) => v === '1'

export function read_integer(v: string | null, min: number, max: number): number | null {
  if (v === null || !/^-?\d+$/.test(v.trim())) return null
  const n = Number(v.trim())
  return n >= min && n <= max ? n : null
}

export function read_chat_spacing(v: string | null): number {
  const n = read_integer(v, 30, 150)
  return n !== null && (n - 30) % 2 === 0 ? n : 100
}

const STATS_SCOPES = ['all', 'claude', 'codex', 'agy', 'grok', 'kimicode', 'opencode', 'pi']

export function read_stats_scope(v: string | null): string {
  if (v === 'kimi') return 'kimicode'
  return v !== null && STATS_SCOPES.includes(v) ? v : 'all'
}

const STATS_RANGES = ['today', 'days7', 'days30', 'month', 'months3', 'months6']

export function read_stats_range(v: string | null): string {
  if (v === null) return 'months3'
  if (STATS_RANGES.includes(v)) return v
  return /^custom:\d{4}-\d{2}-\d{2}:\d{4}-\d{2}-\d{2}$/.test(v) ? v : 'months3'
}

export function read_settings_tab(v: string | null): SettingsTab {
  return (SETTINGS_TABS as readonly string[]).includes(v ?? '') ? (v as SettingsTab) : 'general'
}

// A stored value, or null when there is none or storage is refused.
export function storage_get(key: string): string | null {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function read_preferences(get: (key: string) => string | null): Preferences {
  const bg = get(KEYS.backgroundImagePath)?.trim() ?? ''
  return {
    theme: read_theme(get(KEYS.theme)),
    fontScale: read_font_scale(get(KEYS.fontScale)),
    showToolCalls: flag_default_on(get(KEYS.showToolCalls)),
    showThinking: flag_default_on(get(KEYS.showThinking)),
    codexShowInternal: flag_default_off(get(KEYS.codexShowInternal)),
    codexShowArchived: flag_default_on(get(KEYS.codexShowArchived)),
    showChatRail: flag_default_on(get(KEYS.showChatRail)),
    chatRailCount: read_integer(get(KEYS.chatRailCount), 21, 71) ?? 41,
    chatSpacing: read_chat_spacing(get(KEYS.chatSpacing)),
    fontFamily: get(KEYS.fontFamily) ?? '',
    backgroundImagePath: bg === '' ? null : bg,
    backgroundImageOpacity: read_integer(get(KEYS.backgroundImageOpacity), 0, 100) ?? 40,
    backgroundBorderOpacity: read_integer(get(KEYS.backgroundBorderOpacity), 0, 80) ?? 26,
    statsScope: read_stats_scope(get(KEYS.statsScope)),
    statsRange: read_stats_range(get(KEYS.statsRange)),
    settingsActiveTab: read_settings_tab(get(KEYS.settingsActiveTab)),
  }
}

// The classes a theme puts on the document element.
export function theme_classes(theme: Theme, systemDark: boolean): string[] {
  switch (theme) {
    case 'dark':
      return ['theme-dark']
    case 'system':
      return systemDark ? ['theme-dark'] : []
    case 'codex':
      return ['theme-codex']
    case 'dracula':
      return ['theme-dark', 'theme-dracula']
    default:
      return []
  }
}
export const ALL_THEME_CLASSES = ['theme-dark', 'theme-codex', 'theme-dracula']

export function zoom_factor(fontScale: number): number {
  return fontScale / DEFAULT_FONT_SCALE
}

export interface BackgroundStyle {
  classes: string[]
  image: string | null // the path whose file address becomes --custom-background-image
}

export function background_style(path: string | null): BackgroundStyle {
  if (!path) return { classes: [], image: null }
  const video = path.toLowerCase().endsWith('.mp4')
  return {
    classes: ['has-custom-background', video ? 'has-custom-video-background' : 'has-custom-image-background'],
    image: video ? null : path,
  }
}

// The shortcut table of the settings dialog.
export interface Shortcut {
  group: string
  action: string
  keys: readonly string[] // "Ctrl", "Shift" and one key
}

export const SHORTCUTS: readonly Shortcut[] = [
  { group: 'settings.shortcut.groupGlobal', action: 'settings.reader.globalSearch', keys: ['Ctrl', 'Shift', 'F'] },
  { group: 'settings.shortcut.groupGlobal', action: 'settings.shortcut.escape', keys: ['Esc'] },
  { group: 'settings.shortcut.groupSession', action: 'settings.shortcut.findInSession', keys: ['Ctrl', 'F'] },
  { group: 'settings.shortcut.groupSession', action: 'settings.shortcut.findNext', keys: ['Enter'] },
  { group: 'settings.shortcut.groupSession', action: 'settings.shortcut.findPrev', keys: ['Shift', 'Enter'] },
  { group: 'settings.shortcut.groupSession', action: 'settings.shortcut.closeTab', keys: ['Ctrl', 'W'] },
]

// "Ctrl+Shift+F", or on macOS "⌘⇧F".
export function shortcut_label(keys: readonly string[], mac: boolean): string {
  if (!mac) return keys.join('+')
  return keys.map((k) => (k === 'Ctrl' ? '⌘' : k === 'Shift' ? '⇧' : k)).join('')
}

// The reader's remembered navigation: agent, project key and sidebar width.
export const NAV_KEY = 'tallowmere:reader:nav'
export const SIDEBAR_MIN = 190
export const SIDEBAR_MAX = 420
export const SIDEBAR_DEFAULT = 248

export interface NavState {
  agent: 'claude' | 'codex'
  dir: string | null
  sidebarWidth: number
}

export function clamp_sidebar_width(w: number): number {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(w)))
}

export function read_nav_state(text: string | null): NavState {
  const out: NavState = { agent: 'claude', dir: null, sidebarWidth: SIDEBAR_DEFAULT }
  if (text === null) return out
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    return out
  }
  if (!v || typeof v !== 'object') return out
  const o = v as Record<string, unknown>
  if (o.agent === 'claude' || o.agent === 'codex') out.agent = o.agent
  if (typeof o.dir === 'string') out.dir = o.dir
  if (typeof o.sidebarWidth === 'number' && Number.isFinite(o.sidebarWidth)) {
    out.sidebarWidth = clamp_sidebar_width(o.sidebarWidth)
  }
  return out
}
