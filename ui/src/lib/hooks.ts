import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react'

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

// Sends that wait `ms` after the last change, one per key: each change restarts its key's timer, and whatever
// is still waiting when the caller goes away is sent at once, so a change made just before leaving is not lost.
export function useDebouncedSends(ms: number) {
  const pending = useRef(new Map<string, { timer: ReturnType<typeof setTimeout>; send: () => void }>())
  useEffect(() => {
    const waiting = pending.current
    return () => {
      for (const { timer, send } of waiting.values()) {
        clearTimeout(timer)
        send()
      }
      waiting.clear()
    }
  }, [])
  const schedule = useCallback((key: string, send: () => void) => {
    const old = pending.current.get(key)
    if (old) clearTimeout(old.timer)
    const timer = setTimeout(() => {
      pending.current.delete(key)
      send()
    }, ms)
    pending.current.set(key, { timer, send })
  }, [ms])
  const cancel = useCallback((key: string) => {
    const old = pending.current.get(key)
    if (old) clearTimeout(old.timer)
    pending.current.delete(key)
  }, [])
  return { schedule, cancel }
}

// Calls `tick` every `ms` for as long as the caller is shown.
export function useEvery(ms: number, tick: () => void): void {
  const latest = useRef(tick)
  latest.current = tick
  useEffect(() => {
    const timer = setInterval(() => latest.current(), ms)
    return () => clearInterval(timer)
  }, [ms])
}

// The time now, renewed every `ms`, so that texts measured from it (elapsed times) move on.
export function useNow(ms: number): number {
  const [now, setNow] = useState(Date.now)
  useEvery(ms, () => setNow(Date.now()))
  return now
}
