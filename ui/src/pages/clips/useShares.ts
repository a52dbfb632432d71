import { useCallback, useEffect, useRef, useState } from 'react'
import * as api from '../../api'
import { on, type Clip, type Share, type SharedLink } from '../../api'
import type { ToastFn } from '../../shell/Toast'
import { percentOf } from './library'

export interface UploadItem {
  path: string
  name: string
  mic: boolean
  // The control the share was asked from, which the link-name dialog gives the keyboard back to.
  opener: HTMLElement | null
}

export interface UploadView {
  path: string
  name: string
  percent: number
}

export type ShareState = 'uploading' | 'waiting' | null

interface ShareOptions {
  toast: ToastFn
  goAccount: () => void
  micOn: (path: string) => boolean
  storeLink: (path: string, link: SharedLink) => void
  // Whether the link-name dialog should open after an upload started at once.
  asksLinkName: () => boolean
  openLinkName: (clip: { path: string; name: string }, link: SharedLink, opener: HTMLElement | null) => void
  // Tells a failed upload of the clip at `path`.
  failed: (path: string, reason: unknown) => void
}

export function linkOf(share: Share): SharedLink {
  return { id: share.id, url: share.url, slug: typeof share.slug === 'string' ? share.slug : null }
}

// One upload at a time; further share requests wait in order. A second request for a clip whose request is
// still in hand is dropped. The queue belongs to the screen and ends with it.
export function useShares(options: ShareOptions) {
  const opts = useRef(options)
  opts.current = options
  const [upload, setUpload] = useState<UploadView | null>(null)
  const [queue, setQueue] = useState<UploadItem[]>([])
  const queued = useRef<UploadItem[]>([])
  const inHand = useRef(new Set<string>())
  const running = useRef<string | null>(null)
  const alive = useRef(true)

  useEffect(() => {
    alive.current = true
    const off = on('share-progress', (p) => {
      if (!p || p.path !== running.current) return
      const percent = percentOf(Number(p.sent), Number(p.total))
      setUpload((u) => (u && u.path === p.path ? { ...u, percent } : u))
    })
    return () => {
      alive.current = false
      off()
    }
  }, [])

  const run = useCallback(async (item: UploadItem, fromQueue: boolean) => {
    const { toast } = opts.current
    running.current = item.path
    setUpload({ path: item.path, name: item.name, percent: 0 })
    try {
      const share = await api.shareClip(item.path, item.mic)
      const link = linkOf(share)
      opts.current.storeLink(item.path, link)
      if (!fromQueue && !link.slug && opts.current.asksLinkName()) opts.current.openLinkName(item, link, item.opener)
      if (share.already === true) toast(`You already shared "${item.name}". Copied the same link.`)
      else if (fromQueue) toast(`"${item.name}" shared. Link copied.`)
      else toast('Link copied. Paste it in Discord.')
    } catch (e) {
      opts.current.failed(item.path, e)
    }
    inHand.current.delete(item.path)
    running.current = null
    setUpload(null)
    const next = alive.current ? queued.current.shift() : undefined
    setQueue([...queued.current])
    if (next) void run(next, true)
  }, [])

  const request = useCallback(async (clip: Pick<Clip, 'path' | 'name'>) => {
    if (inHand.current.has(clip.path)) return
    // Taken now: the button is disabled while its clip uploads, which takes the focus off it.
    const opener = document.activeElement instanceof HTMLElement && document.activeElement !== document.body ? document.activeElement : null
    inHand.current.add(clip.path)
    const me = await api.accountMe().catch(() => null)
    if (!me) {
      inHand.current.delete(clip.path)
      opts.current.toast('Log in first to share links')
      opts.current.goAccount()
      return
    }
    const item = { path: clip.path, name: clip.name, mic: opts.current.micOn(clip.path), opener }
    if (running.current !== null || queued.current.length > 0) {
      queued.current.push(item)
      setQueue([...queued.current])
      opts.current.toast(`"${clip.name}" will upload next`)
    } else {
      void run(item, false)
    }
  }, [run])

  const stateOf = useCallback(
    (path: string): ShareState => (upload?.path === path ? 'uploading' : queue.some((q) => q.path === path) ? 'waiting' : null),
    [upload, queue],
  )

  return { upload, queue, request, stateOf }
}
