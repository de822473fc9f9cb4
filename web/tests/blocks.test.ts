import { describe, expect, it } from 'vitest'
import {
  bubble_has_content,
  command_preview,
  context_segments,
  context_usage_text,
  detail_columns,
  message_files,
  message_images,
  meta_body,
  meta_style,
  parse_context_usage,
  shown_text,
  file_change_op,
  format_size,
  json_colour_html,
  parse_patch,
  parse_question_request,
  question_preview,
  question_status,
  recorded_answers,
  result_info,
  selected_options,
  plain_first_line,
  shorten_command,
} from '../src/model/transcript/blocks'
import type { Block, Msg } from '../src/model/transcript/types'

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
    // The command's own spacing around operators and redirections stays.
    ['make test 2>&1 | tail -20', 'make test 2>&1 | tail -20'],
    ['cd web&&npm test;echo  "a  b"', 'cd web&&npm test;echo "a  b"'],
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

  it('keeps a shortened command\'s own text in the pieces it shows', () => {
    const cmd = Array.from({ length: 30 }, (_v, i) => `step${i}`).join(' ') + ' 2>&1 | tail -5'
    const out = shorten_command(cmd)
    expect(out.length).toBeLessThanOrEqual(112)
    expect(out).toContain(' … ')
    expect(out.endsWith('2>&1 | tail -5')).toBe(true)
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

  it.each<[string, unknown, string[], string | null]>([
    ['the chosen option', { question: 'P', options: [{ label: 'A', preview: 'pa' }, { label: 'B', preview: 'pb' }] }, ['B'], 'pb'],
    ['the first preview without a choice', { question: 'P', options: [{ label: 'A' }, { label: 'B', preview: 'pb' }] }, [], 'pb'],
    ['the first preview when the choice has none', { question: 'P', options: [{ label: 'A', preview: 'pa' }, { label: 'B' }] }, ['B'], 'pa'],
    ['no pane without previews', { question: 'P', options: [{ label: 'A' }, { label: 'B', preview: '  ' }] }, [], null],
    ['no pane for multiple choice', { question: 'P', multiSelect: true, options: [{ label: 'A', preview: 'pa' }, { label: 'B' }] }, [], null],
  ])('previews %s', (_name, question, selected, want) => {
    const req = parse_question_request(q([question]))!
    expect(question_preview(req.questions[0], new Set(selected))).toBe(want)
  })

  it('reads the recorded answer and selects its option', () => {
    const req = parse_question_request(q([{ question: 'Which?', options: opts, multiSelect: true }]))!
    expect(req.questions[0].multi).toBe(true)
    const res: Block = { kind: 'tool_result', text: 'User has answered: "Which?"="Red, Blue".' }
    expect(recorded_answers(res)).toEqual(new Map([['Which?', 'Red, Blue']]))
    expect(question_status(req, res)).toBe('answered')
    expect(selected_options(req.questions[0], 'Red, Blue')).toEqual({ selected: new Set(['Red', 'Blue']), other: false })
    expect(selected_options(req.questions[0], 'Green')).toEqual({ selected: new Set(), other: true })
    expect(selected_options(req.questions[0], 'Red, Red')).toEqual({ selected: new Set(), other: true })
    expect(selected_options(req.questions[0], 'Red, Green')).toEqual({ selected: new Set(), other: true })
    expect(selected_options(req.questions[0], ' , ')).toEqual({ selected: new Set(), other: false })
    const comma = parse_question_request(q([{ question: 'C?', options: [{ label: 'a, b' }, { label: 'a' }] }]))!
    expect(selected_options(comma.questions[0], 'a, b')).toEqual({ selected: new Set(['a, b']), other: false })
    expect(selected_options(comma.questions[0], 'a')).toEqual({ selected: new Set(['a']), other: false })
    expect(selected_options(comma.questions[0], 'a,a, b')).toEqual({ selected: new Set(), other: true })
    expect(question_status(req, { kind: 'tool_result', text: 'User declined' })).toBe('cancelled')
    expect(question_status(req, undefined)).toBe('pending')
  })
})

describe('images and files of a message', () => {
  const img = (src: string, extra: Partial<Block> = {}): Block => ({ kind: 'image', imageSrc: src, ...extra })
  const text = (t: string): Block => ({ kind: 'text', text: t })
  const msg = (...blocks: Block[]): Msg => ({ role: 'user', blocks })
  const placeholders = (m: Msg) => message_images(m).map((i) => [i.ordinal, i.placeholder])

  it.each<[string, Msg, [number, string | null][]]>([
    ['each image takes the token of its own number, whatever the order', msg(text('see [Image #2] and [Image #1]'), img('data:a'), img('data:b')), [[1, '[Image #1]'], [2, '[Image #2]']]],
    ['file blocks with a path count in the ordinals', msg({ kind: 'file', filePath: '/a.txt' }, img('data:a'), text('[Image #2]')), [[2, '[Image #2]']]],
    ['without a numbered match tokens go in order', msg(img('data:a'), img('data:b'), text('[#image 7] [Image #9]')), [[1, '[#image 7]'], [2, '[Image #9]']]],
    ['a repeated token counts once', msg(img('data:a'), img('data:b'), text('[Image #5] [Image #5]')), [[1, '[Image #5]'], [2, null]]],
    ['case does not matter', msg(img('data:a'), text('[image #1]')), [[1, '[image #1]']]],
    ['an assigned placeholder is kept', msg(img('data:a', { inlinePlaceholder: '[Image #3]' }), img('data:b'), text('[Image #2]')), [[1, '[Image #3]'], [2, null]]],
    ['no tokens, no placeholders', msg(img('data:a'), text('plain')), [[1, null]]],
    ['zero is no number', msg(img('data:a'), img('data:b'), text('[Image #0] [Image #2]')), [[1, null], [2, '[Image #2]']]],
    ['an image without a source counts but is not shown', msg({ kind: 'image' }, img('data:b'), text('[Image #2]')), [[2, '[Image #2]']]],
  ])('%s', (_name, m, want) => {
    expect(placeholders(m)).toEqual(want)
  })

  const pdf = 'plugin://pdf@openai-primary-runtime'
  it.each<[string, Msg, string[]]>([
    ['plugin references are no file chips', msg({ kind: 'file', filePath: pdf }, { kind: 'file', filePath: '/a/b.ts' }), ['/a/b.ts']],
    ['image files are left out when an image is shown', msg(img('data:a'), { kind: 'file', filePath: '/s/shot.PNG' }, { kind: 'file', filePath: '/s/a.md' }), ['/s/a.md']],
    ['image files stay without a shown image', msg({ kind: 'file', filePath: '/s/shot.png' }), ['/s/shot.png']],
  ])('%s', (_name, m, want) => {
    expect(message_files(m).map((b) => b.filePath)).toEqual(want)
  })

  it.each<[string, Msg, boolean]>([
    ['images only', msg(img('data:a')), false],
    ['a plain file only', msg({ kind: 'file', filePath: '/a' }), false],
    ['a plugin file', msg({ kind: 'file', filePath: pdf }), true],
    ['a blank text beside a file', msg({ kind: 'file', filePath: '/a' }, text(' \n ')), false],
    ['a bracket without a plugin file', msg({ kind: 'file', filePath: '/a' }, text('[')), true],
    ['a text', msg(img('data:a'), text('hi')), true],
    ['a tool result', msg({ kind: 'tool_result', text: '' }), true],
  ])('bubble with %s: %s', (_name, m, want) => {
    expect(bubble_has_content(m)).toBe(want)
  })

  it('drops the leading bracket of texts beside a plugin file', () => {
    const t = text('[ @PDF summarise')
    expect(shown_text(msg({ kind: 'file', filePath: pdf }, t), t)).toBe('@PDF summarise')
    expect(shown_text(msg(t), t)).toBe('[ @PDF summarise')
  })
})

describe('context usage', () => {
  const report = [
    '## Context Usage',
    '',
    '**Model:** claude-opus-4-6  ',
    '**Tokens:** 52.1k / 200k (26%)',
    '',
    '### Estimated usage by category',
    '',
    '| Category | Tokens | Percentage |',
    '|----------|--------|------------|',
    '| System prompt | 3.1k | 1.6% |',
    '| Messages | 40k | 20.0% |',
    '| MCP tools (deferred) | 9k | 4.5% |',
    '| Free space | 115k | 57.5% |',
    '| Autocompact buffer | 33k | 16.5% |',
    '| Memory files | 9k |',
    '',
    '### MCP Tools',
    '',
    '| Tool | Server | Tokens |',
    '| :--- | --- | ---: |',
    '| mcp__a__x | a | 1.2k |',
    '| mcp__a__y | a | 0.8k |',
    '',
    '### Memory files',
    '| Type | Path | Size |',
    '|---|---|---|',
    '| Project | /w/CLAUDE.md | 9k |',
  ].join('\n')

  it('reads totals, categories and details', () => {
    const u = parse_context_usage(report)!
    expect(u).toMatchObject({ model: 'claude-opus-4-6', used: '52.1k', total: '200k', percent: '26' })
    expect(u.categories.map((c) => [c.name, c.kind, c.percent, c.percentLabel])).toEqual([
      ['System prompt', 'used', 1.6, '1.6%'],
      ['Messages', 'used', 20, '20.0%'],
      ['MCP tools (deferred)', 'deferred', 4.5, '4.5%'],
      ['Free space', 'free', 57.5, '57.5%'],
      ['Autocompact buffer', 'buffer', 16.5, '16.5%'],
      ['Memory files', 'used', 0, '—'],
    ])
    expect(u.details.map((d) => [d.title, d.count, d.tokens])).toEqual([
      ['MCP Tools', 2, '9k'],
      ['Memory files', 1, '9k'],
    ])
    expect(detail_columns(u.details[0].columns)).toEqual([0, 2])
    expect(detail_columns(u.details[1].columns)).toEqual([1, 2])
    // The bar leaves free space out and orders by kind, then falling percent.
    expect(context_segments(u).map((s) => s.category.name)).toEqual(['Messages', 'System prompt', 'Memory files', 'Autocompact buffer', 'MCP tools (deferred)'])
  })

  it.each([
    ['no tokens line', report.replace(/\*\*Tokens:\*\*.*\n/, '')],
    ['no heading', report.replace('## Context Usage', 'Usage')],
    ['no category table', report.replace('| Category |', '| Kind |').replace('Estimated usage by category', 'Usage')],
  ])('is no report with %s', (_name, text) => {
    expect(parse_context_usage(text)).toBeNull()
  })

  it.each<[string, Partial<Msg>, string, boolean]>([
    ['an assistant text', {}, 'assistant', true],
    ['command output in its wrapper with colours', { metaKind: 'command-output' }, 'user', true],
    ['a user text', {}, 'user', false],
  ])('shows the card for %s: %s', (_name, extra, role, want) => {
    const body = extra.metaKind ? `<local-command-stdout>\u001b[1m${report}\u001b[22m</local-command-stdout>` : report
    const m: Msg = { role, blocks: [{ kind: 'text', text: body }], ...extra }
    expect(context_usage_text(m, role) !== null).toBe(want)
  })
})

describe('JSON colouring', () => {
  it.each([
    ['keys, strings and kinds', '{"a": "b", "n": -1.5e3, "t": true, "z": null}', '{<span class="json-key">"a"</span>: <span class="json-string">"b"</span>, <span class="json-key">"n"</span>: <span class="json-num">-1.5e3</span>, <span class="json-key">"t"</span>: <span class="json-bool">true</span>, <span class="json-key">"z"</span>: <span class="json-null">null</span>}'],
    ['digits inside words are no numbers', 'sha=f3ee34e0 v2 len=316', 'sha=f3ee34e0 v2 len=<span class="json-num">316</span>'],
    ['markup is escaped first', '["<b>" & 1]', '[<span class="json-string">"&lt;b&gt;"</span> &amp; <span class="json-num">1</span>]'],
  ])('%s', (_name, text, want) => {
    expect(json_colour_html(text)).toBe(want)
  })
})

describe('meta messages', () => {
  it('frames each kind', () => {
    const cases: [string, string][] = [
      ['recap', 'plain'],
      ['cancelled', 'plain'],
      ['command-output', 'collapsible'],
      ['meta', 'collapsible'],
      ['compact', 'collapsible'],
      ['task-notification', 'collapsible'],
      ['system', 'card'],
      ['teammate-message', 'card'],
      ['something-new', 'card'],
    ]
    for (const [kind, style] of cases) expect(meta_style(kind), kind).toBe(style)
  })

  const ESC = '\u001b'
  const cases: { name: string; kind: string; text: string; body: ReturnType<typeof meta_body> }[] = [
    {
      name: 'command output loses its wrapper and colour codes',
      kind: 'command-output',
      text: `<local-command-stdout>Kept model as ${ESC}[1mDefault (recommended)${ESC}[22m</local-command-stdout>`,
      body: { kind: 'pre', text: 'Kept model as Default (recommended)' },
    },
    {
      name: 'every wrapper kind is removed',
      kind: 'command-output',
      text: '<bash-stderr>\nno such file\n</bash-stderr>',
      body: { kind: 'pre', text: 'no such file' },
    },
    { name: 'stderr of a local command', kind: 'command-output', text: '<local-command-stderr>Error: bad</local-command-stderr>', body: { kind: 'pre', text: 'Error: bad' } },
    { name: 'bash stdout keeps inner indentation', kind: 'command-output', text: '<bash-stdout>  a\n  b</bash-stdout>', body: { kind: 'pre', text: '  a\n  b' } },
    { name: 'a system wrapper', kind: 'system', text: '<system>Hook ran</system>', body: { kind: 'pre', text: 'Hook ran' } },
    {
      name: 'a task notification of elements is a definition list, blanks between elements allowed',
      kind: 'task-notification',
      text: '<task-notification>\n<task-id>b1</task-id>\n\n<status>completed</status>\n<summary> Build done </summary>\n</task-notification>',
      body: { kind: 'list', items: [{ term: 'task-id', text: 'b1' }, { term: 'status', text: 'completed' }, { term: 'summary', text: 'Build done' }] },
    },
    {
      name: 'teammate messages take their id, else "teammate"',
      kind: 'teammate-message',
      text: 'From the team:\n<teammate-message teammate_id="alice" color="blue">\n Hi **there** \n</teammate-message>\n<teammate-message>second</teammate-message>',
      body: { kind: 'list', items: [{ term: 'alice', text: 'Hi **there**' }, { term: 'teammate', text: 'second' }] },
    },
    {
      name: 'nested tags stay text',
      kind: 'task-notification',
      text: '<task-notification><status><b>x</b></status></task-notification>',
      body: { kind: 'pre', text: '<status><b>x</b></status>' },
    },
    { name: 'unbalanced tags stay text', kind: 'command-output', text: '<status>done</state>', body: { kind: 'pre', text: '<status>done</state>' } },
    { name: 'upper-case tags stay text', kind: 'meta', text: '<Status>done</Status>', body: { kind: 'markdown', text: '<Status>done</Status>' } },
    { name: 'an unclosed teammate message stays text', kind: 'teammate-message', text: '<teammate-message teammate_id="x">hi', body: { kind: 'markdown', text: '<teammate-message teammate_id="x">hi' } },
    { name: 'a note is Markdown', kind: 'meta', text: `Base directory: **/work**${ESC}[0m`, body: { kind: 'markdown', text: 'Base directory: **/work**' } },
    {
      name: 'a wrapper that opens the text is removed, the text after it kept',
      kind: 'task-notification',
      text: '<task-notification>\n<task-id>b1</task-id>\n</task-notification>\nRead the output file: /tmp/b1.output',
      body: { kind: 'pre', text: '<task-id>b1</task-id>\n\nRead the output file: /tmp/b1.output' },
    },
    { name: 'a wrapper after other text stays', kind: 'command-output', text: 'x <bash-stdout>y</bash-stdout>', body: { kind: 'pre', text: 'x <bash-stdout>y</bash-stdout>' } },
  ]
  for (const c of cases) it(c.name, () => expect(meta_body(c.kind, c.text)).toEqual(c.body))
})

describe('plain previews', () => {
  it.each([
    ['**Preparing to inspect code**\n\nThen more', 'Preparing to inspect code'],
    ['## Plan: *read* the `**raw**` file', 'Plan: read the **raw** file'],
    ['- [x] see [the docs](https://x.test/a_b) and ![shot](a.png)', 'see the docs and shot'],
    ['> __quoted__ ~~old~~ snake_case_name 2 * 3 * 4', 'quoted old snake_case_name 2 * 3 * 4'],
    ['', ''],
  ])('%j', (input, want) => {
    expect(plain_first_line(input)).toBe(want)
  })
})
