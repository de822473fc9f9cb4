// The prompt rail and the jump menu: the session's prompts, the one nearest
// the middle of the view, and the rail shown once the pane has settled.
import { computed, markRaw, ref, watch, type ComputedRef, type Ref } from 'vue'
import { prompt_row_index, type DisplayRow } from '../../model/transcript/viewmodel'
import type { Msg } from '../../model/transcript/types'
import { message_time } from '../../model/transcript/timing'
import { rail_settle, timed_rail } from '../../model/transcript/find'
import { rail_prompts_of } from '../../model/transcript/prepare'
import { readOnlyPrefs, t } from '../../composables/preferences'

export interface PromptRailDeps {
  embedded: () => boolean
  // The session shown: the rail settles again whenever it changes.
  session: () => readonly unknown[]
  scroller: Ref<HTMLElement | null>
  modelMsgs: ComputedRef<readonly Msg[]>
  rows: ComputedRef<readonly DisplayRow[]>
  virtual: () => boolean
  // The virtual list's measured rows, by display index.
  measured: () => readonly ({ start: number } | undefined)[]
  flashMessage: (index: number, uuid?: string | null) => Promise<boolean>
}

export function use_prompt_rail(deps: PromptRailDeps) {
  const { scroller, modelMsgs, rows } = deps
  // The prompts of the messages the view model is made of (turns included).
  const railEntries = computed(() => markRaw(timed_rail(modelMsgs.value, rail_prompts_of(modelMsgs.value), (m) => message_time(m.timestamp, t))))
  const activePrompt = ref<number | null>(null)
  const railSettled = ref(false)
  const showRail = computed(() => !deps.embedded() && readOnlyPrefs.showChatRail && railSettled.value && railEntries.value.length > 0)
  let cancelSettle: (() => void) | null = null

  function settle_rail() {
    cancel_settle()
    railSettled.value = false
    cancelSettle = rail_settle(window, () => (railSettled.value = true))
  }
  function cancel_settle() {
    cancelSettle?.()
    cancelSettle = null
  }
  watch(deps.session, settle_rail, { immediate: true })

  // The prompt whose rendered row is nearest the middle of the viewport; with
  // none rendered, the one whose row starts nearest it by the virtual offsets.
  function update_active_prompt() {
    const el = scroller.value
    const entries = railEntries.value
    if (!el || entries.length === 0) {
      activePrompt.value = null
      return
    }
    const box = el.getBoundingClientRect()
    const mid = box.top + box.height / 2
    let best: number | null = null
    let bestDistance = Infinity
    for (const slot of el.querySelectorAll<HTMLElement>('.row-slot[data-row-key^="prompt:"]')) {
      const idx = prompt_row_index(slot.dataset.rowKey ?? '', modelMsgs.value)
      if (idx === null) continue
      const r = slot.getBoundingClientRect()
      const d = Math.abs(r.top + r.height / 2 - mid)
      if (d < bestDistance) {
        bestDistance = d
        best = idx
      }
    }
    if (best === null && deps.virtual()) {
      // Starts grow with the row index: the prompt rows on either side of the
      // centre are found by bisection, not by a walk over every row each frame.
      const centre = el.scrollTop + el.clientHeight / 2
      const measured = deps.measured()
      const list = promptRows.value
      let lo = 0
      let hi = list.length
      while (lo < hi) {
        const mid = (lo + hi) >> 1
        if ((measured[list[mid]]?.start ?? Infinity) < centre) lo = mid + 1
        else hi = mid
      }
      for (const k of [lo - 1, lo]) {
        const at = list[k]
        if (at === undefined || !measured[at]) continue
        const d = Math.abs(measured[at].start - centre)
        if (d < bestDistance) {
          bestDistance = d
          best = rows.value[at].sourceIndex
        }
      }
    }
    activePrompt.value = best ?? entries[0].idx
  }
  // The display indices of the prompt rows, in order.
  const promptRows = computed(() => {
    const out: number[] = []
    rows.value.forEach((r, i) => {
      if (r.kind === 'message' && prompt_row_index(r.key, modelMsgs.value) !== null) out.push(i)
    })
    return markRaw(out)
  })

  function jump_to_prompt(index: number, uuid?: string) {
    void deps.flashMessage(index, uuid ?? null)
  }

  return { railEntries, activePrompt, showRail, update_active_prompt, jump_to_prompt, cancel_settle }
}
