// Painting the area screenshot's shapes, the veil over the picture, and the finished cut-out. Shapes are held in
// image pixels and painted at the page's scale, on the screen and in the cut-out alike.
import type { Point, Rect } from './geometry'

export const COLORS = ['#ef4444', '#facc15', '#22c55e', '#3b82f6', '#ffffff', '#000000'] as const
export const VEIL = 'rgba(0, 0, 0, 0.45)'
export const OUTLINE = '#22c55e'

export type Shape =
  | { kind: 'arrow' | 'box'; color: string; from: Point; to: Point }
  | { kind: 'pen'; color: string; points: Point[] }
  | { kind: 'text'; color: string; at: Point; text: string }

export const TEXT_FONT_PX = 20
const TEXT_LINE_PX = 26
const LINE_PX = 3
const HEAD_PX = 16
const HEAD_ANGLE = 0.45

export function textFont(scale: number): string {
  return `600 ${TEXT_FONT_PX * scale}px "Segoe UI Variable Text", "Segoe UI", sans-serif`
}

export function shifted(shape: Shape, dx: number, dy: number): Shape {
  const by = (p: Point) => ({ x: p.x + dx, y: p.y + dy })
  switch (shape.kind) {
    case 'pen':
      return { ...shape, points: shape.points.map(by) }
    case 'text':
      return { ...shape, at: by(shape.at) }
    default:
      return { ...shape, from: by(shape.from), to: by(shape.to) }
  }
}

export function paintShape(ctx: CanvasRenderingContext2D, shape: Shape, scale: number): void {
  ctx.strokeStyle = shape.color
  ctx.fillStyle = shape.color
  ctx.lineWidth = LINE_PX * scale
  ctx.lineCap = 'round'
  ctx.lineJoin = 'round'
  switch (shape.kind) {
    case 'box': {
      const x = Math.min(shape.from.x, shape.to.x)
      const y = Math.min(shape.from.y, shape.to.y)
      ctx.strokeRect(x, y, Math.abs(shape.to.x - shape.from.x), Math.abs(shape.to.y - shape.from.y))
      return
    }
    case 'arrow':
      paintArrow(ctx, shape.from, shape.to, scale)
      return
    case 'pen': {
      const [first, ...rest] = shape.points
      if (!first) return
      ctx.beginPath()
      ctx.moveTo(first.x, first.y)
      // A click leaves a dot: a line of a tenth of a pixel shows its round caps.
      if (rest.length === 0) ctx.lineTo(first.x + 0.1, first.y)
      for (const p of rest) ctx.lineTo(p.x, p.y)
      ctx.stroke()
      return
    }
    case 'text':
      paintText(ctx, shape, scale)
  }
}

function paintArrow(ctx: CanvasRenderingContext2D, from: Point, to: Point, scale: number): void {
  const angle = Math.atan2(to.y - from.y, to.x - from.x)
  const head = HEAD_PX * scale
  // The shaft stops inside the head, so its round cap does not poke out of the point.
  const back = Math.min(0.6 * head, Math.hypot(to.x - from.x, to.y - from.y))
  ctx.beginPath()
  ctx.moveTo(from.x, from.y)
  ctx.lineTo(to.x - back * Math.cos(angle), to.y - back * Math.sin(angle))
  ctx.stroke()
  ctx.beginPath()
  ctx.moveTo(to.x, to.y)
  ctx.lineTo(to.x - head * Math.cos(angle - HEAD_ANGLE), to.y - head * Math.sin(angle - HEAD_ANGLE))
  ctx.lineTo(to.x - head * Math.cos(angle + HEAD_ANGLE), to.y - head * Math.sin(angle + HEAD_ANGLE))
  ctx.closePath()
  ctx.fill()
}

function paintText(ctx: CanvasRenderingContext2D, shape: { color: string; at: Point; text: string }, scale: number): void {
  ctx.font = textFont(scale)
  ctx.textBaseline = 'top'
  ctx.lineWidth = LINE_PX * scale
  const outline = shape.color === '#000000' ? 'rgba(255,255,255,0.8)' : 'rgba(0,0,0,0.55)'
  shape.text.split('\n').forEach((line, i) => {
    const y = shape.at.y + TEXT_LINE_PX * scale * i
    ctx.strokeStyle = outline
    ctx.strokeText(line, shape.at.x, y)
    ctx.fillStyle = shape.color
    ctx.fillText(line, shape.at.x, y)
  })
}

// What lies over the picture: the veil around the selection (over everything without one), the shapes clipped
// to the selection, and the selection's outline just outside it.
export function paintOverlay(ctx: CanvasRenderingContext2D, width: number, height: number, selection: Rect | null,
  shapes: Shape[], scale: number): void {
  ctx.clearRect(0, 0, width, height)
  ctx.fillStyle = VEIL
  if (!selection) {
    ctx.fillRect(0, 0, width, height)
    return
  }
  const { x, y, w, h } = selection
  ctx.fillRect(0, 0, width, y)
  ctx.fillRect(0, y + h, width, height - (y + h))
  ctx.fillRect(0, y, x, h)
  ctx.fillRect(x + w, y, width - (x + w), h)
  ctx.save()
  ctx.beginPath()
  ctx.rect(x, y, w, h)
  ctx.clip()
  for (const shape of shapes) paintShape(ctx, shape, scale)
  ctx.restore()
  ctx.strokeStyle = OUTLINE
  ctx.lineWidth = Math.max(1, scale)
  ctx.strokeRect(x - scale / 2, y - scale / 2, w + scale, h + scale)
}

// The cut-out as PNG bytes: the selection's pixels of the picture with the shapes over them; null when it
// cannot be made.
export async function composeCutout(picture: CanvasImageSource, selection: Rect, shapes: Shape[],
  scale: number): Promise<Uint8Array | null> {
  const { x, y, w, h } = selection
  if (w < 1 || h < 1) return null
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  const ctx = canvas.getContext('2d')
  if (!ctx) return null
  ctx.drawImage(picture, x, y, w, h, 0, 0, w, h)
  ctx.translate(-x, -y)
  for (const shape of shapes) paintShape(ctx, shape, scale)
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/png'))
  return blob ? new Uint8Array(await blob.arrayBuffer()) : null
}
