// Starting the area screenshot: the facts, then the frozen picture as canvas pixels. Nothing is drawn before
// both are here; the window stays hidden until the page asks for it.
import { snipImage, snipInfo, type SnipInfo } from '../api'
import { decodeBmp32 } from './bmp'

export interface Opened {
  info: SnipInfo
  picture: ImageData | ImageBitmap
}

// Null when no area screenshot is open; rejects when the picture cannot be had.
export async function openSnip(): Promise<Opened | null> {
  const info = await snipInfo()
  if (!info) return null
  const { bytes } = await snipImage()
  const pixels = decodeBmp32(bytes)
  const picture = pixels
    ? new ImageData(pixels.rgba, pixels.width, pixels.height)
    : await createImageBitmap(new Blob([bytes as BlobPart], { type: 'image/bmp' }))
  return { info, picture }
}

// The page entry starts this as soon as it knows it is the area-screenshot window, so the facts and the picture
// travel while the page's code is still loading; the page takes the one start.
let started: Promise<Opened | null> | null = null

export function startSnip(): Promise<Opened | null> {
  started ??= openSnip()
  return started
}
