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

// Escape closes one layer at a time: the page, a form opened on it, the viewer over it, a dialog over all of
// them. Every screen that answers Escape registers here, and only the innermost layer shown gets the key. Layers
// are ordered by when they were first drawn, so a dialog opened later is above the page that opened it, and a
// page drawn together with its parts is below them. A layer that declines the key (returns false: it was typed
// in a text field, say) leaves it to the browser, never to the layer below.
interface EscapeLayer {
  order: number
  take: (e: KeyboardEvent) => boolean
}
const escapeLayers: EscapeLayer[] = []
let escapeOrder = 0

function onEscapeKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || e.defaultPrevented) return
  const top = escapeLayers[escapeLayers.length - 1]
  if (top?.take(e)) e.preventDefault()
}

export function useEscape(onEscape: (e: KeyboardEvent) => boolean | void, active = true): void {
  const latest = useRef(onEscape)
  latest.current = onEscape
  const [order] = useState(() => ++escapeOrder)
  useEffect(() => {
    if (!active) return
    const layer: EscapeLayer = { order, take: (e) => latest.current(e) !== false }
    const at = escapeLayers.findIndex((l) => l.order > order)
    escapeLayers.splice(at < 0 ? escapeLayers.length : at, 0, layer)
    if (escapeLayers.length === 1) window.addEventListener('keydown', onEscapeKey)
    return () => {
      escapeLayers.splice(escapeLayers.indexOf(layer), 1)
      if (escapeLayers.length === 0) window.removeEventListener('keydown', onEscapeKey)
    }
  }, [active, order])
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
