import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react'
import { focusLostWith } from '../../lib/focus'

export interface MenuItem {
  id: string
  label: string
  icon: ReactNode
  shortcut?: string
  // The key that chooses the item, as "f", "F2", "Delete" or "Ctrl+c".
  key?: string
  danger?: boolean
  keepOpen?: boolean
  inert?: boolean
  action: () => void
}

export type MenuEntry = MenuItem | 'separator'

const EDGE = 8

// Where the menu goes: at the pointer, flipped to the left of or above it when it would cross the right or
// bottom edge, and never closer than the margin to the left or top edge.
export function menuPosition(x: number, y: number, width: number, height: number, viewW: number, viewH: number) {
  const left = x + width > viewW - EDGE ? x - width : x
  const top = y + height > viewH - EDGE ? y - height : y
  return { left: Math.max(EDGE, left), top: Math.max(EDGE, top) }
}

// The key of a key press as the items name them.
export function keyName(e: { key: string; ctrlKey: boolean }): string {
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
  return (e.ctrlKey ? 'Ctrl+' : '') + key
}

interface Props {
  x: number
  y: number
  label: string
  entries: MenuEntry[]
  onClose: () => void
}

export function ContextMenu({ x, y, label, entries, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null)
  const [pos, setPos] = useState({ left: x, top: y })
  const [highlight, setHighlight] = useState(-1)
  const items = entries.filter((e): e is MenuItem => e !== 'separator')
  const buttons = useRef<(HTMLButtonElement | null)[]>([])
  // What had the focus before the menu took it gets it back when the menu closes.
  const [opener] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null))
  useEffect(() => {
    const menu = ref.current
    return () => {
      if (menu && opener?.isConnected && focusLostWith(menu)) opener.focus({ preventScroll: true })
    }
  }, [opener])
  // The highlighted item has the focus, so the keyboard's place in the menu shows as a focus ring too.
  useEffect(() => {
    if (highlight >= 0) buttons.current[highlight]?.focus({ preventScroll: true })
  }, [highlight])

  useLayoutEffect(() => {
    const menu = ref.current
    if (!menu) return
    const { width, height } = menu.getBoundingClientRect()
    setPos(menuPosition(x, y, width, height, window.innerWidth, window.innerHeight))
    menu.focus()
  }, [x, y])

  useEffect(() => {
    const outside = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node)) onClose()
    }
    window.addEventListener('mousedown', outside, true)
    window.addEventListener('blur', onClose)
    window.addEventListener('resize', onClose)
    window.addEventListener('wheel', onClose, { capture: true, passive: true })
    return () => {
      window.removeEventListener('mousedown', outside, true)
      window.removeEventListener('blur', onClose)
      window.removeEventListener('resize', onClose)
      window.removeEventListener('wheel', onClose, { capture: true })
    }
  }, [onClose])

  const choose = (item: MenuItem | undefined) => {
    if (!item || item.inert) return
    item.action()
    if (!item.keepOpen) onClose()
  }

  const onKeyDown = (e: React.KeyboardEvent) => {
    e.stopPropagation()
    if (e.key === 'Escape') {
      e.preventDefault()
      onClose()
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp' || e.key === 'Tab') {
      // Tab goes round the items as Down does (Shift+Tab as Up): the keyboard stays in the open menu.
      e.preventDefault()
      const step = e.key === 'ArrowDown' || (e.key === 'Tab' && !e.shiftKey) ? 1 : -1
      setHighlight((h) => (h < 0 ? (step > 0 ? 0 : items.length - 1) : (h + step + items.length) % items.length))
    } else if (e.key === 'Enter') {
      e.preventDefault()
      choose(items[highlight] ?? items[0])
    } else {
      const name = keyName(e).toLowerCase()
      const item = items.find((i) => i.key?.toLowerCase() === name)
      if (item) {
        e.preventDefault()
        choose(item)
      }
    }
  }

  return (
    <div
      ref={ref}
      className="menu"
      role="menu"
      aria-label={label}
      tabIndex={-1}
      style={{ left: pos.left, top: pos.top }}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => {
        e.preventDefault()
        e.stopPropagation()
      }}
    >
      {entries.map((entry, i) => {
        if (entry === 'separator') return <div key={`sep${i}`} className="menu-separator" role="separator" />
        const index = items.indexOf(entry)
        return (
          <button
            key={entry.id}
            ref={(el) => {
              buttons.current[index] = el
            }}
            type="button"
            role="menuitem"
            tabIndex={-1}
            className={['menu-item', entry.danger ? 'menu-danger' : '', index === highlight ? 'menu-highlight' : ''].join(' ')}
            aria-disabled={entry.inert || undefined}
            onMouseEnter={() => setHighlight(index)}
            onClick={() => choose(entry)}
          >
            <span className="menu-icon">{entry.icon}</span>
            <span className="menu-label">{entry.label}</span>
            {entry.shortcut ? <span className="menu-shortcut">{entry.shortcut}</span> : null}
          </button>
        )
      })}
    </div>
  )
}
