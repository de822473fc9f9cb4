// The blocks a followed review citation marks in a transcript view: the
// view provides them, message rows draw the mark on those blocks.
import type { InjectionKey, Ref } from 'vue'
import type { Block } from '../model/transcript/types'

export interface ReviewMark {
  // The message holding the marked call.
  index: number
  blocks: ReadonlySet<Block>
}

export const REVIEW_MARK: InjectionKey<Ref<ReviewMark | null>> = Symbol('review-mark')

const MARKED = { class: 'review-marked', 'data-review-mark': '1' }

// Attributes of a block's element: the mark, or nothing.
export function mark_attrs(mark: ReviewMark | null | undefined, block: Block): Record<string, string> {
  return mark?.blocks.has(block) ? MARKED : {}
}
