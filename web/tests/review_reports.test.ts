import { describe, expect, it, vi } from 'vitest'

// The texts come from the preference store, which reads the page's languages.
vi.hoisted(() => {
  const g = globalThis as Record<string, unknown>
  if (!g.navigator) g.navigator = { languages: ['en-US'], language: 'en-US' }
  if (!g.window) g.window = { localStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} } }
})
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import { translate } from '../src/model/i18n'
import type { Block, Msg } from '../src/model/transcript/types'
import { build_turns, pair_tools } from '../src/model/transcript/viewmodel'
import type { ExecutionFacts } from '../src/model/review/facts'
import {
  default_position,
  evidence_label,
  failure_retry_refs,
  parse_comment,
  segment_views,
  task_completion,
  task_summary,
} from '../src/model/review/report'
import { evidence_target } from '../src/model/review/locate'
import type { TraceAnchors, TraceCallNode } from '../src/model/transcript/trace'
import ReviewAssessmentItem from '../src/components/review/ReviewAssessmentItem.vue'
import ReviewCitations from '../src/components/review/ReviewCitations.vue'
import ReviewTaskResults from '../src/components/review/ReviewTaskResults.vue'
import ReviewExecutionResults from '../src/components/review/ReviewExecutionResults.vue'

const t = (key: string, values?: Record<string, unknown>) => translate('en', key, values)
async function render(component: unknown, props: Record<string, unknown>): Promise<string> {
  return renderToString(createSSRApp({ render: () => h(component as never, props) }))
}
const label = (id: string) => 'L:' + id

describe('review report texts', () => {
  it('a "依据：" line citing one of the item\'s ids is a Basis paragraph without label or marker', async () => {
    const item = { dimension: '执行', rating: '未达成', comment: 'Ran the tests twice\n\n依据：the second run failed [M3.B2] as before', evidenceIds: ['M3.B2'] }
    expect(parse_comment(item.comment, item.evidenceIds, true, false)).toEqual({
      headline: 'Ran the tests twice',
      paragraphs: [{ label: '依据', text: 'the second run failed as before' }],
    })
    const html = await render(ReviewAssessmentItem, { item, citationLabel: label })
    expect(html).toContain('Basis')
    expect(html).toContain('Execution method')
    expect(html).toContain('Not achieved')
    expect(html).not.toContain('依据')
    expect(html).not.toContain('[M3.B2]')
    expect(html).toContain('#3.2')
    // Without citations shown, the markers stay in the text.
    expect(parse_comment(item.comment, item.evidenceIds, false, false).paragraphs[0].text).toContain('[M3.B2]')
    // An id the item does not cite keeps its marker.
    expect(parse_comment('依据：see [M9.B1]', ['M3.B2'], true, false).paragraphs[0].text).toBe('see [M9.B1]')
  })

  it('an outcome keeps a long single line as its text, a short first line of several as its lead', () => {
    const long = 'x'.repeat(57)
    expect(parse_comment(long, [], true, true)).toEqual({ headline: null, paragraphs: [{ label: null, text: long }] })
    expect(parse_comment('Done\nAll files written', [], true, true).headline).toBe('Done')
    expect(parse_comment(`${long}\nmore`, [], true, true).headline).toBeNull()
  })

  it('a paragraph holds its text exactly, with no white space before it', async () => {
    // The paragraphs keep white space (model text has line breaks), so any
    // space the template puts before the text would show as an indent.
    const paragraphs = (html: string) => [...html.matchAll(/<p class="assessment-paragraph">(.*?)<\/p>/g)].map((m) => m[1].replace(/<!--.*?-->/g, ''))
    const single = await render(ReviewAssessmentItem, { item: { dimension: '任务结果', rating: '已达成', comment: 'Module three was tidied.' }, outcome: true })
    expect(paragraphs(single)).toEqual(['Module three was tidied.'])
    const labelled = await render(ReviewAssessmentItem, { item: { dimension: '执行', comment: 'Edited blind\n实际影响: one edit was undone' } })
    expect(paragraphs(labelled)).toEqual(['<strong class="paragraph-label">Impact</strong>one edit was undone'])
  })

  it.each([
    ['P1.M4.B1', '#4'],
    ['M3.B2', '#3.2'],
    ['M12.B1', '#12'],
    ['call-7', ''],
  ])('the default position of %s is "%s"', (id, position) => {
    expect(default_position(id)).toBe(position)
  })

  it.each([
    ['selected · assistant · tool_use', 'Tool call'],
    ['context · user · tool_result', 'Tool result'],
    ['selected · system · text', 'System message'],
    ['selected · user · text', 'User message'],
    ['selected · assistant · thinking', 'Assistant message'],
    ['context · instruction · developer · 背景记录', 'System instructions'],
    ['context · tools · tools · 背景增量原文', 'Tool definitions'],
    ['context · 已关联请求 · environment · env · call-1', 'Runtime environment'],
    ['context · 背景缺口 · 工具定义', 'Background cut short'],
    ['context · 前段 · selected · assistant · tool_use', 'Tool call'],
    ['Bash output', 'Bash output'],
    [undefined, 'Source'],
  ])('evidence label %s reads "%s"', (raw, shown) => {
    expect(evidence_label(raw, t)).toBe(shown)
  })

  it('tasks rated 已达成, 已达成, 证据不足 read 100% (2/2), coverage 2/3', async () => {
    const tasks = [
      { id: 't1', title: 'Write the parser', rating: '已达成', comment: 'Done [M2.B1]', goalEvidenceId: 'M1.B1', evidenceIds: ['M2.B1', 'M1.B1'] },
      { id: 't2', title: 'Add tests', rating: '已达成', comment: 'ok', evidenceIds: [] },
      { id: 't3', title: 'Update docs', rating: '证据不足', comment: '', evidenceIds: [], requirement: 'README' },
    ]
    expect(task_completion(task_summary(tasks), 'en-US')).toBe('100% (2/2)')
    // Full-width brackets only in Chinese and Japanese text.
    for (const l of ['zh-CN', 'zh-TW', 'ja']) expect(task_completion(task_summary(tasks), l)).toBe('100%（2/2）')
    expect(task_completion(task_summary(tasks.slice(2)), 'en-US')).toBe('—')
    expect(task_completion(task_summary([tasks[0], { rating: '未达成' }, { rating: '部分达成' }]), 'en-US')).toBe('33.33% (1/3)')
    const html = await render(ReviewTaskResults, { tasks, citationLabel: label })
    expect(html).toContain('100% (2/2)')
    expect(html).toContain('2/3')
    expect(html).toContain('Achieved 2 · Insufficient evidence 1')
    expect(html).toContain('Task requirements')
    // The goal comes first and is cited once; the marker is gone from the comment.
    expect([...html.matchAll(/class="citation-label"[^>]*>([^<]*)</g)].map((m) => m[1]).slice(0, 2)).toEqual(['L:M1.B1', 'L:M2.B1'])
    expect(html).not.toContain('[M2.B1]')
  })

  it('five citations show two and a toggle "+3"', async () => {
    const html = await render(ReviewCitations, { ids: ['M1.B1', 'M2.B1', 'M3.B1', 'M4.B1', 'M5.B1'], label })
    expect((html.match(/class="review-citation"/g) ?? []).length).toBe(2)
    expect(html).toContain('+3')
    expect(html).toContain('aria-label="Show or hide more evidence"')
  })

  it('a failure and a retry feedback with one id appear once, as "Failure feedback"', async () => {
    const ref = (id: string, i: number) => ({ id, messageIndex: i, blockIndex: 0, label: 'Bash' })
    const facts: ExecutionFacts = {
      tools: [{ name: 'Bash', count: 3 }],
      calls: 3,
      knownResults: 3,
      failures: [ref('m2:b', 1)],
      retries: [{ id: 'm3:a', feedback: ref('m2:b', 1), action: ref('m3:a', 2) }],
      comparableRetries: 1,
      knownRetries: 1,
      duration: 12,
      requirements: null,
      toolEvidence: [],
    }
    expect(failure_retry_refs(facts).map((x) => [x.ref.id, x.labelKey])).toEqual([
      ['m2:b', 'review.result.failureEvidence'],
      ['m3:a', 'review.result.retryEvidence'],
    ])
    const html = await render(ReviewExecutionResults, { facts, details: [] })
    expect((html.match(/>Failure feedback</g) ?? []).length).toBe(1)
    expect((html.match(/class="review-citation"/g) ?? []).length).toBe(2)
    expect(html).toContain('Same-argument call')
    expect(html).toContain('#2') // message index 1, block 0
  })

  it('while a job runs, an unfinished segment shows its findings only', () => {
    const outcome = { dimension: '任务结果', rating: '已达成', comment: 'ok', evidenceIds: [] }
    const finding = { dimension: '选择', rating: '部分达成', comment: 'hm', evidenceIds: [] }
    const notes = [
      { number: 1, assessments: [outcome, finding] },
      { number: 2, assessments: [outcome, finding] },
      { number: 3, assessments: [] },
    ]
    const views = segment_views(notes, 1)
    expect(views.map((v) => [v.segment.number, v.outcome?.dimension ?? null, v.findings.length])).toEqual([
      [1, '任务结果', 1],
      [2, null, 1],
    ])
    expect(segment_views(notes, null)[1].outcome).toBe(outcome)
  })

  it('model text goes in as text, never as markup', async () => {
    const html = await render(ReviewAssessmentItem, { item: { dimension: '<b>x</b>', comment: '<img src=x onerror=alert(1)>' }, citationLabel: label })
    expect(html).not.toContain('<img')
    expect(html).not.toContain('<b>x')
    expect(html).toContain('&lt;img')
  })
})

// ---- locating ------------------------------------------------------------------

function block(kind: string, extra: Partial<Block> = {}): Block {
  return { blockId: null, kind, text: null, ...extra } as unknown as Block
}
function msg(role: string, msgId: string, blocks: Block[], extra: Partial<Msg> = {}): Msg {
  return { msgId, uuid: msgId, role, timestamp: null, model: null, sidechain: false, blocks, ...extra } as unknown as Msg
}

describe('locating review evidence', () => {
  const call = block('tool_use', { blockId: 'c1', toolId: 'tool-1', toolName: 'Bash' })
  const result = block('tool_result', { blockId: 'r1', toolId: 'tool-1' })
  const msgs: Msg[] = [
    msg('user', 'u1', [block('text', { blockId: 'u1b', text: 'run it' })]),
    msg('assistant', 'a1', [block('text', { blockId: 't1', text: 'ok' }), call], { sourceLocator: { kind: 'jsonl', path: '/s.jsonl', line: 2 } } as Partial<Msg>),
    msg('user', 'u2', [result]),
  ]
  const pairing = pair_tools(msgs, build_turns(msgs))
  const node = { path: '/s.jsonl', call: { id: 'req-1', line: 5 }, number: 1, sourceIndex: 1 } as unknown as TraceCallNode
  const anchors: TraceAnchors = {
    calls: new Map([[1, [node]]]),
    events: { before: new Map(), after: new Map(), replacedSummaries: new Set() },
  }
  const traces = { files: [{ path: '/s.jsonl', trace: null }], anchors }
  const where = (item: Record<string, unknown>) => {
    const target = evidence_target({ id: 'x', ...item }, msgs, traces, pairing)
    if (!target) return null
    if (target.kind === 'trace') return 'trace'
    return [target.index, target.block?.blockId ?? null, target.call?.blockId ?? null, target.callIndex]
  }

  it.each([
    ['a block by msgId and blockId', { msgId: 'a1', blockId: 't1' }, [1, 't1', 't1', 1]],
    ['a tool result, shown through its call', { msgId: 'u2', blockId: 'r1' }, [2, 'r1', 'c1', 1]],
    ['a message of one block without blockId', { msgId: 'u1' }, [0, 'u1b', 'u1b', 0]],
    ['a message of several blocks without blockId', { msgId: 'a1' }, [1, null, null, 1]],
    ['a blockId the message lacks', { msgId: 'a1', blockId: 'gone' }, null],
    ['a msgId the transcript lacks', { msgId: 'zz', blockId: 't1' }, null],
    ['indices without msgId', { messageIndex: 1, blockIndex: 1 }, [1, 'c1', 'c1', 1]],
    ['indices beyond the message', { messageIndex: 1, blockIndex: 5 }, null],
    ['a model call by id', { callId: 'req-1' }, 'trace'],
    ['a model call on another trace path', { callId: 'req-1', tracePath: '/other.jsonl' }, null],
    ['an unknown call with a msgId falls back to the block', { callId: 'nope', msgId: 'a1', blockId: 'c1' }, [1, 'c1', 'c1', 1]],
    ['an unknown call without msgId', { callId: 'nope', messageIndex: 1, blockIndex: 1 }, null],
  ])('%s', (_name, item, expected) => {
    expect(where(item)).toEqual(expected)
  })
})
