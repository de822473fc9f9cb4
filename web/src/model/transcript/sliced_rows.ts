// The rows of a long transcript (PREPARED_MESSAGES or more) built a slice per task when its messages
// arrive (the whole list after its first screen, an append, model calls read
// late): the rows shown so far stay on screen meanwhile, and the page keeps
// drawing frames and taking input. A change the reader makes (a toggle, a
// collapsed turn) is answered at once, as a short list always is.
import { PREPARED_MESSAGES } from './prepare'
import { row_list_steps, run_steps, type Context, type RowList, type Steps } from './viewmodel'

// The work of one slice, in milliseconds.
export const SLICE_MS = 30

interface Built {
  ctx: Context
  list: RowList
}

export class SlicedRows {
  private last: Built | null = null
  private building: { ctx: Context; steps: Steps<RowList>; timer: ReturnType<typeof setTimeout> | null } | null = null

  // done: the rows of the context last asked for are ready.
  constructor(
    private readonly done: () => void,
    private readonly sliceMs = SLICE_MS,
  ) {}

  // True while newer rows are being built than those answered.
  get pending(): boolean {
    return this.building !== null
  }

  // The rows of ctx when they are built, else those shown so far while
  // ctx's are built in slices.
  rows_of(ctx: Context): RowList {
    const last = this.last
    if (last && last.ctx === ctx) return last.list
    if (this.building?.ctx === ctx) return last!.list
    this.cancel()
    if (!last || !this.takes_in_slices(last.ctx, ctx)) {
      const list = run_steps(row_list_steps(ctx))
      this.last = { ctx, list }
      return list
    }
    const building = { ctx, steps: row_list_steps(ctx), timer: null as ReturnType<typeof setTimeout> | null }
    const slice = () => {
      building.timer = null
      const until = performance.now() + this.sliceMs
      let step = building.steps.next()
      while (!step.done && performance.now() < until) step = building.steps.next()
      if (!step.done) {
        building.timer = setTimeout(slice, 0)
        return
      }
      this.building = null
      this.last = { ctx, list: step.value }
      this.done()
    }
    building.timer = setTimeout(slice, 0)
    this.building = building
    return last.list
  }

  cancel(): void {
    if (this.building?.timer) clearTimeout(this.building.timer)
    this.building = null
  }

  // New messages of a long list, or model calls and events anchored anew,
  // with rows on screen whose indices hold in the new list (it is no
  // shorter); the reader's own changes keep the same messages and anchors.
  private takes_in_slices(before: Context, now: Context): boolean {
    if (now.msgs.length < PREPARED_MESSAGES || now.msgs.length < before.msgs.length) return false
    if (before.msgs.length === 0) return false
    return before.msgs !== now.msgs || before.anchors !== now.anchors
  }
}
