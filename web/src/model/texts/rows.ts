// One row of the text table: the same text in English, Simplified Chinese,
// Traditional Chinese and Japanese, in that order.
export type TextRow = readonly [en: string, zh: string, zhTW: string, ja: string]
export type TextRows = Readonly<Record<string, TextRow>>
