import { useCallback, useEffect, useState } from 'react'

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
