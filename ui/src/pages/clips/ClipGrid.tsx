import { useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react'
import type { Clip } from '../../api'
import { GRID, gridGeometry, gridLayout, itemsInView, type DayGroup } from './library'

// Rows drawn beyond the visible band on each side, so a quick scroll does not show empty space.
const OVERSCAN_PX = 600
// The scroll position is followed in steps of this size: within a step the rows drawn stay the same, so most
// scrolled frames cost no drawing work at all. It must stay well below the overscan.
const SCROLL_STEP_PX = 200

interface Props {
  groups: DayGroup[]
  cardSize: number
  renderCard: (clip: Clip, width: number) => ReactNode
}

// The day sections as one scrolling area in which only the headers and rows near the view exist; a
// library of thousands of clips costs what one screen of cards costs.
export function ClipGrid({ groups, cardSize, renderCard }: Props) {
  const scroller = useRef<HTMLDivElement>(null)
  const [view, setView] = useState({ top: 0, height: 800, width: 0 })

  useLayoutEffect(() => {
    const el = scroller.current
    if (!el) return
    let frame = 0
    const measure = () => {
      frame = 0
      setView((v) => {
        const next = { top: Math.floor(el.scrollTop / SCROLL_STEP_PX) * SCROLL_STEP_PX, height: el.clientHeight, width: el.clientWidth }
        return v.top === next.top && v.height === next.height && v.width === next.width ? v : next
      })
    }
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(measure)
    }
    measure()
    const observer = new ResizeObserver(measure)
    observer.observe(el)
    el.addEventListener('scroll', onScroll, { passive: true })
    return () => {
      observer.disconnect()
      el.removeEventListener('scroll', onScroll)
      if (frame) cancelAnimationFrame(frame)
    }
  }, [])

  const padding = 28 // the grid's side padding, as the style sheet sets it
  const geometry = useMemo(() => gridGeometry(view.width - 2 * padding, cardSize), [view.width, cardSize])
  const layout = useMemo(() => gridLayout(groups, geometry), [groups, geometry])
  const shown = itemsInView(layout, view.top - OVERSCAN_PX, view.top + SCROLL_STEP_PX + view.height + OVERSCAN_PX, geometry.rowHeight)

  return (
    <div className="grid-scroll" ref={scroller} data-testid="clip-grid">
      <div className="grid-canvas" style={{ height: layout.height }}>
        {view.width > 0
          ? shown.map((item) =>
              item.kind === 'header' ? (
                <h2 key={item.key} className="day-header" style={{ top: item.top, height: GRID.headerHeight }}>
                  <span>{item.label}</span>
                  <span className="day-count">{item.count}</span>
                </h2>
              ) : (
                <div key={item.key} className="grid-row" style={{ top: item.top, columnGap: GRID.columnGap }}>
                  {item.clips.map((clip) => renderCard(clip, geometry.cardWidth))}
                </div>
              ),
            )
          : null}
      </div>
    </div>
  )
}
