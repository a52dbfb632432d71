// The grabbed screen arrives as a BMP file of 32-bit pixels. The web view's own image decoder takes 60 ms and
// more for a full-HD grab and decodes it again when it first paints; reordering the bytes here into canvas
// pixels takes a few milliseconds, so the window opens sooner. Any other kind of BMP goes to the browser.

export interface Pixels {
  width: number
  height: number
  rgba: Uint8ClampedArray<ArrayBuffer>
}

const BI_RGB = 0
const MAX_SIDE = 1 << 15

// The pixels of an uncompressed 32-bit BMP (rows top-down or bottom-up) as opaque RGBA; null for anything else.
export function decodeBmp32(bytes: Uint8Array): Pixels | null {
  if (bytes.length < 54 || bytes[0] !== 0x42 || bytes[1] !== 0x4d) return null
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
  const dataOffset = view.getUint32(10, true)
  const headerSize = view.getUint32(14, true)
  const width = view.getInt32(18, true)
  const rawHeight = view.getInt32(22, true)
  const bits = view.getUint16(28, true)
  const compression = view.getUint32(30, true)
  const height = Math.abs(rawHeight)
  if (headerSize < 40 || bits !== 32 || compression !== BI_RGB) return null
  if (width <= 0 || height === 0 || width > MAX_SIDE || height > MAX_SIDE) return null
  const rowBytes = width * 4
  if (dataOffset + rowBytes * height > bytes.length) return null

  const rgba = new Uint8ClampedArray(width * height * 4)
  // One 32-bit store per pixel; the bytes land as R, G, B, A on the little-endian machines the app runs on.
  const out = new Uint32Array(rgba.buffer)
  const topDown = rawHeight < 0
  let k = 0
  for (let row = 0; row < height; row++) {
    let p = dataOffset + (topDown ? row : height - 1 - row) * rowBytes
    const end = p + rowBytes
    for (; p < end; p += 4) {
      out[k++] = 0xff000000 | (bytes[p] << 16) | (bytes[p + 1] << 8) | bytes[p + 2]
    }
  }
  return { width, height, rgba }
}
