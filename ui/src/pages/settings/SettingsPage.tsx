// Settings: eight tabs over a working copy of the settings that Save sends whole; edits left unsaved wait for the
// page's next opening. The app volumes, the folder buttons, the Stream Deck install, the update check and the
// debug copy act at once.
import { useCallback, useEffect, useRef, useState } from 'react'
import { AudioLines, Blocks, Gamepad2, HardDrive, Info, Keyboard, MonitorPlay, SlidersHorizontal, TriangleAlert } from 'lucide-react'
import * as api from '../../api'
import { errorText, themeOf, type Monitor, type Settings, type UpdateSummary } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { readSettingsTab, writeSettingsTab, type SettingsTab } from '../../lib/storage'
import { PageFrame } from '../../shell/PageFrame'
import type { ToastFn } from '../../shell/Toast'
import { AboutTab } from './AboutTab'
import { AudioTab } from './AudioTab'
import { GamesTab } from './GamesTab'
import { GeneralTab } from './GeneralTab'
import { IntegrationsTab } from './IntegrationsTab'
import { KeybindsTab } from './KeybindsTab'
import { editsOf, hasUnsavedChanges, rebase, withEdits, withKey } from './model'
import { StorageTab } from './StorageTab'
import { TabBar, type TabSpec } from './controls'
import type { Copies, TabProps } from './types'
import { VideoTab } from './VideoTab'
import './settings.css'

export interface SettingsPageProps {
  // The shell's copy of the settings: a change that did not come from this page is carried into it.
  settings: Settings | null
  toast: ToastFn
  onSaved: (saved: Settings) => void
  onUpdateFound: (update: UpdateSummary | null) => void
  onShowGame: (game: string) => void
}

const TABS: readonly TabSpec<SettingsTab>[] = [
  ['general', 'General', <SlidersHorizontal size={16} aria-hidden />],
  ['keybinds', 'Keybinds', <Keyboard size={16} aria-hidden />],
  ['games', 'Games', <Gamepad2 size={16} aria-hidden />],
  ['video', 'Video', <MonitorPlay size={16} aria-hidden />],
  ['audio', 'Audio', <AudioLines size={16} aria-hidden />],
  ['storage', 'Storage', <HardDrive size={16} aria-hidden />],
  ['integrations', 'Integrations', <Blocks size={16} aria-hidden />],
  ['about', 'About', <Info size={16} aria-hidden />],
]

const ignore = () => {}

// Edits the user left unsaved when they went to another page: they are waiting when the page opens again,
// with the save bar, instead of being lost (a key rebound and then a look at the clips must not undo it).
let keptEdits: Record<string, unknown> | null = null

export function SettingsPage({ settings, toast, onSaved, onUpdateFound, onShowGame }: SettingsPageProps) {
  const [copies, setCopiesState] = useState<Copies | null>(null)
  const [tab, setTab] = useState<SettingsTab>(readSettingsTab)
  const [version, setVersion] = useState<string | null>(null)
  const [sounds, setSounds] = useState<[string, string][]>([])
  const [monitors, setMonitors] = useState<Monitor[] | null>(null)
  const [saving, setSaving] = useState(false)
  const [saveError, setSaveError] = useState('')
  // Why the settings could not be read when the page opened; the page offers to try again.
  const [loadError, setLoadError] = useState('')
  // The newest copies, for replies and timers that finish after the screen was drawn.
  const current = useRef<Copies | null>(null)

  const setCopies = useCallback((next: (old: Copies) => Copies) => {
    const old = current.current
    if (!old) return
    const updated = next(old)
    current.current = updated
    setCopiesState(updated)
  }, [])

  const loadSettings = useCallback((alive: () => boolean) => {
    setLoadError('')
    api.getSettings().then((s) => {
      if (!alive()) return
      current.current = { saved: s, working: keptEdits ? withEdits(s, keptEdits) : s }
      keptEdits = null
      setCopiesState(current.current)
    }, (e) => alive() && setLoadError(errorText(e)))
  }, [])
  const mounted = useRef(true)
  useEffect(() => {
    mounted.current = true
    return () => {
      mounted.current = false
    }
  }, [])

  useOnOpen((alive) => {
    loadSettings(alive)
    api.appVersion().then((v) => alive() && setVersion(v), ignore)
    api.listClipSounds().then((list) => alive() && Array.isArray(list) && setSounds(list), ignore)
    api.listMonitors(false).then((list) => alive() && Array.isArray(list) && setMonitors(list), ignore)
  }, [])

  // A change made elsewhere while the page is open: the sidebar's Sound and Mic, a "settings-changed" event.
  const shellBefore = useRef(settings)
  useEffect(() => {
    const before = shellBefore.current
    shellBefore.current = settings
    if (!before || !settings || before === settings) return
    setCopies((c) => rebase(c.saved, c.working, before, settings))
  }, [settings, setCopies])

  // The theme shows while it is chosen; leaving the page puts the saved one back.
  const theme = copies?.working.theme
  useEffect(() => {
    if (theme !== undefined) document.documentElement.dataset.theme = themeOf(theme)
  }, [theme])
  useEffect(
    () => () => {
      const copies = current.current
      if (!copies) return
      api.applyTheme(copies.saved.theme)
      const edits = editsOf(copies.saved, copies.working)
      keptEdits = Object.keys(edits).length > 0 ? edits : null
    },
    [],
  )

  const change = useCallback(
    (fn: (working: Settings) => Record<string, unknown>) => {
      setCopies((c) => {
        let working = c.working
        for (const [key, value] of Object.entries(fn(c.working))) working = withKey(c.saved, working, key, value)
        return { ...c, working }
      })
      setSaveError('')
    },
    [setCopies],
  )
  const set = useCallback((key: string, value: unknown) => change(() => ({ [key]: value })), [change])
  const setLive = useCallback(
    (key: string, value: (old: unknown) => unknown) =>
      setCopies((c) => ({ saved: { ...c.saved, [key]: value(c.saved[key]) }, working: { ...c.working, [key]: value(c.working[key]) } })),
    [setCopies],
  )

  const findMonitors = () => {
    setMonitors(null)
    api.listMonitors(true).then((list) => Array.isArray(list) && setMonitors(list), ignore)
  }

  const chooseTab = (id: SettingsTab, button: HTMLElement) => {
    setTab(id)
    writeSettingsTab(id)
    button.scrollIntoView({ block: 'nearest', inline: 'nearest' })
  }

  const save = async () => {
    const sent = current.current?.working
    if (!sent) return
    setSaving(true)
    try {
      await api.setSettings(sent)
      // What was typed while the save was on its way stays an unsaved change.
      setCopies((c) => ({ ...c, saved: sent }))
      setSaveError('')
      onSaved(sent)
    } catch (e) {
      const text = errorText(e)
      setSaveError(text)
      toast(text, true)
    }
    setSaving(false)
  }

  const discard = () => {
    setCopies((c) => ({ ...c, working: c.saved }))
    setSaveError('')
  }

  const tabList = <TabBar name="Settings" prefix="settings" tabs={TABS} current={tab} onChoose={chooseTab} />

  if (!copies) {
    if (!loadError) return null
    return (
      <div className="settings">
        <PageFrame title="Settings">
          <div className="page-problem" role="alert">
            <TriangleAlert size={32} aria-hidden />
            <h2>Couldn't load your settings</h2>
            <p className="page-problem-text">{loadError}</p>
            <button type="button" className="btn btn-primary" onClick={() => loadSettings(() => mounted.current)}>
              Retry
            </button>
          </div>
        </PageFrame>
      </div>
    )
  }

  const props: TabProps = {
    saved: copies.saved,
    working: copies.working,
    change,
    set,
    setLive,
    latest: () => current.current ?? copies,
    toast,
  }
  const dirty = hasUnsavedChanges(copies.saved, copies.working)

  return (
    <div className="settings">
      <PageFrame title="Settings" tools={tabList}>
        <div className="settings-panel" id="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${tab}`} key={tab}>
          {tab === 'general' ? <GeneralTab {...props} sounds={sounds} /> : null}
          {tab === 'keybinds' ? <KeybindsTab {...props} /> : null}
          {tab === 'games' ? <GamesTab {...props} onShowGame={onShowGame} /> : null}
          {tab === 'video' ? <VideoTab {...props} monitors={monitors} onFindMonitors={findMonitors} /> : null}
          {tab === 'audio' ? <AudioTab {...props} /> : null}
          {tab === 'storage' ? <StorageTab {...props} /> : null}
          {tab === 'integrations' ? <IntegrationsTab {...props} /> : null}
          {tab === 'about' ? <AboutTab {...props} version={version} onUpdateFound={onUpdateFound} /> : null}
        </div>
      </PageFrame>
      {dirty ? (
        <div className="save-bar" role="region" aria-label="Unsaved changes" data-toast-clear>
          <span className="save-bar-text">Unsaved changes</span>
          {saveError ? (
            <span className="save-bar-error error-text" role="alert">
              {saveError}
            </span>
          ) : null}
          <button type="button" className="btn btn-small btn-ghost" disabled={saving} onClick={discard}>
            Discard
          </button>
          <button type="button" className="btn btn-small btn-primary" disabled={saving} onClick={() => void save()}>
            Save
          </button>
        </div>
      ) : null}
    </div>
  )
}
