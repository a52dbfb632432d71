// The full-window player: plays a clip, renames, stars, shares, deletes it, leaves the microphone out, trims
// and combines a squad moment's angles. It takes the window to full screen together with the video.
import { useCallback, useEffect, useRef, useState } from 'react'
import { Folder, LayoutGrid, Link, Mic, MicOff, Scissors, Star, Trash2, X } from 'lucide-react'
import * as api from '../../api'
import { errorText, fileUrl, formatDateTime, formatDuration, formatSize, on, type Clip } from '../../api'
import { useHeldFocus } from '../../lib/focus'
import { useEscape } from '../../lib/hooks'
import type { ToastFn } from '../../shell/Toast'
import { isClipGone, renameNotice } from '../clips/library'
import type { ShareState } from '../clips/useShares'
import { TrimPanel } from './TrimPanel'
import { canTrim, endAt, startAt, loopTarget, type TrimRange } from './trim'

export interface PlayerProps {
  clip: Clip
  toast: ToastFn
  micOn: boolean
  share: ShareState
  onClose: () => void
  // Tells a failed command on the clip at `path` (the library takes a clip that is gone off the list).
  onFailed: (path: string, reason: unknown) => void
  onToggleFavorite: () => void
  onShare: () => void
  onToggleMic: () => void
  onDeleted: () => void
  // The new clip, and the path it had when the rename was asked for.
  onRenamed: (clip: Clip, from: string) => void
  onTrimmed: (clip: Clip, replaced: boolean) => void
}

function isTextInput(el: Element | null): boolean {
  if (!el) return false
  if (el.tagName === 'TEXTAREA') return true
  return el.tagName === 'INPUT' && !['checkbox', 'radio', 'range', 'button'].includes((el as HTMLInputElement).type)
}

const round1 = (v: number) => Math.round(v * 10) / 10

export function Player(props: PlayerProps) {
  const { clip, toast, micOn } = props
  const video = useRef<HTMLVideoElement>(null)
  const [name, setName] = useState(clip.name)
  const [deleteArmed, setDeleteArmed] = useState(false)
  const [duration, setDuration] = useState(clip.duration || 0)
  const [position, setPosition] = useState(0)
  const [trimMode, setTrimMode] = useState(false)
  const [range, setRangeState] = useState<TrimRange>({ start: 0, end: 0 })
  const [trimming, setTrimming] = useState<'replace' | 'new' | null>(null)
  // The share of the trim FFmpeg has written, 0..1, while a trim runs.
  const [trimDone, setTrimDone] = useState(0)
  const [replaceArmed, setReplaceArmed] = useState(false)
  const [hasMic, setHasMic] = useState(false)
  const [nomicUrl, setNomicUrl] = useState<string | null>(null)
  const [makingCopy, setMakingCopy] = useState(false)
  const [splitBusy, setSplitBusy] = useState(false)
  // The clip's file was deleted outside the app: there is nothing to play.
  const [gone, setGone] = useState(false)
  // Bumped by a trim that replaced the file in place: same path, new bytes, new address.
  const [revision, setRevision] = useState(0)
  const remembered = useRef<{ time: number; paused: boolean } | null>(null)
  const cancelRename = useRef(false)
  const dialog = useRef<HTMLDivElement>(null)
  const [firstGuard, lastGuard] = useHeldFocus(dialog)

  useEffect(() => setName(clip.name), [clip.name])
  useEffect(() => {
    setDeleteArmed(false)
    setTrimMode(false)
  }, [clip.path])

  // Whether the clip has a separate microphone track, asked again for every new file.
  useEffect(() => {
    let live = true
    setNomicUrl(null)
    setHasMic(false)
    setGone(false)
    setDuration(clip.duration || 0)
    api.clipHasMic(clip.path).then((yes) => live && setHasMic(yes === true), (e) => live && setGone(isClipGone(e)))
    return () => {
      live = false
    }
  }, [clip.path, clip.size, clip.duration, revision])

  // The copy without the microphone is made once per open clip, when first needed; a reply for a clip that
  // is no longer open is dropped.
  const openPath = useRef(clip.path)
  openPath.current = clip.path
  const latest = useRef(props)
  latest.current = props
  const copyFor = useRef<string | null>(null)
  useEffect(() => {
    if (micOn || !hasMic || nomicUrl || copyFor.current === clip.path) return
    const path = clip.path
    copyFor.current = path
    setMakingCopy(true)
    api.clipWithoutMic(path).then(
      (copy) => {
        if (openPath.current === path) setNomicUrl(fileUrl(copy))
      },
      (e) => {
        if (openPath.current !== path) return
        if (isClipGone(e)) return latest.current.onFailed(path, e)
        // The clip keeps playing from its own file: the place kept for the copy has nothing to go back to.
        remembered.current = null
        latest.current.toast(errorText(e), true)
        latest.current.onToggleMic()
      },
    ).finally(() => {
      if (copyFor.current === path) copyFor.current = null
      setMakingCopy(false)
    })
  }, [micOn, hasMic, nomicUrl, clip.path])

  const withoutMic = !micOn && hasMic
  const src = withoutMic && nomicUrl ? nomicUrl : fileUrl(clip.path, revision || undefined)
  const micArg = !withoutMic

  // Full screen follows the video's own control; leaving the player leaves full screen.
  useEffect(() => {
    const onChange = () => void api.setFullscreen(document.fullscreenElement !== null).catch(() => {})
    document.addEventListener('fullscreenchange', onChange)
    return () => {
      document.removeEventListener('fullscreenchange', onChange)
      if (document.fullscreenElement) void document.exitFullscreen().catch(() => {})
      void api.setFullscreen(false).catch(() => {})
    }
  }, [])

  useEffect(() => {
    if (!trimming) return
    setTrimDone(0)
    const path = clip.path
    return on('trim-progress', (p) => {
      if (p?.path === path && p.total > 0) setTrimDone(Math.min(1, Math.max(0, p.done / p.total)))
    })
  }, [trimming, clip.path])

  const setRange = useCallback((next: TrimRange) => {
    setRangeState(next)
    setReplaceArmed(false)
  }, [])

  const enterTrim = () => {
    const v = video.current
    const known = v && Number.isFinite(v.duration) && v.duration > 0 ? v.duration : duration
    setRangeState({ start: 0, end: known })
    setReplaceArmed(false)
    setTrimMode(true)
  }

  const seek = (t: number) => {
    const v = video.current
    if (!v) return
    v.currentTime = Math.min(duration || v.duration || 0, Math.max(0, t))
  }

  const trim = async (replace: boolean) => {
    if (trimming) return
    if (replace && !replaceArmed) {
      setReplaceArmed(true)
      return
    }
    setTrimming(replace ? 'replace' : 'new')
    video.current?.pause()
    const path = clip.path
    try {
      const result = await api.trimClip(path, range.start, range.end, replace, micArg)
      setTrimMode(false)
      if (replace) setRevision((r) => r + 1)
      props.onTrimmed(result, replace)
      toast(replace ? 'Clip trimmed' : `Saved "${result.name}"`)
    } catch (e) {
      props.onFailed(path, e)
    }
    setTrimming(null)
    setReplaceArmed(false)
  }

  const splitScreen = async () => {
    setSplitBusy(true)
    video.current?.pause()
    const path = clip.path
    try {
      const result = await api.splitScreenClip(path, micArg)
      props.onTrimmed(result, false)
      toast(`Saved "${result.name}"`)
    } catch (e) {
      props.onFailed(path, e)
    }
    setSplitBusy(false)
  }

  const toggleMic = () => {
    const v = video.current
    if (v) remembered.current = { time: v.currentTime, paused: v.paused }
    props.onToggleMic()
  }

  const commitName = async () => {
    const text = name
    if (cancelRename.current || text.trim() === '' || text.trim() === clip.name) {
      cancelRename.current = false
      setName(clip.name)
      return
    }
    const from = clip.path
    try {
      const renamed = await api.renameClip(from, text)
      props.onRenamed(renamed, from)
      const notice = renameNotice(text, renamed.name)
      if (notice) toast(notice)
    } catch (e) {
      props.onFailed(from, e)
      setName(clip.name)
    }
  }

  // Deleting a clip that is already gone is done.
  const deleteClip = async () => {
    try {
      await api.deleteClip(clip.path)
    } catch (e) {
      if (!isClipGone(e)) return toast(errorText(e), true)
    }
    props.onDeleted()
  }

  // A video that cannot load may be a clip deleted outside the app; the back end tells that from a file it
  // cannot play.
  const checkGone = () => {
    const path = clip.path
    api.clipHasMic(path).then(() => {}, (e) => openPath.current === path && isClipGone(e) && setGone(true))
  }

  const keyState = useRef({ trimMode, range, duration })
  keyState.current = { trimMode, range, duration }
  // Escape works everywhere but in a text field: it leaves trimming, else the player.
  useEscape(() => {
    if (isTextInput(document.activeElement)) return false
    if (keyState.current.trimMode) setTrimMode(false)
    else props.onClose()
  })
  // Playback keys, not in fields, lists or the trim panel.
  const onClose = props.onClose
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const focus = document.activeElement
      const { trimMode: trimming, range: r, duration: d } = keyState.current
      if (e.key === 'Escape') return
      if (e.ctrlKey || e.altKey || e.metaKey) return
      const v = video.current
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key
      if (trimming && (key === 'i' || key === 'o') && !isTextInput(focus)) {
        e.preventDefault()
        const t = v?.currentTime ?? 0
        setRange(key === 'i' ? startAt(r, t) : endAt(r, t))
        return
      }
      if (isTextInput(focus) || focus?.closest('[role="listbox"], [data-trim-panel]')) return
      if (!v) return
      const limit = d || v.duration || 0
      const to = (t: number) => {
        v.currentTime = Math.min(limit, Math.max(0, t))
      }
      let handled = true
      if (key === ' ' || key === 'k') {
        if (v.paused) void v.play().catch(() => {})
        else v.pause()
      } else if (key === 'ArrowLeft') to(v.currentTime - 5)
      else if (key === 'ArrowRight') to(v.currentTime + 5)
      else if (key === 'j') to(v.currentTime - 10)
      else if (key === 'l') to(v.currentTime + 10)
      else if (key === 'ArrowUp') {
        v.muted = false
        v.volume = Math.min(1, round1(v.volume + 0.1))
      } else if (key === 'ArrowDown') v.volume = Math.max(0, round1(v.volume - 0.1))
      else if (key === 'm') v.muted = !v.muted
      else if (/^[0-9]$/.test(key)) {
        if (limit > 0) to((limit * Number(key)) / 10)
      } else handled = false
      if (handled) e.preventDefault()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [onClose, setRange])

  const shareLabel = props.share === 'uploading' ? 'Uploading...' : props.share === 'waiting' ? 'Waiting to upload' : 'Share link'

  return (
    <div ref={dialog} className="player" role="dialog" aria-modal="true" aria-label={clip.name} tabIndex={-1}>
      {firstGuard}
      <div className="player-bar">
        <input
          className="player-name"
          aria-label="Clip name"
          spellCheck={false}
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur()
            if (e.key === 'Escape') {
              e.preventDefault()
              e.stopPropagation()
              cancelRename.current = true
              setName(clip.name)
              e.currentTarget.blur()
            }
          }}
          onBlur={() => void commitName()}
        />
        <div className="player-actions">
          <button
            type="button"
            className={trimMode ? 'btn btn-active' : 'btn'}
            title="Trim"
            aria-pressed={trimMode}
            disabled={!canTrim(duration)}
            onClick={() => (trimMode ? setTrimMode(false) : enterTrim())}
          >
            <Scissors size={14} aria-hidden /> Trim
          </button>
          {clip.moment ? (
            <button type="button" className="btn" title="All angles side by side in one clip" disabled={splitBusy} onClick={() => void splitScreen()}>
              <LayoutGrid size={14} aria-hidden /> {splitBusy ? 'Making...' : 'Split-screen'}
            </button>
          ) : null}
          {hasMic ? (
            <button
              type="button"
              className="btn"
              aria-pressed={!micOn}
              disabled={makingCopy}
              title={micOn ? 'Your mic is in this clip. Click to leave it out when playing, trimming and sharing' : 'Your mic is left out. Click to put it back'}
              onClick={toggleMic}
            >
              {micOn ? <Mic size={14} aria-hidden /> : <MicOff size={14} aria-hidden />} {makingCopy ? '...' : micOn ? 'Mic on' : 'Mic off'}
            </button>
          ) : null}
          <button type="button" className="btn" title="Upload and copy a link (S)" disabled={props.share !== null} onClick={props.onShare}>
            <Link size={14} aria-hidden /> {shareLabel}
          </button>
          <button
            type="button"
            className={clip.favorite ? 'icon-btn btn-active' : 'icon-btn'}
            title="Favorite"
            aria-label="Favorite"
            aria-pressed={clip.favorite}
            onClick={props.onToggleFavorite}
          >
            <Star size={16} aria-hidden fill={clip.favorite ? 'currentColor' : 'none'} />
          </button>
          <button
            type="button"
            className="icon-btn"
            title="Show in folder"
            aria-label="Show in folder"
            onClick={() => {
              const path = clip.path
              void api.revealClip(path).catch((e) => props.onFailed(path, e))
            }}
          >
            <Folder size={16} aria-hidden />
          </button>
          {deleteArmed ? (
            <button type="button" className="btn btn-danger" autoFocus onBlur={() => setDeleteArmed(false)} onClick={() => void deleteClip()}>
              Delete clip
            </button>
          ) : (
            <button type="button" className="icon-btn" title="Delete" aria-label="Delete" onClick={() => setDeleteArmed(true)}>
              <Trash2 size={16} aria-hidden />
            </button>
          )}
          <button type="button" className="icon-btn" title="Close (Esc)" aria-label="Close (Esc)" onClick={props.onClose}>
            <X size={16} aria-hidden />
          </button>
        </div>
      </div>
      <div className="player-stage" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
        {gone ? (
          <p className="player-gone" role="status">
            This clip is no longer on disk
          </p>
        ) : (
          <video
            key={`${clip.path}:${clip.size}:${revision}`}
            ref={video}
            className="player-video"
            src={src}
            controls
            autoPlay
            onLoadedMetadata={(e) => {
              const v = e.currentTarget
              if (Number.isFinite(v.duration) && v.duration > 0) setDuration(v.duration)
              const back = remembered.current
              if (back) {
                remembered.current = null
                v.currentTime = back.time
                if (back.paused) v.pause()
              }
            }}
            onTimeUpdate={(e) => {
              const v = e.currentTarget
              setPosition(v.currentTime)
              if (trimMode && !v.paused) {
                const back = loopTarget(range, v.currentTime)
                if (back !== null) v.currentTime = back
              }
            }}
            onError={checkGone}
          />
        )}
      </div>
      {trimMode && duration > 0 ? (
        <TrimPanel
          range={range}
          duration={duration}
          position={position}
          trimming={trimming}
          trimDone={trimDone}
          replaceArmed={replaceArmed}
          onRange={setRange}
          onSeek={seek}
          onCancel={() => setTrimMode(false)}
          onTrim={(replace) => void trim(replace)}
        />
      ) : (
        <div className="player-info">
          {[formatDateTime(clip.created), clip.duration > 0 ? formatDuration(clip.duration) : '', formatSize(clip.size)].filter(Boolean).join(' · ')}
        </div>
      )}
      {lastGuard}
    </div>
  )
}
