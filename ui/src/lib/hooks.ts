import { useCallback, useEffect, useRef, type DependencyList } from 'react'

// Runs `start` when the screen opens (and again when `deps` change); `alive()` tells a reply arriving later
// whether the screen that asked is still there.
export function useOnOpen(start: (alive: () => boolean) => void, deps: DependencyList): void {
  const latest = useRef(start)
  latest.current = start
  useEffect(() => {
    let live = true
    latest.current(() => live)
    return () => {
      live = false
    }
  }, deps)
}

// Escape anywhere in the window, for as long as the caller is shown.
export function useEscape(onEscape: () => void): void {
  const latest = useRef(onEscape)
  latest.current = onEscape
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') latest.current()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])
}

// A call made `ms` after the last request for it, with the value of that last request. Whatever is still
// waiting when the caller goes away is sent at once, so a change made just before leaving is not lost.
export function useDebounced<T>(ms: number, run: (value: T) => void): (value: T) => void {
  const latest = useRef(run)
  latest.current = run
  const pending = useRef<{ value: T } | null>(null)
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  const fire = useRef(() => {
    clearTimeout(timer.current)
    const waiting = pending.current
    pending.current = null
    if (waiting) latest.current(waiting.value)
  })
  useEffect(() => () => fire.current(), [])
  return useCallback((value: T) => {
    clearTimeout(timer.current)
    pending.current = { value }
    timer.current = setTimeout(fire.current, ms)
  }, [ms])
}
