import { describe, expect, it, vi } from 'vitest'

// The texts come from the preference store, which reads the page's languages.
vi.hoisted(() => {
  const g = globalThis as Record<string, unknown>
  if (!g.navigator) g.navigator = { languages: ['en-US'], language: 'en-US' }
  if (!g.window) g.window = { localStorage: { getItem: () => null, setItem: () => {}, removeItem: () => {} } }
})
import { createSSRApp, h } from 'vue'
import { renderToString } from 'vue/server-renderer'
import ReviewToolRanking from '../src/components/review/ReviewToolRanking.vue'
import ReviewSelectionStatistics from '../src/components/review/ReviewSelectionStatistics.vue'

async function render(component: unknown, props: Record<string, unknown>): Promise<string> {
  return renderToString(createSSRApp({ render: () => h(component as never, props) }))
}
const texts = (html: string, cls: string) => [...html.matchAll(new RegExp(`class="${cls}"[^>]*>([^<]*)<`, 'g'))].map((m) => m[1])

describe('review widgets', () => {
  it('a ranking of 7 tools shows 5 rows and "Show 2 more tools"; bars scale to the first', async () => {
    const tools = ['a', 'b', 'c', 'd', 'e', 'f', 'g'].map((name, i) => ({ name, count: 8 - i }))
    const html = await render(ReviewToolRanking, { tools, emptyLabel: 'none' })
    expect(texts(html, 'tool-rank-name')).toEqual(['a', 'b', 'c', 'd', 'e'])
    expect(html).toContain('Show 2 more tools')
    expect(html).toContain('width:50%')
    expect(await render(ReviewToolRanking, { tools: [], emptyLabel: 'Nothing here' })).toContain('Nothing here')
  })

  it('statistics of segments whose second lacks modelCalls, and one lacking outputTokens', async () => {
    const html = await render(ReviewSelectionStatistics, {
      agentTotal: true,
      details: [
        { number: 1, statistics: { modelCalls: 1, totalTokens: 1500, outputTokens: 3, tools: [{ name: 'Read', count: 2 }] } },
        { number: 2, statistics: { totalTokens: 99999 } },
        { number: 3, statistics: { modelCalls: 2, totalTokens: 500 } },
      ],
    })
    expect(html).toContain('3 calls')
    expect(html).toContain('2K')
    expect(html).toContain('Agent total tokens')
    expect(texts(html, 'stat-out')).toEqual(['Not recorded'])
    const none = await render(ReviewSelectionStatistics, { details: [] })
    expect(none).toContain('Execution statistics')
    expect(none).toContain('Not recorded')
  })
})
