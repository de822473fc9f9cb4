// The parts of a transcript's view model that depend on its messages alone
// (turns, tool pairing, script nesting, child sessions), kept per list of
// messages. A long list read afresh has them built one per task before the
// view takes it, so that the page is never frozen for all of them at once.
import type { Msg } from './types'
import { build_child_index, type ChildSessionIndex } from './children'
import { build_turns, nest_scripts, pair_tools, type ExecutionTurn, type ScriptNesting, type ToolPairing } from './viewmodel'

interface Prepared {
  turns?: ExecutionTurn[]
  pairing?: ToolPairing
  nesting?: ScriptNesting
  children?: ChildSessionIndex
}

const prepared = new WeakMap<readonly Msg[], Prepared>()

function entry(msgs: readonly Msg[]): Prepared {
  let e = prepared.get(msgs)
  if (!e) prepared.set(msgs, (e = {}))
  return e
}

export function turns_of(msgs: readonly Msg[]): ExecutionTurn[] {
  const e = entry(msgs)
  return (e.turns ??= build_turns(msgs))
}

export function pairing_of(msgs: readonly Msg[]): ToolPairing {
  const e = entry(msgs)
  return (e.pairing ??= pair_tools(msgs, turns_of(msgs)))
}

export function nesting_of(msgs: readonly Msg[]): ScriptNesting {
  const e = entry(msgs)
  return (e.nesting ??= nest_scripts(msgs, turns_of(msgs)))
}

export function children_of(msgs: readonly Msg[]): ChildSessionIndex {
  const e = entry(msgs)
  return (e.children ??= build_child_index(msgs, turns_of(msgs), pairing_of(msgs)))
}

// From this many messages a list read afresh is prepared in steps.
export const PREPARED_MESSAGES = 4000

// Builds the four parts of a long list, each in a task of its own.
export async function prepare_model(msgs: readonly Msg[]): Promise<void> {
  if (msgs.length < PREPARED_MESSAGES) return
  const next_task = () => new Promise<void>((done) => setTimeout(done, 0))
  for (const step of [turns_of, pairing_of, nesting_of, children_of]) {
    await next_task()
    step(msgs)
  }
}
