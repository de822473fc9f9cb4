import { describe, expect, it } from 'vitest'
import {
  folder_name,
  format_bytes,
  format_date_time,
  format_duration,
  format_tokens,
  load_number_data_when_idle,
  middle_cut_path,
  shorten_path,
} from '../src/model/format'
import { translate } from '../src/model/i18n'

describe('formats', () => {
  it.each([
    [999.6, '1000'],
    [999_999, '1000K'],
    [1500, '1.5K'],
    [2000, '2K'],
    [2_340_000, '2.3M'],
    [0, '0'],
    [-5, '0'],
    [Number.NaN, '0'],
    [Infinity, '0'],
    [12.4, '12'],
  ])('token count %s → %s', (n, want) => expect(format_tokens(n)).toBe(want))

  it.each([
    [3725, '1h 02m'],
    [59.9, '59s'],
    [60, '1m 0s'],
    [125, '2m 5s'],
    [0, '0s'],
    [Number.NaN, '0s'],
    [36000, '10h 00m'],
  ])('duration %s → %s', (s, want) => expect(format_duration(s)).toBe(want))

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 * 5.25, '5.3 MB'],
    [1024 ** 3 * 2, '2.0 GB'],
  ])('size %s → %s', (n, want) => expect(format_bytes(n)).toBe(want))

  it('writes dates as today, yesterday or the full date', () => {
    const t = (k: string) => translate('en', k)
    const now = new Date(2025, 5, 15, 10, 0)
    expect(format_date_time(new Date(2025, 5, 15, 9, 5).getTime(), t, now)).toBe('Today 09:05')
    expect(format_date_time(String(new Date(2025, 5, 14, 23, 30).getTime()), t, now)).toBe('Yesterday 23:30')
    expect(format_date_time(new Date(2024, 0, 2, 8, 7).getTime(), t, now)).toBe('2024-01-02 08:07')
    expect(format_date_time(new Date(2025, 5, 14, 23, 30).getTime(), (k) => translate('zh', k), now)).toBe('昨天 23:30')
    for (const bad of [null, undefined, '', 'abc', 1e20]) expect(format_date_time(bad, t, now)).toBe('—')
  })

  it.each([
    ['/home/me/work/demo', 'demo'],
    ['/home/me/work/demo/', 'demo'],
    ['C:\\Users\\me\\proj', 'proj'],
    ['plain', 'plain'],
  ])('folder name of %s', (p, want) => expect(folder_name(p)).toBe(want))

  it.each([
    ['/home/me/work/demo', '/home/…/work/demo'],
    ['/home/me/demo', '/home/me/demo'],
    ['a/b/c/d', 'a/…/c/d'],
    ['a/b/c', 'a/b/c'],
    ['C:\\Users\\me\\work\\proj', 'C:\\…\\work\\proj'],
  ])('shortened %s', (p, want) => expect(shorten_path(p)).toBe(want))
})

describe('loading the number data', () => {
  // Never on the spot: at the first idle moment, or after the fallback delay.
  it.each([true, false])('waits for an idle moment (idle callbacks: %s)', (idle) => {
    const waits: { kind: string; fn: () => void; wait: unknown }[] = []
    const host = {
      requestIdleCallback: idle
        ? (fn: () => void, o?: { timeout: number }) => waits.push({ kind: 'idle', fn, wait: o?.timeout })
        : undefined,
      setTimeout: (fn: () => void, ms: number) => waits.push({ kind: 'timer', fn, wait: ms }),
    }
    load_number_data_when_idle(host, 700)
    expect(waits.map((w) => [w.kind, w.wait])).toEqual([idle ? ['idle', 5000] : ['timer', 700]])
    expect(() => waits[0].fn()).not.toThrow()
  })
})

describe('numbers by the interface language', () => {
  it('groups counts by the language chosen, not by the process locale', async () => {
    const { set_format_locale } = await import('../src/model/format')
    const stats = await import('../src/model/stats/format')
    const review = await import('../src/model/review/statistics')
    try {
      // German groups with dots: a sign the language, not the default, decides.
      set_format_locale('de')
      expect(stats.format_count(200000)).toBe('200.000')
      expect(review.format_count(4748)).toBe('4.748')
      set_format_locale('en')
      expect(stats.format_count(200000)).toBe('200,000')
      expect(review.format_count(4748)).toBe('4,748')
      set_format_locale('ja')
      expect(stats.format_count(200000)).toBe('200,000')
    } finally {
      set_format_locale('en')
    }
  })
})

describe('long paths', () => {
  it.each([
    ['/short/path.ts', 60, '/short/path.ts'],
    ['/home/user/work/project/src/components/transcript/ChildSessionPanel.vue', 50, '/home/user/work/project/src…/ChildSessionPanel.vue'],
    ['/a/' + 'x'.repeat(70) + '.ts', 20, '…' + 'x'.repeat(16) + '.ts'],
  ])('%s cut to %i keeps the file name', (path, max, want) => {
    const got = middle_cut_path(path, max)
    expect(got).toBe(want)
    expect(got.length).toBeLessThanOrEqual(max)
  })
})
