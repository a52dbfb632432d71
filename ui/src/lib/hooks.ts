import { useEffect, useRef, type DependencyList } from 'react'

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
