import { describe, expect, it } from 'vitest'
import {
  KEYS,
  SHORTCUTS,
  background_style,
  read_nav_state,
  read_preferences,
  shortcut_label,
  theme_classes,
  zoom_factor,
} from '../src/model/prefs'

const prefs = (stored: Record<string, string>) => read_preferences((k) => stored[k] ?? null)

describe('stored preferences', () => {
  it('gives the defaults when nothing is stored', () => {
    const p = prefs({})
    expect(p).toMatchObject({
      theme: 'system', fontScale: 14, showToolCalls: true, showThinking: true, codexShowInternal: false,
      codexShowArchived: true, showChatRail: true, chatRailCount: 41, chatSpacing: 100, fontFamily: '',
      backgroundImagePath: null, backgroundImageOpacity: 40, backgroundBorderOpacity: 26, statsScope: 'all',
      statsRange: 'months3', settingsActiveTab: 'general',
    })
  })

  it.each([
    [KEYS.fontScale, 'large', 'fontScale', 15],
    [KEYS.fontScale, 'small', 'fontScale', 13],
    [KEYS.fontScale, '20', 'fontScale', 14],
    [KEYS.fontScale, '17', 'fontScale', 17],
    [KEYS.fontScale, '16.5', 'fontScale', 14],
    [KEYS.chatSpacing, '31', 'chatSpacing', 100],
    [KEYS.chatSpacing, '32', 'chatSpacing', 32],
    [KEYS.chatSpacing, '152', 'chatSpacing', 100],
    [KEYS.theme, 'dracula', 'theme', 'dracula'],
    [KEYS.theme, 'solarized', 'theme', 'system'],
    [KEYS.showToolCalls, '0', 'showToolCalls', false],
    [KEYS.showToolCalls, 'false', 'showToolCalls', true],
    [KEYS.codexShowInternal, '1', 'codexShowInternal', true],
    [KEYS.codexShowInternal, 'true', 'codexShowInternal', false],
    [KEYS.chatRailCount, '20', 'chatRailCount', 41],
    [KEYS.chatRailCount, '71', 'chatRailCount', 71],
    [KEYS.statsRange, 'custom:2025-01-01:2025-02-01', 'statsRange', 'custom:2025-01-01:2025-02-01'],
    [KEYS.statsRange, 'custom:2025-1-1:2025-2-1', 'statsRange', 'months3'],
    [KEYS.statsRange, 'days7', 'statsRange', 'days7'],
    [KEYS.statsScope, 'kimi', 'statsScope', 'kimicode'],
    [KEYS.statsScope, 'nobody', 'statsScope', 'all'],
    [KEYS.settingsActiveTab, 'shortcuts', 'settingsActiveTab', 'shortcuts'],
    [KEYS.settingsActiveTab, 'storage', 'settingsActiveTab', 'general'],
    [KEYS.backgroundImagePath, '   ', 'backgroundImagePath', null],
    [KEYS.backgroundImagePath, ' /p/a.png ', 'backgroundImagePath', '/p/a.png'],
    [KEYS.backgroundBorderOpacity, '81', 'backgroundBorderOpacity', 26],
  ] as const)('%s = %j gives %s %j', (key, value, field, want) => {
    expect(prefs({ [key]: value })[field]).toEqual(want)
  })

  it.each([
    ['light', false, []],
    ['dark', false, ['theme-dark']],
    ['system', false, []],
    ['system', true, ['theme-dark']],
    ['codex', true, ['theme-codex']],
    ['dracula', false, ['theme-dark', 'theme-dracula']],
  ] as const)('theme %s (system dark %s) sets %j', (theme, dark, want) => {
    expect(theme_classes(theme, dark)).toEqual(want)
  })

  it('zooms by the text size over 14', () => {
    expect(zoom_factor(14)).toBe(1)
    expect(zoom_factor(18)).toBeCloseTo(18 / 14)
  })

  it('tells image from video backgrounds', () => {
    expect(background_style('/a/b.MP4')).toEqual({
      classes: ['has-custom-background', 'has-custom-video-background'],
      image: null,
    })
    expect(background_style('/a/b.png').classes).toContain('has-custom-image-background')
    expect(background_style(null)).toEqual({ classes: [], image: null })
  })

  it('reads the navigation state with the sidebar width clamped', () => {
    expect(read_nav_state('{"agent":"codex","dir":"k","sidebarWidth":1000}')).toEqual({ agent: 'codex', dir: 'k', sidebarWidth: 420 })
    expect(read_nav_state('{"sidebarWidth":100}').sidebarWidth).toBe(190)
    expect(read_nav_state('{"agent":"kimi"}').agent).toBe('claude')
    expect(read_nav_state('not json')).toEqual({ agent: 'claude', dir: null, sidebarWidth: 248 })
  })

  it('labels shortcuts for each platform', () => {
    expect(SHORTCUTS.map((s) => shortcut_label(s.keys, false))).toEqual(['Ctrl+Shift+F', 'Esc', 'Ctrl+F', 'Enter', 'Shift+Enter', 'Ctrl+W'])
    expect(shortcut_label(['Ctrl', 'Shift', 'F'], true)).toBe('⌘⇧F')
  })
})
