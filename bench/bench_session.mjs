// Sessions for the page benchmarks: a session file copied into a temporary
// home where the program finds it, and the largest session under a folder.
import { copyFileSync, existsSync, mkdirSync, readdirSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'

// Copies `file` (which must lie under a .claude or .codex folder) to the same
// place under the temporary home; gives its new path and its agent.
export function place_session(dirs, file) {
  const m = /\/(\.claude|\.codex)\/(.*)$/.exec(file)
  if (!m) throw new Error('a session must lie under a .claude or .codex folder')
  const path = join(dirs.home, m[1], m[2])
  mkdirSync(dirname(path), { recursive: true })
  copyFileSync(file, path)
  return { path, agent: m[1] === '.codex' ? 'codex' : 'claude' }
}

// The largest .jsonl under a folder, or null.
export function largest_session(dir) {
  let best = null
  const walk = (d) => {
    if (!existsSync(d)) return
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name)
      if (e.isDirectory()) walk(p)
      else if (e.name.endsWith('.jsonl') && (!best || statSync(p).size > statSync(best).size)) best = p
    }
  }
  walk(dir)
  return best
}

// Opens a session from the page's address and waits until its whole
// transcript is laid out: the view holds the whole transcript (it asked to
// follow the session, which it does only then: the start of a long session
// shown before it stands still for as long as the rest takes), the height
// unchanged for `settledMs`, no model-call read running. Gives that height.
export async function open_settled(page, url, session, settledMs) {
  await page.goto(`${url}#agent=${session.agent}&session=${encodeURIComponent(session.path)}`)
  let whole = false
  const asked = (request) => {
    if (request.url().includes('/ipc/watch_session')) whole = true
  }
  page.on('request', asked)
  try {
    await page.reload()
    await page.waitForSelector('.transcript-scroll .row', { timeout: 600000 })
    let last = -1
    let since = Date.now()
    for (;;) {
      const h = await page.evaluate(() => {
        const el = document.querySelector('.transcript-scroll')
        // Busy (aria-busy): the rows of new messages are still being built.
        if (el?.getAttribute('aria-busy') === 'true') return -3
        return document.querySelector('.trace-status') ? -2 : (el?.scrollHeight ?? -1)
      })
      if (h !== last || !whole) {
        last = h
        since = Date.now()
      } else if (h > 0 && Date.now() - since >= settledMs) return h
      await new Promise((r) => setTimeout(r, 100))
    }
  } finally {
    page.off('request', asked)
  }
}
