import { describe, expect, it } from 'vitest'
import { installed_agents, read_tools_list_width, toggle_agent, tools_list_width } from '../src/model/tools_nav'

describe('tool navigation', () => {
  it.each([
    [[{ agent: 'codex', installed: true }, { agent: 'claude', installed: false }], ['codex']],
    [[{ agent: 'codex', installed: true }, { agent: 'claude', installed: true }, { agent: 'kimi', installed: true }], ['claude', 'codex']],
    [[], []],
    ['error text', ['claude', 'codex']],
    [null, ['claude', 'codex']],
  ])('offers the installed agents of %j', (reply, want) => {
    expect(installed_agents(reply)).toEqual(want)
  })

  it('adds and removes one agent per click, keeping the order', () => {
    expect(toggle_agent([], 'codex')).toEqual(['codex'])
    expect(toggle_agent(['codex'], 'claude')).toEqual(['claude', 'codex'])
    expect(toggle_agent(['claude', 'codex'], 'claude')).toEqual(['codex'])
  })

  it.each([
    [null, 1400, 320],
    ['100', 1400, 240],
    ['900', 1400, 560],
    ['500', 800, 380],
    ['500', 500, 240],
    ['abc', 1400, 320],
  ])('stored width %j in a window of %d gives %d', (stored, win, want) => {
    expect(read_tools_list_width(stored, win)).toBe(want)
  })

  it('clamps a dragged width', () => {
    expect(tools_list_width(250.4, 1400)).toBe(250)
  })
})
