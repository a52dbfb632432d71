import { useRef } from 'react'
import { formatTrimTime, withEnd, withStart, type TrimRange } from './trim'

interface Props {
  range: TrimRange
  duration: number
  position: number
  trimming: 'replace' | 'new' | null
  // The share already written while a trim runs, 0..1.
  trimDone: number
  replaceArmed: boolean
  onRange: (range: TrimRange) => void
  onSeek: (t: number) => void
  onCancel: () => void
  onTrim: (replace: boolean) => void
}

type Handle = 'start' | 'end'

const WORKING_WIDEST = 'Trimming... 100%'

// A button's text that changes as it works, in a box as wide as the widest it can say: the buttons beside it
// never move under the pointer. The other texts only hold the room; they are neither seen nor read out.
function SteadyLabel({ text, room }: { text: string; room: string[] }) {
  return (
    <span className="steady-label">
      <span>{text}</span>
      {room.map((spare) => (
        <span key={spare} className="steady-label-room" aria-hidden>
          {spare}
        </span>
      ))}
    </span>
  )
}

export function TrimPanel({ range, duration, position, trimming, trimDone, replaceArmed, onRange, onSeek, onCancel, onTrim }: Props) {
  const track = useRef<HTMLDivElement>(null)
  const share = (t: number) => `${(Math.min(duration, Math.max(0, t)) / duration) * 100}%`
  const timeAt = (clientX: number) => {
    const rect = track.current!.getBoundingClientRect()
    return Math.min(duration, Math.max(0, ((clientX - rect.left) / rect.width) * duration))
  }
  const move = (handle: Handle, t: number) => onRange(handle === 'start' ? withStart(range, t) : withEnd(range, t, duration))

  const handleProps = (handle: Handle) => ({
    role: 'slider',
    tabIndex: 0,
    'aria-label': handle === 'start' ? 'Trim start' : 'Trim end',
    'aria-valuemin': 0,
    'aria-valuemax': duration,
    'aria-valuenow': handle === 'start' ? range.start : range.end,
    'aria-valuetext': formatTrimTime(handle === 'start' ? range.start : range.end),
    className: `trim-handle trim-handle-${handle}`,
    style: { left: share(handle === 'start' ? range.start : range.end) },
    // The drag keeps following the pointer outside the track until the button is released.
    onPointerDown: (e: React.PointerEvent<HTMLDivElement>) => {
      e.stopPropagation()
      e.preventDefault()
      e.currentTarget.setPointerCapture(e.pointerId)
      e.currentTarget.focus()
    },
    onPointerMove: (e: React.PointerEvent<HTMLDivElement>) => {
      if (e.currentTarget.hasPointerCapture(e.pointerId)) move(handle, timeAt(e.clientX))
    },
    onKeyDown: (e: React.KeyboardEvent) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return
      e.preventDefault()
      e.stopPropagation()
      const step = (e.shiftKey ? 1 : 0.1) * (e.key === 'ArrowLeft' ? -1 : 1)
      move(handle, (handle === 'start' ? range.start : range.end) + step)
    },
  })

  const busy = trimming !== null
  const working = `Trimming... ${Math.floor(trimDone * 100)}%`
  return (
    <div className="trim-panel" data-trim-panel data-toast-clear>
      <div className="trim-bar">
        <div ref={track} className="trim-track" onPointerDown={(e) => onSeek(timeAt(e.clientX))}>
          <div className="trim-shade" style={{ left: 0, width: share(range.start) }} />
          <div className="trim-range" style={{ left: share(range.start), right: `calc(100% - ${share(range.end)})` }} />
          <div className="trim-shade" style={{ left: share(range.end), right: 0 }} />
          <div className="trim-head" style={{ left: share(position) }} />
          <div {...handleProps('start')} />
          <div {...handleProps('end')} />
        </div>
        <div className="trim-times">
          <span data-testid="trim-start">{formatTrimTime(range.start)}</span>
          <span data-testid="trim-length">{formatTrimTime(range.end - range.start)} selected</span>
          <span data-testid="trim-end">{formatTrimTime(range.end)}</span>
        </div>
      </div>
      <div className="trim-actions">
        <span className="trim-hint">
          Drag the handles, or press <kbd className="keycap">I</kbd> / <kbd className="keycap">O</kbd> to set start / end
        </span>
        <button type="button" className="btn" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={replaceArmed ? 'btn btn-danger' : 'btn'} disabled={busy} onClick={() => onTrim(true)}>
          <SteadyLabel
            text={trimming === 'replace' ? working : replaceArmed ? 'Click again to replace' : 'Replace original'}
            room={['Replace original', 'Click again to replace', WORKING_WIDEST]}
          />
        </button>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => onTrim(false)}>
          <SteadyLabel text={trimming === 'new' ? working : 'Save as new clip'} room={['Save as new clip', WORKING_WIDEST]} />
        </button>
      </div>
      {busy ? (
        <div className="progress trim-progress" role="progressbar" aria-label="Trim progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.floor(trimDone * 100)}>
          <div className="progress-fill" style={{ width: `${trimDone * 100}%` }} />
        </div>
      ) : null}
    </div>
  )
}
