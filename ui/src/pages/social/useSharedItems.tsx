// The shared clips a page lists, the one open in the viewer (kept by id, so a reload that still holds it keeps
// it open and one that drops it closes the viewer for good, saying why: a later reload that brings the item back
// must not open it again by itself), and reactions toggled on them.
import { useCallback, useRef, useState } from 'react'
import type { ToastFn } from '../../shell/Toast'
import { toggleReaction } from './ReactionButtons'
import type { FeedItem, Reactions } from './reactions'
import { SharedViewer } from './SharedViewer'

export function useSharedItems(toast: ToastFn) {
  const [items, setItemsState] = useState<FeedItem[]>([])
  const [openId, setOpenState] = useState<string | null>(null)
  const latest = useRef<FeedItem[]>([])
  const opened = useRef<string | null>(null)

  const setOpenId = useCallback((id: string | null) => {
    opened.current = id
    setOpenState(id)
  }, [])

  const setItems = useCallback(
    (next: FeedItem[]) => {
      latest.current = next
      setItemsState(next)
      if (opened.current !== null && !next.some((i) => i.id === opened.current)) {
        setOpenId(null)
        toast('That clip was removed')
      }
    },
    [setOpenId, toast],
  )

  const showReactions = useCallback((id: string, reactions: Reactions | null | undefined) => {
    latest.current = latest.current.map((i) => (i.id === id ? { ...i, reactions } : i))
    setItemsState(latest.current)
  }, [])

  const toggle = useCallback(
    (id: string, kind: string) => {
      const shown = latest.current.find((i) => i.id === id)?.reactions
      void toggleReaction(id, kind, shown, (r) => showReactions(id, r), toast)
    },
    [showReactions, toast],
  )

  const close = useCallback(() => setOpenId(null), [setOpenId])
  const index = openId === null ? -1 : items.findIndex((i) => i.id === openId)
  const viewer =
    index >= 0 ? (
      <SharedViewer
        items={items}
        index={index}
        onIndex={(i) => setOpenId(items[i]?.id ?? null)}
        onToggleReaction={(item, kind) => toggle(item.id, kind)}
        onClose={close}
        toast={toast}
      />
    ) : null

  return { items, setItems, open: setOpenId, close, toggle, viewer }
}
