import { describe, expect, it } from 'vitest'
import { enter_edit, field_editable, field_value, preview_text, tab_edit, write_field } from '../src/model/tools/skill_file'

const FOLDED = ['---', 'name: writer', 'description: >', '  Writes long texts', '  across lines.', 'tags:', '  - a', '---', '# Body'].join('\n')

describe('front matter', () => {
  it('reads one-line fields and unquotes them', () => {
    const text = ['---', 'name: "a \\"b\\" c"', "title: 'it''s'", 'plain: x: y', '# name: no', '---', 'body'].join('\n')
    expect(field_value(text, 'name')).toBe('a "b" c')
    expect(field_value(text, 'title')).toBe("it's")
    expect(field_value(text, 'plain')).toBe('x: y')
    expect(field_value('no front matter', 'name')).toBe('')
  })

  it('tells block fields from one-line ones', () => {
    expect(field_editable(FOLDED, 'description')).toBe(false)
    expect(field_editable(FOLDED, 'tags')).toBe(false)
    expect(field_editable(FOLDED, 'name')).toBe(true)
    expect(field_editable(FOLDED, 'allowed-tools')).toBe(true)
    expect(field_editable('plain text', 'description')).toBe(true)
  })

  it.each([
    ['yes', 'name: "yes"'],
    ['Off', 'name: "Off"'],
    ['~', 'name: "~"'],
    ['-3.5', 'name: "-3.5"'],
    ['12', 'name: "12"'],
    ['', 'name: ""'],
    [' lead', 'name: " lead"'],
    ['a: b', 'name: "a: b"'],
    ['a #b', 'name: "a #b"'],
    ['end:', 'name: "end:"'],
    ['@x', 'name: "@x"'],
    ['back\\slash "q"', 'name: back\\slash "q"'],
    ['"q"', 'name: "\\"q\\""'],
    ['plain-name', 'name: plain-name'],
  ])('writes %j as %s', (value, line) => {
    expect(write_field(FOLDED, 'name', value).split('\n')[1]).toBe(line)
  })

  it('inserts, creates and leaves block values alone', () => {
    expect(write_field(FOLDED, 'allowed-tools', 'Read').split('\n')).toContain('allowed-tools: Read')
    expect(write_field(FOLDED, 'allowed-tools', 'Read').split('\n').indexOf('allowed-tools: Read')).toBe(7)
    expect(write_field('# Body', 'name', 'x')).toBe('---\nname: x\n---\n\n# Body')
    expect(write_field(FOLDED, 'description', 'flat')).toBe(FOLDED)
    expect(write_field(FOLDED, 'name', 'two\nlines')).toBe(FOLDED)
  })

  it('previews the text after the front matter', () => {
    expect(preview_text('---\na: b\n---\n\n\n# Title\ntext')).toBe('# Title\ntext')
    expect(preview_text('# Only')).toBe('# Only')
  })
})

describe('indentation keys', () => {
  it('puts two blanks in place of a selection within a line', () => {
    const e = tab_edit('abcdef', 2, 4, false)!
    expect(e.text).toBe('ab  ef')
    expect([e.start, e.end]).toEqual([4, 4])
  })

  it('outdents three selected lines by up to two blanks and keeps the selection', () => {
    const text = '    a\n\tb\n c\nd'
    const e = tab_edit(text, 0, 12, true)!
    expect(e.text).toBe('  a\nb\nc\nd')
    expect(e.text.slice(e.start, e.end)).toBe('  a\nb\nc\n')
  })

  it('indents touched lines but not the line after a trailing break, nor empty lines', () => {
    const text = 'a\n\nb\nc'
    const e = tab_edit(text, 0, 5, false)!
    expect(e.text).toBe('  a\n\n  b\nc')
    expect(e.text.slice(e.start, e.end)).toBe('a\n\n  b\n')
  })

  it('does nothing when nothing changes', () => {
    expect(tab_edit('a\nb', 0, 3, true)).toBeNull()
  })

  it('keeps the indentation on Enter', () => {
    const e = enter_edit('  - item', 8, 8)!
    expect(e.text).toBe('  - item\n  ')
    expect(e.start).toBe(11)
    expect(enter_edit('item', 4, 4)).toBeNull()
  })
})
