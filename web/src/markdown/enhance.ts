// The passes run over rendered Markdown once it is in the page: video posters,
// diagrams (mermaid, strict security), formulae (katex), syntax highlighting
// (shiki with the JavaScript regex engine: the page's security policy allows no
// WebAssembly and no eval), the copy-code frame and the image lightbox.
// Libraries load on first use.
import type { HighlighterCore } from 'shiki/core'
import { LANGUAGE_LABELS, highlight_language } from './render'
import { LruCache } from './lru'

const HIGHLIGHT_LIMIT = 102_400

/* eslint-disable @typescript-eslint/no-explicit-any */
const LANG_LOADERS: Readonly<Record<string, () => Promise<any>>> = {
  javascript: () => import('shiki/langs/javascript.mjs'),
  typescript: () => import('shiki/langs/typescript.mjs'),
  jsx: () => import('shiki/langs/jsx.mjs'),
  tsx: () => import('shiki/langs/tsx.mjs'),
  python: () => import('shiki/langs/python.mjs'),
  rust: () => import('shiki/langs/rust.mjs'),
  go: () => import('shiki/langs/go.mjs'),
  java: () => import('shiki/langs/java.mjs'),
  c: () => import('shiki/langs/c.mjs'),
  cpp: () => import('shiki/langs/cpp.mjs'),
  html: () => import('shiki/langs/html.mjs'),
  css: () => import('shiki/langs/css.mjs'),
  scss: () => import('shiki/langs/scss.mjs'),
  vue: () => import('shiki/langs/vue.mjs'),
  svelte: () => import('shiki/langs/svelte.mjs'),
  json: () => import('shiki/langs/json.mjs'),
  yaml: () => import('shiki/langs/yaml.mjs'),
  toml: () => import('shiki/langs/toml.mjs'),
  xml: () => import('shiki/langs/xml.mjs'),
  bash: () => import('shiki/langs/bash.mjs'),
  shell: () => import('shiki/langs/shellscript.mjs'),
  zsh: () => import('shiki/langs/shellscript.mjs'),
  powershell: () => import('shiki/langs/powershell.mjs'),
  sql: () => import('shiki/langs/sql.mjs'),
  graphql: () => import('shiki/langs/graphql.mjs'),
  markdown: () => import('shiki/langs/markdown.mjs'),
  diff: () => import('shiki/langs/diff.mjs'),
  ruby: () => import('shiki/langs/ruby.mjs'),
  php: () => import('shiki/langs/php.mjs'),
  swift: () => import('shiki/langs/swift.mjs'),
  kotlin: () => import('shiki/langs/kotlin.mjs'),
  dart: () => import('shiki/langs/dart.mjs'),
  dockerfile: () => import('shiki/langs/dockerfile.mjs'),
  lua: () => import('shiki/langs/lua.mjs'),
  zig: () => import('shiki/langs/zig.mjs'),
}
// Grammar names as the highlighter knows them.
const GRAMMAR_NAME: Readonly<Record<string, string>> = { shell: 'shellscript', zsh: 'shellscript' }

let highlighter: Promise<HighlighterCore> | null = null
const loaded = new Map<string, Promise<boolean>>()

function get_highlighter(): Promise<HighlighterCore> {
  highlighter ??= (async () => {
    const [{ createHighlighterCore }, { createJavaScriptRegexEngine }] = await Promise.all([
      import('shiki/core'),
      import('shiki/engine/javascript'),
    ])
    return createHighlighterCore({
      themes: [import('shiki/themes/github-light.mjs'), import('shiki/themes/github-dark.mjs'), import('shiki/themes/dracula.mjs')],
      langs: [],
      engine: createJavaScriptRegexEngine({ forgiving: true }),
    })
  })()
  return highlighter
}

function load_language(hl: HighlighterCore, lang: string): Promise<boolean> {
  let p = loaded.get(lang)
  if (!p) {
    p = LANG_LOADERS[lang]()
      .then((mod) => hl.loadLanguage(mod.default))
      .then(() => true)
      .catch(() => false)
    loaded.set(lang, p)
  }
  return p
}

// The highlighter theme chosen by the document's theme classes.
export function code_theme(): string {
  if (typeof document === 'undefined') return 'github-light'
  const cl = document.documentElement.classList
  if (cl.contains('dracula') || cl.contains('theme-dracula')) return 'dracula'
  if (cl.contains('dark') || cl.contains('theme-dark')) return 'github-dark'
  return 'github-light'
}

async function highlight_block(pre: HTMLElement): Promise<void> {
  const lang = highlight_language(pre.dataset.lang ?? '')
  const code = pre.dataset.code ?? pre.textContent ?? ''
  if (!lang || code === '' || code.length > HIGHLIGHT_LIMIT) {
    pre.dataset.hl = 'skipped'
    return
  }
  pre.dataset.code = code
  pre.dataset.hl = 'pending'
  try {
    const hl = await get_highlighter()
    if (!(await load_language(hl, lang))) {
      pre.dataset.hl = 'skipped'
      return
    }
    const theme = code_theme()
    const html = hl.codeToHtml(code, { lang: GRAMMAR_NAME[lang] ?? lang, theme })
    const tpl = document.createElement('template')
    tpl.innerHTML = html
    const fresh = tpl.content.querySelector('pre')
    if (!fresh) throw new Error('no output')
    pre.innerHTML = fresh.innerHTML
    pre.style.cssText = fresh.style.cssText
    pre.dataset.hl = 'done'
    pre.dataset.theme = theme
  } catch {
    pre.dataset.hl = 'skipped'
  }
}

export interface ColouredToken {
  content: string
  color?: string
}

// Each line's tokens with their colours in the current theme; null when the
// language is unknown or cannot be loaded, or the text is empty or too long.
export async function token_colouring(text: string, language: string): Promise<ColouredToken[][] | null> {
  const lang = highlight_language(language)
  if (!lang || text === '' || text.length > HIGHLIGHT_LIMIT) return null
  try {
    const hl = await get_highlighter()
    if (!(await load_language(hl, lang))) return null
    const lines = hl.codeToTokensBase(text, { lang: GRAMMAR_NAME[lang] ?? lang, theme: code_theme() })
    return lines.map((line) => line.map((t) => ({ content: t.content, color: t.color })))
  } catch {
    return null
  }
}

// ---- video posters -----------------------------------------------------------------

const POSTER_LIMIT = 64
const POSTER_WAIT_MS = 15_000
export const posterCache = new LruCache<string, Promise<string | null>>(POSTER_LIMIT, Infinity)

// The frame at min(1 s, max(0.1 s, 10 %), just before the end), at most 640 px
// wide, as a JPEG data URL; null when the video gives no usable frame.
export function poster_time(duration: number): number {
  return Math.min(1, Math.max(0.1, duration * 0.1), Math.max(0, duration - 0.01))
}

function capture_poster(src: string): Promise<string | null> {
  return new Promise((resolve) => {
    const video = document.createElement('video')
    let done = false
    const finish = (poster: string | null) => {
      if (done) return
      done = true
      window.clearTimeout(timer)
      video.removeAttribute('src')
      video.load()
      resolve(poster)
    }
    const timer = window.setTimeout(() => finish(null), POSTER_WAIT_MS)
    video.muted = true
    video.preload = 'auto'
    video.crossOrigin = 'anonymous'
    video.addEventListener('error', () => finish(null))
    video.addEventListener('loadedmetadata', () => {
      const d = video.duration
      if (!Number.isFinite(d) || d <= 0 || !video.videoWidth || !video.videoHeight) return finish(null)
      video.currentTime = poster_time(d)
    })
    video.addEventListener('seeked', () => {
      try {
        const scale = Math.min(1, 640 / video.videoWidth)
        const canvas = document.createElement('canvas')
        canvas.width = Math.max(1, Math.round(video.videoWidth * scale))
        canvas.height = Math.max(1, Math.round(video.videoHeight * scale))
        const g = canvas.getContext('2d')
        if (!g) return finish(null)
        g.drawImage(video, 0, 0, canvas.width, canvas.height)
        finish(canvas.toDataURL('image/jpeg', 0.82))
      } catch {
        finish(null)
      }
    })
    video.src = src
  })
}

function poster_for(src: string): Promise<string | null> {
  let p = posterCache.get(src)
  if (!p) {
    p = capture_poster(src)
    posterCache.set(src, p)
  }
  return p
}

function poster_pass(root: HTMLElement): void {
  for (const video of root.querySelectorAll<HTMLVideoElement>('video.md-video:not([poster]):not([data-poster])')) {
    const src = video.getAttribute('src')
    if (!src) continue
    video.dataset.poster = 'pending'
    void poster_for(src).then((poster) => {
      if (poster && video.isConnected && !video.getAttribute('poster')) video.poster = poster
    })
  }
}

// ---- image lightbox ---------------------------------------------------------------------

export interface LightboxTexts {
  close: string
  previous: string
  next: string
}

export interface LightboxImage {
  src: string
  alt: string
}

export function open_lightbox(images: LightboxImage[], start: number, texts: LightboxTexts): void {
  if (images.length === 0) return
  void import('./lightbox').then((m) => m.show_lightbox(images, start, texts))
}

// Clicking an image of the rendered element opens the lightbox over all of its
// images, starting at the clicked one; the returned function detaches.
export function attach_image_clicks(root: HTMLElement, texts: () => LightboxTexts): () => void {
  const onClick = (e: MouseEvent) => {
    const img = (e.target as Element | null)?.closest?.('img.md-image')
    if (!img || !root.contains(img)) return
    e.preventDefault()
    const all = [...root.querySelectorAll<HTMLImageElement>('img.md-image')]
    open_lightbox(all.map((i) => ({ src: i.getAttribute('src') ?? '', alt: i.alt })), Math.max(0, all.indexOf(img as HTMLImageElement)), texts())
  }
  root.addEventListener('click', onClick)
  return () => root.removeEventListener('click', onClick)
}

// ---- diagrams -----------------------------------------------------------------

const DIAGRAM_LIMIT = 50
const DIAGRAM_CHARS = 10_485_760
export const diagramCache = new LruCache<string, string>(DIAGRAM_LIMIT, DIAGRAM_CHARS, (_k, svg) => svg.length)
let diagramQueue: Promise<unknown> = Promise.resolve()
let diagramCounter = 0
let mermaidMod: Promise<any> | null = null
let mermaidTheme = ''

export function diagram_theme(): 'dark' | 'default' {
  const cl = document.documentElement.classList
  if (cl.contains('dark') || cl.contains('theme-dark') || cl.contains('dracula') || cl.contains('theme-dracula')) return 'dark'
  if (cl.contains('light') || cl.contains('theme-light')) return 'default'
  return window.matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'default'
}

async function render_diagram(source: string, theme: string): Promise<string> {
  const key = `${theme}\u0000${source}`
  const hit = diagramCache.get(key)
  if (hit !== undefined) return hit
  mermaidMod ??= import('mermaid').then((m) => m.default)
  const mermaid = await mermaidMod
  if (mermaidTheme !== theme) {
    mermaid.initialize({
      startOnLoad: false,
      securityLevel: 'strict',
      theme,
      fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
    })
    mermaidTheme = theme
  }
  const { svg } = await mermaid.render(`md-mermaid-${++diagramCounter}`, source)
  diagramCache.set(key, svg)
  return svg
}

function diagram_pass(root: HTMLElement, texts: EnhanceTexts): void {
  for (const el of root.querySelectorAll<HTMLElement>('.md-mermaid:not([data-rendered])')) {
    el.dataset.rendered = '1'
    let source = ''
    try {
      source = decodeURIComponent(el.dataset.source ?? '')
    } catch {
      source = ''
    }
    if (source.trim() === '') continue
    const theme = diagram_theme()
    diagramQueue = diagramQueue.then(async () => {
      try {
        const svg = await render_diagram(source, theme)
        if (theme !== diagram_theme()) return
        const tpl = document.createElement('template')
        tpl.innerHTML = svg
        const node = tpl.content.querySelector('svg')
        if (!node) throw new Error('no svg')
        const vb = node.getAttribute('viewBox')?.split(/\s+/)
        node.removeAttribute('width')
        if (vb && vb.length === 4) node.style.minWidth = `${Number(vb[2])}px`
        if (texts.exportPng) el.replaceChildren(node, export_button(texts.exportPng, texts.exportAction))
        else el.replaceChildren(node)
      } catch {
        diagramCache.delete(`${theme}\u0000${source}`)
        el.textContent = texts.diagramFailed
      }
    })
  }
}

// Saving a diagram needs the file dialog and file commands, which this
// edition does not open: the button tells so through the host (the reader
// notice) instead of doing nothing.
function export_button(label: string, action?: () => void): HTMLButtonElement {
  const button = document.createElement('button')
  button.type = 'button'
  button.className = 'md-mermaid-export'
  button.textContent = label
  button.addEventListener('click', (e) => {
    e.stopPropagation()
    action?.()
  })
  return button
}

// The language changed: the buttons the passes added take the new texts.
export function retexted(root: HTMLElement, texts: EnhanceTexts): void {
  enhancedWith.set(root, texts)
  for (const b of root.querySelectorAll<HTMLElement>('.md-mermaid-export')) b.textContent = texts.exportPng
  for (const b of root.querySelectorAll<HTMLElement>('.code-copy')) if (b.textContent !== '✓') b.textContent = texts.copyCode
}

// ---- formulae -------------------------------------------------------------------

let katexMod: Promise<any> | null = null

function math_pass(root: HTMLElement): void {
  const todo = [...root.querySelectorAll<HTMLElement>('.md-math:not([data-rendered]), .md-math-block:not([data-rendered])')]
  if (todo.length === 0) return
  katexMod ??= Promise.all([import('katex'), import('katex/dist/katex.min.css')]).then(([m]) => m.default)
  katexMod.then((katex) => {
    for (const el of todo) {
      el.dataset.rendered = '1'
      try {
        katex.render(el.dataset.tex ?? '', el, {
          displayMode: el.classList.contains('md-math-block'),
          throwOnError: false,
          output: 'html',
        })
      } catch {
        // keeps the escaped source
      }
    }
  })
}

// ---- copy frame --------------------------------------------------------------------

function copy_frame(root: HTMLElement, copyLabel: string): void {
  for (const pre of root.querySelectorAll<HTMLElement>('.text-run pre.code-block, :scope > pre.code-block')) {
    if (pre.parentElement?.classList.contains('code-frame')) continue
    const frame = document.createElement('div')
    frame.className = 'code-frame'
    const bar = document.createElement('div')
    bar.className = 'code-frame-bar'
    const lang = highlight_language(pre.dataset.lang ?? '')
    if (lang) {
      const label = document.createElement('span')
      label.className = 'code-lang'
      label.textContent = LANGUAGE_LABELS[lang]
      bar.append(label)
    }
    const button = document.createElement('button')
    button.type = 'button'
    button.className = 'code-copy'
    button.textContent = copyLabel
    button.addEventListener('click', () => {
      navigator.clipboard?.writeText(pre.dataset.code ?? pre.textContent ?? '').then(() => {
        button.textContent = '✓'
        setTimeout(() => (button.textContent = enhancedWith.get(root)?.copyCode ?? copyLabel), 1200)
      }, () => undefined)
    })
    bar.append(button)
    pre.replaceWith(frame)
    frame.append(bar, pre)
  }
}

export interface EnhanceTexts {
  diagramFailed: string
  copyCode: string
  exportPng: string
  // What the diagram's export button does in this edition.
  exportAction?: () => void
}

// The texts each rendered element was enhanced with, for redrawing its diagrams.
const enhancedWith = new WeakMap<HTMLElement, EnhanceTexts>()

export function enhance(root: HTMLElement, texts: EnhanceTexts): void {
  enhancedWith.set(root, texts)
  poster_pass(root)
  diagram_pass(root, texts)
  math_pass(root)
  for (const pre of root.querySelectorAll<HTMLElement>('pre.code-block:not([data-hl])')) void highlight_block(pre)
  copy_frame(root, texts.copyCode)
}

// On a theme change: highlighted blocks are coloured again, diagrams redrawn.
export function rethemed(root: ParentNode, fallback: Omit<EnhanceTexts, 'exportPng'> & Partial<EnhanceTexts>): void {
  const texts = (el: HTMLElement): EnhanceTexts => enhancedWith.get(el) ?? { exportPng: '', ...fallback }
  for (const pre of root.querySelectorAll<HTMLElement>('pre.code-block[data-hl="done"]')) {
    if (pre.dataset.theme !== code_theme()) void highlight_block(pre)
  }
  for (const el of root.querySelectorAll<HTMLElement>('.md-mermaid[data-rendered]')) {
    delete el.dataset.rendered
    el.replaceChildren()
  }
  const bodies = root instanceof HTMLElement && root.classList.contains('md-body') ? [root] : [...root.querySelectorAll<HTMLElement>('.md-body')]
  for (const el of bodies) diagram_pass(el, texts(el))
}
