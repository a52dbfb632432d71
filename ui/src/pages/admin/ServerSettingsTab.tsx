// The Settings tab: the service's own settings (announcement, sign-ups, sharing, blocked and reserved words),
// edited as a working copy beside the saved record and sent back whole, unknown keys included.
import { useState } from 'react'
import * as api from '../../api'
import { errorText } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import type { ToastFn } from '../../shell/Toast'
import { Row, Section, Switch } from '../settings/controls'
import {
  builtIn, editedSettings, settingsChanged, wordTexts, type ServerSettings, type WordList, type WordTexts,
} from './admin'

interface Copies {
  saved: ServerSettings
  working: ServerSettings
  texts: WordTexts
}

const fresh = (saved: ServerSettings): Copies => ({ saved, working: saved, texts: wordTexts(saved) })

const asSettings = (value: unknown): ServerSettings =>
  value && typeof value === 'object' && !Array.isArray(value) ? (value as ServerSettings) : {}

export function ServerSettingsTab({ toast }: { toast: ToastFn }) {
  const [copies, setCopies] = useState<Copies | null>(null)
  const [saving, setSaving] = useState(false)

  useOnOpen((alive) => {
    api.adminSettings().then(
      (reply) => alive() && setCopies(fresh(asSettings(reply))),
      (e) => alive() && toast(errorText(e), true),
    )
  }, [toast])

  if (!copies) return null
  const { saved, working, texts } = copies
  const edited = editedSettings(working, texts)
  const changed = settingsChanged(edited, saved)

  const set = (change: Partial<ServerSettings>) => setCopies((c) => c && { ...c, working: { ...c.working, ...change } })
  const setText = (list: WordList, value: string) => setCopies((c) => c && { ...c, texts: { ...c.texts, [list]: value } })

  const save = async () => {
    setSaving(true)
    try {
      const reply = await api.adminSaveSettings(edited)
      setCopies(fresh(asSettings(reply)))
      toast('Saved')
    } catch (e) {
      toast(errorText(e), true)
    }
    setSaving(false)
  }

  const wordList = (list: WordList, label: string, hint: string, rows: number) => {
    const defaults = builtIn(saved, list)
    return (
      <div className="settings-row admin-words">
        <div className="settings-row-text">
          <div className="settings-row-label">{label}</div>
          {hint ? <div className="settings-row-hint">{hint}</div> : null}
          <textarea
            className="settings-field admin-words-field"
            aria-label={label}
            rows={rows}
            spellCheck={false}
            value={texts[list]}
            onChange={(e) => setText(list, e.target.value)}
          />
        </div>
        {defaults ? (
          <div className="settings-row-control">
            <button type="button" className="btn btn-small" onClick={() => setText(list, defaults.join(', '))}>
              Reset to built-in
            </button>
          </div>
        ) : null}
      </div>
    )
  }

  return (
    <>
      <Section title="Announcement">
        <Row label="Show at the top of everyone's app" hint="Shows within about 5 minutes">
          <Switch
            label="Show at the top of everyone's app"
            checked={working.announcement_on === true}
            onChange={(on) => set({ announcement_on: on })}
          />
        </Row>
        <div className="settings-row">
          <textarea
            className="settings-field admin-announcement"
            aria-label="Announcement"
            rows={2}
            maxLength={300}
            placeholder="Server maintenance tonight 22:00, sharing is off for an hour."
            value={typeof working.announcement === 'string' ? working.announcement : ''}
            onChange={(e) => set({ announcement: e.target.value })}
          />
        </div>
      </Section>
      <Section title="Server">
        <Row label="New accounts" hint="Off: only existing accounts can log in">
          <Switch label="New accounts" checked={working.signups_open === true} onChange={(on) => set({ signups_open: on })} />
        </Row>
        <Row label="Sharing" hint="Off: no new uploads. Existing links stay up">
          <Switch label="Sharing" checked={working.sharing_open === true} onChange={(on) => set({ sharing_open: on })} />
        </Row>
      </Section>
      <Section title="Blocked words">
        <p className="settings-intro">
          Checked in link names (/c/...), profile links (/u/...) and display names. Separate with commas.
        </p>
        {wordList('blocked_anywhere', 'Blocked anywhere', 'Even inside other words. Keep these long', 4)}
        {wordList('blocked_whole', 'Blocked as a whole word', 'Only between dashes: anal blocks free-anal, not analysis', 3)}
      </Section>
      <Section title="Reserved names">
        <p className="settings-intro">Nobody can use these as their profile link (/u/...) or a link name (/c/...).</p>
        {wordList('reserved_names', 'Reserved', '', 3)}
      </Section>
      {changed ? (
        <div className="save-bar" role="region" aria-label="Unsaved settings">
          <span className="save-bar-text">Unsaved changes</span>
          <button type="button" className="btn btn-small btn-ghost" disabled={saving} onClick={() => setCopies(fresh(saved))}>
            Undo
          </button>
          <button type="button" className="btn btn-small btn-primary" disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving...' : 'Save settings'}
          </button>
        </div>
      ) : null}
    </>
  )
}
