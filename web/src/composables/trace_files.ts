// The request traces of a transcript for one view: read file by file with
// read_llm_trace whenever the agent, the session, its files, its watch digest
// or the view's reload counter change; an older run never publishes. A run
// for another session or a reload starts from an empty list. After an append
// each file's reply carries only what changed since the copy the view holds.
// The traces are read light; a call's sections come whole when its card opens.
import { computed, markRaw, onScopeDispose, ref, shallowRef, watch } from 'vue'
import type { CommandLayer } from '../model/commands'
import type { Msg } from '../model/transcript/types'
import { PREPARED_MESSAGES } from '../model/transcript/prepare'
import { TraceLoader, anchor_calls, anchor_calls_steps, anchor_events, trace_paths, type TraceAnchors, type TraceFile } from '../model/transcript/trace'

export interface TraceSource {
  agent(): string
  path(): string
  msgs(): readonly Msg[]
  // What identifies the message list's state (the watch digest when known).
  digest(): unknown
  reload(): number
  enabled(): boolean
}

export function use_trace_files(src: TraceSource, commands: CommandLayer | null) {
  const files = shallowRef<TraceFile[]>(markRaw([]))
  const loading = ref(false)
  const read = (args: Record<string, unknown>) =>
    commands ? commands.call_streamed('read_llm_trace', args) : Promise.reject(new Error('no commands'))
  const loader = new TraceLoader(
    (agent, path, known) => read({ agent, path, light: true, ...known }),
    (agent, path, asked) => read({ agent, path, ...asked }),
  )
  const paths = computed(() => (src.enabled() ? trace_paths(src.path(), src.msgs()) : []))
  const pathsKey = computed(() => JSON.stringify(paths.value))
  const digestKey = computed(() => {
    const d = src.digest()
    return Array.isArray(d) ? d.join(',') : d
  })
  let anchoring: (() => void) | null = null
  const cancel_anchoring = () => {
    anchoring?.()
    anchoring = null
  }
  watch(
    () => [src.agent(), src.path(), pathsKey.value, digestKey.value, src.reload()] as const,
    (now, old) => {
      // A live session read again after records were appended keeps the
      // calls it shows until the new read replaces them: emptying the list
      // would take every call row out and put it back on each append,
      // moving the rows above the reader twice.
      const sameSession = old !== undefined && now[0] === old[0] && now[1] === old[1] && now[4] === old[4]
      // A reload reads every file whole again.
      if (old !== undefined && now[4] !== old[4]) loader.forget()
      void loader.start(src.agent(), paths.value, (list, busy) => {
        cancel_anchoring()
        if (list === null && sameSession) {
          loading.value = busy
          return
        }
        const next = markRaw(list ?? [])
        // The calls of a long list are placed a slice per task before they
        // are shown; the list reads as loading meanwhile.
        const msgs = src.msgs()
        if (!busy && msgs.length >= PREPARED_MESSAGES && next.some((f) => (f.trace?.calls.length ?? 0) > 0)) {
          anchoring = anchor_in_slices(next, msgs, () => {
            anchoring = null
            files.value = next
            loading.value = false
          })
          return
        }
        files.value = next
        loading.value = busy
      })
    },
    { immediate: true },
  )
  onScopeDispose(() => {
    loader.cancel()
    cancel_anchoring()
  })
  const failed = computed(() => files.value.some((f) => f.trace === null))
  const hasCalls = computed(() => files.value.some((f) => (f.trace?.calls.length ?? 0) > 0))
  return { files, loading, failed, hasCalls }
}

// Anchors placed ahead for a list of files, with the messages they were
// placed in.
const anchored = new WeakMap<readonly TraceFile[], { msgs: readonly Msg[]; anchors: TraceAnchors }>()

// The work of one slice of anchoring, in milliseconds.
const ANCHOR_SLICE_MS = 30

// Places the calls of `files` in `msgs` a slice per task, keeps the anchors
// for anchors_of and then calls done; answers a function that stops it.
function anchor_in_slices(files: readonly TraceFile[], msgs: readonly Msg[], done: () => void): () => void {
  const steps = anchor_calls_steps(files, msgs)
  let timer: ReturnType<typeof setTimeout> | null = null
  const slice = () => {
    const until = performance.now() + ANCHOR_SLICE_MS
    let step = steps.next()
    while (!step.done && performance.now() < until) step = steps.next()
    if (!step.done) {
      timer = setTimeout(slice, 0)
      return
    }
    timer = null
    anchored.set(files, { msgs, anchors: markRaw({ calls: step.value, events: anchor_events(files, msgs) }) })
    done()
  }
  timer = setTimeout(slice, 0)
  return () => {
    if (timer) clearTimeout(timer)
  }
}

// Calls and events anchored in the given messages; none when nothing was read.
export function anchors_of(files: readonly TraceFile[], msgs: readonly Msg[]): TraceAnchors | undefined {
  if (!files.some((f) => (f.trace?.calls.length ?? 0) > 0 || (f.trace?.events.length ?? 0) > 0)) return undefined
  const kept = anchored.get(files)
  if (kept && kept.msgs === msgs) return kept.anchors
  return markRaw({ calls: anchor_calls(files, msgs), events: anchor_events(files, msgs) })
}
