import { useState } from 'react'
import { Bell, BellOff, RotateCcw, Volume2, VolumeX, X } from 'lucide-react'
import * as api from '../../api'
import { formatSize, type Clip } from '../../api'
import { useOnOpen } from '../../lib/hooks'
import { IconToggle, Row, Section, Select, Switch } from './controls'
import { clipLengthChoices, withCurrent } from './GeneralTab'
import {
  NORMAL_ENTRY, changeGame, clipLengthLabel, findEntry, gameHasClip, shownGames, valueOf, withHidden, withoutEntry, withoutHidden,
  type GameEntry, type GameSettings,
} from './model'
import type { TabProps } from './types'

interface GamesTabProps extends TabProps {
  onShowGame: (game: string) => void
}

const ignore = () => {}
const POPUP_ICONS = [<Bell size={16} aria-hidden />, <BellOff size={16} aria-hidden />] as const
const SOUND_ICONS = [<Volume2 size={16} aria-hidden />, <VolumeX size={16} aria-hidden />] as const
const plural = (n: number) => (n === 1 ? '' : 's')

export function GamesTab({ working, change, onShowGame }: GamesTabProps) {
  const [known, setKnown] = useState<string[]>([])
  const [clips, setClips] = useState<Clip[]>([])
  // Names shown while the tab is open stay shown: a game put back to normal settings, or one just added.
  const [kept, setKept] = useState<string[]>(() => Object.keys(valueOf<GameSettings>(working, 'game_settings')))
  const [name, setName] = useState('')

  useOnOpen((alive) => {
    api.knownGames().then((list) => alive() && Array.isArray(list) && setKnown(list.filter((n) => typeof n === 'string')), ignore)
    api.listClips().then((list) => alive() && Array.isArray(list) && setClips(list), ignore)
  }, [])

  const games = valueOf<GameSettings>(working, 'game_settings')
  const hidden = valueOf<string[]>(working, 'hidden_games')
  const savePopup = valueOf<boolean>(working, 'save_popup')
  const soundOff = valueOf<string>(working, 'clip_sound') === 'off'
  const shown = shownGames(known, games, hidden, kept)

  const edit = (game: string, patch: Partial<GameEntry>) =>
    change((w) => ({ game_settings: changeGame(valueOf(w, 'game_settings'), game, patch, valueOf(w, 'save_popup')) }))

  const keep = (game: string) => setKept((list) => (list.some((n) => n.toLowerCase() === game.toLowerCase()) ? list : [...list, game]))

  const remove = (game: string) =>
    change((w) => ({
      game_settings: withoutEntry(valueOf(w, 'game_settings'), game),
      hidden_games: withHidden(valueOf(w, 'hidden_games'), game),
    }))

  const add = () => {
    const game = name.trim()
    if (!game) return
    keep(game)
    if (hidden.some((h) => h.toLowerCase() === game.toLowerCase())) change((w) => ({ hidden_games: withoutHidden(valueOf(w, 'hidden_games'), game) }))
    setName('')
  }

  return (
    <>
      <Section title="Games">
        <p className="settings-intro">
          Change the clip length for a game, or don't record it at all. Games you don't touch use your normal settings (
          {clipLengthLabel(valueOf<number>(working, 'clip_seconds'))} clips).
          {shown.length === 0 ? ' No games yet. Play something with Zembra! on, or add one below.' : null}
        </p>
        {shown.map((game) => {
          const found = findEntry(games, game)
          const entry = found ? found[1] : NORMAL_ENTRY
          const own = clips.filter((c) => gameHasClip(c.game, game))
          const size = own.reduce((sum, c) => sum + (c.size || 0), 0)
          const notRecorded = entry.dont_record === true
          const popupOn = entry.popup === true || ((entry.popup ?? null) === null && savePopup)
          const soundOn = !soundOff && entry.sound !== false
          const facts = [own.length ? `${own.length} clip${plural(own.length)} · ${formatSize(size)}` : 'No clips yet']
          if (notRecorded) facts.push('not recorded')
          else if (typeof entry.clip_seconds === 'number') facts.push(`clips are ${clipLengthLabel(entry.clip_seconds)}`)
          const hint = (
            <>
              {facts.join(' · ')}
              {own.length ? (
                <>
                  {' · '}
                  <button type="button" className="link-btn" onClick={() => onShowGame(game)}>
                    Show clips
                  </button>
                </>
              ) : null}
            </>
          )
          return (
            <Row key={game} label={game} hint={hint} testId={`game-${game}`}>
              <Select
                label={`Clip length for ${game}`}
                value={entry.clip_seconds == null ? '' : String(entry.clip_seconds)}
                choices={[['', 'Normal length'], ...(entry.clip_seconds == null ? clipLengthChoices : withCurrent(clipLengthChoices, entry.clip_seconds))]}
                disabled={notRecorded}
                onChange={(v) => edit(game, { clip_seconds: v === '' ? null : Number(v) })}
              />
              <IconToggle
                label={`Popup when saved for ${game}`}
                on={popupOn}
                title={popupOn ? 'Popup when saved: on' : 'Popup when saved: off'}
                disabled={notRecorded}
                onClick={() => edit(game, { popup: !popupOn })}
                icons={POPUP_ICONS}
              />
              <IconToggle
                label={`Sound when saved for ${game}`}
                on={soundOn}
                title={soundOff ? 'The save sound is off in General' : soundOn ? 'Sound when saved: on' : 'Sound when saved: off'}
                disabled={notRecorded || soundOff}
                onClick={() => edit(game, { sound: !soundOn })}
                icons={SOUND_ICONS}
              />
              <span className="settings-inline-label">Record</span>
              <Switch label={`Record ${game}`} checked={!notRecorded} onChange={(on) => edit(game, { dont_record: !on })} />
              {found ? (
                <button
                  type="button"
                  className="icon-btn"
                  title="Use normal settings"
                  aria-label={`Use normal settings for ${game}`}
                  onClick={() => change((w) => ({ game_settings: withoutEntry(valueOf(w, 'game_settings'), game) }))}
                >
                  <RotateCcw size={16} aria-hidden />
                </button>
              ) : (
                // Its room stays while it is absent, so the switch does not slide under the pointer.
                <span className="icon-btn-room" aria-hidden />
              )}
              <button
                type="button"
                className="icon-btn"
                aria-label={`Remove ${game}`}
                title={own.length ? `Remove from this list (your ${own.length} clip${plural(own.length)} stay)` : 'Remove from this list'}
                onClick={() => remove(game)}
              >
                <X size={16} aria-hidden />
              </button>
            </Row>
          )
        })}
      </Section>
      <Section title="Add a game">
        <Row label="Game name" hint="Write it like in your clip names, for example VALORANT or Counter-Strike 2">
          <input
            type="text"
            className="settings-field"
            aria-label="Game name"
            placeholder="Game name"
            spellCheck={false}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') add()
            }}
          />
          <button type="button" className="btn btn-small" disabled={!name.trim()} onClick={add}>
            Add
          </button>
        </Row>
      </Section>
    </>
  )
}
