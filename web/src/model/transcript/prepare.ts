// The parts of a transcript's view model that depend on its messages alone
// (turns, tool pairing, script nesting, child sessions, execution times, the
// count of prompts, the prompt rail, block keys), kept per list of
// messages. A long list read afresh has them built one per task before the
// view takes it, so that the page is never frozen for all of them at once.
import type { Block, Msg } from './types'
import { build_child_index, type ChildSessionIndex } from './children'
import { ExecutionTimes } from './timing'
import { rail_prompts, type RailPrompt } from './find'
import { build_turns, is_prompt, nest_scripts, pair_tools, turn_order, type ExecutionTurn, type ScriptNesting, type ToolPairing } from './viewmodel'

interface Prepared {
  // Whether each message is a prompt, and the message indices in turn order:
  // several parts walk them.
  promptFlags?: boolean[]
  order?: number[]
  blockKeys?: WeakMap<Block, string>
  execTimes?: ExecutionTimes
  prompts?: number
  rail?: RailPrompt[]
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

function prompt_flags_of(msgs: readonly Msg[]): boolean[] {
  const e = entry(msgs)
  return (e.promptFlags ??= msgs.map(is_prompt))
}

function order_of(msgs: readonly Msg[]): number[] {
  const e = entry(msgs)
  return (e.order ??= turn_order(msgs.length, turns_of(msgs)))
}

export function turns_of(msgs: readonly Msg[]): ExecutionTurn[] {
  const e = entry(msgs)
  return (e.turns ??= build_turns(msgs, false, prompt_flags_of(msgs)))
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
  return (e.children ??= build_child_index(msgs, turns_of(msgs), pairing_of(msgs), [], order_of(msgs)))
}

export function execution_times_of(msgs: readonly Msg[]): ExecutionTimes {
  const e = entry(msgs)
  return (e.execTimes ??= new ExecutionTimes(msgs))
}

export function prompt_count_of(msgs: readonly Msg[]): number {
  const e = entry(msgs)
  if (e.prompts === undefined) {
    let n = 0
    for (const p of prompt_flags_of(msgs)) if (p) n++
    e.prompts = n
  }
  return e.prompts
}

export function rail_prompts_of(msgs: readonly Msg[]): RailPrompt[] {
  const e = entry(msgs)
  return (e.rail ??= rail_prompts(msgs, turns_of(msgs), order_of(msgs), prompt_flags_of(msgs)))
}

// The key of each block of the messages, by its message's index and its own
// ("block:3:1"): the open state of its part is kept under it.
export function block_keys_of(msgs: readonly Msg[]): WeakMap<Block, string> {
  const e = entry(msgs)
  if (!e.blockKeys) {
    const keys = new WeakMap<Block, string>()
    add_block_keys(keys, msgs, 0, msgs.length)
    e.blockKeys = keys
  }
  return e.blockKeys
}

export function block_key_at(message: number, block: number): string {
  return `block:${message}:${block}`
}

function add_block_keys(keys: WeakMap<Block, string>, msgs: readonly Msg[], from: number, to: number): void {
  for (let i = from; i < to; i++) {
    const blocks = msgs[i].blocks
    for (let j = 0; j < blocks.length; j++) keys.set(blocks[j], block_key_at(i, j))
  }
}

// From this many messages a list read afresh is prepared in steps.
export const PREPARED_MESSAGES = 4000

// Builds six parts of a long list, each in a task of its own. The keys of
// its blocks are left for later: rows ask a block's key with its message's
// index, and only a jump from elsewhere needs them all; so are the execution
// times, which the rows shown ask message by message.
export async function prepare_model(msgs: readonly Msg[]): Promise<void> {
  if (msgs.length < PREPARED_MESSAGES) return
  const next_task = () => new Promise<void>((done) => setTimeout(done, 0))
  for (const step of [turns_of, pairing_of, nesting_of, children_of, prompt_count_of, rail_prompts_of]) {
    await next_task()
    step(msgs)
  }
}
