// Starting the area screenshot: the facts, then the frozen picture as canvas pixels. Nothing is drawn before
// both are here; the window stays hidden until the page asks for it.
import { on, snipImage, snipInfo, type SnipInfo } from '../api'
import { readBmp32 } from './bmp'

export interface Opened {
  info: SnipInfo
  picture: ImageData | ImageBitmap
}

// Null when no area screenshot is open; rejects when the picture cannot be had.
export async function openSnip(): Promise<Opened | null> {
  const info = await snipInfo()
  if (!info) return null
  const { stream, bytes } = await snipImage()
  const read = await readBmp32(stream ?? new Blob([(bytes ?? new Uint8Array()) as BlobPart]).stream())
  const picture =
    read instanceof Uint8Array
      ? await createImageBitmap(new Blob([read as BlobPart], { type: 'image/bmp' }))
      : new ImageData(read.rgba, read.width, read.height)
  return { info, picture }
}

// A window prepared ahead of time ("?snip=ready") loads its page while no area screenshot is open and waits,
// hidden, until the back end has grabbed the screen for it: it hears "snip-start", or, when the grab came
// before the page listened, finds the facts already there.
function grabbed(): Promise<void> {
  return new Promise((resolve) => {
    const start = () => {
      stop()
      resolve()
    }
    const stop = on('snip-start', start)
    snipInfo()
      .then((info) => info && start())
      .catch(() => {})
  })
}

// The page entry starts this as soon as it knows it is the area-screenshot window, so the facts and the picture
// travel while the page's code is still loading; the page takes the one start.
let started: Promise<Opened | null> | null = null

export function startSnip(): Promise<Opened | null> {
  const prepared = new URLSearchParams(window.location.search).get('snip') === 'ready'
  started ??= prepared ? grabbed().then(openSnip) : openSnip()
  return started
}
