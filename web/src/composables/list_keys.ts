// The keyboard path through the reader's lists (projects, session rows) and
// their small menus: arrows move the focus between items, Home and End jump,
// Enter or Space acts on the item (with the primary modifier: in the
// background), the context-menu key or Shift+F10 opens the item's menu.

export type ListKeyAction = 'next' | 'prev' | 'first' | 'last' | 'activate' | 'background' | 'menu' | 'expand' | 'collapse'

type Keys = Pick<KeyboardEvent, 'key' | 'shiftKey' | 'ctrlKey' | 'metaKey' | 'altKey'>

export function list_key_action(e: Keys, mac: boolean): ListKeyAction | null {
  if (e.altKey) return null
  const primary = mac ? e.metaKey : e.ctrlKey
  const other = mac ? e.ctrlKey : e.metaKey
  if (other) return null
  if (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey && !primary)) return 'menu'
  if (e.shiftKey) return null
  if (e.key === 'Enter' || e.key === ' ') return primary ? 'background' : 'activate'
  if (primary) return null
  switch (e.key) {
    case 'ArrowDown':
      return 'next'
    case 'ArrowUp':
      return 'prev'
    case 'Home':
      return 'first'
    case 'End':
      return 'last'
    case 'ArrowRight':
      return 'expand'
    case 'ArrowLeft':
      return 'collapse'
    default:
      return null
  }
}

// The index that a move leads to among n items from index at (clamped, no
// wrapping, as in a list); null for actions that do not move.
export function moved_index(action: ListKeyAction, at: number, n: number): number | null {
  if (n === 0) return null
  switch (action) {
    case 'next':
      return Math.min(n - 1, at + 1)
    case 'prev':
      return Math.max(0, at - 1)
    case 'first':
      return 0
    case 'last':
      return n - 1
    default:
      return null
  }
}

// Moves the focus from the item to another item of its list; true when the
// key was a move.
export function move_focus(list: HTMLElement | null, selector: string, from: Element, action: ListKeyAction): boolean {
  if (!list) return false
  const items = [...list.querySelectorAll<HTMLElement>(selector)]
  const next = moved_index(action, items.indexOf(from as HTMLElement), items.length)
  if (next === null) return false
  const el = items[next]
  el.focus()
  el.scrollIntoView({ block: 'nearest' })
  return true
}

// A mouse event placed at an element, for opening its menu from the keyboard.
export function menu_event_at(el: Element): MouseEvent {
  const box = el.getBoundingClientRect()
  return new MouseEvent('contextmenu', { clientX: box.left + Math.min(24, box.width / 2), clientY: box.bottom - 2 })
}

// Arrow keys, Home and End between the items of an open menu.
export function menu_key(e: KeyboardEvent, menu: HTMLElement | null): void {
  if (!menu) return
  const items = [...menu.querySelectorAll<HTMLElement>('[role="menuitem"]:not([disabled])')]
  if (items.length === 0) return
  const at = items.indexOf(document.activeElement as HTMLElement)
  let next = -1
  if (e.key === 'ArrowDown') next = (at + 1) % items.length
  else if (e.key === 'ArrowUp') next = at <= 0 ? items.length - 1 : at - 1
  else if (e.key === 'Home') next = 0
  else if (e.key === 'End') next = items.length - 1
  if (next < 0) return
  e.preventDefault()
  items[next].focus()
}
