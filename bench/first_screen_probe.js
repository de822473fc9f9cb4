// Installed before the page's own scripts, in chromium and in the desktop
// window alike; the benchmarks read window.__bench. Times are performance.now()
// (0 is the navigation's start):
//   listProjects  the first list_projects request leaves the page
//   readStart     the read_session request leaves the page (the click on a session)
//   readHead      its response head arrived
//   readBody      its whole body has been read as text (when read at once)
//   readParsed    the whole reply has been parsed (replies of over 1 MB only)
//   rowsInDom     the first transcript rows are in the document
//   firstRows     a frame with them has been drawn
//   lastGrowth    the last change of the transcript's height after that (the
//                 whole transcript is scrollable once it stops changing)
;(() => {
  if (window.__bench) return
  const b = (window.__bench = { listProjects: null, readStart: null, readHead: null, readBody: null, readParsed: null, rowsInDom: null, firstRows: null, lastGrowth: null, rows: 0 })
  const fetch0 = window.fetch
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : String(input && input.url)
    const now = performance.now()
    if (b.listProjects === null && url.includes('/ipc/list_projects')) b.listProjects = now
    const reading = url.includes('/ipc/read_session')
    if (reading && b.readStart === null) b.readStart = now
    const answer = fetch0.apply(this, arguments)
    if (!reading) return answer
    return answer.then((res) => {
      if (b.readHead === null) b.readHead = performance.now()
      const text0 = res.text.bind(res)
      res.text = () =>
        text0().then((text) => {
          if (b.readBody === null) b.readBody = performance.now()
          return text
        })
      return res
    })
  }
  // The end of the reply's parse: the last parse of a text of over 1 MB (an
  // earlier one is that of the reply's start, when the page reads it in parts).
  const parse0 = JSON.parse
  JSON.parse = function (text) {
    const value = parse0.apply(this, arguments)
    if (b.readStart !== null && typeof text === 'string' && text.length > 1 << 20) b.readParsed = performance.now()
    return value
  }
  let height = ''
  const watch = () => {
    const rows = document.querySelector('.transcript-rows')
    if (!rows) return
    if (b.firstRows === null) {
      if (!rows.querySelector('.row')) return
      b.firstRows = -1
      b.rowsInDom = performance.now()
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
