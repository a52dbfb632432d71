import type { ReactNode } from 'react'
import { Mic, MicOff, Save, TriangleAlert, Volume2, VolumeX } from 'lucide-react'
import { encoderName, type RecorderStatus, type Settings } from '../api'

export type ReplayState = 'on' | 'paused' | 'off'

export function replayState(status: RecorderStatus): ReplayState {
  if (status.recording) return 'on'
  return status.paused_for ? 'paused' : 'off'
}

// The clip length as the meta line says it: whole minutes above a minute, else seconds.
export function clipLengthText(seconds: number): string {
  return seconds > 60 && seconds % 60 === 0 ? `${seconds / 60} min` : `${seconds} s`
}

// How far back a clip saved now reaches: the clip length once the buffer holds it, else what it holds so far.
export function heldText(clipSeconds: number, bufferSeconds: number | undefined): string {
  if (bufferSeconds === undefined || bufferSeconds >= clipSeconds) return `last ${clipLengthText(clipSeconds)}`
  return `${bufferSeconds} s of ${clipLengthText(clipSeconds)} recorded`
}

const LABELS: Record<ReplayState, string> = { on: 'Recording', paused: 'Paused', off: 'Replay off' }
const RESTART_NOTE = " Changing it restarts the replay, so what's recorded so far is cleared."

interface RecordPanelProps {
  status: RecorderStatus
  settings: Settings | null
  saveKey: string
  replayBusy: boolean
  audioBusy: boolean
  onSwitch: () => void
  onSave: () => void
  onFlipAudio: (key: 'record_system_audio' | 'record_mic') => void
}

export function RecordPanel({ status, settings, saveKey, replayBusy, audioBusy, onSwitch, onSave, onFlipAudio }: RecordPanelProps) {
  const state = replayState(status)
  const running = state !== 'off'
  let meta: ReactNode = 'Nothing is being saved'
  let metaTitle: string | undefined
  if (state === 'on') {
    // The separator travels with the held time: when that needs a line of its own, the separator is left out of
    // sight instead of ending the line above.
    meta = (
      <span className="record-meta-parts">
        <span className="record-game">{status.game ?? 'Desktop'}</span>
        <span className="record-held">
          <span className="record-sep">{' · '}</span>
          {settings ? heldText(settings.clip_seconds, status.buffer_seconds) : 'recording'}
        </span>
      </span>
    )
    metaTitle = [
      status.encoder ? encoderName(status.encoder) : null,
      status.buffer_mb > 0 ? `${status.buffer_mb} MB RAM` : null,
      settings ? `${settings.fps} fps` : null,
    ].filter(Boolean).join(' · ')
  } else if (state === 'paused') {
    // A long game name is cut on the second line rather than taking a third; the tooltip has it whole.
    meta = <span className="record-clamp">{`While you play ${status.paused_for}`}</span>
    metaTitle = `While you play ${status.paused_for}`
  }
  const error = status.error && !status.recording ? status.error : ''
  const sound = settings?.record_system_audio ?? true
  const mic = settings?.record_mic ?? false
  const note = status.recording ? RESTART_NOTE : ''
  const audioDisabled = !settings || audioBusy

  return (
    <section className={`record-panel record-${state}`} aria-label="Instant replay">
      <div className="record-head">
        <span className="record-dot" aria-hidden />
        <span className="record-label" data-testid="record-state">{LABELS[state]}</span>
        <button
          type="button"
          role="switch"
          className="switch"
          aria-checked={running}
          aria-label="Instant replay"
          title={running ? 'Turn instant replay off' : 'Turn instant replay on'}
          disabled={replayBusy}
          onClick={onSwitch}
        >
          <span className="switch-knob" />
        </button>
      </div>
      {/* The error takes the meta line's room, so the panel keeps one height and its switch stays put. */}
      {error ? (
        <div className="record-error" title={error} data-testid="record-error">
          <TriangleAlert size={14} aria-hidden />
          <span>{error}</span>
        </div>
      ) : (
        <div className="record-meta" title={metaTitle || undefined} data-testid="record-meta">
          {meta}
        </div>
      )}
      <div className="record-foot">
        <button
          type="button"
          className="icon-btn"
          aria-pressed={sound}
          aria-label="Sound"
          disabled={audioDisabled}
          title={(sound ? 'Game and app sound is in your replays. Click to leave it out.' : 'Replays have no sound. Click to record it.') + note}
          onClick={() => onFlipAudio('record_system_audio')}
        >
          {sound ? <Volume2 size={16} aria-hidden /> : <VolumeX size={16} aria-hidden />}
        </button>
        <button
          type="button"
          className="icon-btn"
          aria-pressed={mic}
          aria-label="Mic"
          disabled={audioDisabled}
          title={(mic ? 'Your mic is in your replays. Click to leave it out.' : 'Your mic is left out. Click to record it.') + note}
          onClick={() => onFlipAudio('record_mic')}
        >
          {mic ? <Mic size={16} aria-hidden /> : <MicOff size={16} aria-hidden />}
        </button>
        <button
          type="button"
          className="btn btn-primary record-save"
          aria-label="Save replay"
          title={`Save replay (${saveKey})`}
          disabled={replayBusy || !status.recording}
          onClick={onSave}
        >
          <Save className="record-save-icon" size={16} aria-hidden />
          <span className="record-save-text">Save</span>
          {saveKey.length <= 4 ? <kbd className="keycap">{saveKey}</kbd> : null}
        </button>
      </div>
    </section>
  )
}
