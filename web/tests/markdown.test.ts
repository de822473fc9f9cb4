import { describe, expect, it } from 'vitest'
import {
  escape_attr,
  file_language,
  mark_command_name,
  mark_plugin_mentions,
  render_inline,
  render_markdown,
  render_markdown_uncached,
  safe_href,
} from '../src/markdown/render'
import { poster_time, token_colouring } from '../src/markdown/enhance'

const md = (s: string) => render_markdown_uncached(s)

describe('markdown blocks', () => {
  it.each([
    ['four-backtick fence is not closed by three', '````js\na\n```\nb\n````\nafter', /<pre class="code-block" data-lang="js"><code>a\n```\nb<\/code><\/pre>/],
    ['unterminated fence runs to the end', '```\nx\ny', /<code>x\ny<\/code>/],
    ['mermaid fence becomes a diagram', '```mermaid\ngraph TD; A-->B\n```', /class="md-mermaid" role="img" aria-label="Mermaid diagram" data-source="graph%20TD%3B%20A--%3EB"/],
    ['two hashes are level 3', '## Title', /<h3>Title<\/h3>/],
    ['one hash is level 3', '# Title', /<h3>Title<\/h3>/],
    ['five hashes are level 6', '##### T', /<h6>T<\/h6>/],
    ['six hashes are level 6', '###### T', /<h6>T<\/h6>/],
    ['four hashes are level 5', '#### T', /<h5>T<\/h5>/],
    ['checked task', '- [x] done', /class="md-task md-task-done"><span class="md-task-box">☑<\/span> done/],
    ['math block', '$$\nx^2\n$$', /class="md-math-block" data-tex="x\^2"><pre>x\^2<\/pre>/],
    ['inline formula', 'see $x^2$ here', /<span class="md-math" data-tex="x\^2">x\^2<\/span> here/],
    ['ordered start', '3. c\n4. d', /<ol start="3"><li>c<\/li><li>d<\/li><\/ol>/],
    ['nested list', '- a\n  - b\n- c', /<ul><li>a<ul><li>b<\/li><\/ul><\/li><li>c<\/li><\/ul>/],
    ['blockquote', '> quoted', /<blockquote class="md-quote"><div class="text-run">quoted<\/div><\/blockquote>/],
    ['rule', 'a\n\n---\n\nb', /<hr>/],
    ['command tags', '<command-message>x</command-message><command-name>/review</command-name>', /<code class="cmd-tag cmd-name">\/review<\/code> /],
  ])('%s', (_name, src, re) => {
    expect(md(src)).toMatch(re)
  })

  it('keeps a task without the blank after the bracket as text', () => {
    expect(md('- [x]done')).not.toContain('md-task')
  })

  it('renders every cell of a row longer than the header', () => {
    const html = md('| a | b |\n|---|:-:|\n| 1 | 2 | 3 |')
    expect(html).toContain('<td>1</td><td style="text-align:center">2</td><td>3</td>')
    expect(html).toContain('class="md-table-wrap"')
  })

  it('closes a nested details element with its own closing tag', () => {
    const html = md('<details><summary>Outer</summary>\n<details><summary>Inner</summary>\nin\n</details>\nstill outer\n</details>\nafter')
    expect(html).toMatch(/<summary>Outer<\/summary><div class="md-details-body"><details class="md-details"><summary>Inner<\/summary>.*?<\/details><div class="text-run">still outer<\/div><\/div><\/details><div class="text-run">after<\/div>$/s)
  })

  it('caches by source text', () => {
    expect(render_markdown('**x**')).toBe(render_markdown('**x**'))
  })
})

describe('markdown inline', () => {
  it.each([
    ['@a.b.c at a line start is a mention', '@a.b.c', /class="md-mention" data-path="a.b.c"/],
    ['@ with a path', 'see @src/app.ts, ok', /data-path="src\/app.ts"[^>]*>@src\/app.ts<\/span>, ok/],
    ['windows path link', '[doc](C:\\docs\\a.md)', /<a class="md-local-link" href="C:\\docs\\a.md" title="C:\\docs\\a.md">doc<\/a>/],
    ['unix path link', '[f](/etc/hosts)', /class="md-local-link" href="\/etc\/hosts"/],
    ['pdf plugin link whatever its text', '[anything](plugin://pdf@openai-primary-runtime)', /class="plugin-chip" data-icon="pdf" title="Read, create, and verify PDF files"><span[^>]*><\/span>PDF/],
    ['http link opens a new context', '[x](https://e.com/a)', /<a href="https:\/\/e.com\/a" target="_blank" rel="noopener noreferrer">x<\/a>/],
    ['file reference code span', '`src/a.ts:12`', /<code class="md-file-ref" data-file-ref="src\/a.ts:12">/],
    ['bare url', 'go to https://e.com/x now', /<a href="https:\/\/e.com\/x" target="_blank" rel="noopener noreferrer">https:\/\/e.com\/x<\/a> now/],
    ['emphasis', '**b** *i* ~~d~~ ==m==', /<strong>b<\/strong> <em>i<\/em> <del>d<\/del> <mark class="md-mark">m<\/mark>/],
    ['image', '![alt](https://e.com/a.png)', /<img class="md-image" src="https:\/\/e.com\/a.png" alt="alt" loading="lazy" decoding="async">/],
  ])('%s', (_name, src, re) => {
    expect(render_inline(src)).toMatch(re)
  })

  it('leaves a plain word after @ alone', () => {
    expect(render_inline('@word')).not.toContain('md-mention')
  })
})

describe('markdown safety', () => {
  const corpus = [
    '<img src=x onerror=alert(1)>',
    '<script>alert(1)</script>',
    '[x](javascript:alert(1))',
    '[x]( JaVaScRiPt:alert(1))',
    '[x](java\tscript:alert(1))',
    '[x](vbscript:msgbox(1))',
    '[x](data:text/html,<script>alert(1)</script>)',
    '[x](https://e.com/" onmouseover="alert(1))',
    "[x](https://e.com/' onmouseover='alert(1))",
    '[x](/tmp/a" onclick="alert(1))',
    '![a" onerror="alert(1)](https://e.com/x.png)',
    '```js" onload="alert(1)\ncode\n```',
    "```js' onload='alert(1)\ncode\n```",
    '`a/b.ts" onclick="x`',
    '@"/tmp/a\' onclick=\'x"',
    '<video src="https://e.com/v.mp4" title=\'"><svg onload=alert(1)>\'>\n</video>',
    '$x" onclick="alert(1)$',
    '<details><summary><img src=x onerror=alert(1)></summary>b</details>',
    'https://e.com/"onmouseover="alert(1)',
    '[x](plugin://a@openai-b" onclick="y)',
    '\u00010\u0001 text',
  ]

  it.each([
    ...corpus,
    '/cmd" onclick="x rest',
    '$<img src=x onerror=alert(1)> rest',
    '/"><svg/onload=alert(1)>',
    '@pdf" onclick="x @chrome<img src=x onerror=y>',
    '[@pdf](javascript:alert(1)) @visualize',
  ])('%s yields no handler attribute and no script link', (src) => {
    // The marks for user commands and Codex plugin mentions run on top.
    const html = mark_plugin_mentions(mark_command_name(src, render_markdown_uncached(src)))
    // Parse attributes out of every tag and check them.
    for (const tag of html.matchAll(/<([a-z][a-z0-9]*)((?:\s+[a-z-]+(?:="[^"]*")?)*)\s*\/?>/gi)) {
      for (const attr of tag[2].matchAll(/\s+([a-z-]+)(?:="([^"]*)")?/gi)) {
        expect(attr[1].toLowerCase().startsWith('on')).toBe(false)
        if (attr[1] === 'href' || attr[1] === 'src') expect(attr[2]).not.toMatch(/^\s*(?:javascript|vbscript|data:text)/i)
      }
    }
    // Nothing outside a well-formed tag may look like one.
    const stripped = html.replace(/<\/?[a-z][a-z0-9]*(?:\s+[a-z-]+(?:="[^"]*")?)*\s*\/?>/gi, '')
    expect(stripped).not.toMatch(/<[a-z]/i)
    expect(html).not.toContain('\u0001')
  })

  it('escapes quotes in attribute values', () => {
    expect(escape_attr(`a"b'c<d>&`)).toBe('a&quot;b&#39;c&lt;d&gt;&amp;')
  })

  it.each([
    ['javascript:alert(1)', null],
    [' JAVASCRIPT:x', null],
    ['vbscript:x', null],
    ['data:text/html,x', null],
    ['java\nscript:x', null],
    ['https://e.com', 'https://e.com'],
    ['relative/path', 'relative/path'],
  ])('safe_href(%j)', (href, want) => {
    expect(safe_href(href)).toBe(want)
  })
})

describe('marks on rendered user text', () => {
  it.each([
    ['slash command', '/review the diff', '<div class="text-run"><span class="cmd-name md-cmd-name">/review</span> the diff</div>'],
    ['dollar skill', '$skill-creator now', '<div class="text-run"><span class="cmd-name md-cmd-name">$skill-creator</span> now</div>'],
    ['a slash and a blank is no command', '/ not', '<div class="text-run">/ not</div>'],
    ['text not starting with a mark', 'run /review', '<div class="text-run">run /review</div>'],
    ['word stops at a tag', '/a**b**', '<div class="text-run"><span class="cmd-name md-cmd-name">/a</span><strong>b</strong></div>'],
  ])('%s', (_name, src, want) => {
    expect(mark_command_name(src, render_markdown_uncached(src))).toBe(want)
  })

  const chip = (name: string) => new RegExp(`<span class="plugin-chip"[^>]*><span[^>]*></span>${name}</span>`)
  it.each([
    ['at the start', '@pdf read it', chip('PDF')],
    ['after a blank, any case, before punctuation', 'use @CHROME, then', chip('Chrome')],
    ['the longer name wins', 'try @template-creator now', chip('Template Creator')],
    ['full-width punctuation ends it', '用 @visualize。', chip('Visualize')],
  ])('chips a plugin mention %s', (_name, src, re) => {
    expect(mark_plugin_mentions(render_markdown_uncached(src))).toMatch(re)
  })

  it.each([
    ['a longer word', '@pdfs here'],
    ['no blank before', 'mail@pdf here'],
    ['inside a code span', '`@pdf`'],
    ['inside a link', '[@pdf](https://e.com)'],
    ['an unknown name', '@acrobat now'],
  ])('leaves %s alone', (_name, src) => {
    expect(mark_plugin_mentions(render_markdown_uncached(src))).not.toContain('plugin-chip')
  })
})

describe('language of a file name', () => {
  it.each([
    ['a/b/App.vue', 'vue'],
    ['x.MJS', 'javascript'],
    ['lib.h', 'c'],
    ['icon.svg', 'xml'],
    ['conf.jsonc', 'json'],
    ['Dockerfile', 'dockerfile'],
    ['x.Dockerfile', null],
    ['README', null],
    ['notes.txt', null],
  ])('%s -> %s', (name, want) => {
    expect(file_language(name)).toBe(want)
  })
})

describe('video posters', () => {
  it.each([
    [0.05, 0.04],
    [0.5, 0.1],
    [5, 0.5],
    [60, 1],
  ])('a %s s video is captured at %s s', (duration, want) => {
    expect(poster_time(duration)).toBeCloseTo(want, 6)
  })
})

describe('token colouring', () => {
  it('colours each line of a known language, through its aliases', async () => {
    const lines = await token_colouring('const x = 1\nlet y = "a"', 'js')
    expect(lines).toHaveLength(2)
    expect(lines![0].map((t) => t.content).join('')).toBe('const x = 1')
    expect(lines![0].some((t) => /^#[0-9a-f]{6}$/i.test(t.color ?? ''))).toBe(true)
  }, 30_000)

  it.each([
    ['an unknown language', 'x', 'brainfudge'],
    ['empty code', '', 'python'],
    ['code over 102,400 characters', 'x'.repeat(102_401), 'python'],
  ])('gives none for %s', async (_name, text, lang) => {
    expect(await token_colouring(text, lang)).toBeNull()
  })
})
