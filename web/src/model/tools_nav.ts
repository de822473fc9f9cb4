// State rules of the tool navigation and the tool top bar: which agents the
// filter offers, how a click changes the filter, and the width of the tools
// list column.
import { AGENTS, type Agent } from './commands'

export const TOOLS_TABS = ['mcp', 'skills'] as const
export type ToolsTab = (typeof TOOLS_TABS)[number]

export const TOOLS_PROJECT_KEY = 'toolsProject:v1'
export const TOOLS_LIST_WIDTH_KEY = 'toolsListWidth:v1'

// The agents of a tool_surfaces reply that are installed, restricted to the
// two agents of this edition; without a usable reply, both.
export function installed_agents(reply: unknown): Agent[] {
  if (!Array.isArray(reply)) return [...AGENTS]
  const out: Agent[] = []
  for (const s of reply as { agent?: unknown; installed?: unknown }[]) {
    if (s && s.installed === true && (s.agent === 'claude' || s.agent === 'codex') && !out.includes(s.agent)) {
      out.push(s.agent)
    }
  }
  return AGENTS.filter((a) => out.includes(a))
}

// An empty filter means every agent; a click adds or removes one.
export function toggle_agent(filter: readonly Agent[], agent: Agent): Agent[] {
  return filter.includes(agent) ? filter.filter((a) => a !== agent) : AGENTS.filter((a) => a === agent || filter.includes(a))
}

export function tools_list_width(width: number, windowWidth: number): number {
  const max = Math.min(560, Math.max(240, windowWidth - 420))
  return Math.min(max, Math.max(240, Math.round(width)))
}

export function read_tools_list_width(stored: string | null, windowWidth: number): number {
  const n = stored !== null && /^\d+$/.test(stored) ? Number(stored) : 320
  return tools_list_width(n, windowWidth)
}
