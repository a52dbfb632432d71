// The grabbed screen arrives as a BMP file of 32-bit pixels. The web view's own image decoder takes 60 ms and
// more for a full-HD grab and decodes it again when it first paints; reordering the bytes here into canvas
// pixels takes a few milliseconds, and done piece by piece while the file is still arriving it is over almost
// as soon as the last bytes are in. Any other kind of BMP goes to the browser.

export interface Pixels {
  width: number
  height: number
  rgba: Uint8ClampedArray<ArrayBuffer>
}

const HEADER_BYTES = 54
const BI_RGB = 0
const MAX_SIDE = 1 << 15

interface Layout {
  width: number
  height: number
  dataOffset: number
  topDown: boolean
}

// The layout of an uncompressed 32-bit BMP from its first 54 bytes; null for anything else.
function readLayout(head: Uint8Array): Layout | null {
  if (head.length < HEADER_BYTES || head[0] !== 0x42 || head[1] !== 0x4d) return null
  const view = new DataView(head.buffer, head.byteOffset, HEADER_BYTES)
  const dataOffset = view.getUint32(10, true)
  const headerSize = view.getUint32(14, true)
  const width = view.getInt32(18, true)
  const rawHeight = view.getInt32(22, true)
  const bits = view.getUint16(28, true)
  const compression = view.getUint32(30, true)
  const height = Math.abs(rawHeight)
  if (headerSize < 40 || bits !== 32 || compression !== BI_RGB || dataOffset < HEADER_BYTES) return null
  if (width <= 0 || height === 0 || width > MAX_SIDE || height > MAX_SIDE) return null
  return { width, height, dataOffset, topDown: rawHeight < 0 }
}

// Turns the file's bytes, in pieces cut anywhere, into opaque RGBA pixels.
class PixelSink {
  private readonly out: Uint32Array
  private readonly rgba: Uint8ClampedArray<ArrayBuffer>
  private readonly end: number // file offset just past the last pixel
  private pos = 0 // file offset of the next byte
  private done = 0 // pixels written
  private readonly carry = new Uint8Array(4)
  private carried = 0

  constructor(private readonly layout: Layout) {
    this.rgba = new Uint8ClampedArray(layout.width * layout.height * 4)
    this.out = new Uint32Array(this.rgba.buffer)
    this.end = layout.dataOffset + this.out.length * 4
  }

  push(chunk: Uint8Array) {
    let i = 0
    if (this.pos < this.layout.dataOffset) {
      i = Math.min(chunk.length, this.layout.dataOffset - this.pos)
      this.pos += i
    }
    // A pixel cut in two by the previous piece.
    while (this.carried > 0 && i < chunk.length && this.pos < this.end) {
      this.carry[this.carried++] = chunk[i++]
      this.pos++
      if (this.carried === 4) {
        this.put(this.carry, 0, 1)
        this.carried = 0
      }
    }
    const usable = Math.min(chunk.length - i, this.end - this.pos)
    const whole = usable - (usable % 4)
    if (whole > 0) this.put(chunk, i, whole / 4)
    for (let k = whole; k < usable; k++) this.carry[this.carried++] = chunk[i + k]
    this.pos += Math.max(0, usable)
  }

  // Null when the file ended before its last pixel.
  finish(): Pixels | null {
    if (this.done < this.out.length) return null
    return { width: this.layout.width, height: this.layout.height, rgba: this.rgba }
  }

  // `count` pixels from `bytes` at `at`, one 32-bit store each: the bytes land as R, G, B, A on the
  // little-endian machines the app runs on.
  private put(bytes: Uint8Array, at: number, count: number) {
    const { width, height, topDown } = this.layout
    const out = this.out
    let p = at
    while (count > 0) {
      const row = Math.floor(this.done / width)
      const column = this.done - row * width
      const run = Math.min(count, width - column)
      let k = (topDown ? row : height - 1 - row) * width + column
      for (const stop = p + run * 4; p < stop; p += 4) {
        out[k++] = 0xff000000 | (bytes[p] << 16) | (bytes[p + 1] << 8) | bytes[p + 2]
      }
      this.done += run
      count -= run
    }
  }
}

// The pixels of an uncompressed 32-bit BMP (rows top-down or bottom-up) as opaque RGBA; null for anything else.
export function decodeBmp32(bytes: Uint8Array): Pixels | null {
  const layout = readLayout(bytes)
  if (!layout) return null
  const sink = new PixelSink(layout)
  sink.push(bytes)
  return sink.finish()
}

function joined(pieces: Uint8Array[], length: number): Uint8Array {
  if (pieces.length === 1) return pieces[0]
  const all = new Uint8Array(length)
  let at = 0
  for (const piece of pieces) {
    all.set(piece, at)
    at += piece.length
  }
  return all
}

// The same while the file arrives: the pixels, or, for another kind of file, all its bytes for the browser.
// Rejects when a BMP of 32-bit pixels ends before its last pixel.
export async function readBmp32(stream: ReadableStream<Uint8Array>): Promise<Pixels | Uint8Array> {
  const reader = stream.getReader()
  const pieces: Uint8Array[] = []
  let length = 0
  let sink: PixelSink | null = null
  let decided = false
  for (;;) {
    const { value, done } = await reader.read()
    if (done) break
    if (sink) {
      sink.push(value)
      continue
    }
    pieces.push(value)
    length += value.length
    if (decided || length < HEADER_BYTES) continue
    decided = true
    const head = joined(pieces, length)
    const layout = readLayout(head)
    if (!layout) continue
    sink = new PixelSink(layout)
    sink.push(head)
  }
  if (!sink) return joined(pieces, length)
  const pixels = sink.finish()
  if (!pixels) throw new Error('the picture ended early')
  return pixels
}
