import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'

export type ToastFn = (text: string, error?: boolean) => void

interface ToastState {
  text: string
  error: boolean
  serial: number
}

export const TOAST_MS = 3200

// Each toast replaces the one on screen and gets its own full time: the timer belongs to the toast it was
// started for, so a toast that arrives just before an older one's time runs out is not cut short.
export function useToast(): [ToastState | null, ToastFn] {
  const [toast, setToast] = useState<ToastState | null>(null)
  const show = useCallback<ToastFn>((text, error = false) => {
    setToast((old) => ({ text, error, serial: (old?.serial ?? 0) + 1 }))
  }, [])
  useEffect(() => {
    if (!toast) return
    const timer = setTimeout(() => setToast((now) => (now?.serial === toast.serial ? null : now)), TOAST_MS)
    return () => clearTimeout(timer)
  }, [toast])
  return [toast, show]
}

export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}

// The toast's corner: this far from the window's right and foot.
const CORNER = 20
// The clear space a toast keeps around a row of controls, and from the window's top.
const GAP = 8

function verticalOverlap(top: number, bottom: number, row: Box): number {
  return Math.max(0, Math.min(bottom, row.bottom + GAP) - Math.max(top, row.top - GAP))
}

// How far above the window's foot a toast of `size`, along the window's right, goes: in its corner when nothing
// is in the way, else at the nearest height where it meets none of the rows of controls; where no height is
// free (a tiny window), where it covers the least of them.
export function toastBottom(view: { width: number; height: number }, size: { width: number; height: number }, rows: Box[]): number {
  const right = view.width - CORNER
  const left = right - size.width
  const inTheWay = rows.filter((r) => r.left < right + GAP && r.right > left - GAP)
  const corner = view.height - CORNER
  // The toast's foot: in the corner, just above a row, or just below one.
  const feet = [corner, ...inTheWay.flatMap((r) => [r.top - GAP, r.bottom + GAP + size.height])]
    .filter((foot) => foot <= corner && foot - size.height >= GAP)
  const covered = (foot: number) =>
    inTheWay.reduce((sum, r) => sum + verticalOverlap(foot - size.height, foot, r) * (Math.min(right, r.right) - Math.max(left, r.left)), 0)
  let best = corner
  let bestCovered = covered(corner)
  for (const foot of feet) {
    const c = covered(foot)
    if (c < bestCovered || (c === bestCovered && foot > best)) {
      best = foot
      bestCovered = c
    }
  }
  return Math.round(view.height - best)
}

const CONTROLS = [
  'button', 'input', 'select', 'textarea', 'a[href]', '[role="slider"]', '[role="switch"]', '[role="checkbox"]',
  '[role="tab"]', '[role="menuitem"]',
].join(', ')
// A video's own controls (play, time, volume, full screen, its menu) lie along its foot, this tall at most.
const VIDEO_CONTROLS_PX = 64

// The rows of controls on screen now that a toast keeps clear of: every control of an open dialog, a video's
// own controls there, and the bars marked for it (the selection bar, the unsaved-changes bar, the trim panel)
// or an open menu. While a dialog is open, what lies beneath its backdrop does not count.
function rowsOnScreen(): Box[] {
  const dialogs = [...document.querySelectorAll<HTMLElement>('[aria-modal="true"]')]
  const boxes: Box[] = []
  const add = (r: Box) => {
    if (r.bottom > r.top && r.right > r.left && r.bottom > 0 && r.top < window.innerHeight) boxes.push(r)
  }
  for (const row of document.querySelectorAll<HTMLElement>('[data-toast-clear], [role="menu"]')) {
    if (dialogs.length === 0 || dialogs.some((d) => d.contains(row))) add(row.getBoundingClientRect())
  }
  for (const dialog of dialogs) {
    for (const control of dialog.querySelectorAll<HTMLElement>(CONTROLS)) add(control.getBoundingClientRect())
    for (const video of dialog.querySelectorAll<HTMLVideoElement>('video[controls]')) {
      const r = video.getBoundingClientRect()
      add({ left: r.left, right: r.right, bottom: r.bottom, top: Math.max(r.top, r.bottom - VIDEO_CONTROLS_PX) })
    }
  }
  return boxes
}

// Places the toast area clear of the rows on screen while a toast shows, and again whenever the page changes
// under it (a dialog opens, a bar appears, a panel grows, a video learns its size, the window is resized).
function useToastPlace(area: React.RefObject<HTMLDivElement | null>, shown: boolean) {
  useLayoutEffect(() => {
    const el = area.current
    if (!shown || !el) return
    let frame = 0
    const place = () => {
      frame = 0
      const bottom = `${toastBottom({ width: window.innerWidth, height: window.innerHeight }, { width: el.offsetWidth, height: el.offsetHeight }, rowsOnScreen())}px`
      if (el.style.bottom !== bottom) el.style.bottom = bottom
    }
    const later = () => {
      if (!frame) frame = requestAnimationFrame(place)
    }
    place()
    const changes = new MutationObserver((records) => {
      if (records.some((r) => !el.contains(r.target))) later()
    })
    changes.observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true })
    // Media events and the ends of animations do not bubble or change the document; they are caught on their
    // way down.
    const events = ['loadedmetadata', 'resize', 'animationend', 'transitionend']
    for (const name of events) document.addEventListener(name, later, true)
    window.addEventListener('resize', later)
    return () => {
      cancelAnimationFrame(frame)
      changes.disconnect()
      for (const name of events) document.removeEventListener(name, later, true)
      window.removeEventListener('resize', later)
    }
  }, [area, shown])
}

export function Toast({ toast }: { toast: ToastState | null }) {
  const area = useRef<HTMLDivElement>(null)
  useToastPlace(area, toast !== null)
  return (
    <div ref={area} className="toast-area" aria-live="polite">
      {toast ? (
        <div key={toast.serial} className={toast.error ? 'toast toast-error' : 'toast'} role={toast.error ? 'alert' : 'status'}>
          {toast.text}
        </div>
      ) : null}
    </div>
  )
}
