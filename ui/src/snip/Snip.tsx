import { useEffect, useState } from 'react'
import { snipClose, snipImage, snipInfo, snipShow } from '../api'
import '../styles/Snip.css'

const close = () => snipClose().catch(() => {})

// The area-screenshot window: it shows the frozen picture of the desktop and only then asks the
// host to show the window, so the user never sees it half drawn. A hidden web view draws no
// animation frames, so the window is shown as soon as the picture has loaded.
export default function Snip() {
  const [picture, setPicture] = useState<string | null>(null)

  useEffect(() => {
    let live = true
    ;(async () => {
      const info = await snipInfo()
      if (!info) return close()
      const image = await snipImage()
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
      onLoad={() => void snipShow().catch(close)}
      onError={close}
    />
  )
}
