// The marks of find in session: every occurrence of the query in the rendered
// rows wrapped in a mark element, and taken out again. The rows belong to
// Vue, so each split text node is remembered with its text: taking the marks
// out puts the text back into the same node (unless Vue has since rewritten
// it) and removes only the nodes added here.
import { scope_passes, type FindScope } from '../model/transcript/find'

export const MARK_CLASS = 'find-mark'
export const CURRENT_CLASS = 'find-current'

interface Split {
  node: Text
  original: string
  head: string
  added: Node[]
}

export class FindMarks {
  private splits: Split[] = []

  get count(): number {
    return this.splits.length
  }

  clear(): void {
    for (const s of this.splits) {
      for (const n of s.added) n.parentNode?.removeChild(n)
      if (s.node.nodeValue === s.head) s.node.nodeValue = s.original
    }
    this.splits = []
  }

  // Marks every occurrence under `root`, skipping what is marked to be
  // ignored by search, scripts, styles and, unless the scope is "all", text
  // whose nearest scoped element does not pass. Returns the marks in order.
  draw(root: HTMLElement, query: string, scope: FindScope): HTMLElement[] {
    this.clear()
    const q = query.trim().toLowerCase()
    if (q === '') return []
    const nodes: Text[] = []
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
      acceptNode(n) {
        const el = n.parentElement
        if (!el || el.closest('[data-search-ignore], script, style, textarea, input')) return NodeFilter.FILTER_REJECT
        if (scope !== 'all' && !scope_passes(scope, el.closest('[data-search-scope]')?.getAttribute('data-search-scope'))) {
          return NodeFilter.FILTER_REJECT
        }
        return (n.nodeValue ?? '').toLowerCase().includes(q) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT
      },
    })
    for (let n = walker.nextNode(); n; n = walker.nextNode()) nodes.push(n as Text)
    const marks: HTMLElement[] = []
    for (const node of nodes) {
      const text = node.nodeValue ?? ''
      const lower = text.toLowerCase()
      if (lower.length !== text.length) continue // case folding moved the offsets
      const pieces: Node[] = []
      let at = 0
      let head = ''
      for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, at)) {
        if (pieces.length === 0) head = text.slice(0, i)
        else if (i > at) pieces.push(document.createTextNode(text.slice(at, i)))
        const mark = document.createElement('mark')
        mark.className = MARK_CLASS
        mark.textContent = text.slice(i, i + q.length)
        pieces.push(mark)
        marks.push(mark)
        at = i + q.length
      }
      if (pieces.length === 0) continue
      if (at < text.length) pieces.push(document.createTextNode(text.slice(at)))
      node.nodeValue = head
      const parent = node.parentNode!
      const next = node.nextSibling
      for (const p of pieces) parent.insertBefore(p, next)
      this.splits.push({ node, original: text, head, added: pieces })
    }
    return marks
  }
}
