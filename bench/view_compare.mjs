#!/usr/bin/env node
// Whether two builds show a session the same: opens it in `tallowmere
// --browser` of each build with Debian's chromium, waits until the whole
// transcript is laid out, and takes at a few scroll positions (the top, a
// quarter, half, three quarters and the bottom) the transcript's rendered
// text and a screenshot. Prints for each position whether the texts are the
// same and where they first part, and writes the screenshots to --out.
//
//     node bench/view_compare.mjs --builds OLD/build,build --session /path/to/home/.codex/sessions/…/rollout-….jsonl [--out DIR]
//
// The session is copied into a temporary home (it must lie under a .claude or
// .codex folder). Exits 1 when a position's text differs.
import { mkdirSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { launch_browser, make_home, remove_home, start_backend, stop_backend } from '../web/e2e/harness.mjs'
import { open_settled, place_session } from './bench_session.mjs'

function arg(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? process.argv[i + 1] : fallback
}
const BUILDS = arg('--builds', '').split(',').filter(Boolean)
const SESSION = arg('--session', null)
const OUT = arg('--out', null)
const SETTLED_MS = 2000
const POSITIONS = [0, 0.25, 0.5, 0.75, 1]
if (BUILDS.length !== 2 || !SESSION) {
  console.error('usage: view_compare.mjs --builds A,B --session FILE [--out DIR]')
  process.exit(2)
}

// The transcript's text and a screenshot at each position, with one build.
async function views(dirs, session, build, tag) {
  process.env.TALLOWMERE_BIN = join(build, 'tallowmere')
  const backend = await start_backend(dirs)
  // A browser that does not start must not leave the backend running.
  const context = await launch_browser(dirs).catch(async (e) => {
    await stop_backend(backend.process)
    throw e
  })
  try {
    const page = context.pages()[0] ?? (await context.newPage())
    await page.setViewportSize({ width: 1400, height: 900 })
    await open_settled(page, backend.url, session, SETTLED_MS)
    const out = []
    for (const at of POSITIONS) {
      // A virtual list measures the rows it draws and moves them: scroll,
      // let it settle, and scroll to the same place once more.
      for (let i = 0; i < 3; i++) {
        await page.evaluate((f) => {
          const el = document.querySelector('.transcript-scroll')
          el.scrollTop = Math.round(f * (el.scrollHeight - el.clientHeight))
        }, at)
        await page.waitForTimeout(400)
      }
      const text = await page.evaluate(() => document.querySelector('.transcript-scroll').innerText)
      if (OUT) await page.screenshot({ path: join(OUT, `${tag}-${Math.round(at * 100)}.png`) })
      out.push({ at, text })
    }
    return out
  } finally {
    await context.close()
    await stop_backend(backend.process)
    rmSync(join(dirs.root, 'profile'), { recursive: true, force: true }) // the next launch makes its own
  }
}

const dirs = make_home()
let differ = 0
try {
  if (OUT) mkdirSync(OUT, { recursive: true })
  const session = place_session(dirs, SESSION)
  const [a, b] = [await views(dirs, session, BUILDS[0], 'a'), await views(dirs, session, BUILDS[1], 'b')]
  for (let i = 0; i < POSITIONS.length; i++) {
    const x = a[i].text
    const y = b[i].text
    let k = 0
    while (k < x.length && k < y.length && x[k] === y[k]) k++
    const same = x === y
    if (!same) differ++
    console.log(`${Math.round(POSITIONS[i] * 100)} %: ${same ? 'same' : 'DIFFERS'} (${x.length} / ${y.length} characters${same ? '' : `, first difference at ${k}: ${JSON.stringify(x.slice(k, k + 60))} / ${JSON.stringify(y.slice(k, k + 60))}`})`)
  }
} finally {
  remove_home(dirs)
}
process.exit(differ ? 1 : 0)
