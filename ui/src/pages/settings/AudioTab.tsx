import { useEffect, useRef, useState } from 'react'
import { RefreshCw, RotateCcw, Volume2, VolumeX } from 'lucide-react'
import * as api from '../../api'
import { errorText, type AudioApp, type MicInfo } from '../../api'
import { useDebouncedSends } from '../../lib/hooks'
import { Row, Section, Select, Slider, Switch, percent, type Choice } from './controls'
import { valueOf } from './model'
import type { TabProps } from './types'

const LIST_MS = 2000
export const VOLUME_SEND_MS = 120
const OTHER = '\u0000other'
const ignore = () => {}

type Levels = Record<string, number>

function VolumePanel({ working, setLive, toast }: TabProps) {
  const [apps, setApps] = useState<AudioApp[] | null>(null)
  const sends = useDebouncedSends(VOLUME_SEND_MS)
  // The level a muted row goes back to.
  const remembered = useRef(new Map<string, number>())

  useEffect(() => {
    let live = true
    const list = () =>
      api.listAudioApps().then((reply) => {
        if (live && Array.isArray(reply)) setApps(reply)
      }, ignore)
    list()
    const timer = setInterval(list, LIST_MS)
    return () => {
      live = false
      clearInterval(timer)
    }
  }, [])

  const own = valueOf<Levels>(working, 'app_volumes')
  const other = valueOf<number>(working, 'other_apps_volume')

  const setLevel = (exe: string | null, level: number) => {
    if (exe === null) setLive('other_apps_volume', () => level)
    else setLive('app_volumes', (old) => ({ ...(old as Levels | undefined), [exe]: level }))
    sends.schedule(exe ?? OTHER, () => {
      api.setAppVolume(exe, level).catch((e) => toast(errorText(e), true))
    })
  }

  const flipMute = (exe: string | null, level: number) => {
    const row = exe ?? OTHER
    if (level > 0) {
      remembered.current.set(row, level)
      setLevel(exe, 0)
    } else {
      setLevel(exe, remembered.current.get(row) ?? 1)
    }
  }

  const reset = (exe: string) => {
    sends.cancel(exe)
    setLive('app_volumes', (old) => {
      const next = { ...(old as Levels | undefined) }
      delete next[exe]
      return next
    })
    api.resetAppVolume(exe).catch((e) => toast(errorText(e), true))
  }

  const row = (key: string, exe: string | null, label: string, level: number, options: { app?: AudioApp; follows?: boolean } = {}) => (
    <div className="volume-row" key={key} data-testid={`volume-${exe ?? 'other'}`}>
      {options.app ? (
        <span className={options.app.active ? 'volume-dot volume-dot-on' : 'volume-dot'} title={options.app.active ? 'Playing sound' : 'Quiet'} />
      ) : (
        <span className="volume-dot volume-dot-none" aria-hidden />
      )}
      <span className="volume-name">
        <span className="volume-label" title={label}>{label}</span>
        {options.follows ? <span className="volume-sub">Follows Other apps</span> : null}
        {exe === null ? <span className="volume-sub">Anything without its own level</span> : null}
      </span>
      {exe !== null && !options.follows ? (
        <button type="button" className="icon-btn" title="Use the Other apps level" aria-label="Use the Other apps level" onClick={() => reset(exe)}>
          <RotateCcw size={14} aria-hidden />
        </button>
      ) : null}
      <button
        type="button"
        className="icon-btn"
        title={level === 0 ? 'Unmute' : "Don't record this app"}
        aria-label={level === 0 ? 'Unmute' : "Don't record this app"}
        onClick={() => flipMute(exe, level)}
      >
        {level === 0 ? <VolumeX size={16} aria-hidden /> : <Volume2 size={16} aria-hidden />}
      </button>
      <Slider
        label={`${label} volume`}
        min={0}
        max={2}
        step={0.05}
        value={level}
        text={level === 0 ? 'Off' : percent(level)}
        dimmed={options.follows}
        onChange={(v) => setLevel(exe, v)}
      />
    </div>
  )

  return (
    <div className="volume-panel" aria-label="App volumes" role="group">
      {apps === null ? <p className="muted">Looking for apps...</p> : null}
      {apps !== null && apps.length === 0 ? <p className="muted">Nothing is playing sound right now.</p> : null}
      {(apps ?? []).map((app) => {
        const has = Object.hasOwn(own, app.exe)
        return row(`app:${app.exe}`, app.exe, app.name, has ? own[app.exe] : other, { app, follows: !has })
      })}
      {row(OTHER, null, 'Other apps', other)}
    </div>
  )
}

function MicDevice({ working, set }: TabProps) {
  const [mics, setMics] = useState<MicInfo[] | null>(null)
  const alive = useRef(true)
  const load = () => {
    api.listMics().then(
      (list) => alive.current && setMics(Array.isArray(list) ? list : []),
      () => alive.current && setMics([]),
    )
  }
  useEffect(() => {
    alive.current = true
    load()
    return () => {
      alive.current = false
    }
  }, [])

  const device = valueOf<string>(working, 'mic_device')
  const preferred = mics?.find((m) => m.default)
  const missing = device !== '' && mics !== null && !mics.some((m) => m.id === device)
  const choices: Choice[] = [
    ['', preferred ? `System default (${preferred.name})` : 'System default'],
    ...(mics ?? []).map((m): Choice => [m.id, m.name]),
    ...(missing ? [[device, 'Not plugged in'] as Choice] : []),
  ]
  return (
    <Row
      label="Microphone device"
      hint={missing ? "That microphone isn't plugged in. The system default is used until it is" : 'Default follows the microphone you pick in your system sound settings'}
    >
      <Select label="Microphone device" value={device} choices={choices} onFocus={load} onChange={(v) => set('mic_device', v)} />
      <button type="button" className="icon-btn" title="Look for microphones again" aria-label="Look for microphones again" onClick={load}>
        <RefreshCw size={16} aria-hidden />
      </button>
    </Row>
  )
}

export function AudioTab(props: TabProps) {
  const { working, set } = props
  const appSound = valueOf<boolean>(working, 'record_system_audio')
  const mic = valueOf<boolean>(working, 'record_mic')
  return (
    <Section title="Audio">
      <Row label="Record app sounds" hint="Each app gets its own volume">
        <Switch label="Record app sounds" checked={appSound} onChange={(on) => set('record_system_audio', on)} />
      </Row>
      {appSound ? <VolumePanel {...props} /> : null}
      <Row label="Microphone">
        <Switch label="Microphone" checked={mic} onChange={(on) => set('record_mic', on)} />
      </Row>
      {mic ? <MicDevice {...props} /> : null}
      {mic ? (
        <Row label="Microphone volume">
          <Slider label="Microphone volume" min={0} max={2} step={0.05} value={valueOf<number>(working, 'mic_volume')} onChange={(v) => set('mic_volume', v)} />
        </Row>
      ) : null}
      {mic && appSound ? (
        <Row
          label="Mic on its own track"
          hint="Clips also get your voice and the game as separate tracks, so you can mute yourself in an editor. Players still hear everything."
        >
          <Switch label="Mic on its own track" checked={valueOf<boolean>(working, 'separate_mic_track')} onChange={(on) => set('separate_mic_track', on)} />
        </Row>
      ) : null}
    </Section>
  )
}
