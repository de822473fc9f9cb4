import { describe, expect, it } from 'vitest'
import { grow_toward, mounted_indexes, span_of_band, type Span } from '../src/model/transcript/warm_rows'

// Rows of the given heights laid end to end from 0.
function placed(heights: number[]) {
  let at = 0
  return heights.map((h) => {
    const item = { start: at, end: at + h }
    at += h
    return item
  })
}

describe('rows kept mounted around a virtual transcript', () => {
  const rows = placed([100, 20, 300, 100, 100]) // starts 0, 100, 120, 420, 520; ends at 620

  it.each<[string, number, number, Span | null]>([
    ['a band inside one row', 130, 200, { start: 2, end: 2 }],
    ['a band ending exactly where a row starts leaves that row out', 0, 100, { start: 0, end: 0 }],
    ['a band starting exactly where a row ends leaves that row out', 100, 121, { start: 1, end: 2 }],
    ['a band reaching above the first row', -500, 50, { start: 0, end: 0 }],
    ['a band reaching past the last row', 500, 5000, { start: 3, end: 4 }],
    ['a band below every row', 620, 700, null],
    ['an empty band', 300, 300, null],
  ])('%s', (_name, from, to, want) => {
    expect(span_of_band(rows, from, to)).toEqual(want)
  })

  it('finds no rows in an empty list', () => {
    expect(span_of_band([], 0, 100)).toBeNull()
  })

  it.each<[string, Span, number, number, Span | null, Span | null, number[]]>([
    ['the view with its overscan, clipped to the list', { start: 0, end: 2 }, 2, 4, null, null, [0, 1, 2, 3]],
    ['kept rows beside the view stay', { start: 10, end: 12 }, 1, 100, { start: 5, end: 20 }, { start: 0, end: 99 }, [5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]],
    ['kept rows that drifted away are let go', { start: 10, end: 12 }, 0, 100, { start: 2, end: 20 }, { start: 8, end: 14 }, [8, 9, 10, 11, 12, 13, 14]],
    ['kept rows apart from the view are not mounted across a hole', { start: 50, end: 52 }, 1, 100, { start: 5, end: 20 }, { start: 0, end: 99 }, [49, 50, 51, 52, 53]],
    ['kept rows past the end of a shorter list', { start: 2, end: 3 }, 0, 5, { start: 0, end: 40 }, { start: 0, end: 40 }, [0, 1, 2, 3, 4]],
    ['nothing in an empty list', { start: 0, end: 0 }, 2, 0, { start: 0, end: 3 }, { start: 0, end: 3 }, []],
  ])('%s', (_name, view, overscan, count, kept, near, want) => {
    expect(mounted_indexes(view, overscan, count, kept, near)).toEqual(want)
  })

  it.each<[string, Span, Span, boolean, number, Span | null]>([
    ['reading down grows below first', { start: 10, end: 20 }, { start: 5, end: 30 }, true, 4, { start: 10, end: 24 }],
    ['reading up grows above first', { start: 10, end: 20 }, { start: 5, end: 30 }, false, 4, { start: 6, end: 20 }],
    ['the rest of a slice goes to the other side', { start: 10, end: 20 }, { start: 5, end: 22 }, true, 5, { start: 7, end: 22 }],
    ['never past the target', { start: 10, end: 20 }, { start: 9, end: 21 }, true, 50, { start: 9, end: 21 }],
    ['done once the target is mounted', { start: 5, end: 30 }, { start: 8, end: 25 }, true, 4, null],
  ])('%s', (_name, mounted, target, forward, by, want) => {
    expect(grow_toward(mounted, target, forward, by)).toEqual(want)
  })
})
