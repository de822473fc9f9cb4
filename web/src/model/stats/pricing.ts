// The price table's status, shared by the page: read (keeping the previous
// status when the command fails), refreshed from the retry button, and the
// rules of the poll that waits for a table still loading.
import type { CommandLayer } from '../commands'
import type { PricingStatus } from './summary'

export const POLL_BUDGET = 45
export const POLL_INTERVAL_MS = 1000

export function initial_pricing_status(): PricingStatus {
  return { loaded: false, fetching: false, lastError: null, modelCount: 0, generation: 0 }
}

type Commands = Pick<CommandLayer, 'call'>

export class PricingState {
  constructor(readonly status: { value: PricingStatus } = { value: initial_pricing_status() }) {}

  async read(commands: Commands): Promise<PricingStatus> {
    try {
      const reply = (await commands.call('pricing_status')) as PricingStatus
      if (reply && typeof reply === 'object') this.status.value = reply
    } catch {
      // keep the previous status
    }
    return this.status.value
  }

  // The model count; the status is read again after success or failure, and
  // a failure is passed on after that read.
  async refresh(commands: Commands): Promise<number> {
    try {
      const n = Number(await commands.call('refresh_pricing'))
      await this.read(commands)
      return n
    } catch (err) {
      await this.read(commands)
      throw err
    }
  }
}

// The poll goes on while the table is being fetched, or neither loaded nor failed.
export function keep_polling(s: PricingStatus): boolean {
  return s.fetching || (!s.loaded && s.lastError === null)
}

export function should_recompute(s: PricingStatus, usedGeneration: number): boolean {
  return s.loaded && !s.fetching && s.generation !== usedGeneration
}
