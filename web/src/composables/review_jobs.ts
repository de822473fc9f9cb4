// Review jobs of the window, by session key. Only what the review scope
// needs for now: the sessions whose start is in progress (shared by every
// panel, so that one session never starts twice at once) and the hand-over
// of a new job; running, pausing and resuming jobs come with the job store.
import { reactive } from 'vue'
import type { SegmentDetail } from '../model/review/statistics'

export interface ReviewJob {
  captureId: string
  digest: number[]
  modelVersion: number
  promptVersion: string | number
  question: string | null
  requestId: string
  total: number
  firstRound: number
  lastRound: number
  completed: number
  started: number
}

export const startsInProgress: Set<string> = reactive(new Set<string>())

const created = reactive(new Map<string, { job: ReviewJob; details: SegmentDetail[] }[]>())

export function create_review_job(sessionKey: string, job: ReviewJob, details: SegmentDetail[]): void {
  const list = created.get(sessionKey) ?? []
  list.push({ job, details })
  created.set(sessionKey, list)
}

// A job of the session that runs or waits detached: none until jobs run.
export function session_job_busy(_sessionKey: string): boolean {
  return false
}
