// The shared-clip viewer's player: its own controls and keys, volume, mute and autoplay kept between players,
// full screen together with the window, and controls that step aside while the clip plays untouched.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react'
import { ChevronLeft, ChevronRight, Maximize, Minimize, Pause, Play, SkipBack, SkipForward, VideoOff, Volume1, Volume2, VolumeX } from 'lucide-react'
import * as api from '../../api'
import { readWatchAutoplay, readWatchMuted, readWatchVolume, writeWatchAutoplay, writeWatchMuted, writeWatchVolume } from '../../lib/storage'
import { useEvery } from '../../lib/hooks'
import { num, safeImage } from '../account/account'
import { clock, nextSpeed, stepVolume, type FeedItem } from './reactions'

const IDLE_MS = 2500
// A clip that loads this long without a byte arriving or its picture moving is stuck. Far longer than a busy
// machine takes to start a clip from its disk or a slow line takes between two pieces of it.
export const STALL_MS = 20_000
const STALL_CHECK_MS = 1000

interface ViewerPlayerProps {
  item: FeedItem
  hasPrev: boolean
  hasNext: boolean
  onPrev: () => void
  onNext: () => void
}

// Keys typed into a field of any kind (the volume slider included), a text area or a list box are the field's;
// so are keys typed in the report form, whose note may still be being written while it sends.
function isField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null
  if (!el || typeof el.closest !== 'function') return false
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.closest('[role="listbox"], .report-form') !== null
}

export function ViewerPlayer({ item, hasPrev, hasNext, onPrev, onNext }: ViewerPlayerProps) {
  const box = useRef<HTMLDivElement>(null)
  const video = useRef<HTMLVideoElement>(null)
  const [playing, setPlaying] = useState(false)
  const [time, setTime] = useState(0)
  const [duration, setDuration] = useState(num(item.duration))
  const [buffered, setBuffered] = useState(0)
  const [volume, setVolume] = useState(readWatchVolume)
  const [muted, setMuted] = useState(readWatchMuted)
  const [speed, setSpeed] = useState(1)
  const [autoplay, setAutoplay] = useState(readWatchAutoplay)
  const [fullscreen, setFullscreenState] = useState(false)
  const [idle, setIdle] = useState(false)
  const [hover, setHover] = useState<{ x: number; time: number } | null>(null)
  const dragging = useRef(false)
  const idleTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined)
  // The service's address for the video, when it is one the viewer plays from.
  const source = safeImage(item.video)
  // Why the clip does not play: the video failed, or it is stuck loading. A stuck clip that moves again plays on.
  const [fault, setFault] = useState<'failed' | 'stuck' | null>(source ? null : 'failed')
  const lastMove = useRef(Date.now())
  const shownAt = useRef(0)
  const moved = () => {
    lastMove.current = Date.now()
    setFault((f) => (f === 'stuck' ? null : f))
  }
  useEvery(STALL_CHECK_MS, () => {
    const v = video.current
    if (!v || fault || v.ended) return
    // Only a clip that still waits for its bytes is stuck; one the browser stopped loading on purpose (enough is
    // buffered, or the user paused it) is not.
    const loading = v.networkState === HTMLMediaElement.NETWORK_LOADING
    if (loading && v.readyState < HTMLMediaElement.HAVE_FUTURE_DATA && Date.now() - lastMove.current >= STALL_MS) {
      setFault('stuck')
    }
  })

  // The settings follow onto the video, and volume and mute into storage, whenever they change.
  useEffect(() => {
    const v = video.current
    if (v) {
      v.volume = volume
      v.muted = muted
    }
    writeWatchVolume(volume)
    writeWatchMuted(muted)
  }, [volume, muted])
  useEffect(() => {
    if (video.current) video.current.playbackRate = speed
  }, [speed])

  const wake = useCallback(() => {
    setIdle(false)
    clearTimeout(idleTimer.current)
    idleTimer.current = setTimeout(() => setIdle(true), IDLE_MS)
  }, [])
  useEffect(() => () => clearTimeout(idleTimer.current), [])

  const known = () => {
    const v = video.current
    if (v && Number.isFinite(v.duration) && v.duration > 0) return v.duration
    return duration > 0 ? duration : 0
  }

  const seek = (t: number) => {
    const v = video.current
    const to = Math.min(known(), Math.max(0, t))
    if (v) v.currentTime = to
    setTime(to)
  }

  const toggle = () => {
    const v = video.current
    if (!v) return
    if (v.paused || v.ended) void v.play().catch(() => {})
    else v.pause()
  }

  const toggleFullscreen = () => {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => {})
    else void box.current?.requestFullscreen().catch(() => {})
  }

  // The window follows the page into and out of full screen; a player that goes away leaves it.
  useEffect(() => {
    const onChange = () => {
      const on = document.fullscreenElement !== null
      setFullscreenState(on)
      void api.setFullscreen(on).catch(() => {})
    }
    document.addEventListener('fullscreenchange', onChange)
    return () => {
      document.removeEventListener('fullscreenchange', onChange)
      if (document.fullscreenElement) {
        void document.exitFullscreen().catch(() => {})
        void api.setFullscreen(false).catch(() => {})
      }
    }
  }, [])

  const changeVolume = (v: number) => {
    setVolume(v)
    setMuted(v === 0)
  }

  // Keys on the window, read through a ref so the listener is made once.
  const keys = useRef<(e: KeyboardEvent) => void>(() => {})
  keys.current = (e: KeyboardEvent) => {
    if (isField(e.target) || e.ctrlKey || e.altKey || e.metaKey) return
    const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
    const v = video.current
    const act = (): boolean => {
      if (key === ' ' || key === 'k') toggle()
      else if (key === 'ArrowLeft') seek((v?.currentTime ?? 0) - 5)
      else if (key === 'ArrowRight') seek((v?.currentTime ?? 0) + 5)
      else if (key === 'j') seek((v?.currentTime ?? 0) - 10)
      else if (key === 'l') seek((v?.currentTime ?? 0) + 10)
      else if (key === 'ArrowUp') {
        setMuted(false)
        setVolume((old) => stepVolume(old, 0.1))
      } else if (key === 'ArrowDown') setVolume((old) => stepVolume(old, -0.1))
      else if (key === 'm') setMuted((m) => !m)
      else if (key === 'f') toggleFullscreen()
      else if (key === 'n' || key === 'PageDown') {
        if (!hasNext) return false
        onNext()
      } else if (key === 'p' || key === 'PageUp') {
        if (!hasPrev) return false
        onPrev()
      } else if (/^[0-9]$/.test(key)) seek((known() * Number(key)) / 10)
      else return false
      return true
    }
    if (!act()) return
    e.preventDefault()
    wake()
  }
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => keys.current(e)
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [])

  // The seek bar: a press captures the pointer and seeks; moving shows the time under the pointer and, while
  // dragging, seeks there too.
  const fraction = (e: ReactPointerEvent<HTMLDivElement>) => {
    const rect = e.currentTarget.getBoundingClientRect()
    return { x: e.clientX - rect.left, f: rect.width > 0 ? Math.min(1, Math.max(0, (e.clientX - rect.left) / rect.width)) : 0 }
  }
  // A drag ends with the release, and also when the system takes the pointer away (cancel, lost capture):
  // otherwise the knob would stop following the video.
  const endDrag = () => {
    dragging.current = false
  }
  const total = known()
  const played = total > 0 ? Math.min(1, time / total) : 0
  const loaded = total > 0 ? Math.min(1, buffered / total) : 0
  const quiet = idle && playing
  const silent = muted || volume === 0
  const VolumeIcon = silent ? VolumeX : volume < 0.5 ? Volume1 : Volume2

  return (
    <div
      ref={box}
      className={quiet ? 'viewer-player viewer-idle' : 'viewer-player'}
      onMouseMove={wake}
      onMouseLeave={() => {
        if (playing) {
          clearTimeout(idleTimer.current)
          setIdle(true)
        }
      }}
    >
      <video
        ref={video}
        className="viewer-video"
        src={source ?? undefined}
        poster={safeImage(item.thumb) ?? undefined}
        autoPlay
        onClick={toggle}
        onDoubleClick={toggleFullscreen}
        onLoadedMetadata={(e) => {
          const v = e.currentTarget
          if (Number.isFinite(v.duration) && v.duration > 0) setDuration(v.duration)
          v.volume = volume
          v.muted = muted
          v.playbackRate = speed
          moved()
        }}
        onLoadedData={moved}
        onCanPlay={moved}
        onSeeked={moved}
        onError={() => setFault('failed')}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => {
          setPlaying(false)
          if (autoplay && hasNext) onNext()
        }}
        onTimeUpdate={(e) => {
          const now = e.currentTarget.currentTime
          if (now !== shownAt.current) {
            shownAt.current = now
            moved()
          }
          if (!dragging.current) setTime(now)
        }}
        onProgress={(e) => {
          moved()
          const ranges = e.currentTarget.buffered
          if (ranges.length > 0) setBuffered(ranges.end(ranges.length - 1))
        }}
      />
      {fault ? (
        <div className="viewer-fault" role="alert">
          <VideoOff size={30} aria-hidden />
          This clip can't play right now
        </div>
      ) : !playing ? (
        <button type="button" className="viewer-big-play" aria-label="Play" onClick={toggle}>
          <Play size={34} aria-hidden />
        </button>
      ) : null}
      {hasPrev ? (
        <button type="button" className="viewer-side viewer-side-prev" aria-label="Previous clip" title="Previous clip (P)" onClick={onPrev}>
          <ChevronLeft size={28} aria-hidden />
        </button>
      ) : null}
      {hasNext ? (
        <button type="button" className="viewer-side viewer-side-next" aria-label="Next clip" title="Next clip (N)" onClick={onNext}>
          <ChevronRight size={28} aria-hidden />
        </button>
      ) : null}
      <div className="viewer-bar">
        <div
          className="viewer-seek"
          role="slider"
          aria-label="Seek"
          aria-valuemin={0}
          aria-valuemax={Math.round(total)}
          aria-valuenow={Math.round(time)}
          onPointerDown={(e) => {
            e.currentTarget.setPointerCapture(e.pointerId)
            dragging.current = true
            seek(fraction(e).f * total)
          }}
          onPointerMove={(e) => {
            const { x, f } = fraction(e)
            setHover({ x, time: f * total })
            if (dragging.current) seek(f * total)
          }}
          onPointerUp={endDrag}
          onPointerCancel={endDrag}
          onLostPointerCapture={endDrag}
          onPointerLeave={() => setHover(null)}
        >
          <div className="viewer-seek-buffered" style={{ width: `${loaded * 100}%` }} />
          <div className="viewer-seek-played" style={{ width: `${played * 100}%` }} />
          <div className="viewer-seek-knob" style={{ left: `${played * 100}%` }} />
          {hover ? (
            <div className="viewer-seek-label" style={{ left: hover.x }}>
              {clock(hover.time)}
            </div>
          ) : null}
        </div>
        <div className="viewer-controls">
          <button type="button" className="icon-btn" aria-label={playing ? 'Pause' : 'Play'} title={playing ? 'Pause (Space)' : 'Play (Space)'} onClick={toggle}>
            {playing ? <Pause size={18} aria-hidden /> : <Play size={18} aria-hidden />}
          </button>
          <button type="button" className="icon-btn" aria-label="Previous clip" title="Previous clip (P)" disabled={!hasPrev} onClick={onPrev}>
            <SkipBack size={18} aria-hidden />
          </button>
          <button type="button" className="icon-btn" aria-label="Next clip" title="Next clip (N)" disabled={!hasNext} onClick={onNext}>
            <SkipForward size={18} aria-hidden />
          </button>
          <button type="button" className="icon-btn" aria-label={muted ? 'Unmute' : 'Mute'} title={muted ? 'Unmute (M)' : 'Mute (M)'} onClick={() => setMuted((m) => !m)}>
            <VolumeIcon size={18} aria-hidden />
          </button>
          <input
            className="viewer-volume"
            type="range"
            aria-label="Volume"
            min={0}
            max={1}
            step={0.01}
            value={muted ? 0 : volume}
            onChange={(e) => changeVolume(Number(e.target.value))}
          />
          <span className="viewer-time">
            {clock(time)} / {clock(total)}
          </span>
          <span className="viewer-gap" />
          <label className="viewer-autoplay" title="Play the next clip when this one ends">
            <input
              type="checkbox"
              role="switch"
              checked={autoplay}
              onChange={(e) => {
                setAutoplay(e.target.checked)
                writeWatchAutoplay(e.target.checked)
              }}
            />
            Autoplay
          </label>
          <button
            type="button"
            className="btn btn-small viewer-speed"
            title="Speed (right-click: normal)"
            onClick={() => setSpeed(nextSpeed)}
            onContextMenu={(e) => {
              e.preventDefault()
              setSpeed(1)
            }}
          >
            {speed}x
          </button>
          <button
            type="button"
            className="icon-btn"
            aria-label={fullscreen ? 'Exit fullscreen' : 'Fullscreen'}
            title={fullscreen ? 'Exit fullscreen (F)' : 'Fullscreen (F)'}
            onClick={toggleFullscreen}
          >
            {fullscreen ? <Minimize size={18} aria-hidden /> : <Maximize size={18} aria-hidden />}
          </button>
        </div>
      </div>
    </div>
  )
}
