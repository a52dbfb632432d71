// The area-screenshot window: the frozen desktop, dimmed, in which the user drags out an area, moves and resizes
// it, draws arrows, boxes, lines and texts inside it, and copies, saves or uploads the cut-out.
import { useEffect, useLayoutEffect, useReducer, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react'
import { ArrowUpRight, Copy, Download, Link, Pencil, Square, Type, Undo2, X } from 'lucide-react'
import { errorText, snipClose, snipFinish, snipShow } from '../api'
import {
  actionsBarPlace, contains, cursorFor, edgesAt, hintPlace, isUsable, moved, pageScale, resized, sizeLabelPlace,
  spanned, toImagePoint, toolsBarPlace, toPage, type Edges, type Point, type Rect,
} from './geometry'
import { COLORS, composeCutout, paintOverlay, shifted, type Shape } from './paint'
import { startSnip, type Opened } from './load'
import '../styles/Snip.css'

type Tool = 'arrow' | 'box' | 'pen' | 'text'
type Action = 'copy' | 'save' | 'upload'

const TOOLS: { tool: Tool; label: string; key: string; Icon: typeof Square }[] = [
  { tool: 'arrow', label: 'Arrow', key: 'A', Icon: ArrowUpRight },
  { tool: 'box', label: 'Box', key: 'R', Icon: Square },
  { tool: 'pen', label: 'Pen', key: 'P', Icon: Pencil },
  { tool: 'text', label: 'Text', key: 'T', Icon: Type },
]

type Drag =
  | { kind: 'select'; from: Point }
  | { kind: 'move'; from: Point; start: Rect; last: Rect }
  | { kind: 'resize'; edges: Edges; start: Rect }
  | { kind: 'draw' }

interface State {
  selection: Rect | null
  tool: Tool | null
  color: string
  drawings: Shape[]
  progress: Shape | null
  typing: { at: Point; text: string } | null
  drag: Drag | null
  busy: boolean
  error: string
  pointer: Point | null
}

const INITIAL: State = {
  selection: null, tool: null, color: COLORS[0], drawings: [], progress: null, typing: null, drag: null, busy: false,
  error: '', pointer: null,
}

const close = () => void snipClose().catch(() => {})

// Presses on the toolbars leave the focus where it is, so a colour or Undo chosen while typing keeps the text
// being typed (leaving the field would commit it).
const keepTextFocus = (e: { preventDefault(): void }) => e.preventDefault()

function useViewport(): { width: number; height: number } {
  const read = () => ({ width: window.innerWidth, height: window.innerHeight })
  const [size, setSize] = useState(read)
  useEffect(() => {
    const onResize = () => setSize(read())
    window.addEventListener('resize', onResize)
    return () => window.removeEventListener('resize', onResize)
  }, [])
  return size
}

export default function Snip() {
  const [opened, setOpened] = useState<Opened | null>(null)
  // Pointer and key handlers read and write the newest state at once (a press commits the text being typed and
  // starts a drag in one go), so the state lives in a ref and a render is asked for after each change.
  const state = useRef<State>(INITIAL)
  const [, rerender] = useReducer((n: number) => n + 1, 0)
  const picture = useRef<HTMLCanvasElement>(null)
  const overlay = useRef<HTMLCanvasElement>(null)
  const actions = useRef<HTMLDivElement>(null)
  const [actionsWidth, setActionsWidth] = useState(0)
  const viewport = useViewport()

  const info = opened?.info ?? null
  const width = info?.width ?? 0
  const height = info?.height ?? 0
  const scale = pageScale(width, viewport.width)
  const s = state.current

  const update = (change: Partial<State>) => {
    state.current = { ...state.current, ...change }
    rerender()
  }

  useEffect(() => {
    let live = true
    startSnip()
      .then((result) => {
        if (!result) close()
        else if (live) setOpened(result)
      })
      .catch(close)
    return () => {
      live = false
    }
  }, [])

  // The picture is drawn once, then the window is shown: a hidden web view draws no animation frames, so the
  // request goes out as soon as the canvas holds the picture rather than on the next frame.
  useLayoutEffect(() => {
    const ctx = opened && picture.current?.getContext('2d')
    if (!opened || !ctx) return
    if (opened.picture instanceof ImageData) ctx.putImageData(opened.picture, 0, 0)
    else ctx.drawImage(opened.picture, 0, 0)
    void snipShow().catch(close)
  }, [opened])

  useLayoutEffect(() => {
    const ctx = overlay.current?.getContext('2d')
    if (!ctx || !opened) return
    const shapes = s.progress ? [...s.drawings, s.progress] : s.drawings
    paintOverlay(ctx, width, height, s.selection, shapes, scale)
  }, [opened, s.selection, s.drawings, s.progress, scale, width, height])

  useLayoutEffect(() => {
    const w = actions.current?.offsetWidth ?? 0
    if (w !== actionsWidth) setActionsWidth(w)
  })

  const imagePoint = (e: { clientX: number; clientY: number }) => toImagePoint(e.clientX, e.clientY, scale, width, height)

  const commitTyping = () => {
    const { typing, drawings, color } = state.current
    if (!typing) return
    const kept = typing.text.trim() !== '' ? [...drawings, { kind: 'text' as const, color, at: typing.at, text: typing.text }] : drawings
    update({ typing: null, drawings: kept })
  }

  const finish = async (action: Action) => {
    const now = state.current
    if (now.busy || !now.selection || !opened || !picture.current) return
    if (action === 'upload' && !opened.info.can_upload) return
    update({ busy: true })
    const typed = now.typing && now.typing.text.trim() !== ''
      ? [{ kind: 'text' as const, color: now.color, at: now.typing.at, text: now.typing.text }]
      : []
    const png = await composeCutout(picture.current, now.selection, [...now.drawings, ...typed], scale).catch(() => null)
    if (!png) {
      update({ busy: false, error: "Error: Couldn't make the image" })
      return
    }
    try {
      // On success the back end closes the window; the page stays busy until then.
      await snipFinish(png, action)
    } catch (e) {
      console.error('[snip]', e)
      update({ busy: false, error: errorText(e) })
    }
  }

  const toggleTool = (tool: Tool) => update({ tool: state.current.tool === tool ? null : tool })

  const undo = () => update({ drawings: state.current.drawings.slice(0, -1) })

  // One key listener for the window; the text field has the keys to itself except Escape.
  const onKey = useRef<(e: KeyboardEvent) => void>(() => {})
  onKey.current = (e: KeyboardEvent) => {
    const now = state.current
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
    if (now.typing) {
      if (key === 'Escape') {
        e.preventDefault()
        update({ typing: null })
      }
      return
    }
    if (key === 'Escape') {
      e.preventDefault()
      if (now.tool) update({ tool: null })
      else close()
      return
    }
    if (e.ctrlKey && ['c', 's', 'd', 'z'].includes(key)) {
      e.preventDefault()
      if (key === 'z') undo()
      else void finish(key === 'c' ? 'copy' : key === 's' ? 'save' : 'upload')
      return
    }
    if (key === 'Enter') {
      e.preventDefault()
      void finish('copy')
      return
    }
    if (now.selection && !e.ctrlKey && !e.altKey) {
      e.preventDefault()
      const tool = TOOLS.find((t) => t.key.toLowerCase() === key)
      if (tool) toggleTool(tool.tool)
    }
  }
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey.current(e)
    window.addEventListener('keydown', listener)
    return () => window.removeEventListener('keydown', listener)
  }, [])

  const onPointerDown = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (e.button !== 0 || state.current.busy || !opened) return
    const p = imagePoint(e)
    commitTyping()
    e.currentTarget.setPointerCapture(e.pointerId)
    const { selection, tool, color } = state.current
    if (selection && tool && contains(selection, p)) {
      if (tool === 'text') update({ typing: { at: p, text: '' } })
      else if (tool === 'pen') update({ progress: { kind: 'pen', color, points: [p] }, drag: { kind: 'draw' } })
      else update({ progress: { kind: tool, color, from: p, to: p }, drag: { kind: 'draw' } })
      return
    }
    if (!tool) {
      const edges = edgesAt(selection, p, scale)
      if (edges && selection) {
        update({ drag: { kind: 'resize', edges, start: selection } })
        return
      }
      if (selection && contains(selection, p)) {
        update({ drag: { kind: 'move', from: p, start: selection, last: selection } })
        return
      }
    }
    if (selection && tool) return
    // A new selection is a fresh start: the error of a finish that failed on the old one goes with it.
    update({ selection: { x: p.x, y: p.y, w: 0, h: 0 }, drawings: [], drag: { kind: 'select', from: p }, error: '' })
  }

  const onPointerMove = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    if (!opened) return
    const p = imagePoint(e)
    const { drag, progress, drawings } = state.current
    const change: Partial<State> = { pointer: p }
    if (drag?.kind === 'select') change.selection = spanned(drag.from, p)
    else if (drag?.kind === 'resize') change.selection = resized(drag.start, drag.edges, p)
    else if (drag?.kind === 'move') {
      // Drawings travel with the selection.
      const next = moved(drag.start, drag.from, p, width, height)
      const dx = next.x - drag.last.x
      const dy = next.y - drag.last.y
      change.selection = next
      change.drag = { ...drag, last: next }
      if (dx || dy) change.drawings = drawings.map((shape) => shifted(shape, dx, dy))
    } else if (drag?.kind === 'draw' && progress) {
      change.progress = progress.kind === 'pen' ? { ...progress, points: [...progress.points, p] }
        : progress.kind === 'text' ? progress : { ...progress, to: p }
    }
    update(change)
  }

  const onPointerUp = () => {
    const { drag, progress, drawings, selection } = state.current
    if (!drag) return
    const change: Partial<State> = { drag: null }
    if (drag.kind === 'draw' && progress) {
      change.drawings = [...drawings, progress]
      change.progress = null
    }
    // A click, or a rectangle squeezed to a sliver, leaves no selection.
    if ((drag.kind === 'select' || drag.kind === 'resize') && !isUsable(selection)) change.selection = null
    update(change)
  }

  const onDoubleClick = () => {
    const { selection, tool } = state.current
    if (selection && !tool) void finish('copy')
  }

  if (!opened || !info) return null

  const selection = s.selection
  const page = selection ? toPage(selection, scale) : null
  const focus = info.focus ? { x: info.focus[0], y: info.focus[1], w: info.focus[2], h: info.focus[3] } : null
  const hint = hintPlace(focus, scale, viewport.width)
  const showBars = isUsable(selection) && !s.drag && page !== null

  let cursor = 'crosshair'
  if (selection && s.pointer && !s.drag) {
    if (!s.tool) cursor = cursorFor(edgesAt(selection, s.pointer, scale), contains(selection, s.pointer))
    else if (s.tool === 'text' && contains(selection, s.pointer)) cursor = 'text'
  }

  return (
    <div className="snip">
      <canvas ref={picture} className="snip-canvas" width={width} height={height} aria-hidden />
      <canvas
        ref={overlay}
        className="snip-canvas"
        width={width}
        height={height}
        style={{ cursor }}
        data-testid="snip-surface"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onMouseDown={keepTextFocus}
        onDoubleClick={onDoubleClick}
      />
      {!selection ? (
        <div className="snip-hint" style={{ left: hint.left, top: hint.top }}>
          Drag to select an area · Esc to cancel
        </div>
      ) : null}
      {s.error ? (
        <div className="snip-hint snip-error" role="alert" style={{ left: hint.left, top: hint.top }}>
          {s.error}
        </div>
      ) : null}
      {selection && page && (selection.w > 0 || selection.h > 0) ? (
        <div className="snip-size" data-testid="snip-size" style={sizeLabelPlace(page)}>
          {selection.w} × {selection.h}
        </div>
      ) : null}
      {s.typing ? (
        <TextField
          key={`${s.typing.at.x},${s.typing.at.y}`}
          at={{ x: s.typing.at.x / scale, y: s.typing.at.y / scale }}
          color={s.color}
          text={s.typing.text}
          onChange={(text) => state.current.typing && update({ typing: { ...state.current.typing, text } })}
          onCommit={commitTyping}
        />
      ) : null}
      {showBars ? (
        <>
          <div
            className="snip-bar snip-tools"
            role="toolbar"
            aria-label="Tools"
            aria-orientation="vertical"
            style={toolsBarPlace(page, viewport.width, viewport.height)}
            onMouseDown={keepTextFocus}
          >
            {TOOLS.map(({ tool, label, key, Icon }) => (
              <button
                key={tool}
                type="button"
                className="snip-btn"
                aria-label={label}
                aria-pressed={s.tool === tool}
                title={`${label} (${key})`}
                onClick={() => toggleTool(tool)}
              >
                <Icon size={17} aria-hidden />
              </button>
            ))}
            <span className="snip-separator" aria-hidden />
            {COLORS.map((color) => (
              <button
                key={color}
                type="button"
                className="snip-swatch"
                aria-label={`Color ${color}`}
                aria-pressed={s.color === color}
                title="Color"
                style={{ background: color }}
                onClick={() => update({ color })}
              />
            ))}
            <span className="snip-separator" aria-hidden />
            <button type="button" className="snip-btn" aria-label="Undo" title="Undo (Ctrl+Z)" disabled={s.drawings.length === 0} onClick={undo}>
              <Undo2 size={17} aria-hidden />
            </button>
          </div>
          <div
            ref={actions}
            className="snip-bar snip-actions"
            role="toolbar"
            aria-label="Actions"
            style={actionsBarPlace(page, actionsWidth, viewport.width, viewport.height)}
            onMouseDown={keepTextFocus}
          >
            {info.can_upload ? (
              <button type="button" className="snip-btn snip-primary" title="Upload and copy the link (Ctrl+D)" disabled={s.busy} onClick={() => void finish('upload')}>
                <Link size={16} aria-hidden />
                Upload
              </button>
            ) : null}
            <button type="button" className="snip-btn" aria-label="Copy" title="Copy (Ctrl+C)" disabled={s.busy} onClick={() => void finish('copy')}>
              <Copy size={17} aria-hidden />
            </button>
            <button type="button" className="snip-btn" aria-label="Save" title="Save (Ctrl+S)" disabled={s.busy} onClick={() => void finish('save')}>
              <Download size={17} aria-hidden />
            </button>
            <button type="button" className="snip-btn" aria-label="Close" title="Close (Esc)" onClick={close}>
              <X size={17} aria-hidden />
            </button>
          </div>
        </>
      ) : null}
    </div>
  )
}

// The text being typed, in the current colour where it will be painted. Enter commits it, Shift+Enter starts a
// new line, leaving the field commits it too.
function TextField({ at, color, text, onChange, onCommit }: {
  at: Point
  color: string
  text: string
  onChange: (text: string) => void
  onCommit: () => void
}) {
  const field = useRef<HTMLTextAreaElement>(null)
  useEffect(() => field.current?.focus(), [])
  return (
    <textarea
      ref={field}
      className="snip-text"
      aria-label="Text"
      placeholder="Type..."
      rows={Math.max(1, text.split('\n').length)}
      cols={Math.max(8, ...text.split('\n').map((line) => line.length + 1))}
      value={text}
      style={{ left: at.x, top: at.y, color }}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.shiftKey) {
          e.preventDefault()
          e.stopPropagation()
          onCommit()
        }
      }}
      onBlur={onCommit}
    />
  )
}
