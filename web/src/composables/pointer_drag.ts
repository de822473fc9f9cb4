// A resizer's drag: follows the pointer from the press, as a distance from
// where it started, until the button is released.
export function follow_pointer(press: PointerEvent, move: (dx: number) => void, released: () => void) {
  const startX = press.clientX
  const on_move = (ev: PointerEvent) => move(ev.clientX - startX)
  const on_up = () => {
    window.removeEventListener('pointermove', on_move)
    window.removeEventListener('pointerup', on_up)
    released()
  }
  window.addEventListener('pointermove', on_move)
  window.addEventListener('pointerup', on_up)
}
