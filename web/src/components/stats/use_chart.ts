// A chart's life in a component: drawn after the page has rendered, again
// whenever its data, the theme, the language or its container's width change,
// always destroying the previous drawing first, and destroyed with the component.
// While a run streams, its data changes several times a second: a chart is
// drawn at most once per REDRAW_GAP_MS, the last change always drawn, and
// charts are drawn one at a time.
import { nextTick, onBeforeUnmount, onMounted, watch, type Ref } from 'vue'
import type { ChartConfiguration } from 'chart.js'
import { language, theme } from '../../composables/preferences'
import { chart_theme, redraw, type Chart, type ChartTheme } from './chart_kit'

const REDRAW_GAP_MS = 1000

// Charts waiting to be drawn, drawn one per animation frame: the view's three
// charts drawn in one frame make one task as long as the three together.
const waiting: (() => void)[] = []
let drawing = false
function draw_next() {
  const next = waiting.shift()
  if (!next) {
    drawing = false
    return
  }
  requestAnimationFrame(() => {
    next()
    setTimeout(draw_next, 0)
  })
}
function draw_in_turn(fn: () => void) {
  waiting.push(fn)
  if (!drawing) {
    drawing = true
    draw_next()
  }
}

export function use_chart(
  canvas: Ref<HTMLCanvasElement | null>,
  data: () => unknown,
  config: (theme: ChartTheme) => ChartConfiguration | null,
) {
  let chart: Chart | null = null
  let alive = true
  let queued = false
  let width = 0
  let last = -Infinity
  const draw = () => {
    if (queued) return
    queued = true
    const wait = Math.max(0, last + REDRAW_GAP_MS - performance.now())
    // After the page has rendered (and after the theme class has been applied).
    setTimeout(
      () =>
        void nextTick(() =>
          draw_in_turn(() => {
            queued = false
            last = performance.now()
            if (alive) chart = redraw(chart, canvas.value, config(chart_theme()))
          }),
        ),
      wait,
    )
  }
  const observer = new ResizeObserver((entries) => {
    const w = Math.round(entries[0]?.contentRect.width ?? 0)
    if (w !== width) {
      const first = width === 0
      width = w
      if (!first) draw()
    }
  })
  watch([data, theme, language], draw)
  onMounted(() => {
    draw()
    const box = canvas.value?.parentElement
    if (box) observer.observe(box)
  })
  onBeforeUnmount(() => {
    alive = false
    observer.disconnect()
    chart?.destroy()
    chart = null
  })
}
