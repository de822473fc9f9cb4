// The Markdown renderer for agent texts: a line-based block parser and a
// regex inline pass producing HTML, with the agent conventions (command tags,
// "@" file mentions, file references in code spans, Codex plugin chips,
// diagrams, formulae, videos, collapsible details). Session text is outside
// input: every text node is escaped, every attribute value is escaped for
// quotes too, and no href ever carries a script or data scheme.

import { LruCache } from './lru'

// ---- escaping --------------------------------------------------------------

export function escape_html(s: string): string {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

export function escape_attr(s: string): string {
  return escape_html(s).replace(/"/g, '&quot;').replace(/'/g, '&#39;')
}

// Schemes that would run code or smuggle a document when a link is followed.
// Browsers ignore control characters and blanks inside a scheme, so they are
// removed before the test.
export function safe_href(target: string): string | null {
  // eslint-disable-next-line no-control-regex
  const squashed = target.replace(/[\u0000-\u0020\u007f]+/g, '').toLowerCase()
  if (/^(?:javascript|vbscript|data):/.test(squashed)) return null
  return target
}

// ---- plugin references --------------------------------------------------------

export interface Plugin {
  name: string
  description: string
  label: string
  icon: string
  uri: string
}

export const PLUGINS: readonly Plugin[] = [
  { name: 'PDF', description: 'Read, create, and verify PDF files', label: 'pdf', icon: 'pdf', uri: 'plugin://pdf@openai-primary-runtime' },
  { name: 'Template Creator', description: 'Create reusable templates from reference content', label: 'template-creator', icon: 'template', uri: 'plugin://template-creator@openai-primary-runtime' },
  { name: 'Chrome', description: 'Control Chrome tabs and signed-in sessions', label: 'Chrome', icon: 'chrome', uri: 'plugin://chrome@openai-bundled' },
  { name: 'Computer', description: 'Control Mac apps from ChatGPT', label: 'Computer', icon: 'computer', uri: 'plugin://computer-use@openai-bundled' },
  { name: 'Visualize', description: 'Turn ideas and data into interactive visuals', label: 'visualize', icon: 'visualize', uri: 'plugin://visualize@openai-bundled' },
]

const PLUGIN_URI_RE = /plugin:\/\/[A-Za-z0-9._-]+@openai-[A-Za-z0-9._-]+/
const PLUGIN_SHORT_RE = /^([A-Za-z0-9._-]+)@(openai-[A-Za-z0-9._-]+)\)?$/

export function plugin_of(reference: string, label = ''): Plugin | null {
  const known = PLUGINS.find((p) => reference.includes(p.uri))
  if (known) return known
  let uri: string | null = null
  const m = PLUGIN_URI_RE.exec(reference)
  if (m) uri = m[0]
  else {
    const s = PLUGIN_SHORT_RE.exec(reference)
    if (s) uri = `plugin://${s[1]}@${s[2]}`
  }
  if (!uri) return null
  const name = label.replace(/^@/, '') || uri.slice('plugin://'.length)
  return { name, description: uri, label: name, icon: 'template', uri }
}

function chip_html(p: Plugin): string {
  return `<span class="plugin-chip" data-icon="${escape_attr(p.icon)}" title="${escape_attr(p.description)}"><span class="plugin-chip-icon" aria-hidden="true"></span>${escape_html(p.name)}</span>`
}

export function plugin_chip(label: string, reference: string): string | null {
  const p = plugin_of(reference, label)
  return p ? chip_html(p) : null
}

// ---- languages -------------------------------------------------------------------

export const LANGUAGE_LABELS: Readonly<Record<string, string>> = {
  javascript: 'JavaScript', typescript: 'TypeScript', jsx: 'JSX', tsx: 'TSX', python: 'Python', rust: 'Rust', go: 'Go',
  java: 'Java', c: 'C', cpp: 'C++', html: 'HTML', css: 'CSS', scss: 'SCSS', vue: 'Vue', svelte: 'Svelte', json: 'JSON',
  yaml: 'YAML', toml: 'TOML', xml: 'XML', bash: 'Bash', shell: 'Shell', zsh: 'Zsh', powershell: 'PowerShell', sql: 'SQL',
  graphql: 'GraphQL', markdown: 'Markdown', diff: 'Diff', ruby: 'Ruby', php: 'PHP', swift: 'Swift', kotlin: 'Kotlin',
  dart: 'Dart', dockerfile: 'Dockerfile', lua: 'Lua', zig: 'Zig',
}

const ALIASES: Readonly<Record<string, string>> = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', node: 'javascript', ts: 'typescript', mts: 'typescript',
  cts: 'typescript', py: 'python', rb: 'ruby', rs: 'rust', kt: 'kotlin', kts: 'kotlin', golang: 'go', sh: 'bash',
  console: 'bash', yml: 'yaml', md: 'markdown', mdx: 'markdown', htm: 'html', 'c++': 'cpp', gql: 'graphql',
}

// The highlighted language of a fence's language, or null.
export function highlight_language(lang: string): string | null {
  const l = ALIASES[lang] ?? lang
  return l in LANGUAGE_LABELS ? l : null
}

// ---- inline ----------------------------------------------------------------------

const PH = '\u0001'
const IMAGE_RE = /!\[([^\]\n]*)\]\((<[^>\n]+>|[^)\n]+)\)/g
const LINK_RE = /\[([^\]\n]+)\]\((<[^>\n]+>|[^)\n]+)\)/g
const HTTP_RE = /^https?:\/\//i
const DATA_MEDIA_RE = /^data:(?:image|video)\/[a-z0-9.+-]+(?:;[^,]*)?,/i
const VIDEO_EXT_RE = /\.(?:mp4|webm|ogg|ogv)(?:[?#]|$)/i
const LOCAL_PATH_RE = /^(?:\/|[A-Za-z]:[\\/]|\\\\)/
const FILE_REF_RE = /^(?:~\/|\.{1,2}[\\/]|\/|[A-Za-z]:[\\/])?(?:[\w.@~-]+[\\/])+[\w.@-]+\.[A-Za-z][\w-]*(?::\d+(?::\d+)?)?$/

function clean_target(t: string): string {
  t = t.trim()
  if (t.startsWith('<') && t.endsWith('>')) t = t.slice(1, -1)
  return t
}

function video_html(src: string, label: string): string {
  return `<video class="md-video" src="${escape_attr(src)}" controls preload="metadata" playsinline aria-label="${escape_attr(label)}"></video>`
}

function link_html(text: string, target: string): string {
  const chip = plugin_chip(text, target)
  if (chip) return chip
  const label = escape_html(text)
  if (LOCAL_PATH_RE.test(target)) {
    return `<a class="md-local-link" href="${escape_attr(target)}" title="${escape_attr(target)}">${label}</a>`
  }
  const href = safe_href(target)
  if (href === null) return label
  if (HTTP_RE.test(target)) return `<a href="${escape_attr(href)}" target="_blank" rel="noopener noreferrer">${label}</a>`
  return `<a href="${escape_attr(href)}">${label}</a>`
}

const MENTION_PUNCT = /[)\]}>,.!?;:'"，。！？；：、）】》’”]+$/
const EXT_END_RE = /\.[A-Za-z][A-Za-z0-9_-]*(?=[^A-Za-z0-9_-]|$)/g

function mention_token(raw: string): string | null {
  let tok = raw.replace(MENTION_PUNCT, '')
  // Cut at the end of the longest prefix ending in a file extension.
  let cut = -1
  for (const m of tok.matchAll(EXT_END_RE)) cut = m.index! + m[0].length
  if (cut > 0) tok = tok.slice(0, cut)
  if (!tok || tok.includes('://')) return null
  const pathy =
    /^(?:\/|~\/|\.\/|\.\.\/)/.test(tok) || tok.includes('/') || /^[A-Za-z]:[\\/]/.test(tok) || /\.[A-Za-z][A-Za-z0-9_-]*$/.test(tok)
  return pathy ? tok : null
}

export function render_inline(src: string): string {
  const slots: string[] = []
  const hold = (html: string) => `${PH}${slots.push(html) - 1}${PH}`
  let s = src
  s = s.replace(IMAGE_RE, (whole, alt: string, rawTarget: string) => {
    const target = clean_target(rawTarget)
    if (!HTTP_RE.test(target) && !DATA_MEDIA_RE.test(target)) return hold(escape_html(whole))
    if (/^data:video\//i.test(target) || VIDEO_EXT_RE.test(target)) return hold(video_html(target, alt))
    return hold(`<img class="md-image" src="${escape_attr(target)}" alt="${escape_attr(alt)}" loading="lazy" decoding="async">`)
  })
  s = s.replace(LINK_RE, (_w, text: string, rawTarget: string) => hold(link_html(text, clean_target(rawTarget))))
  s = s.replace(/`([^`\n]+)`/g, (_w, code: string) => {
    if (FILE_REF_RE.test(code)) return hold(`<code class="md-file-ref" data-file-ref="${escape_attr(code)}">${escape_html(code)}</code>`)
    return hold(`<code>${escape_html(code)}</code>`)
  })
  const formula = (_w: string, tex: string) =>
    hold(`<span class="md-math" data-tex="${escape_attr(tex)}">${escape_html(tex)}</span>`)
  s = s.replace(/\$([^$\n]+?)\$/g, formula)
  s = s.replace(/(?<!\\)\\\(([^\n]+?)\\\)/g, formula)
  s = s.replace(/~~~([^~\n]+?)~~~/g, (_w, code: string) => hold(`<code>${escape_html(code)}</code>`))
  // File mentions, per line.
  s = s
    .split('\n')
    .map((line) =>
      line.replace(/(^|\s)@(?:"([^"]+)"(?=\s|$)|(\S+))/g, (whole, lead: string, quoted?: string, bare?: string) => {
        const path = quoted ?? (bare ? mention_token(bare) : null)
        if (!path || path.includes(PH)) return whole
        const written = quoted ? `@"${quoted}"` : `@${path}`
        const rest = quoted ? '' : (bare ?? '').slice(path.length)
        return `${lead}${hold(`<span class="md-mention" data-path="${escape_attr(path)}" title="${escape_attr(path)}">${escape_html(written)}</span>`)}${rest}`
      }),
    )
    .join('\n')
  s = escape_html(s)
  s = s.replace(/https?:\/\/[^\s<>&)}\]`\u0001]+/g, (url) => hold(`<a href="${escape_attr(url)}" target="_blank" rel="noopener noreferrer">${url}</a>`))
  s = s
    .replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>')
    .replace(/(?<![*\\])\*([^*\n]+)\*(?!\*)/g, '<em>$1</em>')
    .replace(/~~([^~\n]+)~~/g, '<del>$1</del>')
    .replace(/==([^=\n]+)==/g, '<mark class="md-mark">$1</mark>')
    .replace(/\^([^^\s]+)\^/g, '<sup>$1</sup>')
    .replace(/~([^~\s]+)~/g, '<sub>$1</sub>')
    .replace(/\[\^(\w+)\]/g, '<sup class="md-fn-ref">[$1]</sup>')
  s = s.replace(/^(#{1,6})[ \t]+(.*)$/gm, (_w, marks: string, text: string) => {
    const level = marks.length >= 5 ? 6 : marks.length === 4 ? 5 : marks.length === 3 ? 4 : 3
    return `<h${level}>${text}</h${level}>`
  })
  s = s.replace(/\n/g, '<br>').replace(/<br>(<h[3-6]>)/g, '$1').replace(/(<\/h[3-6]>)<br>/g, '$1')
  // Restore placeholders (a slot may hold other slots).
  const restore = (t: string): string => t.replace(/\u0001(\d+)\u0001/g, (_w, n: string) => restore(slots[Number(n)]))
  return restore(s)
}

// ---- blocks ------------------------------------------------------------------------

const TABLE_SEP_CELL = /^\s*:?-+:?\s*$/
const LIST_BULLET = /^(\s*)[-*]\s+(.+?)\s*$/
const LIST_ORDERED = /^(\s*)(\d+)[.)]\s+(.+?)\s*$/

function split_cells(line: string): string[] {
  let t = line.trim()
  if (t.startsWith('|')) t = t.slice(1)
  if (t.endsWith('|')) t = t.slice(0, -1)
  return t.split('|')
}

function is_table_sep(line: string): boolean {
  return line.includes('-') && split_cells(line).every((c) => TABLE_SEP_CELL.test(c))
}

function render_table(lines: string[], start: number): [string, number] {
  const head = split_cells(lines[start]).map((c) => c.trim())
  const aligns = split_cells(lines[start + 1]).map((c) => {
    const t = c.trim()
    if (t.startsWith(':') && t.endsWith(':')) return 'center'
    if (t.endsWith(':')) return 'right'
    if (t.startsWith(':')) return 'left'
    return ''
  })
  const cell = (tag: string, text: string, i: number) => {
    const a = aligns[i] ? ` style="text-align:${aligns[i]}"` : ''
    return `<${tag}${a}>${render_inline(text.trim())}</${tag}>`
  }
  let i = start + 2
  const body: string[] = []
  while (i < lines.length && lines[i].trim() !== '' && lines[i].includes('|')) {
    body.push(`<tr>${split_cells(lines[i]).map((c, k) => cell('td', c, k)).join('')}</tr>`)
    i++
  }
  const html =
    `<div class="md-table-wrap"><table class="md-table"><thead><tr>${head.map((c, k) => cell('th', c, k)).join('')}</tr></thead>` +
    `<tbody>${body.join('')}</tbody></table></div>`
  return [html, i]
}

interface ListItem {
  text: string
  children: string
}

function list_match(line: string): { indent: number; ordered: boolean; num: number; text: string } | null {
  const b = LIST_BULLET.exec(line)
  if (b) return { indent: b[1].length, ordered: false, num: 0, text: b[2] }
  const o = LIST_ORDERED.exec(line)
  if (o) return { indent: o[1].length, ordered: true, num: Number(o[2]), text: o[3] }
  return null
}

function render_list(lines: string[], start: number): [string, number] {
  const first = list_match(lines[start])!
  const items: ListItem[] = []
  let i = start
  while (i < lines.length) {
    const m = list_match(lines[i])
    if (!m) {
      if (lines[i].trim() === '') {
        let k = i
        while (k < lines.length && lines[k].trim() === '') k++
        const next = k < lines.length ? list_match(lines[k]) : null
        if (next && (next.indent > first.indent || (next.indent === first.indent && next.ordered === first.ordered))) {
          i = k
          continue
        }
      }
      break
    }
    if (m.indent > first.indent && items.length > 0) {
      const [html, next] = render_list(lines, i)
      items[items.length - 1].children += html
      i = next
      continue
    }
    if (m.indent !== first.indent || m.ordered !== first.ordered) break
    items.push({ text: m.text, children: '' })
    i++
  }
  const lis = items.map((it) => {
    const task = /^\[([xX ])\]\s+(.+)$/.exec(it.text)
    if (task) {
      const checked = task[1] !== ' '
      return `<li class="md-task${checked ? ' md-task-done' : ''}"><span class="md-task-box">${checked ? '☑' : '☐'}</span> ${render_inline(task[2])}${it.children}</li>`
    }
    return `<li>${render_inline(it.text)}${it.children}</li>`
  })
  const tag = first.ordered ? 'ol' : 'ul'
  const startAttr = first.ordered && first.num !== 1 ? ` start="${first.num}"` : ''
  return [`<${tag}${startAttr}>${lis.join('')}</${tag}>`, i]
}

function flush(buffer: string[], out: string[], recurse: (t: string) => string): void {
  const lines = buffer.splice(0)
  const plain: string[] = []
  const flushPlain = () => {
    const text = plain.splice(0).join('\n').replace(/^\n+|\n+$/g, '').replace(/\n{3,}/g, '\n\n')
    if (text.trim() !== '') out.push(`<div class="text-run">${render_inline(text)}</div>`)
  }
  let i = 0
  while (i < lines.length) {
    const line = lines[i]
    if (line.includes('|') && i + 1 < lines.length && is_table_sep(lines[i + 1])) {
      flushPlain()
      const [html, next] = render_table(lines, i)
      out.push(html)
      i = next
    } else if (/^\s*(?:-{3,}|\*{3,}|_{3,})\s*$/.test(line)) {
      flushPlain()
      out.push('<hr>')
      i++
    } else if (/^(?: {0,3})>\s?(.*)$/.test(line)) {
      flushPlain()
      const quoted: string[] = []
      let m: RegExpExecArray | null
      while (i < lines.length && (m = /^(?: {0,3})>\s?(.*)$/.exec(lines[i]))) {
        quoted.push(m[1])
        i++
      }
      out.push(`<blockquote class="md-quote">${recurse(quoted.join('\n'))}</blockquote>`)
    } else if (list_match(line)) {
      flushPlain()
      const [html, next] = render_list(lines, i)
      out.push(html)
      i = next
    } else if (/^\S/.test(line) && i + 1 < lines.length && /^:\s+(.+)$/.test(lines[i + 1])) {
      flushPlain()
      const parts: string[] = []
      while (i < lines.length) {
        const def = /^:\s+(.+)$/.exec(lines[i])
        if (def) parts.push(`<dd>${render_inline(def[1])}</dd>`)
        else if (lines[i].trim() === '') {
          /* skipped */
        } else if (/^\S/.test(lines[i]) && i + 1 < lines.length && /^:\s+(.+)$/.test(lines[i + 1])) {
          parts.push(`<dt>${render_inline(lines[i])}</dt>`)
        } else break
        i++
      }
      out.push(`<dl>${parts.join('')}</dl>`)
    } else {
      plain.push(line)
      i++
    }
  }
  flushPlain()
}

const CMD_MESSAGE_RE = /\s*<command-message>[\s\S]*?<\/command-message>\s*/g
const CMD_TAG_RE = /<(command-(?:name|args))>([\s\S]*?)<\/\1>/g
const FENCE_OPEN_RE = /^( *)(`{3,})([^`]*)$/
const VIDEO_OPEN_RE = /^\s*<video\b([^>]*)>/i

function attr_value(attrs: string, name: string): string | null {
  const re = new RegExp(`\\b${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i')
  const m = re.exec(attrs)
  return m ? (m[1] ?? m[2] ?? m[3]) : null
}

function render_blocks(text: string, nested: boolean): string {
  const tags: string[] = []
  // The placeholder delimiter must not come from the text itself.
  text = text.replace(/\u0001/g, '').replace(CMD_MESSAGE_RE, '').replace(CMD_TAG_RE, (_w, tag: string, content: string) => {
    if (content.trim() === '') return ''
    const cls = tag === 'command-name' ? 'cmd-tag cmd-name' : 'cmd-tag'
    tags.push(`<code class="${cls}">${escape_html(content)}</code>${tag === 'command-name' ? ' ' : ''}`)
    return `${PH}c${tags.length - 1}${PH}`
  })
  const lines = text.split('\n')
  const out: string[] = []
  const buffer: string[] = []
  const recurse = (t: string) => render_blocks(t, true)
  let i = 0
  while (i < lines.length) {
    const line = lines[i]
    const trimmed = line.trim()
    if (trimmed === '$$' || trimmed === '\\[') {
      flush(buffer, out, recurse)
      const close = trimmed === '$$' ? '$$' : '\\]'
      const body: string[] = []
      i++
      while (i < lines.length && lines[i].trim() !== close) body.push(lines[i++])
      i++
      const tex = body.join('\n')
      out.push(`<div class="md-math-block" data-tex="${escape_attr(tex)}"><pre>${escape_html(tex)}</pre></div>`)
      continue
    }
    if (/^\s*<details\b[^>]*>/i.test(line)) {
      flush(buffer, out, recurse)
      let depth = 0
      const region: string[] = []
      while (i < lines.length) {
        const l = lines[i++]
        region.push(l)
        depth += (l.match(/<details\b[^>]*>/gi) ?? []).length
        depth -= (l.match(/<\/details\s*>/gi) ?? []).length
        if (depth <= 0) break
      }
      let body = region.join('\n').replace(/^\s*<details\b[^>]*>/i, '')
      body = body.replace(/<\/details\s*>\s*$/i, '')
      const summaryMatch = /<summary\b[^>]*>([\s\S]*?)<\/summary\s*>/i.exec(body)
      const summary = summaryMatch ? summaryMatch[1].trim() : ''
      if (summaryMatch) body = body.replace(summaryMatch[0], '')
      const inner = nested ? render_blocks(body.trim(), true) : render_markdown(body.trim())
      out.push(`<details class="md-details"><summary>${escape_html(summary)}</summary><div class="md-details-body">${inner}</div></details>`)
      continue
    }
    const fence = FENCE_OPEN_RE.exec(line)
    if (fence) {
      flush(buffer, out, recurse)
      const indent = fence[1].length
      const ticks = fence[2].length
      const lang = fence[3].trim().toLowerCase()
      const body: string[] = []
      i++
      while (i < lines.length) {
        const close = /^( *)(`+)\s*$/.exec(lines[i])
        if (close && close[1].length <= indent && close[2].length >= ticks) {
          i++
          break
        }
        const l = lines[i++]
        body.push(l.startsWith(' '.repeat(indent)) ? l.slice(indent) : l)
      }
      const code = body.join('\n')
      if (lang === 'mermaid') {
        out.push(`<div class="md-mermaid" role="img" aria-label="Mermaid diagram" data-source="${escape_attr(encodeURIComponent(code))}"></div>`)
      } else {
        const data = lang ? ` data-lang="${escape_attr(lang)}"` : ''
        out.push(`<pre class="code-block"${data}><code>${escape_html(code)}</code></pre>`)
      }
      continue
    }
    const video = VIDEO_OPEN_RE.exec(line)
    if (video) {
      let end = i
      while (end < lines.length && !/<\/video\s*>/i.test(lines[end])) end++
      if (end < lines.length) {
        const region = lines.slice(i, end + 1).join('\n')
        let src = attr_value(video[1], 'src')
        if (src === null) {
          const source = /<source\b([^>]*)>/i.exec(region)
          if (source) src = attr_value(source[1], 'src')
        }
        if (src && (HTTP_RE.test(src) || /^data:video\/[a-z0-9.+-]+(?:;[^,]*)?,/i.test(src))) {
          flush(buffer, out, recurse)
          out.push(`<div class="text-run">${video_html(src, attr_value(video[1], 'title') ?? 'Video')}</div>`)
          i = end + 1
          continue
        }
      }
    }
    buffer.push(line)
    i++
  }
  flush(buffer, out, recurse)
  return out.join('').replace(/\u0001c(\d+)\u0001/g, (_w, n: string) => tags[Number(n)]).replace(/\u0001/g, '')
}

// ---- cache -------------------------------------------------------------------------

const CACHE_LIMIT = 20_971_520
export const markdownCache = new LruCache<string, string>(Infinity, CACHE_LIMIT, (k, v) => k.length + v.length)

export function render_markdown_uncached(text: string): string {
  return render_blocks(text, true)
}

export function render_markdown(text: string): string {
  const hit = markdownCache.get(text)
  if (hit !== undefined) return hit
  const html = render_blocks(text, false)
  markdownCache.set(text, html)
  return html
}

// ---- marks applied to rendered text ----------------------------------------------

// A user text starting with "/" or "$" and a non-blank is a command: the first
// word of the first text run (up to a blank or a tag) is marked as its name.
export function mark_command_name(source: string, html: string): string {
  if (!/^[/$]\S/.test(source)) return html
  return html.replace(/^(<div class="text-run">)([^\s<]+)/, '$1<span class="cmd-name md-cmd-name">$2</span>')
}

// Names a Codex user may write after "@" for each plugin, longest first.
const PLUGIN_MENTIONS: readonly { text: string; plugin: Plugin }[] = PLUGINS.flatMap((p) =>
  [...new Set([p.name, p.label])].map((text) => ({ text, plugin: p })),
).sort((a, b) => b.text.length - a.text.length)
const MENTION_END = /^(?:$|\s|[.,!?;:()[\]{}"'，。！？；：（）【】])/

function plugin_mentions_in(text: string): string {
  let out = ''
  let i = 0
  while (i < text.length) {
    const at = text.indexOf('@', i)
    if (at < 0) break
    out += text.slice(i, at)
    i = at + 1
    if (at > 0 && !/\s/.test(text[at - 1])) {
      out += '@'
      continue
    }
    const rest = text.slice(at + 1)
    const hit = PLUGIN_MENTIONS.find(
      (m) => rest.slice(0, m.text.length).toLowerCase() === m.text.toLowerCase() && MENTION_END.test(rest.slice(m.text.length)),
    )
    const after = hit ? rest.slice(hit.text.length) : ''
    // The text of a Markdown link stays as written.
    if (!hit || (text[at - 1] === '[' && after.startsWith(']('))) {
      out += '@'
      continue
    }
    out += chip_html(hit.plugin)
    i = at + 1 + hit.text.length
  }
  return out + text.slice(i)
}

// In Codex user texts, "@" followed by a plugin's name becomes its chip. Only
// text between tags is touched, and never the text of a link or code.
export function mark_plugin_mentions(html: string): string {
  if (!html.includes('@')) return html
  let skip = 0
  return html
    .split(/(<[^>]*>)/)
    .map((part) => {
      if (part.startsWith('<')) {
        if (/^<(?:a|code|pre)\b/i.test(part)) skip++
        else if (/^<\/(?:a|code|pre)\s*>/i.test(part)) skip = Math.max(0, skip - 1)
        return part
      }
      return skip > 0 ? part : plugin_mentions_in(part)
    })
    .join('')
}

// ---- language of a file name --------------------------------------------------------

const FILE_LANGUAGES: Readonly<Record<string, string>> = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', ts: 'typescript', mts: 'typescript', cts: 'typescript',
  jsx: 'jsx', tsx: 'tsx', vue: 'vue', svelte: 'svelte', py: 'python', rs: 'rust', go: 'go', java: 'java', c: 'c', h: 'c',
  cpp: 'cpp', cc: 'cpp', cxx: 'cpp', hpp: 'cpp', html: 'html', htm: 'html', css: 'css', scss: 'scss', json: 'json',
  jsonc: 'json', yaml: 'yaml', yml: 'yaml', toml: 'toml', xml: 'xml', svg: 'xml', sh: 'bash', bash: 'bash', zsh: 'zsh',
  sql: 'sql', rb: 'ruby', php: 'php', swift: 'swift', kt: 'kotlin', kts: 'kotlin', dart: 'dart', lua: 'lua', zig: 'zig',
  md: 'markdown', mdx: 'markdown', graphql: 'graphql', gql: 'graphql',
}

export function file_language(name: string): string | null {
  const base = name.split(/[\\/]/).pop() ?? ''
  if (base.toLowerCase() === 'dockerfile') return 'dockerfile'
  const dot = base.lastIndexOf('.')
  if (dot < 0) return null
  return FILE_LANGUAGES[base.slice(dot + 1).toLowerCase()] ?? null
}
