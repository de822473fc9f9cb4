// Language choice and text lookup: detection from the browser's languages,
// lookup with its fallbacks (current language, English, the key itself) and
// "{name}" placeholders.
import { LANGUAGES, TEXT_TABLE, type Language } from './texts'

export { LANGUAGES, type Language }

export type TextValues = Readonly<Record<string, unknown>>
export type Translate = (key: string, values?: TextValues) => string

// The browser's preferred languages in order; the first that names a
// language of the table wins, else English.
export function detect_language(preferred: readonly string[]): Language {
  for (const raw of preferred) {
    const tag = String(raw).toLowerCase()
    if (tag.startsWith('zh')) {
      return ['hant', '-tw', '-hk', '-mo'].some((m) => tag.includes(m)) ? 'zh-TW' : 'zh'
    }
    if (tag.startsWith('ja')) return 'ja'
    if (tag.startsWith('en')) return 'en'
  }
  return 'en'
}

// The stored choice is used as it is, even when it names no language of
// the table (the lookup then shows English); only when nothing is stored is
// the language detected.
export function initial_language(stored: string | null, preferred: readonly string[]): string {
  return stored !== null ? stored : detect_language(preferred)
}

export function is_language(code: string): code is Language {
  return (LANGUAGES as readonly string[]).includes(code)
}

// Fills each "{name}" with its value. "{name|one|other}" picks the words
// that agree with the count: the first for exactly 1, else the second. A
// branch may hold its own count ("{n|{n} step done.|All {n} steps done.}"),
// which is filled before the branch is chosen; a language whose words do not
// change with the count uses it only where its sentence does ("都").
export function fill_placeholders(text: string, values?: TextValues): string {
  if (!values) return text
  let out = text
  for (const [name, value] of Object.entries(values)) {
    out = out.split('{' + name + '}').join(String(value))
    if (out.includes('{' + name + '|')) {
      out = out.replace(new RegExp('\\{' + name + '\\|([^|}]*)\\|([^}]*)\\}', 'g'), (_, one: string, other: string) =>
        Number(value) === 1 ? one : other,
      )
    }
  }
  return out
}

export function translate(lang: string, key: string, values?: TextValues): string {
  const map = is_language(lang) ? TEXT_TABLE[lang] : TEXT_TABLE.en
  const text = map[key] ?? TEXT_TABLE.en[key] ?? key
  return fill_placeholders(text, values)
}

// True when the table has an entry for the key (a lookup that returns the
// key itself means there is none).
export function has_text(key: string): boolean {
  return Object.prototype.hasOwnProperty.call(TEXT_TABLE.en, key)
}
