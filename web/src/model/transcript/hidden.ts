// Hidden messages of a session, kept in local storage under "hidden:" + path
// as a JSON array of message keys; unreadable storage counts as empty.
export function hidden_key(path: string): string {
  return `hidden:${path}`
}

export function parse_hidden(stored: string | null): Set<string> {
  if (!stored) return new Set()
  try {
    const v = JSON.parse(stored) as unknown
    return Array.isArray(v) ? new Set(v.filter((x): x is string => typeof x === 'string')) : new Set()
  } catch {
    return new Set()
  }
}

// The stored text for a set, or null when the entry should be removed.
export function store_hidden(set: ReadonlySet<string>): string | null {
  return set.size === 0 ? null : JSON.stringify([...set])
}
