import { useEffect, useRef, useState } from 'react'
import { TriangleAlert } from 'lucide-react'
import * as api from '../../api'
import { onPageEvent } from '../../lib/pageEvents'
import { Row, Section } from './controls'
import { captureKey, hotkeyHint, valueOf, type HotkeyField } from './model'
import type { TabProps } from './types'

const ROWS: readonly (readonly [HotkeyField, string])[] = [
  ['hotkey', 'Save clip'],
  ['squad_hotkey', 'Squad Clip'],
  ['snip_hotkey', 'Screenshot area'],
  ['screenshot_hotkey', 'Full screen screenshot'],
]

const ignore = () => {}

function keyText(field: HotkeyField, key: string): string {
  if (field === 'snip_hotkey' && key === 'PrintScreen') return 'PrtSc'
  return key
}

// Taking a new key from the keyboard. The global hotkeys are let go meanwhile, so pressing a key that is in use
// saves nothing; they come back however the capture ends: a key, Escape, another key button, leaving the tab
// or the page, the window losing the focus or going away. The back end registers the saved keys again, so a new
// key takes effect after Save.
function useHotkeyCapture(onKey: (field: HotkeyField, key: string) => void, onResumed: () => void) {
  const [field, setField] = useState<HotkeyField | null>(null)
  const capturing = useRef<HotkeyField | null>(null)
  const latestOnKey = useRef(onKey)
  latestOnKey.current = onKey
  const latestOnResumed = useRef(onResumed)
  latestOnResumed.current = onResumed

  const stop = () => {
    if (capturing.current === null) return
    capturing.current = null
    setField(null)
    api.resumeHotkeys().then(() => latestOnResumed.current(), ignore)
  }

  const start = (next: HotkeyField) => {
    if (capturing.current === next) return
    stop()
    capturing.current = next
    setField(next)
    api.pauseHotkeys().catch(ignore)
  }

  useEffect(() => {
    if (field === null) return
    const take = (e: KeyboardEvent) => {
      const current = capturing.current
      if (current === null) return
      e.preventDefault()
      e.stopPropagation()
      const outcome = captureKey(e, current)
      if (outcome.kind === 'wait') return
      if (outcome.kind === 'set') latestOnKey.current(current, outcome.key)
      stop()
    }
    // The web view may report Print Screen only as its release.
    const takeRelease = (e: KeyboardEvent) => {
      if (e.code === 'PrintScreen') take(e)
    }
    const onHidden = () => {
      if (document.visibilityState === 'hidden') stop()
    }
    window.addEventListener('keydown', take, true)
    window.addEventListener('keyup', takeRelease, true)
    window.addEventListener('blur', stop)
    window.addEventListener('pagehide', stop)
    document.addEventListener('visibilitychange', onHidden)
    return () => {
      window.removeEventListener('keydown', take, true)
      window.removeEventListener('keyup', takeRelease, true)
      window.removeEventListener('blur', stop)
      window.removeEventListener('pagehide', stop)
      document.removeEventListener('visibilitychange', onHidden)
    }
  }, [field])

  // Leaving the tab or the page mid-capture.
  useEffect(() => stop, [])

  return { field, start }
}

// The saved keys the desktop would not give the app (another program holds Print Screen, say), asked for when
// the tab opens, after a capture gave the keys back and after a save.
function useHotkeyErrors(): [Record<string, string>, () => void] {
  const [errors, setErrors] = useState<Record<string, string>>({})
  const live = useRef(true)
  const load = useRef(() => {
    api.hotkeyErrors().then((e) => live.current && setErrors(e && typeof e === 'object' ? e : {}), ignore)
  })
  useEffect(() => {
    live.current = true
    load.current()
    const off = onPageEvent('settings-saved', () => load.current())
    return () => {
      live.current = false
      off()
    }
  }, [])
  return [errors, load.current]
}

export function KeybindsTab({ saved, working, set }: TabProps) {
  const [errors, reloadErrors] = useHotkeyErrors()
  const capture = useHotkeyCapture((field, key) => set(field, key), reloadErrors)
  return (
    <Section title="Keybinds">
      {ROWS.map(([field, label]) => {
        const key = valueOf<string>(working, field)
        const active = capture.field === field
        // The reason belongs to the saved key: an edited one has not been tried yet.
        const error = key && key === valueOf<string>(saved, field) ? errors[field] : undefined
        const hint = error ? (
          <>
            {hotkeyHint(field, working)}
            <span className="settings-row-warning" role="alert">
              <TriangleAlert size={13} aria-hidden /> {keyText(field, key)} isn't working: {error}
            </span>
          </>
        ) : (
          hotkeyHint(field, working)
        )
        return (
          <Row key={field} label={label} hint={hint} testId={`keybind-${field}`}>
            <button
              type="button"
              className={active ? 'btn hotkey-btn btn-active' : 'btn hotkey-btn'}
              aria-pressed={active}
              onClick={() => capture.start(field)}
            >
              {active ? 'Press keys...' : key ? <kbd className="keycap">{keyText(field, key)}</kbd> : 'Off'}
            </button>
          </Row>
        )
      })}
      <p className="settings-tip">Click a key, then press the new one. Backspace turns it off (not for Save clip).</p>
    </Section>
  )
}
