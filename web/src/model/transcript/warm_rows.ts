// Which rows of a virtual transcript stay mounted. Mounting a row is the
// dear part of a scroll frame (its components, the Markdown's HTML, its
// first layout), so rows are not only those in view: the rows a screen or
// so on either side are mounted a few at a time while the reader pauses,
// and kept while they stay near, so that a jump of a screen lands on rows
// that are already there instead of building them all inside one frame.

export interface Span {
  start: number // first index
  end: number // last index, inclusive
}

export interface Placed {
  start: number
  end: number
}

// The first item whose end lies below `y` (items are in order and do not
// overlap); `items.length` when none.
export function first_ending_after(items: readonly Placed[], y: number): number {
  let lo = 0
  let hi = items.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    if (items[mid].end <= y) lo = mid + 1
    else hi = mid
  }
  return lo
}

// The items that meet the band [from, to), or null when none does.
export function span_of_band(items: readonly Placed[], from: number, to: number): Span | null {
  if (items.length === 0 || to <= from) return null
  const start = first_ending_after(items, from)
  if (start >= items.length || items[start].start >= to) return null
  let end = first_ending_after(items, to) // the first item reaching past `to`
  if (end >= items.length || items[end].start >= to) end -= 1
  return { start, end: Math.max(start, end) }
}

// The indices to mount: the rows in view with their overscan, and of the
// kept rows those still inside `near` (rows that drifted away are let go).
export function mounted_indexes(view: Span, overscan: number, count: number, kept: Span | null, near: Span | null): number[] {
  if (count <= 0) return []
  let start = Math.max(0, view.start - overscan)
  let end = Math.min(count - 1, view.end + overscan)
  if (kept && near) {
    const ks = Math.max(kept.start, near.start, 0)
    const ke = Math.min(kept.end, near.end, count - 1)
    // Only a kept span that touches the view's extends it: a hole between
    // the two would leave rows unmounted in the middle of the mounted ones.
    if (ks <= ke && ks <= end + 1 && ke >= start - 1) {
      start = Math.min(start, ks)
      end = Math.max(end, ke)
    }
  }
  const out: number[] = []
  for (let i = start; i <= end; i++) out.push(i)
  return out
}

// The next kept span on the way from `mounted` to `target`: at most `by`
// more rows, first on the side the reader is heading to; null once every
// row of the target is mounted.
export function grow_toward(mounted: Span, target: Span, forward: boolean, by: number): Span | null {
  const below = Math.max(0, target.end - mounted.end)
  const above = Math.max(0, mounted.start - target.start)
  if (below === 0 && above === 0) return null
  let start = mounted.start
  let end = mounted.end
  let left = by
  const take_below = () => {
    const n = Math.min(left, below)
    end += n
    left -= n
  }
  const take_above = () => {
    const n = Math.min(left, above)
    start -= n
    left -= n
  }
  if (forward) {
    take_below()
    take_above()
  } else {
    take_above()
    take_below()
  }
  return { start, end }
}
