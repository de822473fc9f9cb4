// Installed before the page's own scripts, in chromium and in the desktop
// window alike; the benchmarks read window.__bench. Times are performance.now()
// (0 is the navigation's start):
//   origin        performance.timeOrigin (wall-clock ms), to set these beside
//                 times taken outside the page
//   listProjects  the first list_projects request leaves the page
//   readStart     the read_session request leaves the page (the click on a session)
//   readHead      its response head arrived
//   readBody      its whole body has been read as text (when read at once)
//   readParsed    the whole reply has been parsed (replies of over 1 MB only;
//                 a later long reply, the model requests', counts too)
//   wholeIn       the first watch_session request leaves the page: the view
//                 follows the session once it holds the whole transcript
//   traceAsked    the first read_llm_trace request leaves the page: a view
//                 that reads the model requests beside the transcript asks
//                 while that is still on its way, else once it holds the
//                 whole transcript (not for a session's start shown before it)
//   traceHead     that request's response head arrived: the program has built
//                 the model requests
//   traces        every read_llm_trace request from the click on, as
//                 [leaves the page, response head]
//   rowsInDom     the first transcript rows are in the document
//   frameStart    the frame after their insertion begins (its animation callbacks)
//   firstRows     a frame with them has been drawn
//   lastGrowth    the last change of the transcript's height after that (the
//                 whole transcript is scrollable once it stops changing); it
//                 reads as now while a part of the reply is still on its way,
//                 so that a driver waiting for it to stand still waits for the
//                 whole reply, and until the view holds the whole transcript
//                 (wholeIn) and has placed its rows (no aria-busy): a page
//                 that takes the reply in as it comes builds its view model
//                 and rows after the last byte, in tasks of their own, with
//                 the height standing still meanwhile
;(() => {
  if (window.__bench) return
  const b = (window.__bench = { origin: performance.timeOrigin, listProjects: null, readStart: null, readHead: null, readBody: null, readParsed: null, wholeIn: null, traceAsked: null, traceHead: null, traces: [], rowsInDom: null, firstRows: null, rows: 0 })
  // Requests of the reply whose body has not been taken in whole yet, and a
  // window's reply that comes in parts counted as one more until all its
  // bytes have been taken in: between its parts the page waits for a frame
  // with no request open, and the height standing still then says nothing.
  // The reply's length comes with the first part sent after its end was
  // written (it is sent as it is written): until then it counts as endless.
  let pending = 0
  let partsOpen = false
  let partsTotal = Infinity
  let partsGot = 0
  const partsCheck = () => {
    if (partsOpen && partsGot >= partsTotal) {
      partsOpen = false
      pending -= 1
    }
  }
  const partsTaken = (bytes) => {
    if (!partsOpen) return
    partsGot += bytes
    partsCheck()
  }
  const partsLength = (res) => {
    const length = Number(res.headers.get('X-Tallowmere-Length'))
    if (partsOpen && length > 0) partsTotal = length
    partsCheck()
    return res
  }
  let grown = null
  // A view that builds the rows of new messages in slices says so with
  // aria-busy: the height it stands at meanwhile is not the whole's.
  // The last time it was seen busy counts as a growth.
  let busySeen = null
  const last_growth = () => {
    const now = performance.now()
    if (pending > 0 || b.wholeIn === null) return now
    // So is a list whose model calls are still being read: their rows come
    // after the messages'.
    if (document.querySelector('.transcript-scroll[aria-busy="true"], .trace-status:not(.trace-failed)')) return (busySeen = now)
    return busySeen === null || (grown !== null && grown > busySeen) ? grown : busySeen
  }
  Object.defineProperty(b, 'lastGrowth', { enumerable: true, get: last_growth })
  // Counts a response's body as taken in once it has been read to its end.
  const track = (res) => {
    let open = true
    const close = () => {
      if (open) pending -= 1
      open = false
    }
    for (const name of ['text', 'arrayBuffer', 'json']) {
      const read0 = res[name].bind(res)
      res[name] = () => read0().finally(close)
    }
    if (res.body) {
      // A compressed reply is read inflated, through a Response of its own:
      // the parts that follow are counted by their bytes.
      const pipe0 = res.body.pipeThrough.bind(res.body)
      res.body.pipeThrough = (...a) => (close(), pipe0(...a))
      const reader0 = res.body.getReader.bind(res.body)
      res.body.getReader = (...a) => {
        const reader = reader0(...a)
        const next0 = reader.read.bind(reader)
        reader.read = (...args) => next0(...args).then((r) => (r.done && close(), r), (e) => (close(), Promise.reject(e)))
        return reader
      }
    }
    return res
  }
  // The bytes of a reply in parts, as the page decodes them (the bridge
  // decodes every byte of such a reply, inflated, through TextDecoder, and
  // the page does not use it otherwise meanwhile).
  const decode0 = TextDecoder.prototype.decode
  TextDecoder.prototype.decode = function (bytes, options) {
    const text = decode0.call(this, bytes, options)
    if (bytes && bytes.byteLength) partsTaken(bytes.byteLength)
    return text
  }
  // The window's parts after the first come as the answers of its message
  // handler: text, with where the part ends (in bytes of the reply) and,
  // once known, the reply's length. They count as they come.
  const handlers = window.webkit && window.webkit.messageHandlers
  const port = handlers && handlers.tallowmereReplyPart
  const handler = port && Object.getPrototypeOf(port)
  window.__probePort = String(!!handlers) + String(!!port)
  if (handler && typeof handler.postMessage === 'function') {
    const post0 = handler.postMessage
    handler.postMessage = function (message) {
      return post0.call(this, message).then((part) => {
        if (partsOpen && part && part.length >= 0) partsTotal = part.length
        if (part && part.end > partsGot) partsTaken(part.end - partsGot)
        return part
      })
    }
  }
  const fetch0 = window.fetch
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : String(input && input.url)
    const now = performance.now()
    if (b.listProjects === null && url.includes('/ipc/list_projects')) b.listProjects = now
    // The height counts as standing still only from the whole transcript on:
    // the rows of the whole may come a task after it.
    if (b.wholeIn === null && b.readStart !== null && url.includes('/ipc/watch_session')) b.wholeIn = grown = now
    const tracing = b.readStart !== null && url.includes('/ipc/read_llm_trace')
    if (b.traceAsked === null && tracing) b.traceAsked = now
    const reading = url.includes('/ipc/read_session')
    if (reading && b.readStart === null) b.readStart = now
    const answer = fetch0.apply(this, arguments)
    if (tracing) {
      const trace = [now, null]
      b.traces.push(trace)
      answer.then(() => {
        trace[1] = performance.now()
        if (b.traceHead === null) b.traceHead = trace[1]
      }, () => {})
    }
    // A part of a reply counts in the reply it belongs to.
    if (url.includes('/__reply/')) return answer.then(partsLength)
    if (!reading) return answer
    pending += 1
    const counted = answer.then(track, (e) => {
      pending -= 1
      return Promise.reject(e)
    })
    return counted.then((res) => {
      if (b.readHead === null) b.readHead = performance.now()
      if (res.headers.get('X-Tallowmere-Rest') && !partsOpen) {
        partsOpen = true
        partsTotal = Infinity
        partsGot = 0
        pending += 1
        partsLength(res)
      }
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
      requestAnimationFrame(() => {
        b.frameStart = performance.now()
        setTimeout(() => {
        b.firstRows = performance.now()
          b.rows = document.querySelectorAll('.transcript-rows .row').length
        }, 0)
      })
    }
    const h = rows.style.height || String(rows.scrollHeight)
    if (h !== height) {
      height = h
      grown = performance.now()
    }
  }
  const start = () => new MutationObserver(watch).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['style'] })
  if (document.body) start()
  else document.addEventListener('DOMContentLoaded', start)
})()
