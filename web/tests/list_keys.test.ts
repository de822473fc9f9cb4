import { describe, expect, it } from 'vitest'
import { list_key_action, moved_index } from '../src/composables/list_keys'

const key = (k: string, mods: Partial<Record<'shiftKey' | 'ctrlKey' | 'metaKey' | 'altKey', boolean>> = {}) => ({
  key: k,
  shiftKey: false,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  ...mods,
})

describe('list keys', () => {
  it.each([
    [key('ArrowDown'), false, 'next'],
    [key('ArrowUp'), false, 'prev'],
    [key('Home'), false, 'first'],
    [key('End'), false, 'last'],
    [key('Enter'), false, 'activate'],
    [key(' '), false, 'activate'],
    [key('Enter', { ctrlKey: true }), false, 'background'],
    [key('Enter', { metaKey: true }), true, 'background'],
    // The other platform's modifier is not the primary one.
    [key('Enter', { metaKey: true }), false, null],
    [key('Enter', { ctrlKey: true }), true, null],
    [key('ContextMenu'), false, 'menu'],
    [key('F10', { shiftKey: true }), false, 'menu'],
    [key('F10'), false, null],
    [key('ArrowDown', { shiftKey: true }), false, null],
    [key('ArrowDown', { altKey: true }), false, null],
    [key('ArrowDown', { ctrlKey: true }), false, null],
    [key('ArrowRight'), false, 'expand'],
    [key('ArrowLeft'), false, 'collapse'],
    [key('a'), false, null],
  ])('%j (mac %s) -> %s', (e, mac, want) => {
    expect(list_key_action(e, mac)).toBe(want)
  })

  it.each([
    ['next', 0, 3, 1],
    ['next', 2, 3, 2],
    ['prev', 0, 3, 0],
    ['prev', 2, 3, 1],
    ['first', 2, 3, 0],
    ['last', 0, 3, 2],
    ['activate', 1, 3, null],
    ['next', 0, 0, null],
  ] as const)('%s from %d of %d -> %s', (action, at, n, want) => {
    expect(moved_index(action, at, n)).toBe(want)
  })
})
