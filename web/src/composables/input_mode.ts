// Whether the last thing the user did was on the keyboard (a key press after
// any pointer press), so that a view opened by it can take the focus the
// keyboard needs to go on, while one opened by a click leaves focus alone.
let keyboard = false
let listening = false

function listen(): void {
  if (listening || typeof document === 'undefined') return
  listening = true
  document.addEventListener('keydown', () => (keyboard = true), true)
  document.addEventListener('pointerdown', () => (keyboard = false), true)
}

export function last_input_was_keyboard(): boolean {
  listen()
  return keyboard
}

listen()
