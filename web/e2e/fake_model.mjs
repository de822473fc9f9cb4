// An OpenAI-compatible grading model on 127.0.0.1 for the review runs end
// to end. Its behaviour follows the model id of the request: "good" grades
// every segment at once; "hold" holds every answer until released;
// "hold-later" answers the first request and holds the later ones; "auth"
// refuses the key with 401. Every request is logged.
import { createServer } from 'node:http'

// The grading of one segment: an outcome citing the segment's first piece
// of material, a finding, and a task unless a question was asked.
function answer_for(ask) {
  const first = ask.material?.[0]?.id ?? 'M1.B1'
  const out = {
    assessments: [
      { dimension: '任务结果', rating: '已达成', comment: `Done as asked [${first}]`, evidenceIds: [first] },
      { dimension: '执行', rating: '部分达成', comment: 'Checked the listing first\n依据：the command ran once', evidenceIds: [first] },
    ],
  }
  if (!ask.question) {
    const previous = ask.previousTasks ?? []
    out.tasks =
      previous.length === 0
        ? [{ title: 'Tidy the module', requirement: 'tidy it', rating: '部分达成', comment: 'started', goalEvidenceId: first, evidenceIds: [first] }]
        : [{ taskId: previous[0].taskId, title: 'Tidy the module', rating: '已达成', comment: 'finished', goalEvidenceId: first, evidenceIds: [first] }]
  }
  return out
}

export async function start_fake_model() {
  const log = []
  let held = []
  let released = false
  const reply = (res, status, body) => {
    res.writeHead(status, { 'content-type': 'application/json' })
    res.end(JSON.stringify(body))
  }
  const server = createServer((req, res) => {
    let raw = ''
    req.on('data', (c) => (raw += c))
    req.on('end', () => {
      let body = null
      try {
        body = JSON.parse(raw)
      } catch {
        // logged as null
      }
      const index = log.length
      log.push({ path: req.url, authorization: req.headers.authorization ?? null, body })
      if (req.method !== 'POST' || !/\/chat\/completions$/.test(req.url ?? '')) return reply(res, 404, { error: { message: 'no route' } })
      const model = body?.model ?? ''
      if (model === 'auth') return reply(res, 401, { error: { message: 'bad key' } })
      let ask = {}
      try {
        ask = JSON.parse(body.messages[1].content)
      } catch {
        // a connection test: any answer will do
      }
      const send = () => reply(res, 200, { id: 'x', choices: [{ index: 0, message: { role: 'assistant', content: JSON.stringify(answer_for(ask)) } }] })
      const holds = model === 'hold' || (model === 'hold-later' && index > 0 && log.slice(0, index).some((r) => r.body?.model === 'hold-later'))
      if (holds && !released) held.push(send)
      else send()
    })
  })
  await new Promise((done) => server.listen(0, '127.0.0.1', done))
  const port = server.address().port
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    log,
    held: () => held.length,
    // Later requests are held again.
    hold() {
      released = false
    },
    // Lets every held answer go, and every later one pass.
    release() {
      released = true
      const waiting = held
      held = []
      for (const send of waiting) send()
    },
    close() {
      this.release()
      server.closeAllConnections?.()
      return new Promise((done) => server.close(() => done()))
    },
  }
}
