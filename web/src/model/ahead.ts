// A call sent ahead of the one that will take its answer. Kept apart from the
// command layer so that the page's first script can send one without loading
// the rest of it.
import type { Bridge } from './commands'

// `key` is the call's arguments as JSON.
export interface AheadCall {
  readonly command: string
  readonly key: string
  readonly answer: Promise<unknown>
}

export function call_ahead(bridge: Bridge, command: string, args: Record<string, unknown>): AheadCall {
  const answer = bridge.invoke(command, args)
  answer.catch(() => {}) // the call that takes it sees the failure
  return { command, key: JSON.stringify(args), answer }
}
