// Live following of the open session: keeps the native side watching the
// watched tab (the active session tab once its messages are loaded), renews
// the watch whenever what that tab shows changed other than by an append,
// and applies the watch events to every tab that shows their session.
import { markRaw, watch } from 'vue'
import { EventRegistrations, error_text, type CommandLayer } from '../model/commands'
import {
  RequestChain,
  SESSION_APPEND,
  SESSION_GONE,
  SESSION_RESET,
  on_session_append,
  on_session_gone,
  on_session_reset,
  watch_key,
  type LiveActions,
  type LiveTab,
  type WatchTarget,
} from '../model/transcript/live'

export interface LiveFollowTab extends LiveTab {
  agent: string
}

export interface LiveFollowDeps<T extends LiveFollowTab> {
  commands: Pick<CommandLayer, 'call' | 'listen'>
  // Every session tab of the window, in any pane.
  tabs: () => Iterable<T>
  // The active tab when it is a shown session tab (reactive).
  active: () => T | null
  visible: (tab: T) => boolean
  force_reload: (tab: T) => void
  notice: (text: string) => void
}

export function use_live_follow<T extends LiveFollowTab>(deps: LiveFollowDeps<T>) {
  const chain = new RequestChain()
  const registrations = new EventRegistrations()
  let stopped = false
  // The state the native side was last asked to watch, or has since learnt
  // through an append.
  let settled = ''

  function watched(): T | null {
    if (stopped) return null
    const tab = deps.active()
    return tab && tab.msgsLoaded ? tab : null
  }

  function target(tab: T | null): WatchTarget | null {
    if (!tab) return null
    return { agent: tab.agent, path: tab.sessionPath, knownCount: tab.msgs.length, knownDigest: tab.watchDigest }
  }

  // Reads the watched tab when its turn comes, not when it was queued.
  function request(): Promise<void> {
    return chain.queue(async (still) => {
      const tab = watched()
      const t = target(tab)
      if (!t) {
        await deps.commands.call('unwatch_session').catch(() => {})
        return
      }
      const args: Record<string, unknown> = { agent: t.agent, path: t.path, knownCount: t.knownCount }
      if (t.knownDigest) args.knownDigest = t.knownDigest
      try {
        await deps.commands.call('watch_session', args)
      } catch (err) {
        if (still() && tab && deps.visible(tab)) deps.notice(error_text(err))
      }
    })
  }

  const stopWatching = watch(
    () => watch_key(target(watched())),
    (key) => {
      if (key === settled) return
      settled = key
      void request()
    },
    { immediate: true },
  )

  const actions: LiveActions<T> = {
    force_reload: deps.force_reload,
    set_messages(tab, msgs, digest) {
      tab.msgs = markRaw(msgs)
      tab.watchDigest = digest
      // The native side already knows the longer list: no new request.
      if (tab === watched()) settled = watch_key(target(tab))
    },
    visible: deps.visible,
    notice: deps.notice,
  }

  // Registered once at start, before anything is loaded.
  function start() {
    registrations.add(deps.commands.listen(SESSION_APPEND, (e) => on_session_append(deps.tabs(), e.payload, actions)))
    registrations.add(deps.commands.listen(SESSION_RESET, (e) => on_session_reset(deps.tabs(), e.payload, actions)))
    registrations.add(deps.commands.listen(SESSION_GONE, (e) => on_session_gone(deps.tabs(), e.payload, actions)))
  }

  // Teardown: the listeners go and a last request, with no watched tab,
  // ends the watch.
  function stop(): Promise<void> {
    stopped = true
    stopWatching()
    registrations.dispose()
    return request()
  }

  return { start, stop }
}
