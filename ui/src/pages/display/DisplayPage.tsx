// Display colour: an on/off switch per monitor, a game-only switch, presets and four sliders. The page holds the
// whole configuration and hands it to the back end 40 ms after the last change; the back end applies it, stores
// it and says how much of it each display took.
import { useState } from 'react'
import { MonitorOff, X } from 'lucide-react'
import * as api from '../../api'
import { errorText, type DisplayConfig, type DisplayFactors, type DisplayMonitor } from '../../api'
import { useDebouncedSends, useOnOpen } from '../../lib/hooks'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'
import { Row, Section, Slider, Switch } from '../settings/controls'
import '../settings/settings.css'
import {
  BUILT_IN_PRESETS, PRESET_NAME_MAX, SLIDERS, SOFTER_BELOW, readConfig, resetToNormal, settingsOf, withMonitor,
  withNewPreset, withPreset, withoutPreset,
} from './display'
import '../../styles/Display.css'

const SEND_AFTER_MS = 40

interface Loaded {
  config: DisplayConfig
  monitors: DisplayMonitor[]
}

export function DisplayPage({ toast }: { toast: ToastFn }) {
  const [loaded, setLoaded] = useState<Loaded | null>(null)
  const [selected, setSelected] = useState('')
  const [factors, setFactors] = useState<DisplayFactors>({})
  const [presetName, setPresetName] = useState<string | null>(null)

  useOnOpen((alive) => {
    Promise.all([api.getSettings(), api.displayMonitors()])
      .then(([settings, monitors]) => {
        if (!alive()) return
        setLoaded({ config: readConfig(settings.display_config), monitors })
        setSelected((monitors.find((m) => m.primary) ?? monitors[0])?.id ?? '')
      })
      .catch((e) => alive() && toast(errorText(e), true))
  }, [toast])

  // Also sent when the page goes away within the 40 ms; the factors then have no page to go to.
  const sends = useDebouncedSends(SEND_AFTER_MS)
  const send = (config: DisplayConfig) =>
    sends.schedule('config', () => {
      api.setDisplay(config).then(setFactors, (e) => toast(errorText(e), true))
    })

  if (!loaded) return null
  const { config, monitors } = loaded
  // Without a monitor every edit would be stored for a monitor with no name.
  if (monitors.length === 0 || selected === '') {
    return (
      <PageFrame title="Display">
        <div className="empty-state">
          <MonitorOff size={36} aria-hidden />
          <h2>No monitor found</h2>
          <p>Zembra! sees no display whose colors it can change.</p>
        </div>
      </PageFrame>
    )
  }
  const current = settingsOf(config, selected)
  const change = (next: DisplayConfig) => {
    setLoaded({ config: next, monitors })
    send(next)
  }
  const edit = (settings: Parameters<typeof withMonitor>[2]) => change(withMonitor(config, selected, settings))

  const several = monitors.length > 1
  const selectedName = monitors.find((m) => m.id === selected)?.name
  const where = !several ? '' : selectedName !== undefined ? ` on ${selectedName}` : ' on this monitor'
  const softer = current.on && (factors[selected] ?? 1) < SOFTER_BELOW

  const savePreset = () => {
    const next = presetName === null ? null : withNewPreset(config, selected, presetName, Date.now())
    if (!next) return
    change(next)
    setPresetName(null)
    toast('Preset saved')
  }

  return (
    <PageFrame title="Display">
      <div className="settings-panel display-panel">
        {several ? (
          <div className="chips display-monitors" role="tablist" aria-label="Monitor">
            {monitors.map((m) => (
              <button
                key={m.id}
                type="button"
                role="tab"
                className="chip"
                aria-selected={m.id === selected}
                onClick={() => setSelected(m.id)}
              >
                {settingsOf(config, m.id).on ? <span className="display-dot" role="img" aria-label="On" /> : null}
                {m.name}
                {m.primary ? <span className="chip-count">Main</span> : null}
              </button>
            ))}
          </div>
        ) : null}

        <Section>
          <Row label={`Screen colors${where}`} hint="Your clips still record the normal game">
            <Switch label={`Screen colors${where}`} checked={current.on} onChange={(on) => edit({ on })} />
          </Row>
          <Row label="Only while a game runs" hint="Normal colors on this monitor until a game starts">
            <Switch
              label="Only while a game runs"
              checked={current.only_in_game}
              disabled={!current.on}
              onChange={(only) => edit({ only_in_game: only })}
            />
          </Row>
        </Section>

        <Section title="Presets">
          <div className="display-presets">
            {BUILT_IN_PRESETS.map((p) => (
              <button
                key={p.id}
                type="button"
                className="display-preset"
                aria-pressed={current.preset === p.id}
                onClick={() => change(withPreset(config, selected, p))}
              >
                <span className="display-preset-name">{p.name}</span>
                <span className="muted">{p.hint}</span>
              </button>
            ))}
            {config.presets.map((p) => (
              <div key={p.id} className="display-preset display-own">
                <button
                  type="button"
                  className="display-preset-pick"
                  aria-pressed={current.preset === p.id}
                  onClick={() => change(withPreset(config, selected, p))}
                >
                  <span className="display-preset-name">{p.name}</span>
                  <span className="muted">Yours</span>
                </button>
                <button
                  type="button"
                  className="icon-btn display-preset-delete"
                  aria-label="Delete preset"
                  title="Delete preset"
                  onClick={() => change(withoutPreset(config, p.id))}
                >
                  <X size={14} aria-hidden />
                </button>
              </div>
            ))}
          </div>
        </Section>

        <Section title="Adjust">
          {SLIDERS.map((s) => (
            <Row key={s.key} label={s.label}>
              <Slider
                label={s.label}
                value={current[s.key]}
                min={s.min}
                max={s.max}
                step={s.step}
                text={s.format(current[s.key])}
                dimmed={!current.on}
                disabled={!current.on}
                onChange={(value) => edit({ [s.key]: value, preset: 'custom' })}
              />
            </Row>
          ))}
          {softer ? (
            <p className="display-note">The system limits how far colors can go, so this is a bit softer than the sliders say.</p>
          ) : null}
          {current.on ? (
            <div className="display-actions">
              {presetName === null ? (
                <button type="button" className="btn" onClick={() => setPresetName('')}>Save as preset</button>
              ) : (
                <form
                  className="display-preset-editor"
                  onSubmit={(e) => {
                    e.preventDefault()
                    savePreset()
                  }}
                >
                  <input
                    type="text"
                    className="settings-field"
                    aria-label="Preset name"
                    placeholder="Preset name"
                    maxLength={PRESET_NAME_MAX}
                    value={presetName}
                    autoFocus
                    onChange={(e) => setPresetName(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key !== 'Escape') return
                      e.preventDefault()
                      setPresetName(null)
                    }}
                  />
                  <button type="submit" className="btn btn-primary" disabled={presetName.trim() === ''}>Save</button>
                  <button type="button" className="btn" onClick={() => setPresetName(null)}>Cancel</button>
                </form>
              )}
              {current.preset !== 'normal' ? (
                <button type="button" className="btn btn-ghost" onClick={() => change(resetToNormal(config, selected))}>
                  Reset to normal
                </button>
              ) : null}
            </div>
          ) : null}
        </Section>
      </div>
    </PageFrame>
  )
}
