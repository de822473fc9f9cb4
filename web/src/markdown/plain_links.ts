// Markdown from outside the session (request sections of model calls) is
// shown without anything that reaches out: links, images and videos become
// their text, file references and mentions plain text, diagrams their source.
import { render_markdown } from './render'

export function render_inert_markdown(text: string): string {
  const html = render_markdown(text)
  if (typeof document === 'undefined') return html
  const tpl = document.createElement('template')
  tpl.innerHTML = html
  const root = tpl.content
  const as_text = (el: Element, text: string) => el.replaceWith(document.createTextNode(text))
  for (const a of root.querySelectorAll('a')) as_text(a, a.textContent ?? '')
  for (const img of root.querySelectorAll('img')) as_text(img, img.getAttribute('alt') ?? '')
  for (const v of root.querySelectorAll('video')) as_text(v, v.textContent || v.getAttribute('aria-label') || '')
  for (const el of root.querySelectorAll('.md-file-ref, .md-mention')) as_text(el, el.textContent ?? '')
  for (const el of root.querySelectorAll('.md-mermaid')) {
    const pre = document.createElement('pre')
    let source = el.getAttribute('data-source') ?? ''
    try {
      source = decodeURIComponent(source)
    } catch {
      // kept as written
    }
    pre.textContent = source
    el.replaceWith(pre)
  }
  return tpl.innerHTML
}
