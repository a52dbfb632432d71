// The area screenshot's geometry. Everything is held in image pixels (the physical pixels of the grab); the
// page converts with one factor, the scale: the grab's width over the window's inner width in page units.

export interface Point {
  x: number
  y: number
}

export interface Rect {
  x: number
  y: number
  w: number
  h: number
}

export interface Edges {
  left: boolean
  right: boolean
  top: boolean
  bottom: boolean
}

// A selection must be wider and taller than this (image pixels) to be kept, and to show its toolbars.
export const MIN_SELECTION = 3
// How far from an edge (page units) a press still grabs it.
export const EDGE_TOLERANCE = 7

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v))

export function pageScale(imageWidth: number, innerWidth: number): number {
  return imageWidth > 0 && innerWidth > 0 ? imageWidth / innerWidth : 1
}

// A pointer position in page units as an image point, rounded and kept on the picture (both ends included).
export function toImagePoint(pageX: number, pageY: number, scale: number, width: number, height: number): Point {
  return { x: clamp(Math.round(pageX * scale), 0, width), y: clamp(Math.round(pageY * scale), 0, height) }
}

export function spanned(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) }
}

export function contains(r: Rect, p: Point): boolean {
  return p.x >= r.x && p.x <= r.x + r.w && p.y >= r.y && p.y <= r.y + r.h
}

export function isUsable(r: Rect | null): r is Rect {
  return r !== null && r.w > MIN_SELECTION && r.h > MIN_SELECTION
}

// The edges of the selection a point grabs; a corner grabs two. Null when it grabs none.
export function edgesAt(r: Rect | null, p: Point, scale: number): Edges | null {
  if (!r) return null
  const t = EDGE_TOLERANCE * scale
  const withinY = p.y >= r.y - t && p.y <= r.y + r.h + t
  const withinX = p.x >= r.x - t && p.x <= r.x + r.w + t
  const edges = {
    left: withinY && Math.abs(p.x - r.x) <= t,
    right: withinY && Math.abs(p.x - (r.x + r.w)) <= t,
    top: withinX && Math.abs(p.y - r.y) <= t,
    bottom: withinX && Math.abs(p.y - (r.y + r.h)) <= t,
  }
  return edges.left || edges.right || edges.top || edges.bottom ? edges : null
}

// The selection moved by the pointer's travel since the drag began, kept on the picture; its size never changes.
export function moved(start: Rect, from: Point, to: Point, width: number, height: number): Rect {
  return {
    ...start,
    x: clamp(start.x + (to.x - from.x), 0, Math.max(0, width - start.w)),
    y: clamp(start.y + (to.y - from.y), 0, Math.max(0, height - start.h)),
  }
}

// Every grabbed edge takes the pointer's coordinate; dragging one over the opposite edge turns the rectangle over.
export function resized(start: Rect, edges: Edges, p: Point): Rect {
  let left = start.x
  let right = start.x + start.w
  let top = start.y
  let bottom = start.y + start.h
  if (edges.left) left = p.x
  if (edges.right) right = p.x
  if (edges.top) top = p.y
  if (edges.bottom) bottom = p.y
  return spanned({ x: left, y: top }, { x: right, y: bottom })
}

export function cursorFor(edges: Edges | null, inside: boolean): string {
  if (edges) {
    if ((edges.left && edges.top) || (edges.right && edges.bottom)) return 'nwse-resize'
    if ((edges.right && edges.top) || (edges.left && edges.bottom)) return 'nesw-resize'
    if (edges.left || edges.right) return 'ew-resize'
    return 'ns-resize'
  }
  return inside ? 'move' : 'crosshair'
}

// ---- Where the overlaid elements go (page units; `sel` is the selection divided by the scale) ----

export interface Placement {
  left: number
  top: number
}

export function toPage(r: Rect, scale: number): Rect {
  return { x: r.x / scale, y: r.y / scale, w: r.w / scale, h: r.h / scale }
}

// The hint's horizontal centre and top: on the monitor the pointer was on, else at the top of the window.
export function hintPlace(focus: Rect | null, scale: number, innerWidth: number): Placement {
  if (!focus) return { left: innerWidth / 2, top: 24 }
  const f = toPage(focus, scale)
  return { left: f.x + f.w / 2, top: f.y + 24 }
}

export function sizeLabelPlace(sel: Rect): Placement {
  return { left: sel.x, top: sel.y > 30 ? sel.y - 28 : sel.y + 6 }
}

// The tools column: right of the selection when there is room, else left of it.
export function toolsBarPlace(sel: Rect, innerWidth: number, innerHeight: number): Placement {
  const right = sel.x + sel.w
  let left: number
  if (right + 56 < innerWidth) left = right + 8
  else if (sel.x >= 56) left = Math.max(8, sel.x - 52)
  else left = Math.max(8, right - 52)
  return { left, top: Math.max(8, Math.min(sel.y, innerHeight - 290)) }
}

// The actions row: its right side on the selection's right side, below the selection when there is room.
export function actionsBarPlace(sel: Rect, barWidth: number, innerWidth: number, innerHeight: number): Placement {
  const bottom = sel.y + sel.h
  const left = Math.max(8, Math.min(sel.x + sel.w - barWidth, innerWidth - 8 - barWidth))
  let top: number
  if (bottom + 52 < innerHeight) top = bottom + 8
  else if (sel.y >= 52) top = Math.max(8, sel.y - 44)
  else top = Math.max(8, bottom - 52)
  return { left, top }
}
