// Rules shared by the MCP and Skills panels: paths shortened against the home
// folder, agent labels, and the notify signature both panels emit.
import { AGENT_LABELS, type Agent } from '../commands'

export type Notify = (text: string, isError: boolean) => void

// "~" for the home folder itself, "~" and the rest beneath it; others as they are.
export function home_short(path: string | null | undefined, home: string | null | undefined): string {
  if (!path) return ''
  const h = (home ?? '').replace(/[\\/]+$/, '')
  if (!h) return path
  if (path === h || path.replace(/[\\/]+$/, '') === h) return '~'
  if (path.startsWith(h) && (path[h.length] === '/' || path[h.length] === '\\')) return '~' + path.slice(h.length)
  return path
}

export function agent_long(agent: string): string {
  return AGENT_LABELS[agent as Agent]?.label ?? agent
}

export function agent_short(agent: string): string {
  return AGENT_LABELS[agent as Agent]?.short ?? agent
}

// A path lies in a folder when it equals it (trailing separators of the folder
// ignored) or continues it after a separator.
export function path_in(path: string, folder: string): boolean {
  const f = folder.replace(/[\\/]+$/, '')
  if (f === '') return false
  if (path === f || path.replace(/[\\/]+$/, '') === f) return true
  return path.startsWith(f) && (path[f.length] === '/' || path[f.length] === '\\')
}

// The refusals of a project folder that the tool commands cannot use (gone
// from the disk, or not a project of either agent), with their texts' keys.
export const SCOPE_ERRORS: Readonly<Record<string, string>> = {
  'The selected workspace is no longer available': 'tools.scopeGone',
  'Select a discovered Codex or Claude Code workspace first': 'tools.scopeUnknown',
}

// The folder the panels work in after the project folder was tried: the
// project's when it was accepted (or refused for any other reason, which the
// panels then show themselves), else none, with the refusal to show above
// the user-level configuration.
export function usable_cwd(cwd: string | null, error: string): { cwd: string | null; error: string } {
  return Object.prototype.hasOwnProperty.call(SCOPE_ERRORS, error) ? { cwd: null, error } : { cwd, error: '' }
}

// The text cut into pieces, those equal (ignoring case) to the trimmed query marked.
export function highlight_parts(text: string, query: string): { text: string; hit: boolean }[] {
  const q = query.trim().toLowerCase()
  if (!q) return [{ text, hit: false }]
  const lower = text.toLowerCase()
  const out: { text: string; hit: boolean }[] = []
  let at = 0
  for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, i + q.length)) {
    if (i > at) out.push({ text: text.slice(at, i), hit: false })
    out.push({ text: text.slice(i, i + q.length), hit: true })
    at = i + q.length
  }
  if (at < text.length) out.push({ text: text.slice(at), hit: false })
  return out
}
