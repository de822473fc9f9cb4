// The request traces of a transcript for one view: read file by file with
// read_llm_trace whenever the agent, the session, its files, its watch digest
// or the view's reload counter change; an older run never publishes. A run
// for another session or a reload starts from an empty list. After an append
// each file's reply carries only what changed since the copy the view holds.
import { computed, markRaw, onScopeDispose, ref, shallowRef, watch } from 'vue'
import type { CommandLayer } from '../model/commands'
import type { Msg } from '../model/transcript/types'
import { TraceLoader, anchor_calls, anchor_events, prepare_anchoring, trace_paths, type TraceAnchors, type TraceFile } from '../model/transcript/trace'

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
  const loader = new TraceLoader((agent, path, known) =>
    commands ? commands.call('read_llm_trace', { agent, path, ...known }) : Promise.reject(new Error('no commands')),
  )
  const paths = computed(() => (src.enabled() ? trace_paths(src.path(), src.msgs()) : []))
  const pathsKey = computed(() => JSON.stringify(paths.value))
  const digestKey = computed(() => {
    const d = src.digest()
    return Array.isArray(d) ? d.join(',') : d
  })
  let prepare: ReturnType<typeof setTimeout> | null = null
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
        if (list !== null || !sameSession) files.value = markRaw(list ?? [])
        loading.value = busy
      })
      // While the files are read, in a task of its own.
      if (prepare) clearTimeout(prepare)
      prepare = null
      const msgs = src.msgs()
      if (paths.value.length > 0) {
        prepare = setTimeout(() => {
          prepare = null
          prepare_anchoring(msgs)
        }, 0)
      }
    },
    { immediate: true },
  )
  onScopeDispose(() => {
    loader.cancel()
    if (prepare) clearTimeout(prepare)
  })
  const failed = computed(() => files.value.some((f) => f.trace === null))
  const hasCalls = computed(() => files.value.some((f) => (f.trace?.calls.length ?? 0) > 0))
  return { files, loading, failed, hasCalls }
}

// Calls and events anchored in the given messages; none when nothing was read.
export function anchors_of(files: readonly TraceFile[], msgs: readonly Msg[]): TraceAnchors | undefined {
  if (!files.some((f) => (f.trace?.calls.length ?? 0) > 0 || (f.trace?.events.length ?? 0) > 0)) return undefined
  return markRaw({ calls: anchor_calls(files, msgs), events: anchor_events(files, msgs) })
}
