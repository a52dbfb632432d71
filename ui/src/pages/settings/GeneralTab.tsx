import { Play } from 'lucide-react'
import * as api from '../../api'
import { THEMES, THEME_LABELS, errorText } from '../../api'
import { SHARE_SITE } from '../../lib/service'
import { FolderButton, Row, Section, Select, Slider, Switch, type Choice } from './controls'
import { CLIP_LENGTHS, clipLengthLabel, valueOf } from './model'
import type { TabProps } from './types'

const SOUND_DIALOG: api.OpenDialogOptions = {
  title: 'Choose a clip saved sound',
  multiple: false,
  directory: false,
  filters: [{ name: 'Audio', extensions: ['wav', 'mp3', 'ogg', 'm4a', 'flac', 'opus'] }],
}

export const clipLengthChoices: Choice[] = CLIP_LENGTHS.map((s) => [String(s), clipLengthLabel(s)])

interface GeneralTabProps extends TabProps {
  sounds: [string, string][]
}

export function GeneralTab(props: GeneralTabProps) {
  const { working, set, change, latest, toast, sounds } = props
  const flag = (key: string) => valueOf<boolean>(working, key)
  const toggle = (key: string, label: string, hint?: string) => (
    <Row label={label} hint={hint}>
      <Switch label={label} checked={flag(key)} onChange={(on) => set(key, on)} />
    </Row>
  )

  const sound = valueOf<string>(working, 'clip_sound')
  const soundPath = valueOf<string>(working, 'clip_sound_path')
  const volume = valueOf<number>(working, 'clip_sound_volume')
  // A custom file that cannot play says why (the decoder's own words), so silence is not taken for a quiet file.
  const play = (id: string, path: string, level: number) =>
    api.playTestSound(id, path, level).catch((e) => toast(errorText(e), true))

  const chooseFile = async () => {
    let chosen: string | string[] | null = null
    try {
      chosen = await api.openDialog(SOUND_DIALOG)
    } catch (e) {
      toast(errorText(e), true)
    }
    const path = Array.isArray(chosen) ? chosen[0] : chosen
    if (typeof path === 'string' && path !== '') {
      change(() => ({ clip_sound: 'custom', clip_sound_path: path }))
      void play('custom', path, valueOf<number>(latest().working, 'clip_sound_volume'))
      return
    }
    // Nothing chosen: without a file the custom entry cannot stay; the saved sound (or the first one) returns.
    change((w) => {
      if (valueOf<string>(w, 'clip_sound_path')) return {}
      const savedSound = latest().saved.clip_sound
      return { clip_sound: typeof savedSound === 'string' && savedSound !== 'custom' ? savedSound : 'chime' }
    })
  }

  const pickSound = (id: string) => {
    set('clip_sound', id)
    if (id === 'custom') {
      if (!soundPath) void chooseFile()
    } else if (id !== 'off') {
      void play(id, '', volume)
    }
  }

  const soundChoices: Choice[] = [['off', 'Off'], ...sounds, ['custom', 'Custom file...']]
  const canPlay = sound !== 'off' && !(sound === 'custom' && !soundPath)
  const themeValue = (THEMES as readonly string[]).includes(valueOf<string>(working, 'theme')) ? valueOf<string>(working, 'theme') : 'mica'

  return (
    <>
      <Section title="Appearance">
        <Row label="Theme">
          <Select label="Theme" value={themeValue} choices={THEMES.map((t) => [t, THEME_LABELS[t]])} onChange={(v) => set('theme', v)} />
        </Row>
      </Section>
      <Section title="Clips">
        <Row label="Clip length">
          <Select
            label="Clip length"
            value={String(valueOf<number>(working, 'clip_seconds'))}
            choices={withCurrent(clipLengthChoices, valueOf<number>(working, 'clip_seconds'))}
            onChange={(v) => set('clip_seconds', Number(v))}
          />
        </Row>
        {toggle('name_by_game', 'Name clips after the game', 'Like VALORANT 2026-11-19 21-04-33')}
        {toggle('save_popup', 'Popup when saved', 'In VALORANT, FACEIT and ESEA only the sound plays')}
      </Section>
      <Section title="Clip saved sound">
        <Row label="Sound">
          <button
            type="button"
            className="icon-btn"
            title="Play this sound"
            aria-label="Play this sound"
            disabled={!canPlay}
            onClick={() => void play(sound, soundPath, volume)}
          >
            <Play size={16} aria-hidden />
          </button>
          <Select label="Sound" value={sound} choices={soundChoices} onChange={pickSound} />
        </Row>
        {sound === 'custom' ? (
          <Row label="Sound file" hint="WAV, MP3 or OGG. The first 3 seconds play">
            <input
              type="text"
              className="settings-field settings-path"
              aria-label="Sound file"
              readOnly
              value={soundPath}
              placeholder="No file chosen"
              title={soundPath || undefined}
              onClick={() => void chooseFile()}
            />
            <button type="button" className="btn btn-small" onClick={() => void chooseFile()}>
              Browse
            </button>
          </Row>
        ) : null}
        {sound !== 'off' ? (
          <Row label="Sound volume">
            <Slider
              label="Sound volume"
              min={0.05}
              max={2}
              step={0.05}
              value={volume}
              onChange={(v) => set('clip_sound_volume', v)}
              onRelease={() => {
                const w = latest().working
                void play(valueOf(w, 'clip_sound'), valueOf(w, 'clip_sound_path'), valueOf(w, 'clip_sound_volume'))
              }}
            />
          </Row>
        ) : null}
      </Section>
      <Section title="Squad Clip">
        {toggle('squad_clips', "Save my squad's moments", 'When a squad friend presses their Squad Clip key in the same game')}
        {toggle('share_activity', "Show me in my squad's feed")}
        {toggle('share_notify', 'Tell me when my squad shares a clip')}
      </Section>
      <Section title="Screenshots">
        <Row label="Screenshots folder">
          <FolderButton title="Open Screenshots folder" onClick={() => api.openScreenshotsFolder().catch((e) => toast(errorText(e), true))} />
        </Row>
        {toggle('keep_shots_forever', 'Keep screenshot links forever', 'They count toward your storage')}
        {toggle('shot_raw_link', 'Copy the image link after uploading', `Like ${SHARE_SITE}/v/AbC123.png instead of the page`)}
      </Section>
      <Section title="Sharing">{toggle('ask_link_name', 'Pick a link name after sharing')}</Section>
      <Section title="Startup">
        {toggle('launch_on_startup', 'Start with the system')}
        {toggle('auto_start', 'Record automatically')}
      </Section>
    </>
  )
}

// A stored length that is not one of the choices (set by hand in the file) still shows as itself.
export function withCurrent(choices: Choice[], seconds: number): Choice[] {
  if (choices.some(([v]) => v === String(seconds))) return choices
  return [...choices, [String(seconds), clipLengthLabel(seconds)]]
}
