import { useCallback, useEffect, useLayoutEffect, useState, type RefObject } from 'react'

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

// The height at the window's foot that toasts stay above (App.css reads it in .toast-area).
const CLEARANCE = '--toast-clearance'

// For a panel along the window's foot whose buttons a toast would cover (the trim panel): while it is on screen,
// toasts show above it, following its height as it changes.
export function useToastsAbove(panel: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const el = panel.current
    if (!el) return
    const root = document.documentElement
    const place = () => {
      const height = Math.max(0, window.innerHeight - el.getBoundingClientRect().top)
      root.style.setProperty(CLEARANCE, `${height}px`)
    }
    place()
    const observer = new ResizeObserver(place)
    observer.observe(el)
    window.addEventListener('resize', place)
    return () => {
      observer.disconnect()
      window.removeEventListener('resize', place)
      root.style.removeProperty(CLEARANCE)
    }
  }, [panel])
}

export function Toast({ toast }: { toast: ToastState | null }) {
  return (
    <div className="toast-area" aria-live="polite">
      {toast ? (
        <div key={toast.serial} className={toast.error ? 'toast toast-error' : 'toast'} role={toast.error ? 'alert' : 'status'}>
          {toast.text}
        </div>
      ) : null}
    </div>
  )
}
