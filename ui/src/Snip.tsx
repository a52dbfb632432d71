import { useEffect, useState } from 'react'
import { invoke } from './api'
import './Snip.css'

interface SnipInfo {
  width: number
  height: number
  game: string | null
  can_upload: boolean
  focus: [number, number, number, number]
}

// A raw reply: the bytes as they left the app.
interface RawReply {
  bytes: Uint8Array
}

const close = () => invoke('snip_close').catch(() => {})

// The area-screenshot window: it shows the frozen picture of the desktop and only then asks the
// host to show the window, so the user never sees it half drawn. A hidden web view draws no
// animation frames, so the window is shown as soon as the picture has loaded.
export default function Snip() {
  const [picture, setPicture] = useState<string | null>(null)

  useEffect(() => {
    let live = true
    ;(async () => {
      const info = await invoke<SnipInfo | null>('snip_info')
      if (!info) return close()
      const image = await invoke<RawReply>('snip_image')
      if (live) setPicture(URL.createObjectURL(new Blob([image.bytes as BlobPart], { type: 'image/bmp' })))
    })().catch(close)
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') close()
    }
    window.addEventListener('keydown', onKey)
    return () => {
      live = false
      window.removeEventListener('keydown', onKey)
    }
  }, [])

  if (!picture) return null
  return (
    <img
      className="snip-picture"
      src={picture}
      alt=""
      draggable={false}
      onLoad={() => void invoke('snip_show').catch(close)}
      onError={close}
    />
  )
}
