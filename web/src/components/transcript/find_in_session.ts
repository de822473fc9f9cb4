// Find in session: the window's find box answered by the view that owns it.
// Matches come from the message data; marks are drawn on the rendered rows
// only, and again after every scroll frame as the virtual list changes rows.
import { computed, inject, nextTick, watch, type ComputedRef, type Ref } from 'vue'
import { jump_row, reveal } from '../../model/transcript/viewmodel'
import type { Msg } from '../../model/transcript/types'
import { FIND_STATE, type FindState } from '../panes/find'
import { current_after, find_matches, step_match, type FindMatch } from '../../model/transcript/find'
import { CURRENT_CLASS, FindMarks } from '../../composables/find_marks'
import type { TranscriptRows } from './transcript_rows'

const FIND_RECOMPUTE_MS = 120
const ROW_WAIT_MS = 16
const ROW_WAIT_TRIES = 20

export interface FindInSessionDeps extends TranscriptRows {
  embedded: () => boolean
  findOwner: () => boolean
  scroller: Ref<HTMLElement | null>
  modelMsgs: ComputedRef<readonly Msg[]>
  // What changes the matches: the scope is watched from the find state.
  shownOptions: readonly Ref<unknown>[]
}

export function use_find_in_session(deps: FindInSessionDeps) {
  const { scroller, rowList, rows, collapsedTurns, expandedGroups } = deps
  const find = deps.embedded() ? null : inject<FindState | null>(FIND_STATE, null)
  const owner = computed(() => !!find && deps.findOwner() && !deps.embedded())
  const marks = new FindMarks()
  let matches: FindMatch[] = []
  let findTimer: ReturnType<typeof setTimeout> | null = null
  let findGeneration = 0
  let markFrame = 0

  function clear_find() {
    if (markFrame) cancelAnimationFrame(markFrame)
    markFrame = 0
    marks.clear()
  }

  // Draws the marks again and makes the first mark in the current match's row
  // the current one; returns it.
  function redraw_marks(): HTMLElement | null {
    if (!find || !scroller.value) return null
    const all = marks.draw(scroller.value, find.query, find.scope)
    const m = matches[find.current - 1]
    if (!m || all.length === 0) return null
    const at = jump_row(rowList.value, m.index, m.part === 'process' ? 'process' : null)
    const row = rows.value[at]
    const el = row ? deps.row_element(row.key) : null
    const current = el ? (all.find((x) => el.contains(x)) ?? null) : null
    current?.classList.add(CURRENT_CLASS)
    return current
  }

  function schedule_marks() {
    if (!owner.value || !find?.query || markFrame) return
    markFrame = requestAnimationFrame(() => {
      markFrame = 0
      redraw_marks()
    })
  }

  function schedule_find(mode: 'first' | 'redraw') {
    if (findTimer) clearTimeout(findTimer)
    findTimer = setTimeout(() => {
      findTimer = null
      recompute(mode)
    }, FIND_RECOMPUTE_MS)
  }

  function recompute(mode: 'first' | 'redraw') {
    if (!find || !owner.value) return
    matches = find.query.trim() === '' ? [] : find_matches(deps.ctx.value, find.query, find.scope)
    find.matchCount = matches.length
    if (matches.length === 0) {
      find.current = 0
      findGeneration += 1
      clear_find()
      return
    }
    if (mode === 'first') return void go_to(1)
    find.current = current_after(find.current, matches.length)
    void nextTick(redraw_marks)
  }

  async function go_to(k: number) {
    if (!find) return
    const m = matches[k - 1]
    if (!m) return
    find.current = k
    const generation = ++findGeneration
    deps.abandon_jump()
    // A turn's final answer is shown while the turn is collapsed: nothing to
    // open for it, even when model calls anchored at it list it in the process.
    const final = m.part === 'final' || (m.part === undefined && deps.turns.value.some((x) => x.finalMessage === m.index && !x.split))
    if (!final) {
      const opened = reveal(rowList.value, m.index, collapsedTurns.value, expandedGroups.value)
      if (opened) {
        collapsedTurns.value = opened.collapsedTurns
        expandedGroups.value = opened.expandedGroups
      }
    }
    await nextTick()
    if (generation !== findGeneration) return
    const at = jump_row(rowList.value, m.index, m.part === 'process' ? 'process' : null)
    const row = rows.value[at]
    if (!row) return
    deps.centre_row(at, row.key)
    for (let i = 0; i < ROW_WAIT_TRIES && !deps.row_element(row.key); i++) {
      await new Promise((done) => setTimeout(done, ROW_WAIT_MS))
      if (generation !== findGeneration) return
    }
    let current = redraw_marks()
    // The text may sit in a closed section whose body is drawn only when open.
    const el = deps.row_element(row.key)
    if (!current && el) {
      const closed = [...el.querySelectorAll<HTMLDetailsElement>('details:not([open])')]
      if (closed.length > 0) {
        for (const d of closed) d.open = true
        await nextTick()
        if (generation !== findGeneration) return
        current = redraw_marks()
      }
    }
    if (!current) return
    for (let d = current.closest('details'); d; d = d.parentElement?.closest('details') ?? null) d.open = true
    current.scrollIntoView({ block: 'center' })
  }

  if (owner.value) find!.step = (by) => void go_to(step_match(find!.current, by, matches.length))
  watch(owner, (own) => {
    if (!find) return
    if (own) {
      find.step = (by) => void go_to(step_match(find.current, by, matches.length))
      schedule_find('redraw')
    } else clear_find()
  })
  watch(
    () => find?.query,
    () => schedule_find('first'),
  )
  watch([() => find?.scope, ...deps.shownOptions], () => {
    if (find?.query) schedule_find('first')
  })
  watch(deps.modelMsgs, () => {
    if (find?.query) schedule_find('redraw')
  })

  // Whether marks are being drawn: rows built in between scroll frames would
  // come without them.
  const marking = () => owner.value && !!find?.query

  function stop() {
    if (findTimer) clearTimeout(findTimer)
    findGeneration += 1
    clear_find()
    if (find && owner.value) find.step = null
  }

  return { marking, schedule_marks, stop }
}
