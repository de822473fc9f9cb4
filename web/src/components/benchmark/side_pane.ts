// The state of one side of the select page, shared by the view and its pane.
import type { SessionTranscript } from '../../model/transcript/types'
import type { SideSelection } from '../../model/review/benchmark'

export interface SidePane {
  selection: SideSelection | null
  transcript: SessionTranscript | null
  loading: boolean
  // A code ("REVIEW_STALE", "BENCHMARK_DUPLICATE_SESSION", …) or a text.
  error: string
}

export function empty_pane(): SidePane {
  return { selection: null, transcript: null, loading: false, error: '' }
}
