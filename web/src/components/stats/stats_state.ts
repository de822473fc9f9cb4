// What the statistics view is showing: all sessions (global) and, over it or
// alone, one session's statistics, with the view's notice.
import { ref, shallowRef } from 'vue'
import type { Agent } from '../../model/commands'

export interface StatsSession {
  agent: Agent
  path: string
  title: string
}

export function use_stats_state() {
  const notice = ref('')
  // Opened as the global statistics (a session's statistics opened from
  // there return to them).
  const global = ref(false)
  const session = shallowRef<StatsSession | null>(null)

  function clear() {
    notice.value = ''
    global.value = false
    session.value = null
  }
  // A session's statistics opened from the reader.
  function show_session(s: StatsSession) {
    session.value = s
    global.value = false
  }
  function show_global() {
    session.value = null
    global.value = true
  }
  // Closing a session's statistics goes back to the global ones when they
  // were opened from there; false when the view itself closes.
  function close_session(): boolean {
    if (session.value !== null && global.value) {
      session.value = null
      return true
    }
    return false
  }

  return { notice, global, session, clear, show_session, show_global, close_session }
}
