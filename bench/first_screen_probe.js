// Installed before the page's own scripts, in chromium and in the desktop
// window alike; the benchmarks read window.__bench. Times are performance.now()
// (0 is the navigation's start):
//   listProjects  the first list_projects request leaves the page
//   readStart     the read_session request leaves the page (the click on a session)
//   readHead      its response head arrived
//   firstRows     the first transcript rows are in the document and a frame
//                 with them has been drawn
//   lastGrowth    the last change of the transcript's height after that (the
//                 whole transcript is scrollable once it stops changing)
;(() => {
  if (window.__bench) return
  const b = (window.__bench = { listProjects: null, readStart: null, readHead: null, firstRows: null, lastGrowth: null, rows: 0 })
  const fetch0 = window.fetch
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : String(input && input.url)
    const now = performance.now()
    if (b.listProjects === null && url.includes('/ipc/list_projects')) b.listProjects = now
    const reading = url.includes('/ipc/read_session')
    if (reading && b.readStart === null) b.readStart = now
    const answer = fetch0.apply(this, arguments)
    if (reading)
      answer.then(
        () => {
          if (b.readHead === null) b.readHead = performance.now()
        },
        () => {},
      )
    return answer
  }
  let height = ''
  const watch = () => {
    const rows = document.querySelector('.transcript-rows')
    if (!rows) return
    if (b.firstRows === null) {
      if (!rows.querySelector('.row')) return
      b.firstRows = -1
      // Drawn: the frame after the insertion has been produced.
      requestAnimationFrame(() => setTimeout(() => {
        b.firstRows = performance.now()
        b.rows = document.querySelectorAll('.transcript-rows .row').length
      }, 0))
    }
    const h = rows.style.height || String(rows.scrollHeight)
    if (h !== height) {
      height = h
      b.lastGrowth = performance.now()
    }
  }
  const start = () => new MutationObserver(watch).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['style'] })
  if (document.body) start()
  else document.addEventListener('DOMContentLoaded', start)
})()
