// Sessions for the page benchmarks: a session file copied into a temporary
// home where the program finds it, and the largest session under a folder.
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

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

const PROBE = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'first_screen_probe.js'), 'utf8')
const probed = new WeakSet()

// Opens a session from the page's address and waits until its whole
// transcript is laid out: the view holds the whole transcript and has placed
// its rows (the probe's wholeRows: the start of a long session shown before
// it stands still for as long as the rest takes), the height unchanged for
// `settledMs`, no model-call read running. Gives that height.
export async function open_settled(page, url, session, settledMs) {
  if (!probed.has(page)) {
    await page.addInitScript(PROBE)
    probed.add(page)
  }
  await page.goto(`${url}#agent=${session.agent}&session=${encodeURIComponent(session.path)}`)
  await page.reload()
  await page.waitForSelector('.transcript-scroll .row', { timeout: 600000 })
  let last = -1
  let since = Date.now()
  for (;;) {
    const [h, whole] = await page.evaluate(() => {
      const el = document.querySelector('.transcript-scroll')
      const whole = !!window.__bench?.wholeRows
      // Busy (aria-busy): the rows of new messages are still being built.
      if (el?.getAttribute('aria-busy') === 'true') return [-3, whole]
      return [document.querySelector('.trace-status') ? -2 : (el?.scrollHeight ?? -1), whole]
    })
    if (h !== last || !whole) {
      last = h
      since = Date.now()
    } else if (h > 0 && Date.now() - since >= settledMs) return h
    await new Promise((r) => setTimeout(r, 100))
  }
}
