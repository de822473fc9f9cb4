import { describe, expect, it } from 'vitest'
import {
  command_preview,
  file_change_op,
  format_size,
  parse_patch,
  parse_question_request,
  question_status,
  recorded_answers,
  result_info,
  selected_options,
  shorten_command,
} from '../src/model/transcript/blocks'
import type { Block } from '../src/model/transcript/types'

describe('patches', () => {
  it('shows a file deleted and re-added as one Added file', () => {
    const files = parse_patch('*** Begin Patch\n*** Delete File: a.txt\n*** Add File: a.txt\n+x\n+y\n*** End Patch')
    expect(files).toHaveLength(1)
    expect(files[0]).toMatchObject({ op: 'add', path: 'a.txt', addCount: 2, delCount: 0 })
    expect(files[0].lines.map((l) => ('newNo' in l ? l.newNo : null))).toEqual([1, 2])
  })

  it('numbers update lines from the hunk header and keeps the move target', () => {
    const [f] = parse_patch('*** Update File: b.txt\n*** Move to: c.txt\n@@ -10,2 +20,2 @@\n ctx\n-old\n+new')
    expect(f.movedTo).toBe('c.txt')
    expect(f.lines.slice(1)).toEqual([
      { kind: 'ctx', text: 'ctx', oldNo: 10, newNo: 20 },
      { kind: 'del', text: 'old', oldNo: 11, newNo: null },
      { kind: 'add', text: 'new', oldNo: null, newNo: 21 },
    ])
  })

  it.each([
    ['Created', [], 'add'],
    ['REMOVED', [], 'delete'],
    [null, [{ oldStart: 0, newStart: 1, lines: [{ kind: 'add', text: 'x' }] }], 'add'],
    [null, [{ oldStart: 1, newStart: 0, lines: [{ kind: 'del', text: 'x' }] }], 'delete'],
    [null, [{ oldStart: 1, newStart: 1, lines: [{ kind: 'del', text: 'x' }, { kind: 'add', text: 'y' }] }], 'update'],
  ])('file change op of %j', (type, hunks, want) => {
    expect(file_change_op(type, hunks)).toBe(want)
  })
})

describe('tool results', () => {
  it('marks a 150,000-character JSON result as large, coloured as JSON and closed', () => {
    const body = JSON.stringify({ data: 'x'.repeat(150_000 - 11) })
    expect(body.length).toBe(150_000)
    const info = result_info({ kind: 'tool_result', text: body })
    expect(info).toMatchObject({ display: 'json', large: '146.5 KB', openByDefault: false })
  })

  it('titles a diff-like result by its file and counts its lines', () => {
    const info = result_info({ kind: 'tool_result', text: 'diff --git a/x/y.ts b/x/y.ts\n--- a/x/y.ts\n+++ b/x/y.ts\n@@ -1 +1 @@\n-a\n+b\n+c' })
    expect(info).toMatchObject({ display: 'diff', titleFile: 'y.ts', adds: 2, dels: 1, openByDefault: true })
  })

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [150_000, '146.5 KB'],
    [5 * 1024 * 1024, '5.0 MB'],
  ])('format_size(%d)', (n, want) => {
    expect(format_size(n)).toBe(want)
  })
})

describe('command previews', () => {
  it.each([
    ['ls -la', 'ls -la'],
    ['{"cmd":"make test"}', 'make test'],
    ['{"command":"echo a\\necho b"}', 'echo a …'],
    [
      'cat /very/long/path/to/some/deeply/nested/folder/structure/file.txt',
      'cat …/structure/file.txt',
    ],
    [`grep --include=${'x'.repeat(60)} foo`, `grep --include=${'x'.repeat(33)}… foo`],
  ])('%s', (input, want) => {
    expect(command_preview(input)).toBe(want)
  })

  it('keeps long commands within 112 characters with the last operator part', () => {
    const cmd = Array.from({ length: 30 }, (_v, i) => `step${i}`).join(' ') + ' && echo done'
    const out = shorten_command(cmd)
    expect(out.length).toBeLessThanOrEqual(112)
    expect(out.startsWith('step0 step1')).toBe(true)
    expect(out).toContain(' … ')
    expect(out.endsWith('&& echo done')).toBe(true)
  })
})

describe('questions', () => {
  const q = (questions: unknown): Block => ({ kind: 'tool_use', toolName: 'AskUserQuestion', toolId: 'q1', toolInput: JSON.stringify({ questions }) })
  const opts = [{ label: 'Red' }, { label: 'Blue' }]

  it.each([
    ['five questions', Array.from({ length: 5 }, (_v, i) => ({ question: `Q${i}`, options: opts }))],
    ['an option without a label', [{ question: 'Q', options: [{ label: 'A' }, { description: 'x' }] }]],
    ['one option', [{ question: 'Q', options: [{ label: 'A' }] }]],
    ['repeated question', [{ question: 'Q', options: opts }, { question: 'Q', options: opts }]],
  ])('is no request with %s', (_name, questions) => {
    expect(parse_question_request(q(questions))).toBeNull()
  })

  it('reads the recorded answer and selects its option', () => {
    const req = parse_question_request(q([{ question: 'Which?', options: opts, multiSelect: true }]))!
    expect(req.questions[0].multi).toBe(true)
    const res: Block = { kind: 'tool_result', text: 'User has answered: "Which?"="Red, Blue".' }
    expect(recorded_answers(res)).toEqual(new Map([['Which?', 'Red, Blue']]))
    expect(question_status(req, res)).toBe('answered')
    expect(selected_options(req.questions[0], 'Red, Blue')).toEqual({ selected: new Set(['Red', 'Blue']), other: false })
    expect(selected_options(req.questions[0], 'Green')).toEqual({ selected: new Set(), other: true })
    expect(question_status(req, { kind: 'tool_result', text: 'User declined' })).toBe('cancelled')
    expect(question_status(req, undefined)).toBe('pending')
  })
})
