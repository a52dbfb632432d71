// The app's own tooltip in place of the web view's. The web view leaves its tooltip standing after a click,
// over whatever the click opened (a dialog, another page), until the pointer moves. So elements keep their
// `title` as the text, but while the pointer is over one the attribute is lifted off and the text is drawn
// here instead; a press, a key, a scroll or the element going away closes it, and it stays closed until the
// pointer comes back. A tooltip that only repeats the words shown on the element is not drawn at all, unless
// those words are cut short ("Bartholom…"): cut text still holds the whole title, yet shows only part of it.
import { useEffect, useState } from 'react'

export const TOOLTIP_DELAY_MS = 500
const LIFTED = 'data-tip'
const GAP = 6
// Half the widest tooltip: its middle stays this far from the window's sides.
const EDGE = 130

interface Tip {
  text: string
  x: number
  y: number
  above: boolean
}

// The element under the pointer that carries a tooltip: its own title, or one lifted off earlier.
function carrier(target: EventTarget | null): HTMLElement | null {
  const el = target instanceof Element ? target : null
  return (el?.closest(`[title], [${LIFTED}]`) as HTMLElement | null) ?? null
}

// Part of the element's text is clipped: wider than its box (an ellipsis), or past the lines it may take.
export function cutShort(el: HTMLElement): boolean {
  return [el, ...el.querySelectorAll<HTMLElement>('*')].some((part) => {
    const style = getComputedStyle(part)
    if (style.overflowX !== 'visible' && part.scrollWidth > part.clientWidth) return true
    const clamped = style.getPropertyValue('-webkit-line-clamp')
    return clamped !== '' && clamped !== 'none' && part.scrollHeight > part.clientHeight
  })
}

// The text shown on the element already says it, whole: no tooltip.
export function repeatsLabel(el: HTMLElement, text: string): boolean {
  const shown = (el.innerText ?? '').replace(/\s+/g, ' ').trim().toLowerCase()
  return shown !== '' && shown.includes(text.replace(/\s+/g, ' ').trim().toLowerCase()) && !cutShort(el)
}

export function TooltipLayer() {
  const [tip, setTip] = useState<Tip | null>(null)

  useEffect(() => {
    let held: HTMLElement | null = null
    let dismissed = false
    let showing = false
    let timer = 0
    let watch = 0
    let observer: MutationObserver | null = null

    const lift = (el: HTMLElement) => {
      const title = el.getAttribute('title')
      if (title === null) return
      el.setAttribute(LIFTED, title)
      el.removeAttribute('title')
    }
    const close = () => {
      window.clearTimeout(timer)
      window.clearInterval(watch)
      showing = false
      setTip(null)
    }
    // The pointer left: the element gets its title back, unless the page has set a new one meanwhile.
    const release = () => {
      close()
      observer?.disconnect()
      observer = null
      if (held && held.hasAttribute(LIFTED)) {
        if (!held.hasAttribute('title')) held.setAttribute('title', held.getAttribute(LIFTED) ?? '')
        held.removeAttribute(LIFTED)
      }
      held = null
      dismissed = false
    }
    const show = () => {
      const el = held
      const text = el?.getAttribute(LIFTED) ?? ''
      if (!el || dismissed || !el.isConnected || text === '' || repeatsLabel(el, text)) return
      const box = el.getBoundingClientRect()
      const above = box.bottom + 40 > window.innerHeight
      const x = Math.min(Math.max(box.left + box.width / 2, EDGE), window.innerWidth - EDGE)
      showing = true
      setTip({ text, x, y: above ? box.top - GAP : box.bottom + GAP, above })
      window.clearInterval(watch)
      // An element taken off the page under a resting pointer gets no pointerout.
      watch = window.setInterval(() => {
        if (!el.isConnected) release()
      }, 200)
    }

    const over = (e: PointerEvent) => {
      const el = carrier(e.target)
      if (el === held) return
      release()
      if (!el) return
      held = el
      lift(el)
      // The page may set the title again while the pointer rests (a tooltip that names a state): lift it again.
      observer = new MutationObserver(() => {
        if (!el.hasAttribute('title')) return
        lift(el)
        if (showing) show()
      })
      observer.observe(el, { attributes: true, attributeFilter: ['title'] })
      timer = window.setTimeout(show, TOOLTIP_DELAY_MS)
    }
    const out = (e: PointerEvent) => {
      if (!held) return
      const to = e.relatedTarget instanceof Node ? e.relatedTarget : null
      if (to && held.contains(to)) return
      release()
    }
    const dismiss = () => {
      dismissed = true
      close()
    }

    document.addEventListener('pointerover', over, true)
    document.addEventListener('pointerout', out, true)
    document.addEventListener('pointerdown', dismiss, true)
    document.addEventListener('keydown', dismiss, true)
    document.addEventListener('wheel', dismiss, { capture: true, passive: true })
    document.addEventListener('scroll', dismiss, true)
    window.addEventListener('blur', release)
    return () => {
      document.removeEventListener('pointerover', over, true)
      document.removeEventListener('pointerout', out, true)
      document.removeEventListener('pointerdown', dismiss, true)
      document.removeEventListener('keydown', dismiss, true)
      document.removeEventListener('wheel', dismiss, true)
      document.removeEventListener('scroll', dismiss, true)
      window.removeEventListener('blur', release)
      release()
    }
  }, [])

  if (!tip) return null
  return (
    <div
      className={tip.above ? 'app-tooltip app-tooltip-above' : 'app-tooltip'}
      role="tooltip"
      style={{ left: tip.x, top: tip.y }}
    >
      {tip.text}
    </div>
  )
}
