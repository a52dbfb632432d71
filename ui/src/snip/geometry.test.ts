import { describe, expect, it } from 'vitest'
import {
  actionsBarPlace, cursorFor, edgesAt, hintPlace, isUsable, moved, pageScale, resized, sizeLabelPlace, spanned,
  toImagePoint, toolsBarPlace,
} from './geometry'
import { decodeBmp32, readBmp32 } from './bmp'

const SEL = { x: 100, y: 100, w: 200, h: 100 }

describe('pointer positions become image points', () => {
  it.each([
    // page x, y, scale, expected
    [10, 20, 1, { x: 10, y: 20 }],
    [10.4, 20.6, 1, { x: 10, y: 21 }],
    [100, 80, 2, { x: 200, y: 160 }],
    [33.3, 10, 1.5, { x: 50, y: 15 }],
    [-5, 2000, 2, { x: 0, y: 1080 }],
    [5000, -1, 2, { x: 1920, y: 0 }],
  ])('(%d, %d) at scale %d', (px, py, scale, expected) => {
    expect(toImagePoint(px, py, scale, 1920, 1080)).toEqual(expected)
  })

  it('the scale is the grab width over the window width, 1 before anything is known', () => {
    expect(pageScale(3840, 1920)).toBe(2)
    expect(pageScale(0, 1920)).toBe(1)
    expect(pageScale(1920, 0)).toBe(1)
  })
})

describe('selection rules', () => {
  it('a rectangle is spanned from any two corners', () => {
    expect(spanned({ x: 50, y: 40 }, { x: 10, y: 90 })).toEqual({ x: 10, y: 40, w: 40, h: 50 })
  })

  it.each([
    [null, false],
    [{ x: 0, y: 0, w: 3, h: 50 }, false],
    [{ x: 0, y: 0, w: 50, h: 3 }, false],
    [{ x: 0, y: 0, w: 4, h: 4 }, true],
  ])('%o is kept: %s', (rect, kept) => {
    expect(isUsable(rect)).toBe(kept)
  })

  it.each([
    // point, scale, grabbed edges (l, r, t, b)
    [{ x: 100, y: 150 }, 1, 'l'],
    [{ x: 94, y: 150 }, 1, 'l'],
    [{ x: 92, y: 150 }, 1, ''],
    [{ x: 88, y: 150 }, 2, 'l'],
    [{ x: 300, y: 200 }, 1, 'rb'],
    [{ x: 95, y: 95 }, 1, 'lt'],
    [{ x: 200, y: 206 }, 1, 'b'],
    [{ x: 200, y: 150 }, 1, ''],
    [{ x: 100, y: 220 }, 1, ''],
  ])('a press at %o (scale %d) grabs "%s"', (p, scale, expected) => {
    const edges = edgesAt(SEL, p, scale)
    const got = edges ? `${edges.left ? 'l' : ''}${edges.right ? 'r' : ''}${edges.top ? 't' : ''}${edges.bottom ? 'b' : ''}` : ''
    expect(got).toBe(expected)
  })

  it('no selection grabs no edge', () => {
    expect(edgesAt(null, { x: 0, y: 0 }, 1)).toBeNull()
  })

  it('moving keeps the size and stays on the picture', () => {
    expect(moved(SEL, { x: 150, y: 150 }, { x: 170, y: 140 }, 1920, 1080)).toEqual({ x: 120, y: 90, w: 200, h: 100 })
    expect(moved(SEL, { x: 150, y: 150 }, { x: 0, y: 0 }, 1920, 1080)).toEqual({ x: 0, y: 0, w: 200, h: 100 })
    expect(moved(SEL, { x: 150, y: 150 }, { x: 5000, y: 5000 }, 1920, 1080)).toEqual({ x: 1720, y: 980, w: 200, h: 100 })
  })

  it('dragging the left edge past the right one turns the rectangle over', () => {
    const left = { left: true, right: false, top: false, bottom: false }
    expect(resized(SEL, left, { x: 150, y: 0 })).toEqual({ x: 150, y: 100, w: 150, h: 100 })
    expect(resized(SEL, left, { x: 340, y: 0 })).toEqual({ x: 300, y: 100, w: 40, h: 100 })
    const corner = { left: false, right: true, top: false, bottom: true }
    expect(resized(SEL, corner, { x: 50, y: 60 })).toEqual({ x: 50, y: 60, w: 50, h: 40 })
  })

  it.each([
    [{ left: true, top: true }, false, 'nwse-resize'],
    [{ right: true, bottom: true }, false, 'nwse-resize'],
    [{ right: true, top: true }, false, 'nesw-resize'],
    [{ left: true, bottom: true }, false, 'nesw-resize'],
    [{ right: true }, true, 'ew-resize'],
    [{ top: true }, true, 'ns-resize'],
    [null, true, 'move'],
    [null, false, 'crosshair'],
  ])('edges %o, inside %s: %s', (edges, inside, cursor) => {
    const full = edges ? { left: false, right: false, top: false, bottom: false, ...edges } : null
    expect(cursorFor(full, inside)).toBe(cursor)
  })
})

describe('placing the overlaid elements', () => {
  it('the hint goes on the monitor under the pointer, else to the top of the window', () => {
    expect(hintPlace({ x: 1920, y: 0, w: 1920, h: 1080 }, 2, 1920)).toEqual({ left: 1440, top: 24 })
    expect(hintPlace({ x: 0, y: 200, w: 1000, h: 800 }, 1, 3000)).toEqual({ left: 500, top: 224 })
    expect(hintPlace(null, 1, 1280)).toEqual({ left: 640, top: 24 })
  })

  it('the size label sits above the selection, or inside it near the top of the window', () => {
    expect(sizeLabelPlace({ x: 10, y: 31, w: 5, h: 5 })).toEqual({ left: 10, top: 3 })
    expect(sizeLabelPlace({ x: 10, y: 30, w: 5, h: 5 })).toEqual({ left: 10, top: 36 })
  })

  it.each([
    // selection, expected tools bar, expected actions bar (bar 150 wide), in a 1280 x 720 window
    [{ x: 100, y: 100, w: 300, h: 200 }, { left: 408, top: 100 }, { left: 250, top: 308 }],
    [{ x: 900, y: 600, w: 330, h: 100 }, { left: 848, top: 430 }, { left: 1080, top: 556 }],
    [{ x: 20, y: 20, w: 1220, h: 680 }, { left: 1188, top: 20 }, { left: 1090, top: 648 }],
    [{ x: 0, y: 0, w: 1280, h: 720 }, { left: 1228, top: 8 }, { left: 1122, top: 668 }],
    [{ x: 2, y: 300, w: 60, h: 50 }, { left: 70, top: 300 }, { left: 8, top: 358 }],
  ])('selection %o', (sel, tools, actions) => {
    expect(toolsBarPlace(sel, 1280, 720)).toEqual(tools)
    expect(actionsBarPlace(sel, 150, 1280, 720)).toEqual(actions)
  })
})

describe('the grab as canvas pixels', () => {
  function bmp(width: number, height: number, topDown: boolean, bits = 32): Uint8Array {
    const bytes = new Uint8Array(54 + width * height * 4)
    const view = new DataView(bytes.buffer)
    bytes.set([0x42, 0x4d])
    view.setUint32(2, bytes.length, true)
    view.setUint32(10, 54, true)
    view.setUint32(14, 40, true)
    view.setInt32(18, width, true)
    view.setInt32(22, topDown ? -height : height, true)
    view.setUint16(26, 1, true)
    view.setUint16(28, bits, true)
    // Pixel (x, y) of the picture is B = x, G = y, R = 7, reserved 0; rows stored in the file's order.
    for (let y = 0; y < height; y++) {
      const row = topDown ? y : height - 1 - y
      for (let x = 0; x < width; x++) bytes.set([x, y, 7, 0], 54 + (row * width + x) * 4)
    }
    return bytes
  }

  it.each([true, false])('rows stored top-down: %s', (topDown) => {
    const pixels = decodeBmp32(bmp(3, 2, topDown))
    expect(pixels?.width).toBe(3)
    expect(pixels?.height).toBe(2)
    expect([...pixels!.rgba]).toEqual([7, 0, 0, 255, 7, 0, 1, 255, 7, 0, 2, 255, 7, 1, 0, 255, 7, 1, 1, 255, 7, 1, 2, 255])
  })

  const pieces = (file: Uint8Array, size: number) =>
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (let at = 0; at < file.length; at += size) controller.enqueue(file.slice(at, at + size))
        controller.close()
      },
    })

  it('read while it arrives, in pieces cut anywhere, the pixels are the same', async () => {
    for (const topDown of [true, false]) {
      const file = bmp(5, 3, topDown)
      const whole = decodeBmp32(file)
      for (const size of [1, 3, 6, 53, 55, 57, file.length]) {
        expect(await readBmp32(pieces(file, size)), `pieces of ${size}`).toEqual(whole)
      }
    }
  })

  it('a picture cut short is refused; another kind of file comes back whole for the browser', async () => {
    const file = bmp(5, 3, true)
    await expect(readBmp32(pieces(file.subarray(0, file.length - 2), 7))).rejects.toThrow()
    const other = bmp(5, 3, true, 24)
    expect(await readBmp32(pieces(other, 5))).toEqual(other)
  })

  it('other kinds of file are left to the browser', () => {
    expect(decodeBmp32(bmp(3, 2, true, 24))).toBeNull()
    expect(decodeBmp32(bmp(3, 2, true).subarray(0, 60))).toBeNull()
    expect(decodeBmp32(new TextEncoder().encode('PNG and more bytes than a header holds, surely enough of them'))).toBeNull()
    const compressed = bmp(3, 2, true)
    new DataView(compressed.buffer).setUint32(30, 3, true)
    expect(decodeBmp32(compressed)).toBeNull()
  })
})
