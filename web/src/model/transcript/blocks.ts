// Pure helpers behind block rendering: Codex patches and file changes as diff
// files, tool result classification, command previews and question requests.
import type { Block, DiffHunk, Msg } from './types'
import { COMMAND_TOOLS, looks_like_diff } from './viewmodel'
import { escape_html, plugin_of } from '../../markdown/render'

export type PatchOp = 'add' | 'delete' | 'update'
export type PatchLine =
  | { kind: 'hunk'; text: string }
  | { kind: 'add' | 'del' | 'ctx'; text: string; oldNo: number | null; newNo: number | null }

export interface PatchFile {
  op: PatchOp
  path: string
  movedTo?: string
  lines: PatchLine[]
  addCount: number
  delCount: number
}

const FILE_HEADER_RE = /^\*\*\* (Update|Add|Delete) File: (.+)$/
const MOVE_RE = /^\*\*\* Move to: (.+)$/
const HUNK_NUMBERS_RE = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/

export function parse_patch(input: string): PatchFile[] {
  const files: PatchFile[] = []
  let file: PatchFile | null = null
  let oldNo: number | null = null
  let newNo: number | null = null
  for (const line of input.split(/\r?\n/)) {
    if (line === '' || line === '*** Begin Patch' || line === '*** End of File') continue
    if (line === '*** End Patch') break
    const header = FILE_HEADER_RE.exec(line)
    if (header) {
      const op = header[1].toLowerCase() as PatchOp
      file = { op, path: header[2], lines: [], addCount: 0, delCount: 0 }
      files.push(file)
      oldNo = op === 'delete' ? 1 : null
      newNo = op === 'add' ? 1 : null
      continue
    }
    if (!file) continue
    const move = MOVE_RE.exec(line)
    if (move) file.movedTo = move[1]
    else if (line.startsWith('@@')) {
      file.lines.push({ kind: 'hunk', text: line })
      const nums = HUNK_NUMBERS_RE.exec(line)
      if (nums) {
        oldNo = Number(nums[1])
        newNo = Number(nums[2])
      }
    } else if (line.startsWith('+')) {
      file.lines.push({ kind: 'add', text: line.slice(1), oldNo: null, newNo })
      file.addCount++
      if (newNo !== null) newNo++
    } else if (line.startsWith('-')) {
      file.lines.push({ kind: 'del', text: line.slice(1), oldNo, newNo: null })
      file.delCount++
      if (oldNo !== null) oldNo++
    } else if (line.startsWith(' ')) {
      file.lines.push({ kind: 'ctx', text: line.slice(1), oldNo, newNo })
      if (oldNo !== null) oldNo++
      if (newNo !== null) newNo++
    }
  }
  // A delete without lines directly followed by an add of the same path is a replacement.
  return files.filter((f, i) => !(f.op === 'delete' && f.lines.length === 0 && files[i + 1]?.op === 'add' && files[i + 1].path === f.path))
}

const ADD_WORDS = new Set(['add', 'added', 'create', 'created', 'new'])
const DELETE_WORDS = new Set(['delete', 'deleted', 'remove', 'removed', 'del'])
const UPDATE_WORDS = new Set(['update', 'updated', 'modify', 'modified', 'change', 'changed'])

export function file_change_op(changeType: string | null | undefined, hunks: readonly DiffHunk[]): PatchOp {
  const t = (changeType ?? '').toLowerCase()
  if (ADD_WORDS.has(t)) return 'add'
  if (DELETE_WORDS.has(t)) return 'delete'
  if (UPDATE_WORDS.has(t)) return 'update'
  const lines = hunks.flatMap((h) => h.lines)
  if (!lines.some((l) => l.kind === 'del') && hunks.some((h) => h.oldStart === 0)) return 'add'
  if (!lines.some((l) => l.kind === 'add') && hunks.some((h) => h.newStart === 0)) return 'delete'
  return 'update'
}

export function file_from_hunks(path: string, changeType: string | null | undefined, hunks: readonly DiffHunk[]): PatchFile {
  const file: PatchFile = { op: file_change_op(changeType, hunks), path, lines: [], addCount: 0, delCount: 0 }
  for (const h of hunks) {
    const n = h.lines.filter((l) => l.kind !== 'add').length
    const m = h.lines.filter((l) => l.kind !== 'del').length
    file.lines.push({ kind: 'hunk', text: `@@ -${h.oldStart},${n} +${h.newStart},${m} @@` })
    for (const l of h.lines) {
      const kind = l.kind === 'add' ? 'add' : l.kind === 'del' ? 'del' : 'ctx'
      file.lines.push({ kind, text: l.text, oldNo: l.oldNo ?? null, newNo: l.newNo ?? null })
      if (kind === 'add') file.addCount++
      if (kind === 'del') file.delCount++
    }
  }
  return file
}

// Sizes in B, KB, MB or GB (1,024 steps), one decimal except bytes.
export function format_size(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  const units = ['KB', 'MB', 'GB']
  let v = bytes / 1024
  let u = 0
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024
    u++
  }
  return `${v.toFixed(1)} ${units[u]}`
}

export const LARGE_TEXT = 102_400
const DIFF_COLOUR_LIMIT = 307_200
const JSON_COLOUR_LIMIT = 204_800

export interface ResultInfo {
  display: 'diff' | 'json' | 'plain'
  large: string | null
  titleFile: string | null
  adds: number
  dels: number
  openByDefault: boolean
}

function last_part(path: string): string {
  const parts = path.split('/')
  return parts[parts.length - 1] || path
}

export function looks_like_json(text: string): boolean {
  if (text.length > JSON_COLOUR_LIMIT) return false
  const body = text.replace(/^[ \t]*\d+[ \t]*/gm, '').trim()
  if (!(body.startsWith('{') || body.startsWith('['))) return false
  if (/"(?:\\.|[^"\\])*"\s*:/.test(body)) return true
  try {
    JSON.parse(body)
    return true
  } catch {
    return false
  }
}

export function result_info(b: Block): ResultInfo {
  const text = b.text ?? ''
  const difflike = looks_like_diff(text)
  const hasDiff = !!b.diff && b.diff.length > 0
  const display = difflike && text.length <= DIFF_COLOUR_LIMIT ? 'diff' : looks_like_json(text) ? 'json' : 'plain'
  const large = text.length > LARGE_TEXT ? format_size(text.length) : null
  let titleFile: string | null = null
  if (hasDiff || b.filePath || difflike) {
    if (b.filePath) titleFile = last_part(b.filePath)
    else {
      const git = /^diff --git a\/(.+?) b\/(.+)$/m.exec(text)
      const plus = /^\+\+\+ (?:b\/)?(.+)$/m.exec(text)
      if (git) titleFile = last_part(git[2])
      else if (plus && plus[1] !== '/dev/null') titleFile = last_part(plus[1])
      else titleFile = ''
    }
  }
  let adds = 0
  let dels = 0
  if (hasDiff) {
    for (const h of b.diff!) for (const l of h.lines) l.kind === 'add' ? adds++ : l.kind === 'del' ? dels++ : 0
  } else if (difflike) {
    for (const l of text.split('\n')) {
      if (l.startsWith('+') && !l.startsWith('+++')) adds++
      else if (l.startsWith('-') && !l.startsWith('---')) dels++
    }
  }
  const openByDefault = large === null && titleFile !== null
  return { display, large, titleFile, adds, dels, openByDefault }
}

// ---- command preview -----------------------------------------------------------

const TOKEN_RE = /&&|\|\||\|&|[;&|]|(?:\\.|'[^']*'?|"(?:\\.|[^"\\])*"?|[^\s;&|'"\\]|\\)+/g
const OPERATOR_RE = /^(?:&&|\|\||\|&|[;&|])$/
const TOKEN_MAX = 44
const COMMAND_MAX = 112

function shorten_token(token: string): string {
  if (token.length <= TOKEN_MAX) return token
  const opt = /^--?[A-Za-z0-9_-]{1,30}=/.exec(token)
  const prefix = opt ? opt[0] : ''
  let rest = token.slice(prefix.length)
  let quote = ''
  if (rest.length >= 2 && (rest[0] === '"' || rest[0] === "'") && rest.endsWith(rest[0])) {
    quote = rest[0]
    rest = rest.slice(1, -1)
  }
  const budget = TOKEN_MAX - prefix.length - 2 * quote.length
  const pathLike =
    /^(?:[A-Za-z]:\\|\\\\|~|\.{1,2}\/|\w*\/)/.test(rest) && !/^[a-z][a-z0-9+.-]*:\/\//i.test(rest) && !/[|*?{}$]/.test(rest)
  const sep = rest.includes('/') ? '/' : '\\'
  const parts = rest.split(sep).filter((p) => p !== '')
  if (pathLike && parts.length >= 2) {
    const two = parts.slice(-2).join(sep)
    let value = two.length >= TOKEN_MAX ? `…${sep}${parts[parts.length - 1]}` : `…${sep}${two}`
    if (value.length > budget - 2) value = `…${rest.slice(rest.length - (budget - 3))}`
    return prefix + quote + value + quote
  }
  return prefix + quote + rest.slice(0, budget - 1) + '…' + quote
}

// Tokens keep what stood between them in the command: nothing (as inside
// "2>&1") or one blank for any run of blanks, so a preview shows the
// command's own text rather than a re-spaced one.
interface Piece {
  sep: string
  text: string
}

function command_pieces(command: string): Piece[] {
  const out: Piece[] = []
  let end = -1
  for (const m of command.matchAll(TOKEN_RE)) {
    const sep = end < 0 ? '' : m.index > end ? ' ' : ''
    out.push({ sep, text: shorten_token(m[0]) })
    end = m.index + m[0].length
  }
  return out
}

function join_pieces(pieces: readonly Piece[]): string {
  return pieces.map((p, i) => (i === 0 ? p.text : p.sep + p.text)).join('')
}

export function shorten_command(command: string): string {
  const tokens = command_pieces(command)
  const joined = join_pieces(tokens)
  if (joined.length <= COMMAND_MAX || tokens.length < 2) return joined
  // Tail: the last tokens within 44 characters (at least the last one).
  let tailStart = tokens.length - 1
  while (tailStart > 1 && join_pieces(tokens.slice(tailStart - 1)).length <= TOKEN_MAX) tailStart--
  let lastOp = -1
  for (let i = tokens.length - 1; i >= 0; i--) if (OPERATOR_RE.test(tokens[i].text)) { lastOp = i; break }
  const limit = Math.min(76, COMMAND_MAX - tokens[0].text.length - 3)
  let backStart = tailStart
  if (lastOp > 0 && lastOp < tailStart && join_pieces(tokens.slice(lastOp)).length <= limit) backStart = lastOp
  const backText = join_pieces(tokens.slice(backStart))
  let frontEnd = 1
  for (let i = 1; i < backStart; i++) {
    if (join_pieces(tokens.slice(0, i + 1)).length + 3 + backText.length > COMMAND_MAX) break
    frontEnd = i + 1
  }
  if (frontEnd === backStart) return join_pieces(tokens)
  return `${join_pieces(tokens.slice(0, frontEnd))} … ${backText}`
}

export function command_preview(input: string | null | undefined): string {
  let cmd: string = input ?? ''
  try {
    const v = JSON.parse(cmd) as unknown
    if (typeof v === 'string') cmd = v
    else if (v && typeof v === 'object') {
      const o = v as Record<string, unknown>
      const pick = [o.command, o.cmd, o.input].find((x) => typeof x === 'string')
      if (typeof pick === 'string') cmd = pick
      else {
        const arr = [o.command, o.cmd].find((x) => Array.isArray(x) && x.every((y) => typeof y === 'string'))
        if (arr) cmd = (arr as string[]).join(' ')
      }
    }
  } catch {
    // not JSON: the raw input
  }
  const lines = cmd.trim().split('\n')
  return shorten_command(lines[0]) + (lines.length > 1 ? ' …' : '')
}

export function is_command_tool(name: string | null | undefined): boolean {
  return COMMAND_TOOLS.has(name ?? '')
}

// First line of a tool call's subject for process-row previews.
export function tool_preview(b: Block): string {
  if (is_command_tool(b.toolName)) return command_preview(b.toolInput)
  if (b.filePath) return b.filePath.split('\n')[0]
  const input = b.toolInput ?? ''
  if (input.length > 8192) return ''
  try {
    const o = JSON.parse(input) as Record<string, unknown>
    for (const k of ['cmd', 'command', 'file_path', 'filePath', 'path']) {
      const v = o?.[k]
      if (typeof v === 'string' && v.trim() !== '') return v.split('\n')[0]
    }
  } catch {
    // no preview
  }
  return ''
}

// ---- question requests ------------------------------------------------------------

export interface QuestionOption {
  label: string
  description?: string
  preview?: string
}
export interface Question {
  text: string
  header?: string
  multi: boolean
  allowOther: boolean
  options: QuestionOption[]
}
export interface QuestionRequest {
  id: string
  background: boolean
  questions: Question[]
}

function opt_text(v: unknown, max: number): string | undefined | false {
  if (v === undefined || v === null) return undefined
  if (typeof v !== 'string' || v.length > max) return false
  return v.trim() === '' ? undefined : v
}

export function parse_question_request(b: Block): QuestionRequest | null {
  const input = b.toolInput ?? ''
  if (input.length > 65_536) return null
  let o: Record<string, unknown>
  try {
    o = JSON.parse(input)
  } catch {
    return null
  }
  if (!o || typeof o !== 'object' || !Array.isArray(o.questions)) return null
  const qs = o.questions as unknown[]
  if (qs.length < 1 || qs.length > 4) return null
  const seen = new Set<string>()
  const questions: Question[] = []
  for (const q of qs) {
    if (!q || typeof q !== 'object') return null
    const r = q as Record<string, unknown>
    const text = typeof r.question === 'string' ? r.question.trim() : ''
    if (!text || text.length > 8192 || seen.has(text)) return null
    seen.add(text)
    if (!Array.isArray(r.options) || r.options.length < 2 || r.options.length > 4) return null
    const labels = new Set<string>()
    const options: QuestionOption[] = []
    for (const op of r.options as unknown[]) {
      if (!op || typeof op !== 'object') return null
      const ro = op as Record<string, unknown>
      const label = typeof ro.label === 'string' ? ro.label.trim() : ''
      if (!label || label.length > 1024 || labels.has(label)) return null
      labels.add(label)
      const description = opt_text(ro.description, 8192)
      const preview = opt_text(ro.preview, 8192)
      if (description === false || preview === false) return null
      options.push({ label, description, preview })
    }
    const header = opt_text(r.header, 1024)
    if (header === false) return null
    questions.push({ text, header, multi: r.multiSelect === true || r.multi_select === true, allowOther: r.allowOther !== false, options })
  }
  return { id: b.toolId || 'history-question', background: o.background === true, questions }
}

export function recorded_answers(result: Block | undefined): Map<string, string> | null {
  if (!result) return null
  const text = result.text ?? ''
  if (text.length <= 65_536) {
    try {
      const o = JSON.parse(text) as Record<string, unknown>
      if (o && typeof o === 'object' && o.answers && typeof o.answers === 'object') {
        const entries = Object.entries(o.answers as Record<string, unknown>)
        if (!entries.every(([, v]) => typeof v === 'string')) return null
        return new Map(entries as [string, string][])
      }
    } catch {
      // fall through to the quoted pairs
    }
  }
  const out = new Map<string, string>()
  const unescape = (s: string) => s.replace(/\\(.)/g, '$1')
  for (const m of text.matchAll(/"((?:\\.|[^"\\])*)"\s*=\s*"((?:\\.|[^"\\])*)"/g)) out.set(unescape(m[1]), unescape(m[2]))
  return out.size > 0 ? out : null
}

export function selected_options(q: Question, answer: string): { selected: Set<string>; other: boolean } {
  const labels = q.options.map((o) => o.label)
  if (labels.includes(answer)) return { selected: new Set([answer]), other: false }
  const hasComma = labels.some((l) => l.includes(','))
  const parts = answer.split(',').map((s) => s.trim()).filter((s) => s !== '')
  const allLabels = parts.every((p) => labels.includes(p))
  const repeats = new Set(parts).size !== parts.length
  if (!hasComma && allLabels && !repeats) return { selected: new Set(parts), other: false }
  return { selected: new Set(), other: true }
}

// The preview pane of a single-choice question whose options have previews:
// the chosen option's preview, else the first one (undefined: no preview to
// show yet); null when the question has no pane.
export function question_preview(q: Question, selected: ReadonlySet<string>): string | undefined | null {
  if (q.multi || !q.options.some((o) => o.preview !== undefined)) return null
  return (q.options.find((o) => selected.has(o.label) && o.preview !== undefined) ?? q.options.find((o) => o.preview !== undefined))?.preview
}

export type QuestionStatus = 'pending' | 'backgroundPending' | 'cancelled' | 'answered' | 'completed'

export function question_status(req: QuestionRequest, result: Block | undefined): QuestionStatus {
  if (!result) return req.background ? 'backgroundPending' : 'pending'
  if (result.isError || /declined|dismissed|rejected|cancelled|canceled|failed/i.test(result.text ?? '')) return 'cancelled'
  if (recorded_answers(result)) return 'answered'
  return req.background ? 'backgroundPending' : 'completed'
}

// ---- simple colourings -------------------------------------------------------------


// Numbers stand alone: digits inside a word (a hash, a name) are not numbers.
const JSON_TOKEN_RE = /("(?:\\.|[^"\\])*")(\s*:)?|\b(true|false)\b|\b(null)\b|(?<![\w.-])(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)(?![\w.])/g

// JSON colouring over escaped text (quotes survive HTML escaping of & < >).
export function json_colour_html(text: string): string {
  return escape_html(text).replace(JSON_TOKEN_RE, (whole, str?: string, colon?: string, bool?: string, nul?: string, num?: string) => {
    if (str !== undefined) return colon ? `<span class="json-key">${str}</span>${colon}` : `<span class="json-string">${str}</span>`
    if (bool !== undefined) return `<span class="json-bool">${bool}</span>`
    if (nul !== undefined) return `<span class="json-null">${nul}</span>`
    if (num !== undefined) return `<span class="json-num">${num}</span>`
    return whole
  })
}

export function pretty_json(input: string): string {
  try {
    return JSON.stringify(JSON.parse(input), null, 2)
  } catch {
    return input
  }
}

export type DiffLineKind = 'hunk' | 'meta' | 'file' | 'add' | 'del' | 'ctx'

export function diff_line_kind(line: string): DiffLineKind {
  if (/^@@\s+-\d+(?:,\d+)?\s+\+\d+(?:,\d+)?\s+@@/.test(line)) return 'hunk'
  if (line.startsWith('--- ') || line.startsWith('+++ ')) return 'meta'
  if (line.startsWith('diff --git ')) return 'file'
  if (line.startsWith('index ')) return 'meta'
  if (line.startsWith('+')) return 'add'
  if (line.startsWith('-')) return 'del'
  return 'ctx'
}

// ---- images and files of a message ---------------------------------------------

const PLACEHOLDER_RE = /\[(?:Image #(\d+)|#image (\d+))\]/gi

export interface MessageImage {
  block: Block
  ordinal: number
  placeholder: string | null
}

// The message's images (image blocks with a source) with their ordinals, which
// count image blocks and file blocks with a path from 1, and the inline
// placeholder ("[Image #N]") each one stands for in the message's text.
export function message_images(m: Msg): MessageImage[] {
  const images: MessageImage[] = []
  let ordinal = 0
  for (const b of m.blocks) {
    if (b.kind === 'image' || (b.kind === 'file' && b.filePath)) ordinal++
    if (b.kind === 'image' && b.imageSrc) images.push({ block: b, ordinal, placeholder: b.inlinePlaceholder || null })
  }
  if (images.length === 0 || images.some((i) => i.placeholder !== null)) return images
  const text = m.blocks.filter((b) => b.kind === 'text').map((b) => b.text ?? '').join('\n')
  const tokens: { text: string; n: number | null }[] = []
  for (const match of text.matchAll(PLACEHOLDER_RE)) {
    if (tokens.some((t) => t.text === match[0])) continue
    const n = Number(match[1] ?? match[2])
    tokens.push({ text: match[0], n: Number.isSafeInteger(n) && n > 0 ? n : null })
  }
  if (tokens.length === 0) return images
  const used = new Set<number>()
  for (const img of images) {
    const k = tokens.findIndex((t, i) => !used.has(i) && t.n === img.ordinal)
    if (k >= 0) {
      used.add(k)
      img.placeholder = tokens[k].text
    }
  }
  if (used.size === 0) images.forEach((img, i) => (img.placeholder = tokens[i]?.text ?? null))
  return images
}

export function is_plugin_file(b: Block): boolean {
  return b.kind === 'file' && !!b.filePath && plugin_of(b.filePath) !== null
}

const IMAGE_FILE_RE = /\.(?:png|jpe?g|gif|webp|bmp|heic|heif|avif|tiff|ico)$/i

// File chips shown beside the bubble: file blocks with a path that are not
// plugin references; image files are left out when the message shows images.
export function message_files(m: Msg): Block[] {
  const hasImage = m.blocks.some((b) => b.kind === 'image' && b.imageSrc)
  return m.blocks.filter((b) => b.kind === 'file' && b.filePath && !is_plugin_file(b) && !(hasImage && IMAGE_FILE_RE.test(b.filePath)))
}

// A text block as shown: a message with a plugin-reference file loses the
// leading "[" (and the blanks after it) of its texts.
export function shown_text(m: Msg, b: Block): string {
  const text = b.text ?? ''
  return m.blocks.some(is_plugin_file) ? text.replace(/^\[\s*/, '') : text
}

// The bubble is shown only when some block other than an image has content.
export function bubble_has_content(m: Msg): boolean {
  return m.blocks.some((b) => {
    if (b.kind === 'image') return false
    if (b.kind === 'file') return is_plugin_file(b)
    if (b.kind === 'text') return shown_text(m, b).trim() !== ''
    return true
  })
}

// ---- context usage --------------------------------------------------------------

export type ContextKind = 'used' | 'buffer' | 'free' | 'deferred'

export interface ContextCategory {
  name: string
  tokens: string
  percentLabel: string
  percent: number
  kind: ContextKind
}

export interface ContextDetail {
  title: string
  columns: string[]
  rows: string[][]
  count: number
  tokens: string | null
}

export interface ContextUsage {
  model: string | null
  used: string
  total: string
  percent: string
  categories: ContextCategory[]
  details: ContextDetail[]
}

const TOKENS_LINE_RE = /\*\*Tokens:\*\*\s*([\d.,]+\s*[kKmMgG]?)\s*\/\s*([\d.,]+\s*[kKmMgG]?)\s*\((\d+(?:\.\d+)?)\s*%\)/
const CATEGORY_TITLE_RE = /^(estimated usage by category|usage by category|context usage by category)$/i
const SEPARATOR_CELL_RE = /^:?-{2,}:?$/

function table_cells(line: string): string[] {
  let t = line.trim()
  if (t.startsWith('|')) t = t.slice(1)
  if (t.endsWith('|')) t = t.slice(0, -1)
  return t.split('|').map((c) => c.trim())
}

function category_kind(name: string): ContextKind {
  const n = name.toLowerCase()
  if (n.includes('free space')) return 'free'
  if (n.includes('autocompact') || n.includes('buffer')) return 'buffer'
  if (n.includes('(deferred)')) return 'deferred'
  return 'used'
}

// The "Context Usage" report of a /context command, or null when the text is
// not one (no heading, no tokens line or no category table).
export function parse_context_usage(text: string): ContextUsage | null {
  const lines = text.split(/\r?\n/)
  if (!lines.some((l) => /^#{1,3}\s+Context Usage/.test(l))) return null
  const tokens = TOKENS_LINE_RE.exec(text)
  if (!tokens) return null
  let model: string | null = null
  for (const l of lines) {
    const m = /\*\*Model:\*\*\s*(.+?)\s*$/.exec(l)
    if (m) {
      model = m[1]
      break
    }
  }
  const tables: { section: string | null; columns: string[]; rows: string[][] }[] = []
  let section: string | null = null
  let table: { section: string | null; columns: string[]; rows: string[][] } | null = null
  for (const line of lines) {
    const trimmed = line.trim()
    if (trimmed.startsWith('|')) {
      const cells = table_cells(trimmed)
      if (!table) {
        table = { section, columns: cells, rows: [] }
        tables.push(table)
      } else if (!cells.every((c) => SEPARATOR_CELL_RE.test(c.replace(/\s+/g, '')))) table.rows.push(cells)
      continue
    }
    table = null
    const heading = /^#{2,3}\s+(.+?)\s*$/.exec(trimmed)
    if (heading) section = heading[1]
  }
  const catTable = tables.find((t) => (t.section !== null && CATEGORY_TITLE_RE.test(t.section)) || t.columns[0]?.toLowerCase() === 'category')
  if (!catTable) return null
  const categories: ContextCategory[] = []
  for (const row of catTable.rows) {
    if (row.length < 2 || row[0] === '') continue
    const percentLabel = (row[2] ?? '').trim() || '—'
    const num = Number.parseFloat(percentLabel.replace('%', ''))
    categories.push({ name: row[0], tokens: row[1], percentLabel, percent: Number.isFinite(num) ? num : 0, kind: category_kind(row[0]) })
  }
  const squash = (s: string) => s.toLowerCase().replace('(deferred)', '').replace(/\s+/g, ' ').trim()
  const details: ContextDetail[] = []
  for (const t of tables) {
    if (t === catTable || t.section === null || t.rows.length === 0) continue
    const title = t.section.toLowerCase()
    const cat = categories.find((c) => c.name.toLowerCase() === title) ?? categories.find((c) => squash(c.name) === squash(t.section!))
    details.push({ title: t.section, columns: t.columns, rows: t.rows, count: t.rows.length, tokens: cat?.tokens ?? null })
  }
  return { model, used: tokens[1].trim(), total: tokens[2].trim(), percent: tokens[3], categories, details }
}

const USED_SHADES = ['#1d4ed8', '#2563eb', '#3b82f6', '#60a5fa', '#93c5fd', '#0ea5e9', '#38bdf8']
const KIND_ORDER: Record<ContextKind, number> = { used: 0, buffer: 1, free: 2, deferred: 3 }

export interface ContextSegment {
  category: ContextCategory
  colour: string
}

// Colours of the categories: by kind (used, buffer, free, deferred) and, within
// a kind, by falling percent; used ones take the blue shades in turn.
export function context_colours(categories: readonly ContextCategory[]): Map<ContextCategory, string> {
  const sorted = [...categories].sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || b.percent - a.percent)
  const out = new Map<ContextCategory, string>()
  let used = 0
  for (const c of sorted) {
    if (c.kind === 'used') out.set(c, USED_SHADES[Math.min(used++, USED_SHADES.length - 1)])
    else out.set(c, c.kind === 'buffer' ? '#9ca3af' : c.kind === 'deferred' ? '#d1d5db' : 'transparent')
  }
  return out
}

// The bar: every category other than free space, in colour order.
export function context_segments(usage: ContextUsage): ContextSegment[] {
  const colours = context_colours(usage.categories)
  return [...colours].filter(([c]) => c.kind !== 'free').map(([category, colour]) => ({ category, colour }))
}

// The two columns a detail row is listed by: the first whose name contains
// "path" (else the first) and the first containing "token" (else the last).
export function detail_columns(columns: readonly string[]): [number, number] {
  const path = columns.findIndex((c) => c.toLowerCase().includes('path'))
  const token = columns.findIndex((c) => c.toLowerCase().includes('token'))
  return [path >= 0 ? path : 0, token >= 0 ? token : Math.max(0, columns.length - 1)]
}

const WRAPPER_KINDS = 'local-command-stdout|local-command-stderr|bash-stdout|bash-stderr|task-notification|system'
const WRAPPER_RE = new RegExp(`^\\s*<(${WRAPPER_KINDS})>([\\s\\S]*)<\\/\\1>\\s*$`)
// eslint-disable-next-line no-control-regex
const ANSI_RE = /\u001b\[[0-9;]*m/g

// The context-usage text of a message shown as the context card: an assistant
// message, or command output, with a text that begins "## Context Usage" once
// one wrapper element and colour codes are removed.
export function context_usage_text(m: Msg, displayRole: string): string | null {
  if (displayRole !== 'assistant' && m.metaKind !== 'command-output') return null
  for (const b of m.blocks) {
    if (b.kind !== 'text' || !b.text?.includes('## Context Usage')) continue
    let text = b.text
    const w = WRAPPER_RE.exec(text)
    if (w) text = w[2]
    text = text.replace(ANSI_RE, '').trim()
    if (text.startsWith('## Context Usage')) return text
  }
  return null
}

// ---- meta messages ----------------------------------------------------------------

export type MetaStyle = 'plain' | 'collapsible' | 'card'

// How a meta message of a kind is framed: recaps and cancellations as plain
// text, the agent's own notes and outputs folded away, anything else as a card.
export function meta_style(kind: string): MetaStyle {
  if (kind === 'recap' || kind === 'cancelled') return 'plain'
  if (kind === 'command-output' || kind === 'meta' || kind === 'compact' || kind === 'task-notification') return 'collapsible'
  return 'card'
}

export interface MetaTerm {
  term: string
  text: string
}

export type MetaBody = { kind: 'list'; items: MetaTerm[] } | { kind: 'pre'; text: string } | { kind: 'markdown'; text: string }

const TAG_LIST_RE = /^\s*(?:<([a-z0-9-]+)>[^<]*<\/\1>\s*)+$/
const TAG_ITEM_RE = /<([a-z0-9-]+)>([^<]*)<\/\1>/g
const TEAMMATE_RE = /<teammate-message\b([^>]*)>([\s\S]*?)<\/teammate-message>/g
const TEAMMATE_ID_RE = /\bteammate_id\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'>]+))/
const PRE_KINDS = new Set(['task-notification', 'system', 'command-output'])

const LEADING_WRAPPER_RE = new RegExp(`^\\s*<(${WRAPPER_KINDS})>([\\s\\S]*?)<\\/\\1>`)

// A text without its wrapper element and colour codes: the element enclosing
// the whole text, else one that opens it (a task notification is followed by
// a line on where its output went).
export function strip_meta_text(text: string): string {
  const w = WRAPPER_RE.exec(text) ?? LEADING_WRAPPER_RE.exec(text)
  const body = w ? w[2] + text.slice(w.index + w[0].length) : text
  return body.replace(ANSI_RE, '')
}

// The body of one text block of a meta message: tag-only texts and teammate
// messages as term/text pairs, outputs of commands and notifications as
// preformatted text, anything else as Markdown. Texts stay texts here: the
// caller shows them escaped (or through the escaping Markdown renderer).
export function meta_body(kind: string, text: string): MetaBody {
  const body = strip_meta_text(text)
  if (body.includes('<teammate-message')) {
    const items = [...body.matchAll(TEAMMATE_RE)].map((m) => {
      const id = TEAMMATE_ID_RE.exec(m[1])
      return { term: id ? (id[1] ?? id[2] ?? id[3]) : 'teammate', text: m[2].trim() }
    })
    if (items.length) return { kind: 'list', items }
  }
  if (TAG_LIST_RE.test(body)) {
    return { kind: 'list', items: [...body.matchAll(TAG_ITEM_RE)].map((m) => ({ term: m[1], text: m[2].trim() })) }
  }
  if (PRE_KINDS.has(kind)) return { kind: 'pre', text: body.replace(/^\n+/, '').trimEnd() }
  return { kind: 'markdown', text: body.trim() }
}

// ---- plain previews --------------------------------------------------------------

// The first line of a Markdown text as plain text, for one-line previews:
// heading, quote and list marks, emphasis and code marks go, links keep their
// label and images their alternative text. Marks inside code spans stay.
export function plain_first_line(text: string | null | undefined): string {
  let line = (text ?? '').trim().split('\n')[0].trim()
  line = line.replace(/^(?:#{1,6}\s+|>\s*|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+)+/, '')
  const codes: string[] = []
  line = line.replace(/(`+)([^`]|[^`][\s\S]*?[^`])\1(?!`)/g, (_m, _ticks: string, code: string) => {
    codes.push(code.trim())
    return `\u0001${codes.length - 1}\u0001`
  })
  line = line
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\[([^\]]+)\]\([^)]*\)/g, '$1')
    .replace(/(\*\*|__)(?=\S)([\s\S]*?\S)\1/g, '$2')
    .replace(/(^|[^\w*])\*(?=\S)([^*]*?\S)\*(?!\w)/g, '$1$2')
    .replace(/(^|[^\w_])_(?=\S)([^_]*?\S)_(?!\w)/g, '$1$2')
    .replace(/~~(?=\S)([\s\S]*?\S)~~/g, '$1')
  return line.replace(/\u0001(\d+)\u0001/g, (_m, i: string) => codes[Number(i)] ?? '').trim()
}
