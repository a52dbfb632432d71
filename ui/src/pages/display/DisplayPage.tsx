// Display colour: an on/off switch per monitor, a game-only switch, presets and four sliders. The page holds the
// whole configuration and hands it to the back end 40 ms after the last change; the back end applies it, stores
// it and says how much of it each display took.
import { useState } from 'react'
import { X } from 'lucide-react'
import * as api from '../../api'
import { errorText, type DisplayConfig, type DisplayFactors, type DisplayMonitor } from '../../api'
import { useDebounced, useOnOpen } from '../../lib/hooks'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'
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
  const send = useDebounced<DisplayConfig>(SEND_AFTER_MS, (config) => {
    api.setDisplay(config).then(setFactors, (e) => toast(errorText(e), true))
  })

  if (!loaded) return null
  const { config, monitors } = loaded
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
      <>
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

        <section className="display-section">
          <SwitchRow
            label={`Screen colors${where}`}
            hint="Your clips still record the normal game"
            on={current.on}
            onToggle={() => edit({ on: !current.on })}
          />
          <SwitchRow
            label="Only while a game runs"
            hint="Normal colors on this monitor until a game starts"
            on={current.only_in_game}
            disabled={!current.on}
            onToggle={() => edit({ only_in_game: !current.only_in_game })}
          />
        </section>

        <section className="display-section" aria-labelledby="display-presets">
          <h3 id="display-presets">Presets</h3>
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
        </section>

        <section className="display-section" aria-labelledby="display-adjust">
          <h3 id="display-adjust">Adjust</h3>
          <div className={current.on ? 'display-sliders' : 'display-sliders display-off'}>
            {SLIDERS.map((s) => (
              <label key={s.key} className="display-slider">
                <span>{s.label}</span>
                <input
                  type="range"
                  aria-label={s.label}
                  min={s.min}
                  max={s.max}
                  step={s.step}
                  value={current[s.key]}
                  disabled={!current.on}
                  onChange={(e) => edit({ [s.key]: Number(e.target.value), preset: 'custom' })}
                />
                <output>{s.format(current[s.key])}</output>
              </label>
            ))}
          </div>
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
                    aria-label="Preset name"
                    placeholder="Preset name"
                    maxLength={PRESET_NAME_MAX}
                    value={presetName}
                    autoFocus
                    onChange={(e) => setPresetName(e.target.value)}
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
        </section>
      </>
    </PageFrame>
  )
}

function SwitchRow({ label, hint, on, disabled = false, onToggle }: {
  label: string
  hint: string
  on: boolean
  disabled?: boolean
  onToggle: () => void
}) {
  return (
    <div className="display-row">
      <div>
        <div className="display-row-label">{label}</div>
        <div className="muted">{hint}</div>
      </div>
      <button
        type="button"
        role="switch"
        className="switch"
        aria-checked={on}
        aria-label={label}
        disabled={disabled}
        onClick={onToggle}
      >
        <span className="switch-knob" />
      </button>
    </div>
  )
}
