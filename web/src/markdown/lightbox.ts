// The image lightbox: one full-window overlay showing a list of images one at
// a time, with previous/next buttons, arrow keys, Escape and a click on the
// backdrop to close. Loaded on first use; one overlay at a time.
import type { LightboxImage, LightboxTexts } from './enhance'

let current: { close: () => void } | null = null

function button(cls: string, label: string, text: string): HTMLButtonElement {
  const b = document.createElement('button')
  b.type = 'button'
  b.className = cls
  b.title = label
  b.setAttribute('aria-label', label)
  b.textContent = text
  return b
}

export function show_lightbox(images: readonly LightboxImage[], start: number, texts: LightboxTexts): void {
  current?.close()
  if (images.length === 0) return
  let index = Math.min(Math.max(0, start), images.length - 1)
  const before = document.activeElement as HTMLElement | null

  const overlay = document.createElement('div')
  overlay.className = 'lightbox'
  overlay.setAttribute('role', 'dialog')
  overlay.setAttribute('aria-modal', 'true')
  const img = document.createElement('img')
  img.className = 'lightbox-image'
  img.decoding = 'async'
  const counter = document.createElement('div')
  counter.className = 'lightbox-counter'
  const close = button('lightbox-close', texts.close, '✕')
  const prev = button('lightbox-prev', texts.previous, '‹')
  const next = button('lightbox-next', texts.next, '›')
  const many = images.length > 1
  overlay.append(img, close, counter)
  if (many) overlay.append(prev, next)

  const show = () => {
    img.src = images[index].src
    img.alt = images[index].alt
    counter.textContent = many ? `${index + 1} / ${images.length}` : ''
  }
  const step = (d: number) => {
    index = (index + d + images.length) % images.length
    show()
  }
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') finish()
    else if (many && e.key === 'ArrowLeft') step(-1)
    else if (many && e.key === 'ArrowRight') step(1)
    else return
    e.preventDefault()
    e.stopPropagation()
  }
  const finish = () => {
    document.removeEventListener('keydown', onKey, true)
    overlay.remove()
    current = null
    before?.focus?.()
  }
  overlay.addEventListener('click', (e) => {
    if (e.target === overlay) finish()
  })
  close.addEventListener('click', finish)
  prev.addEventListener('click', () => step(-1))
  next.addEventListener('click', () => step(1))
  document.addEventListener('keydown', onKey, true)
  show()
  document.body.append(overlay)
  close.focus()
  current = { close: finish }
}
