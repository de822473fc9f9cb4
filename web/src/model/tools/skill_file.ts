// Rules of the Skill file editor: the one-line fields of a SKILL.md front
// matter (reading, whether a field can be edited as one line, writing a value
// with the quoting YAML needs), the text a preview shows, and the indentation
// keys of the code editor.

interface Block {
  lines: string[]
  open: number // index of the opening marker
  close: number // index of the closing marker
}

function find_block(text: string): Block | null {
  const lines = text.split('\n')
  if (lines.length === 0 || lines[0].trim() !== '---') return null
  for (let i = 1; i < lines.length; i++) if (lines[i].trim() === '---') return { lines, open: 0, close: i }
  return null
}

const BLOCK_VALUES = new Set(['', '>', '|', '>-', '|-'])

function top_level(line: string): boolean {
  return !(line.startsWith(' ') || line.startsWith('\t'))
}

// key and raw value of a top-level "key: value" line, or null.
function key_value(line: string): { key: string; value: string } | null {
  if (!top_level(line)) return null
  const trimmed = line.trim()
  if (trimmed === '' || trimmed.startsWith('#')) return null
  const at = line.indexOf(':')
  if (at < 0) return null
  return { key: line.slice(0, at).trim(), value: line.slice(at + 1).trim() }
}

function unquote(v: string): string {
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) return v.slice(1, -1).replace(/\\(["\\])/g, '$1')
  if (v.length >= 2 && v.startsWith("'") && v.endsWith("'")) return v.slice(1, -1).replace(/''/g, "'")
  return v
}

// The index of the first one-line occurrence of the key, or -1.
function one_line_index(b: Block, key: string): number {
  for (let i = b.open + 1; i < b.close; i++) {
    const kv = key_value(b.lines[i])
    if (kv && kv.key === key && !BLOCK_VALUES.has(kv.value)) return i
  }
  return -1
}

function key_present(b: Block, key: string): boolean {
  for (let i = b.open + 1; i < b.close; i++) {
    const line = b.lines[i]
    if (!top_level(line)) continue
    const at = line.indexOf(':')
    if (at >= 0 && line.slice(0, at).trim() === key) return true
  }
  return false
}

export function field_value(text: string, key: string): string {
  const b = find_block(text)
  if (!b) return ''
  const i = one_line_index(b, key)
  return i < 0 ? '' : unquote(key_value(b.lines[i])!.value)
}

export function field_editable(text: string, key: string): boolean {
  const b = find_block(text)
  if (!b) return true
  return one_line_index(b, key) >= 0 || !key_present(b, key)
}

const SPECIAL_START = /^[-?:,[\]{}#&*!|>'"%@`]/
const PLAIN_WORDS = /^(true|false|null|yes|no|on|off|~)$/i
const NUMBER = /^-?\d+(\.\d+)?$/

export function needs_quotes(v: string): boolean {
  return (
    v === '' ||
    v !== v.trim() ||
    SPECIAL_START.test(v) ||
    v.includes(': ') ||
    v.includes(' #') ||
    v.endsWith(':') ||
    PLAIN_WORDS.test(v) ||
    NUMBER.test(v)
  )
}

export function yaml_scalar(v: string): string {
  return needs_quotes(v) ? '"' + v.replace(/[\\"]/g, (c) => '\\' + c) + '"' : v
}

// The text with the key set to the value; unchanged when the value has a line
// break or the key is written as a block.
export function write_field(text: string, key: string, value: string): string {
  if (/[\r\n]/.test(value)) return text
  const line = key + ': ' + yaml_scalar(value)
  const b = find_block(text)
  if (!b) return '---\n' + line + '\n---\n\n' + text
  const i = one_line_index(b, key)
  if (i >= 0) {
    b.lines[i] = line
    return b.lines.join('\n')
  }
  if (key_present(b, key)) return text
  b.lines.splice(b.close, 0, line)
  return b.lines.join('\n')
}

// The text after the front matter, without its leading empty lines.
export function preview_text(text: string): string {
  const b = find_block(text)
  if (!b) return text
  const rest = b.lines.slice(b.close + 1)
  while (rest.length && rest[0].trim() === '') rest.shift()
  return rest.join('\n')
}

export function is_markdown(path: string | null): boolean {
  return path !== null && /\.(md|mdx)$/i.test(path)
}

export interface Edit {
  text: string
  start: number // selection after the edit
  end: number
  // the replaced range and its new text, for the browser's insertion command
  from: number
  to: number
  insert: string
}

// Tab and Shift+Tab: two blanks in place of a selection within one line;
// otherwise every touched line indented or outdented. Null when nothing changes.
export function tab_edit(text: string, start: number, end: number, shift: boolean): Edit | null {
  const lineStart = text.lastIndexOf('\n', start - 1) + 1
  const within = !text.slice(start, end).includes('\n')
  if (!shift && within) {
    return { text: text.slice(0, start) + '  ' + text.slice(end), start: start + 2, end: start + 2, from: start, to: end, insert: '  ' }
  }
  // A selection ending just after a line break does not touch the next line.
  const last = end > start && text[end - 1] === '\n' ? end - 1 : end
  let blockEnd = text.indexOf('\n', last)
  if (blockEnd < 0) blockEnd = text.length
  const lines = text.slice(lineStart, blockEnd).split('\n')
  const changes: { at: number; delta: number }[] = []
  let offset = lineStart
  const out = lines.map((line) => {
    let changed = line
    if (shift) changed = line.slice(line.startsWith('\t') ? 1 : line.startsWith('  ') ? 2 : line.startsWith(' ') ? 1 : 0)
    else if (line !== '') changed = '  ' + line
    changes.push({ at: offset, delta: changed.length - line.length })
    offset += line.length + 1
    return changed
  })
  // Keep the selection over the same text.
  const moved = (p: number) => {
    let q = p
    for (const { at, delta } of changes) {
      if (delta > 0 && p >= at) q += delta
      else if (delta < 0) q -= Math.min(-delta, Math.max(0, p - at))
    }
    return q
  }
  const block = out.join('\n')
  const original = text.slice(lineStart, blockEnd)
  if (block === original) return null
  return {
    text: text.slice(0, lineStart) + block + text.slice(blockEnd),
    start: moved(start),
    end: moved(end),
    from: lineStart,
    to: blockEnd,
    insert: block,
  }
}

// Enter keeps the indentation of the current line, or null to act normally.
export function enter_edit(text: string, start: number, end: number): Edit | null {
  const lineStart = text.lastIndexOf('\n', start - 1) + 1
  const indent = /^[ \t]+/.exec(text.slice(lineStart, start))?.[0]
  if (!indent) return null
  const insert = '\n' + indent
  const at = start + insert.length
  return { text: text.slice(0, start) + insert + text.slice(end), start: at, end: at, from: start, to: end, insert }
}
