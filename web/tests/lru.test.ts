import { describe, expect, it } from 'vitest'
import { LruCache } from '../src/markdown/lru'
import { markdownCache, render_markdown } from '../src/markdown/render'

describe('bounded least-recently-used cache', () => {
  type Op = ['set', string, string] | ['get', string]
  const size = (k: string, v: string) => k.length + v.length

  it.each<[string, number, number, Op[], string[], number]>([
    ['drops the oldest beyond the entry bound', 2, Infinity, [['set', 'a', '1'], ['set', 'b', '2'], ['set', 'c', '3']], ['b', 'c'], 4],
    ['a read makes an entry the newest', 2, Infinity, [['set', 'a', '1'], ['set', 'b', '2'], ['get', 'a'], ['set', 'c', '3']], ['a', 'c'], 4],
    ['drops the oldest beyond the size bound', 10, 6, [['set', 'a', '11'], ['set', 'b', '22'], ['set', 'c', '33']], ['b', 'c'], 6],
    ['never stores a pair over the size bound', 10, 4, [['set', 'a', '1'], ['set', 'big', 'xxxx']], ['a'], 2],
    ['replacing a key counts its new size only', 10, 100, [['set', 'a', '1'], ['set', 'a', '123']], ['a'], 4],
  ])('%s', (_name, entries, limit, ops, keys, stored) => {
    const c = new LruCache<string, string>(entries, limit, size)
    for (const op of ops) {
      if (op[0] === 'set') c.set(op[1], op[2])
      else c.get(op[1])
    }
    expect(keys.every((k) => c.has(k))).toBe(true)
    expect(c.size).toBe(keys.length)
    expect(c.stored).toBe(stored)
  })

  it('keeps rendered Markdown within its character bound', () => {
    expect(render_markdown('**cached**')).toBe(markdownCache.get('**cached**'))
    // Pairs of 12 M characters: only the newest fits under 20,971,520.
    const big = 'x'.repeat(6_000_000)
    for (const n of [1, 2]) markdownCache.set(big + n, big)
    expect(markdownCache.stored).toBeLessThanOrEqual(20_971_520)
    expect(markdownCache.has(big + 2)).toBe(true)
    expect(markdownCache.has(big + 1)).toBe(false)
    const huge = 'y'.repeat(11_000_000)
    markdownCache.set(huge, huge)
    expect(markdownCache.has(huge)).toBe(false)
    markdownCache.delete(big + 2)
  }, 60_000)
})
