import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { detect_language, initial_language, translate } from '../src/model/i18n'
import { ALL_ROWS, LANGUAGES, TEXT_TABLE } from '../src/model/texts'

describe('language detection', () => {
  it.each([
    [['zh-HK'], 'zh-TW'],
    [['zh-Hans-CN'], 'zh'],
    [['zh-Hant'], 'zh-TW'],
    [['zh-MO'], 'zh-TW'],
    [['zh-TW'], 'zh-TW'],
    [['ZH-CN'], 'zh'],
    [['de-DE', 'ja-JP'], 'ja'],
    [['de-DE'], 'en'],
    [['fr', 'en-GB', 'ja'], 'en'],
    [[], 'en'],
  ])('%j gives %s', (langs, want) => {
    expect(detect_language(langs)).toBe(want)
  })

  it('uses a stored language as it is, even one the table lacks', () => {
    expect(initial_language('fr', ['ja-JP'])).toBe('fr')
    expect(initial_language(null, ['ja-JP'])).toBe('ja')
  })
})

describe('lookup', () => {
  it('fills placeholders in every language', () => {
    expect(translate('en', 'search.global.placeholder', { agent: 'Codex' })).toBe('Search Codex sessions')
    expect(translate('zh', 'search.global.placeholder', { agent: 'Codex' })).toBe('搜索 Codex 会话')
    expect(translate('en', 'report.roundRange', { first: 2, last: 5 })).toBe('Turns 2–5')
  })

  it('fills a placeholder that occurs twice and keeps those without a value', () => {
    const key = 'tools.mcp.budget.value'
    expect(translate('en', key, { tokens: 'X', total: 'X' })).toBe('~X / Xk · {percent}%')
  })

  it('agrees the words with their counts', () => {
    const cases: Array<[string, string, Record<string, number | string>, string]> = [
      ['en', 'sidebar.projectsCount', { count: 1 }, '1 project'],
      ['en', 'sidebar.projectsCount', { count: 2 }, '2 projects'],
      ['en', 'sidebar.projectsCount', { count: 0 }, '0 projects'],
      ['en', 'list.footer.all', { total: 1 }, '1 session'],
      ['en', 'list.messages', { n: 1 }, '1 message'],
      ['en', 'chat.statsNoTime', { u: 1, a: 3 }, '1 prompt · 3 replies'],
      ['en', 'chat.statsNoTime', { u: 2, a: 1 }, '2 prompts · 1 reply'],
      ['zh', 'chat.statsNoTime', { u: 1, a: 1 }, '1 条提问 · 1 条回复'],
      ['en', 'tools.mcp.plan.apply', { n: 1 }, 'Run 1 step'],
      ['en', 'tools.mcp.plan.apply', { n: 2 }, 'Run 2 steps'],
      ['en', 'tools.mcp.plan.applied', { n: 1 }, '1 step done.'],
      ['zh', 'tools.mcp.plan.applied', { n: 3 }, '全部 3 个步骤已完成。'],
      ['zh', 'tools.skills.fileCount', { n: 1 }, '1 个文件'],
      ['fr', 'tools.skills.fileCount', { n: 1 }, '1 file'],
      ['en', 'tools.skills.sharedDirBody', { n: 1, path: 'P', agents: 'Codex' }, 'The content itself lives in P, so there is no link to remove here. Codex reads it.'],
      ['en', 'tools.skills.sharedDirBody', { n: 2, path: 'P', agents: 'A / B' }, 'The content itself lives in P, so there is no link to remove here. A / B all read it.'],
      ['zh', 'tools.skills.sharedDirBody', { n: 1, path: 'P', agents: 'Codex' }, '内容本身就在 P，这里没有可删除的链接。Codex 会读取它。'],
    ]
    for (const [lang, key, values, want] of cases) expect(translate(lang, key, values)).toBe(want)
  })

  it('falls back to English for an unknown language and to the key for an unknown key', () => {
    expect(translate('fr', 'common.close')).toBe('Close')
    expect(translate('ja', 'common.close')).toBe('閉じる')
    expect(translate('ja', 'no.such.key')).toBe('no.such.key')
  })
})

describe('the text table', () => {
  it('has the same keys in all four languages', () => {
    const en = Object.keys(TEXT_TABLE.en).sort()
    for (const lang of LANGUAGES) expect(Object.keys(TEXT_TABLE[lang]).sort()).toEqual(en)
  })

  // Texts that stay the same in every language: names, codes and symbols.
  const UNTRANSLATED = new Set([
    'chat.running.toolCallingAction', 'chat.tb.search.count', 'search.global.field.id',
    'session.id', 'settings.lang.en', 'settings.theme.codex', 'settings.theme.dracula', 'stats.scope.agy',
    'stats.scope.claude', 'stats.scope.codex', 'stats.scope.grok', 'stats.scope.kimicode', 'stats.scope.opencode',
    'stats.scope.pi', 'tools.mcp.budget.value', 'tools.mcp.detail.url', 'tools.mcp.form.namePlaceholder',
    'tools.mcp.transport.http', 'tools.mcp.transport.sse', 'tools.mcp.transport.stdio', 'tools.mcp.transport.ws',
    'tools.tab.mcp', 'trace.kind.rag', 'trace.kind.skill',
  ])
  const cjk = /[\u3040-\u30ff\u3400-\u9fff\uff00-\uffef]/

  it('leaves no Chinese or Japanese text in English', () => {
    const english: string[] = []
    for (const [key, row] of Object.entries(ALL_ROWS)) {
      if (UNTRANSLATED.has(key)) continue
      row.slice(1).forEach((text, i) => {
        if (!cjk.test(text)) english.push(`${LANGUAGES[i + 1]} ${key}`)
      })
    }
    expect(english).toEqual([])
  })

  it('keeps the placeholders of the English text in every language', () => {
    const names = (s: string) => (s.match(/\{[A-Za-z]+\}/g) ?? []).sort()
    const wrong: string[] = []
    for (const [key, row] of Object.entries(ALL_ROWS)) {
      const want = [...new Set(names(row[0]))]
      row.slice(1).forEach((text, i) => {
        if (JSON.stringify([...new Set(names(text))]) !== JSON.stringify(want)) wrong.push(`${LANGUAGES[i + 1]} ${key}`)
      })
    }
    expect(wrong).toEqual([])
  })

  it('has a key of a known area for every row', () => {
    const areas = new Set('common time settings sidebar main welcome proj pane list search session chat tool trace review report stats tools git trash'.split(' '))
    const bad = Object.keys(ALL_ROWS).filter((k) => !areas.has(k.split('.')[0]))
    expect(bad).toEqual([])
  })

  // Every literal key the interface code looks up must be in the table.
  it('has every key the code uses', () => {
    const files: string[] = []
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name)
        if (statSync(p).isDirectory()) {
          if (name !== 'texts') walk(p)
        } else if (/\.(ts|vue)$/.test(name)) files.push(p)
      }
    }
    walk(join(__dirname, '..', 'src'))
    const used = new Set<string>()
    const areas = 'common|time|settings|sidebar|main|welcome|proj|pane|list|search|session|chat|tool|trace|review|report|stats|tools|git|trash'
    const literal = new RegExp(`'((?:${areas})\\.[A-Za-z0-9_]+(?:\\.[A-Za-z0-9_]+)*)'`, 'g')
    for (const f of files) {
      for (const m of readFileSync(f, 'utf8').matchAll(literal)) used.add(m[1])
    }
    expect(used.size).toBeGreaterThan(10)
    expect([...used].filter((k) => !(k in TEXT_TABLE.en))).toEqual([])
  })
})
