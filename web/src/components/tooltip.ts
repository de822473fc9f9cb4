// The tooltip directive: one shared element (class "cv-tooltip", role
// "tooltip") serves every element that carries a tooltip text. It shows
// 250 ms after the pointer enters, at once on keyboard focus, and goes on
// leave, press or blur; it keeps 6 pixels from the element and from the window's edges.
import type { Directive, DirectiveBinding } from 'vue'
import { current_zoom } from '../composables/preferences'

type Placement = 'top' | 'bottom' | 'right' | 'auto'
type TipValue = string | { text: string; placement?: Placement } | null | undefined

const GAP = 6
let tip: HTMLDivElement | null = null
let timer: number | undefined
let owner: HTMLElement | null = null
const texts = new WeakMap<HTMLElement, { text: string; placement: Placement; own: boolean }>()

function shared(): HTMLDivElement {
  if (!tip) {
    tip = document.createElement('div')
    tip.className = 'cv-tooltip'
    tip.setAttribute('role', 'tooltip')
    tip.hidden = true
    document.body.appendChild(tip)
  }
  return tip
}

function place(el: HTMLElement, placement: Placement): void {
  const t = shared()
  const zoom = current_zoom() || 1
  const r = el.getBoundingClientRect()
  const w = t.offsetWidth
  const h = t.offsetHeight
  const vw = window.innerWidth / zoom
  const vh = window.innerHeight / zoom
  const box = { left: r.left / zoom, top: r.top / zoom, right: r.right / zoom, bottom: r.bottom / zoom }
  let x: number
  let y: number
  if (placement === 'right') {
    x = box.right + GAP
    y = (box.top + box.bottom) / 2 - h / 2
  } else {
    x = (box.left + box.right) / 2 - w / 2
    const below = box.bottom + GAP
    const above = box.top - GAP - h
    y = placement === 'top' || (placement !== 'bottom' && below + h > vh - GAP) ? above : below
    if (placement === 'bottom' && below + h > vh - GAP) y = above
  }
  x = Math.min(Math.max(x, GAP), vw - w - GAP)
  y = Math.min(Math.max(y, GAP), vh - h - GAP)
  t.style.left = `${x}px`
  t.style.top = `${y}px`
}

function show(el: HTMLElement): void {
  const entry = texts.get(el)
  if (!entry || !entry.text) return
  owner = el
  const t = shared()
  t.textContent = entry.text
  t.hidden = false
  place(el, entry.placement)
}

function hide(el: HTMLElement): void {
  window.clearTimeout(timer)
  if (owner === el && tip) {
    tip.hidden = true
    owner = null
  }
}

function update(el: HTMLElement, binding: DirectiveBinding<TipValue>): void {
  const v = binding.value
  const text = typeof v === 'string' ? v : (v?.text ?? '')
  const placement = (typeof v === 'object' && v?.placement) || ((binding.arg as Placement) ?? 'auto')
  const prev = texts.get(el)
  const own = prev ? prev.own : !el.hasAttribute('aria-label')
  texts.set(el, { text, placement, own })
  if (own) {
    if (text) el.setAttribute('aria-label', text)
    else el.removeAttribute('aria-label')
  }
  if (owner === el && tip) tip.textContent = text
}

function safe_focus_visible(el: HTMLElement): boolean {
  try {
    return el.matches(':focus-visible')
  } catch {
    return true
  }
}

const handlers = new WeakMap<HTMLElement, Record<string, () => void>>()

export const vTip: Directive<HTMLElement, TipValue> = {
  mounted(el, binding) {
    update(el, binding)
    const h = {
      mouseenter: () => {
        window.clearTimeout(timer)
        timer = window.setTimeout(() => show(el), 250)
      },
      mouseleave: () => hide(el),
      // A press acts on the element: its tip would only cover what follows
      // (a menu, the content it changes), and the focus a click gives is no
      // reason to show it again.
      pointerdown: () => hide(el),
      focus: () => {
        if (!safe_focus_visible(el)) return
        show(el)
      },
      blur: () => hide(el),
    }
    handlers.set(el, h)
    for (const [name, fn] of Object.entries(h)) el.addEventListener(name, fn)
  },
  updated: update,
  beforeUnmount(el) {
    hide(el)
    const h = handlers.get(el)
    if (h) for (const [name, fn] of Object.entries(h)) el.removeEventListener(name, fn)
  },
}
