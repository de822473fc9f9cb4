// Messages appended while the session is read must not move what the reader
// looks at. Rows above can change when the list grows (the last turn's final
// answer turns into process, virtual rows are measured after rendering), so
// the rows at the top of the viewport are noted before the change and the
// first of them still present is put back at its offset once the new rows
// are rendered and again over the next frames while heights settle.
import { nextTick, toRaw, watch, type ComputedRef, type Ref } from 'vue'
import type { DisplayRow } from '../../model/transcript/viewmodel'
import type { Msg } from '../../model/transcript/types'

export interface RowPlace {
  key: string
  offset: number
}
const ANCHOR_ROWS = 8
const ANCHOR_FRAMES = 4

export interface AppendPlaceDeps {
  scroller: Ref<HTMLElement | null>
  msgs: ComputedRef<readonly Msg[]>
  // The model calls and events placed among the rows.
  anchors: ComputedRef<unknown>
  rows: ComputedRef<readonly DisplayRow[]>
  virtual: () => boolean
  // The virtual list's measured rows, by display index.
  measured: () => readonly ({ start: number } | undefined)[]
  scroll_to: (el: HTMLElement, top: number) => void
  // The top button's animation owns the scroll while it runs.
  top_animating: () => boolean
  // Messages appended end the bottom button's following of the end: that
  // following is for rows measured after the click, and a reader who has
  // reached the bottom keeps their place over an append as any reader does.
  end_bottom_follow: () => void
}

export function use_append_place(deps: AppendPlaceDeps) {
  let anchorFrame = 0
  let anchorGeneration = 0

  function cancel_anchor() {
    anchorGeneration += 1
    if (anchorFrame) cancelAnimationFrame(anchorFrame)
    anchorFrame = 0
  }

  function rows_in_view(el: HTMLElement): RowPlace[] {
    const top = el.getBoundingClientRect().top
    const out: RowPlace[] = []
    for (const slot of el.querySelectorAll<HTMLElement>('.row-slot[data-row-key]')) {
      const r = slot.getBoundingClientRect()
      if (r.bottom > top && slot.dataset.rowKey) out.push({ key: slot.dataset.rowKey, offset: r.top - top })
    }
    out.sort((a, b) => a.offset - b.offset)
    return out.slice(0, ANCHOR_ROWS)
  }

  function put_back(el: HTMLElement, places: readonly RowPlace[]) {
    const top = el.getBoundingClientRect().top
    for (const place of places) {
      const slot = el.querySelector<HTMLElement>(`.row-slot[data-row-key="${CSS.escape(place.key)}"]`)
      if (!slot) continue
      const delta = slot.getBoundingClientRect().top - top - place.offset
      // Through the list's own command, as for the top button: a write behind
      // a virtual list's back would be undone by its next correction.
      if (Math.abs(delta) >= 0.5) deps.scroll_to(el, el.scrollTop + delta)
      return
    }
    // Rows inserted above can move a virtual row out of the rendered range:
    // its measured start puts it back near its place; the next frames refine.
    if (!deps.virtual()) return
    for (const place of places) {
      const at = deps.rows.value.findIndex((r) => r.key === place.key)
      const start = at >= 0 ? deps.measured()[at]?.start : undefined
      if (start === undefined) continue
      deps.scroll_to(el, start - place.offset)
      return
    }
  }

  // The new list continues the old one: the same message objects come first.
  function is_append(list: readonly Msg[], old: readonly Msg[]): boolean {
    return old.length > 0 && list.length > old.length && toRaw(list[0]) === toRaw(old[0]) && toRaw(list[old.length - 1]) === toRaw(old[old.length - 1])
  }

  watch(deps.msgs, (list, old) => {
    if (!old || !is_append(list, old)) return
    deps.end_bottom_follow()
    hold_place()
  })
  // Model calls and events read after the messages add rows above the reader
  // too: the same rule keeps the place.
  watch(deps.anchors, (now, old) => {
    if (now || old) hold_place()
  })
  function hold_place() {
    const el = deps.scroller.value
    if (!el || deps.top_animating() || el.scrollTop <= 0) return
    const places = rows_in_view(el)
    if (places.length === 0) return
    cancel_anchor()
    const generation = anchorGeneration
    void nextTick(() => {
      if (generation !== anchorGeneration) return
      put_back(el, places)
      let left = ANCHOR_FRAMES
      const step = () => {
        if (generation !== anchorGeneration) return
        put_back(el, places)
        left -= 1
        anchorFrame = left > 0 ? requestAnimationFrame(step) : 0
      }
      anchorFrame = requestAnimationFrame(step)
    })
  }

  return { rows_in_view, put_back, cancel_anchor }
}
