// What the settings screens compute: clip length labels, the RAM and disk estimate, a hotkey from a key press,
// the per-game entries and the games list, and how the page's two copies of the settings follow a change
// made elsewhere. Pure functions, so the rules can be checked without a page.
import type { Settings } from '../../api'

// ---- Values as the controls read them ----

// What the back end sends for every key; a key missing from a record reads as this. Only the keys the front
// end shows are here.
export const DEFAULTS: Readonly<Record<string, unknown>> = {
  clip_seconds: 30, fps: 60, resolution: 'native', quality: 'medium', monitor: 0, hotkey: 'F8', squad_hotkey: 'F9',
  output_dir: '', record_system_audio: true, record_mic: false, mic_volume: 1, mic_device: '',
  separate_mic_track: true, auto_start: true, launch_on_startup: true, buffer_in_ram: false, clip_sound: 'chime',
  clip_sound_path: '', clip_sound_volume: 1, app_volumes: {}, other_apps_volume: 1, theme: 'mica', encoder: 'auto',
  save_popup: true, name_by_game: true, discord_activity: true, squad_clips: true, share_activity: true,
  share_notify: true, ask_link_name: true, game_settings: {}, hidden_games: [], game_folders: true,
  screenshot_hotkey: 'F7', snip_hotkey: 'PrintScreen', keep_shots_forever: false, shot_raw_link: false,
}

export function valueOf<T = unknown>(s: Settings, key: string): T {
  return (Object.hasOwn(s, key) ? s[key] : DEFAULTS[key]) as T
}

// Equal as data: objects compare by their members whatever their order.
export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false
  if (Array.isArray(a) !== Array.isArray(b)) return false
  if (Array.isArray(a)) {
    const list = b as unknown[]
    return a.length === list.length && a.every((v, i) => sameValue(v, list[i]))
  }
  const ka = Object.keys(a)
  const kb = Object.keys(b)
  const other = b as Record<string, unknown>
  return ka.length === kb.length && ka.every((k) => Object.hasOwn(other, k) && sameValue((a as Record<string, unknown>)[k], other[k]))
}

// The working copy with one key changed. A value equal to the saved one takes the saved form exactly (a
// missing key stays missing), so changing something and changing it back leaves no unsaved change.
export function withKey(saved: Settings, working: Settings, key: string, value: unknown): Settings {
  const next = { ...working }
  if (sameValue(value, valueOf(saved, key))) {
    if (Object.hasOwn(saved, key)) next[key] = saved[key]
    else delete next[key]
  } else {
    next[key] = value
  }
  return next
}

export const hasUnsavedChanges = (saved: Settings, working: Settings) => JSON.stringify(saved) !== JSON.stringify(working)

// The user's unsaved edits: each key whose working value differs from the saved one, with the working value.
export function editsOf(saved: Settings, working: Settings): Record<string, unknown> {
  const edits: Record<string, unknown> = {}
  for (const key of new Set([...Object.keys(saved), ...Object.keys(working)])) {
    const value = valueOf(working, key)
    if (!sameValue(value, valueOf(saved, key))) edits[key] = value
  }
  return edits
}

// A working copy made of settings read afresh and the edits kept from before; an edit that the settings now
// hold anyway is no edit any more.
export function withEdits(saved: Settings, edits: Record<string, unknown>): Settings {
  let working = saved
  for (const [key, value] of Object.entries(edits)) working = withKey(saved, working, key, value)
  return working
}

// The application volumes are set live from this page, in both copies at once; nobody else changes them.
const LIVE_KEYS = new Set(['app_volumes', 'other_apps_volume'])

// Settings changed elsewhere (the sidebar's Sound and Mic, a "settings-changed" event): the keys that differ
// between the shell's record before and after go into the saved copy, and into the working copy where the
// user has not edited them. A later Save then carries them instead of putting the old values back.
export function rebase(saved: Settings, working: Settings, before: Settings, after: Settings): { saved: Settings; working: Settings } {
  const nextSaved = { ...saved }
  const nextWorking = { ...working }
  const keys = new Set([...Object.keys(before), ...Object.keys(after)])
  for (const key of keys) {
    if (LIVE_KEYS.has(key) || sameValue(before[key], after[key])) continue
    const edited = !sameValue(valueOf(working, key), valueOf(saved, key))
    if (Object.hasOwn(after, key)) nextSaved[key] = after[key]
    else delete nextSaved[key]
    if (edited) continue
    if (Object.hasOwn(after, key)) nextWorking[key] = after[key]
    else delete nextWorking[key]
  }
  return { saved: nextSaved, working: nextWorking }
}

// ---- Clip lengths and the estimate ----

export const CLIP_LENGTHS = [15, 30, 45, 60, 90, 120, 180, 300] as const

export function clipLengthLabel(seconds: number): string {
  if (seconds < 60) return `${seconds} seconds`
  const minutes = seconds / 60
  if (Number.isInteger(minutes)) return `${minutes} minute${minutes > 1 ? 's' : ''}`
  return `${Number(minutes.toFixed(2))} minutes`
}

const QUALITY_FACTOR: Record<string, number> = { high: 3.5, medium: 2, low: 1 }

// Megabytes of RAM the replay buffer takes at these settings.
export function ramEstimateMb(s: Settings): number {
  const quality = Object.hasOwn(QUALITY_FACTOR, valueOf<string>(s, 'quality')) ? QUALITY_FACTOR[valueOf<string>(s, 'quality')] : 2
  const resolution = valueOf(s, 'resolution') === '720p' ? 0.55 : 1
  const fps = valueOf<number>(s, 'fps')
  const rate = fps > 60 ? 1.4 : fps < 60 ? 0.7 : 1
  return Math.round((quality * resolution * rate * (valueOf<number>(s, 'clip_seconds') + 2)) / 10) * 10
}

// Gigabytes written per hour of play when the buffer lives on disk.
export function diskGbPerHour(s: Settings): number {
  return Math.round((ramEstimateMb(s) / (valueOf<number>(s, 'clip_seconds') + 2)) * 3.6)
}

// ---- Hotkeys ----

export const HOTKEY_FIELDS = ['hotkey', 'squad_hotkey', 'snip_hotkey', 'screenshot_hotkey'] as const
export type HotkeyField = (typeof HOTKEY_FIELDS)[number]

export interface KeyFacts {
  code: string
  key: string
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
}

export type Capture = { kind: 'wait' } | { kind: 'cancel' } | { kind: 'set'; key: string }

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'OS', 'Super', 'Hyper'])
const MODIFIER_CODE = /^(Control|Shift|Alt|Meta|OS)(Left|Right)$/

// What a key press does to the field being captured: a modifier alone keeps waiting, Escape cancels,
// Backspace and Delete turn the key off (not for Save clip, which must always have one), and anything else
// becomes the key with the modifiers held.
export function captureKey(e: KeyFacts, field: HotkeyField): Capture {
  if (MODIFIER_KEYS.has(e.key) || MODIFIER_CODE.test(e.code)) return { kind: 'wait' }
  if (e.code === 'Escape') return { kind: 'cancel' }
  if ((e.code === 'Backspace' || e.code === 'Delete') && field !== 'hotkey') return { kind: 'set', key: '' }
  if (!e.code) return { kind: 'wait' }
  const parts = [e.ctrlKey && 'Ctrl', e.altKey && 'Alt', e.shiftKey && 'Shift', e.code.replace(/^(Key|Digit)/, '')]
  return { kind: 'set', key: parts.filter(Boolean).join('+') }
}

// The hint under a key: a clash with one of the other keys, or what the key does (exact comparison: case counts).
export function hotkeyHint(field: HotkeyField, s: Settings): string | undefined {
  const key = valueOf<string>(s, field)
  const other = (f: HotkeyField) => valueOf<string>(s, f)
  switch (field) {
    case 'hotkey':
      return undefined
    case 'squad_hotkey':
      return key && key === other('hotkey') ? 'Pick another key than Save clip' : "Saves your clip and your squad's"
    case 'snip_hotkey':
      return key && [other('hotkey'), other('squad_hotkey'), other('screenshot_hotkey')].includes(key)
        ? "Pick a key you don't use for something else"
        : 'Drag a box, draw on it, then copy, save or upload'
    case 'screenshot_hotkey':
      return key && [other('hotkey'), other('squad_hotkey')].includes(key)
        ? 'Pick another key than your clip keys'
        : 'Saves a PNG in the Screenshots folder'
  }
}

// ---- Games ----

export interface GameEntry {
  clip_seconds: number | null
  dont_record: boolean
  popup: boolean | null
  sound: boolean | null
}

export const NORMAL_ENTRY: GameEntry = { clip_seconds: null, dont_record: false, popup: null, sound: null }

export type GameSettings = Record<string, GameEntry>

const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase()

// The stored entry of a game, under whatever case it was stored.
export function findEntry(games: GameSettings, game: string): [string, GameEntry] | null {
  for (const [name, entry] of Object.entries(games)) if (same(name, game)) return [name, entry]
  return null
}

// The games listed: the known ones, those with settings, then those the tab has shown while open; each name
// once (the first spelling wins), none that is hidden, in the locale's order.
export function shownGames(known: string[], games: GameSettings, hidden: string[], kept: string[] = []): string[] {
  const out: string[] = []
  for (const name of [...known, ...Object.keys(games), ...kept]) {
    if (!name.trim() || out.some((n) => same(n, name)) || hidden.some((h) => same(h, name))) continue
    out.push(name)
  }
  return out.sort((a, b) => a.localeCompare(b))
}

// A game's entry after one change. Values that say the same as the normal settings are dropped, and an entry
// left with nothing of its own is removed.
export function changeGame(games: GameSettings, game: string, change: Partial<GameEntry>, savePopup: boolean): GameSettings {
  const found = findEntry(games, game)
  const merged = { ...(found ? found[1] : NORMAL_ENTRY), ...change }
  const entry: GameEntry = {
    clip_seconds: merged.clip_seconds ?? null,
    dont_record: merged.dont_record === true,
    popup: merged.popup === savePopup ? null : (merged.popup ?? null),
    sound: merged.sound === true ? null : (merged.sound ?? null),
  }
  const next = { ...games }
  if (found) delete next[found[0]]
  if (sameValue(entry, NORMAL_ENTRY)) return next
  return found ? replaceKeepingOrder(games, found[0], entry) : { ...next, [game]: entry }
}

function replaceKeepingOrder(games: GameSettings, name: string, entry: GameEntry): GameSettings {
  const out: GameSettings = {}
  for (const [k, v] of Object.entries(games)) out[k] = k === name ? entry : v
  return out
}

export function withoutEntry(games: GameSettings, game: string): GameSettings {
  const found = findEntry(games, game)
  if (!found) return games
  const next = { ...games }
  delete next[found[0]]
  return next
}

// Hidden names are kept once each: a name that differs only in case takes the old one's place.
export function withHidden(hidden: string[], game: string): string[] {
  const at = hidden.findIndex((h) => same(h, game))
  if (at < 0) return [...hidden, game]
  return hidden.map((h, i) => (i === at ? game : h))
}

export const withoutHidden = (hidden: string[], game: string) => hidden.filter((h) => !same(h, game))

export const gameHasClip = (clipGame: string | null, game: string) => clipGame !== null && same(clipGame, game)
