// What the three statistics charts share: the parts of chart.js they use
// (registered once), the theme's colours read from the page, the tooltip the
// view draws itself (text nodes only: model ids and titles come from agent
// files), and the dashed grid.
import {
  BarController,
  BarElement,
  CategoryScale,
  Chart,
  Filler,
  LineController,
  LineElement,
  LinearScale,
  PointElement,
  Tooltip,
  type ChartConfiguration,
  type TooltipModel,
} from 'chart.js'

Chart.register(BarController, BarElement, LineController, LineElement, PointElement, Filler, CategoryScale, LinearScale, Tooltip)

export { Chart }

const PALETTE_LIGHT = ['#3b82f6', '#8b5cf6', '#10b981', '#f59e0b', '#ec4899', '#14b8a6', '#6366f1', '#f97316']
const PALETTE_DARK = ['#60a5fa', '#a78bfa', '#34d399', '#fbbf24', '#f472b6', '#2dd4bf', '#818cf8', '#fb923c']

export interface ChartTheme {
  dark: boolean
  palette: string[]
  brand: string
  mute: string
  border: string
  grid: string
  softBar: string
  pointOutline: string
}

function css_var(style: CSSStyleDeclaration, name: string, fallback: string): string {
  return style.getPropertyValue(name).trim() || fallback
}

export function chart_theme(): ChartTheme {
  const root = document.documentElement
  const dark = root.classList.contains('theme-dark')
  const style = getComputedStyle(root)
  return {
    dark,
    palette: dark ? PALETTE_DARK : PALETTE_LIGHT,
    brand: css_var(style, '--brand', '#c2410c'),
    mute: css_var(style, '--text-mute', '#888'),
    border: css_var(style, '--border', '#e5e5e5'),
    grid: dark ? 'rgba(255, 255, 255, 0.05)' : 'rgba(0, 0, 0, 0.05)',
    softBar: `rgba(148, 163, 184, ${dark ? 0.18 : 0.22})`,
    pointOutline: dark ? css_var(style, '--surface', '#0a0a0a') : '#ffffff',
  }
}

// A hex colour at the given opacity.
export function with_alpha(hex: string, alpha: number): string {
  const m = /^#([0-9a-f]{6})$/i.exec(hex)
  if (!m) return hex
  const v = parseInt(m[1], 16)
  return `rgba(${v >> 16}, ${(v >> 8) & 255}, ${v & 255}, ${alpha})`
}

export interface TipItem {
  color: string
  name: string
  value: string
}
export interface TipContent {
  title: string
  items: TipItem[]
}

function text_el(tag: string, cls: string, text: string): HTMLElement {
  const el = document.createElement(tag)
  el.className = cls
  el.textContent = text
  el.title = text // long texts are cut; the full text stays on hover
  return el
}

// The external tooltip handler: `content` gives the lines of a data index.
export function external_tooltip(host: () => HTMLElement | null, content: (index: number) => TipContent | null) {
  return ({ tooltip }: { chart: Chart; tooltip: TooltipModel<'bar' | 'line'> }) => {
    const box = host()
    if (!box) return
    const point = tooltip.dataPoints?.[0]
    const c = tooltip.opacity === 0 || !point ? null : content(point.dataIndex)
    if (!c) {
      box.hidden = true
      return
    }
    const lines: HTMLElement[] = [text_el('div', 'stats-tip-title', c.title)]
    for (const item of c.items) {
      const line = document.createElement('div')
      line.className = 'stats-tip-line'
      const mark = document.createElement('span')
      mark.className = 'stats-tip-mark'
      mark.style.background = item.color
      line.append(mark, text_el('span', 'stats-tip-name', item.name), text_el('span', 'stats-tip-value', item.value))
      lines.push(line)
    }
    box.replaceChildren(...lines)
    box.hidden = false
    const width = box.offsetWidth
    const parent = box.parentElement?.clientWidth ?? 0
    box.style.left = Math.max(0, Math.min(tooltip.caretX + 12, parent - width)) + 'px'
    box.style.top = Math.max(0, tooltip.caretY - 12) + 'px'
  }
}

export const DASHED = [3, 3]

// Options every chart shares: sized by its box, no animation or legend, the
// given margins, and the tooltip drawn by the view.
export function base_options(
  padding: { top: number; right: number; bottom: number; left: number },
  tip: () => HTMLElement | null,
  content: (index: number) => TipContent | null,
) {
  return {
    responsive: true,
    maintainAspectRatio: false,
    animation: false as const,
    layout: { padding },
    plugins: { legend: { display: false }, tooltip: { enabled: false, external: external_tooltip(tip, content) } },
  }
}

// Draws a chart anew: the previous one is destroyed first.
export function redraw(previous: Chart | null, canvas: HTMLCanvasElement | null, config: ChartConfiguration | null): Chart | null {
  previous?.destroy()
  if (!canvas || !config) return null
  return new Chart(canvas, config)
}
