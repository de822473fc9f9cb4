// The interface's text table: one map per language, all with the same keys.
// The rows are kept together per key (see rows.ts) so that a language can
// never lose a key the others have.
import type { TextRows } from './rows'
import { readerTexts } from './reader'
import { transcriptTexts } from './transcript'
import { reviewTexts } from './review'
import { statsTexts } from './stats'
import { toolsTexts } from './tools'

export const LANGUAGES = ['en', 'zh', 'zh-TW', 'ja'] as const
export type Language = (typeof LANGUAGES)[number]

export const ALL_ROWS: TextRows = {
  ...readerTexts,
  ...transcriptTexts,
  ...reviewTexts,
  ...statsTexts,
  ...toolsTexts,
}

function column(index: number): Record<string, string> {
  const out: Record<string, string> = Object.create(null)
  for (const [key, row] of Object.entries(ALL_ROWS)) out[key] = row[index]
  return out
}

export const TEXT_TABLE: Readonly<Record<Language, Readonly<Record<string, string>>>> = {
  en: column(0),
  zh: column(1),
  'zh-TW': column(2),
  ja: column(3),
}
