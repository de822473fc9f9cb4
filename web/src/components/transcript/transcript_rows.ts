// What the transcript view's pieces (find, model calls) read of its rows,
// change of its open turns and groups, and how they bring a row into view.
import type { ComputedRef, ShallowRef } from 'vue'
import type { Context, DisplayRow, ExecutionTurn, RowList } from '../../model/transcript/viewmodel'

export interface TranscriptRows {
  turns: ComputedRef<ExecutionTurn[]>
  ctx: ComputedRef<Context>
  rowList: ComputedRef<RowList>
  rows: ComputedRef<readonly DisplayRow[]>
  collapsedTurns: ShallowRef<ReadonlySet<string>>
  expandedGroups: ShallowRef<ReadonlySet<string>>
  // Ends the view's running jump: its frames stop following their row.
  abandon_jump: () => void
  centre_row: (at: number, key: string) => void
  row_element: (key: string) => HTMLElement | null
}
