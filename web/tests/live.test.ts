import { describe, expect, it } from 'vitest'
import { nextTick, reactive } from 'vue'
import { use_live_follow, type LiveFollowTab } from '../src/composables/live_follow'
import {
  RequestChain,
  SESSION_GONE_NOTICE,
  append_outcome,
  on_session_append,
  on_session_gone,
  on_session_reset,
  parse_append,
  type LiveActions,
  type LiveTab,
} from '../src/model/transcript/live'
import type { Msg } from '../src/model/transcript/types'

const D1 = Array.from({ length: 32 }, (_, i) => i)
const D2 = Array.from({ length: 32 }, (_, i) => 255 - i)
const D3 = Array.from({ length: 32 }, () => 7)
const msg = (text: string): Msg => ({ role: 'user', blocks: [{ kind: 'text', text }] }) as unknown as Msg
const texts = (tab: LiveTab) => tab.msgs.map((m) => m.blocks[0].text)

interface Tab extends LiveFollowTab {
  uiId: number
  shown: boolean
}

function tab(uiId: number, path: string, over: Partial<Tab> = {}): Tab {
  return reactive({
    uiId,
    agent: 'claude',
    sessionPath: path,
    msgs: [msg('a'), msg('b')],
    msgsLoaded: true,
    loadingMsgs: false,
    watchDigest: D1,
    pendingReloads: 0,
    liveTailing: true,
    shown: true,
    ...over,
  }) as Tab
}

const append = (over: Record<string, unknown> = {}) => ({
  path: '/s.jsonl',
  startIndex: 2,
  previousWatchDigest: D1,
  watchDigest: D2,
  messages: [msg('c'), msg('d')],
  ...over,
})

// Applies appends in place and records reloads and notices.
function recorder<T extends LiveTab & { uiId?: number; shown?: boolean }>() {
  const reloads: T[] = []
  const notices: string[] = []
  const actions: LiveActions<T> = {
    force_reload: (t) => {
      t.pendingReloads += 1
      reloads.push(t)
    },
    set_messages: (t, msgs, digest) => {
      t.msgs = msgs
      t.watchDigest = digest
    },
    visible: (t) => t.shown ?? true,
    notice: (text) => notices.push(text),
  }
  return { actions, reloads, notices }
}

describe('append payload', () => {
  it.each([
    ['a full append', append(), true],
    ['no previous digest', append({ previousWatchDigest: null }), true],
    ['missing path', append({ path: undefined }), false],
    ['negative start', append({ startIndex: -1 }), false],
    ['fractional start', append({ startIndex: 1.5 }), false],
    ['messages not a list', append({ messages: {} }), false],
    ['short digest', append({ watchDigest: [1, 2, 3] }), false],
    ['digest value out of byte range', append({ previousWatchDigest: [...D1.slice(1), 256] }), false],
    ['not an object', 'session', false],
  ])('%s', (_name, payload, ok) => {
    expect(parse_append(payload) !== null).toBe(ok)
  })
})

describe('whether an append continues a tab', () => {
  const ev = parse_append(append())!
  it.each([
    ['continues exactly', {}, 'apply'],
    ['start one less than the count', { msgs: [msg('a'), msg('b'), msg('c')] }, 'reload'],
    ['start beyond the count', { msgs: [msg('a')] }, 'reload'],
    ['other digest', { watchDigest: D3 }, 'reload'],
    ['tab without digest', { watchDigest: null }, 'reload'],
    ['still loading its first read', { msgsLoaded: false, loadingMsgs: true, msgs: [] }, 'reload'],
    ['loading a reload', { loadingMsgs: true }, 'reload'],
    ['reload pending', { pendingReloads: 1 }, 'reload'],
    ['not loaded', { msgsLoaded: false }, 'ignore'],
    ['other session', { sessionPath: '/other.jsonl' }, 'ignore'],
  ])('%s', (_name, over, outcome) => {
    expect(append_outcome(tab(1, '/s.jsonl', over as Partial<Tab>), ev)).toBe(outcome)
  })

  it('refuses an append without a previous digest even for a tab without one', () => {
    const ev2 = parse_append(append({ previousWatchDigest: null }))!
    expect(append_outcome(tab(1, '/s.jsonl', { watchDigest: null }), ev2)).toBe('reload')
  })
})

describe('events on tabs', () => {
  it('grows every tab of the session and reloads the one that does not continue', () => {
    const a = tab(1, '/s.jsonl')
    const b = tab(2, '/s.jsonl', { shown: false })
    const behind = tab(3, '/s.jsonl', { msgs: [msg('a'), msg('b'), msg('x')] })
    const other = tab(4, '/o.jsonl')
    const { actions, reloads } = recorder<Tab>()
    on_session_append([a, b, behind, other], append(), actions)
    expect(texts(a)).toEqual(['a', 'b', 'c', 'd'])
    expect(texts(b)).toEqual(['a', 'b', 'c', 'd'])
    expect(a.watchDigest).toEqual(D2)
    expect(texts(behind)).toEqual(['a', 'b', 'x'])
    expect(reloads).toEqual([behind])
    expect(texts(other)).toEqual(['a', 'b'])
  })

  it('an append during the first read asks for one more read after it', () => {
    const loading = tab(1, '/s.jsonl', { msgsLoaded: false, loadingMsgs: true, msgs: [], watchDigest: null })
    const { actions, reloads } = recorder<Tab>()
    on_session_append([loading], append({ startIndex: 0, previousWatchDigest: null }), actions)
    expect(reloads).toEqual([loading])
    expect(loading.msgs).toEqual([])
  })

  it('reset reloads every tab of the session, loaded or not', () => {
    const a = tab(1, '/s.jsonl')
    const unloaded = tab(2, '/s.jsonl', { msgsLoaded: false, msgs: [] })
    const other = tab(3, '/o.jsonl')
    const { actions, reloads } = recorder<Tab>()
    on_session_reset([a, unloaded, other], { path: '/s.jsonl' }, actions)
    expect(reloads).toEqual([a, unloaded])
  })

  it.each([
    ['shown', true, [SESSION_GONE_NOTICE]],
    ['hidden', false, []],
  ])('gone keeps the rows of a %s tab', (_name, shown, notices) => {
    const a = tab(1, '/s.jsonl', { shown })
    const twin = tab(2, '/s.jsonl', { shown })
    const rec = recorder<Tab>()
    on_session_gone([a, twin], { path: '/s.jsonl' }, rec.actions)
    expect(texts(a)).toEqual(['a', 'b'])
    expect([a.liveTailing, twin.liveTailing]).toEqual([false, false])
    expect(rec.notices).toEqual(notices)
    expect(rec.reloads).toEqual([])
  })

  it('ignores events for paths no tab shows and malformed payloads', () => {
    const a = tab(1, '/s.jsonl')
    const rec = recorder<Tab>()
    on_session_append([a], append({ path: '/o.jsonl' }), rec.actions)
    on_session_reset([a], { path: 42 }, rec.actions)
    on_session_gone([a], null, rec.actions)
    expect(texts(a)).toEqual(['a', 'b'])
    expect(a.liveTailing).toBe(true)
    expect(rec.reloads).toEqual([])
    expect(rec.notices).toEqual([])
  })
})

describe('request chain', () => {
  it('runs requests in order and skips those superseded before their turn', async () => {
    const chain = new RequestChain()
    const ran: string[] = []
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    let firstStillLatest: boolean | null = null
    const first = chain.queue(async (still) => {
      ran.push('first')
      await gate
      firstStillLatest = still()
    })
    await Promise.resolve() // the first one's turn has come
    void chain.queue(async () => void ran.push('second'))
    const third = chain.queue(async () => void ran.push('third'))
    release()
    await Promise.all([first, third])
    expect(ran).toEqual(['first', 'third'])
    expect(firstStillLatest).toBe(false)
  })

  it('runs only the last of requests queued together', async () => {
    const chain = new RequestChain()
    const ran: number[] = []
    await Promise.all([1, 2, 3].map((n) => chain.queue(async () => void ran.push(n))))
    expect(ran).toEqual([3])
  })

  it('goes on after a request fails', async () => {
    const chain = new RequestChain()
    const ran: string[] = []
    await chain.queue(async () => {
      throw new Error('boom')
    })
    await chain.queue(async () => void ran.push('after'))
    expect(ran).toEqual(['after'])
  })
})

// A window of tabs with an active one, a command layer that records calls,
// and the listeners the follower registered.
function harness(fail: Record<string, string> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = []
  const listeners = new Map<string, (e: { event: string; payload: unknown }) => void>()
  const state = reactive({ tabs: [] as Tab[], active: null as Tab | null })
  const notices: string[] = []
  const reloads: Tab[] = []
  const commands = {
    call: async <R>(command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args })
      if (fail[command]) throw new Error(fail[command])
      return null as R
    },
    listen: async (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      listeners.set(event, handler)
      return () => listeners.delete(event)
    },
  }
  const follower = use_live_follow<Tab>({
    commands,
    tabs: () => state.tabs as Tab[],
    active: () => (state.active as Tab | null) ?? null,
    visible: (t) => t.shown,
    force_reload: (t) => {
      t.pendingReloads += 1
      reloads.push(t)
    },
    notice: (text) => notices.push(text),
  })
  follower.start()
  const settle = async () => {
    for (let i = 0; i < 5; i++) await nextTick()
  }
  const emit = (event: string, payload: unknown) => listeners.get(event)!({ event, payload })
  const names = () => calls.map((c) => c.command)
  return { calls, names, listeners, state, notices, reloads, follower, settle, emit }
}

describe('live following', () => {
  it('watches the active tab once loaded, with its count and digest', async () => {
    const h = harness()
    const t = tab(1, '/s.jsonl', { msgsLoaded: false, msgs: [] })
    h.state.tabs.push(t)
    h.state.active = t
    await h.settle()
    expect(h.calls).toEqual([])
    const live = h.state.tabs[0]
    live.msgs = [msg('a')]
    live.msgsLoaded = true
    await h.settle()
    expect(h.calls).toEqual([
      { command: 'watch_session', args: { agent: 'claude', path: '/s.jsonl', knownCount: 1, knownDigest: D1 } },
    ])
  })

  it('switching tabs sends one watch for the new tab; closing the last sends unwatch', async () => {
    const h = harness()
    h.state.tabs.push(tab(1, '/a.jsonl'), tab(2, '/b.jsonl'))
    h.state.active = h.state.tabs[0]
    await h.settle()
    h.state.active = h.state.tabs[1]
    await h.settle()
    expect(h.calls.map((c) => [c.command, c.args.path])).toEqual([
      ['watch_session', '/a.jsonl'],
      ['watch_session', '/b.jsonl'],
    ])
    h.state.tabs.splice(0)
    h.state.active = null
    await h.settle()
    expect(h.names()).toEqual(['watch_session', 'watch_session', 'unwatch_session'])
  })

  it('an applied append does not renew the watch; a reload that changed the tab does', async () => {
    const h = harness()
    h.state.tabs.push(tab(1, '/s.jsonl'))
    h.state.active = h.state.tabs[0]
    await h.settle()
    h.emit('session:append', append())
    await h.settle()
    expect(texts(h.state.tabs[0])).toEqual(['a', 'b', 'c', 'd'])
    expect(h.names()).toEqual(['watch_session'])

    // The reload that follows a reset finds another transcript.
    h.emit('session:reset', { path: '/s.jsonl' })
    expect(h.reloads).toHaveLength(1)
    const t = h.state.tabs[0]
    t.msgs = [msg('z')]
    t.watchDigest = D3
    t.pendingReloads = 0
    await h.settle()
    expect(h.calls.slice(1)).toEqual([
      { command: 'watch_session', args: { agent: 'claude', path: '/s.jsonl', knownCount: 1, knownDigest: D3 } },
    ])
  })

  it('a failed watch shows its error while the tab is shown; a failed unwatch shows nothing', async () => {
    const h = harness({ watch_session: 'Failed to create file watcher: x', unwatch_session: 'nope' })
    h.state.tabs.push(tab(1, '/s.jsonl'))
    h.state.active = h.state.tabs[0]
    await h.settle()
    h.state.active = null
    await h.settle()
    expect(h.names()).toEqual(['watch_session', 'unwatch_session'])
    expect(h.notices).toEqual(['Failed to create file watcher: x'])
  })

  it('stopping removes the listeners and ends the watch', async () => {
    const h = harness()
    h.state.tabs.push(tab(1, '/s.jsonl'))
    h.state.active = h.state.tabs[0]
    await h.settle()
    await h.follower.stop()
    expect(h.names()).toEqual(['watch_session', 'unwatch_session'])
    expect(h.listeners.size).toBe(0)
  })
})
