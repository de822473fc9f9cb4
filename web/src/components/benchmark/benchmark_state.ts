// Whether the benchmark view is built, and the comparison handed over by
// the review history view when it was opened from there (closing it then
// returns to that view).
import { ref, shallowRef } from 'vue'
import type { ComparisonEntry } from '../../model/review/history'

export function use_benchmark_state() {
  const mounted = ref(false)
  const fromReports = ref(false)
  const archive = shallowRef<ComparisonEntry | null>(null)

  function open_from_reports(comparison: ComparisonEntry) {
    // A fresh object, so that the same comparison opened again is restored again.
    archive.value = { ...comparison }
    mounted.value = true
    fromReports.value = true
  }
  // Forgets where it was opened from; true when that was the history view.
  function leave(): boolean {
    const back = fromReports.value
    fromReports.value = false
    archive.value = null
    return back
  }
  function open() {
    mounted.value = true
  }

  return { mounted, fromReports, archive, open_from_reports, leave, open }
}
