import { describe, expect, it } from 'vitest'
import type { Settings } from '../../api'
import {
  captureKey, changeGame, clipLengthLabel, diskGbPerHour, editsOf, hasUnsavedChanges, hotkeyHint, ramEstimateMb, rebase,
  shownGames, withEdits, withHidden, withKey, type GameSettings, type HotkeyField,
} from './model'
import { monitorChoices } from './VideoTab'

const base = (extra: Record<string, unknown> = {}): Settings =>
  ({ clip_seconds: 30, fps: 60, hotkey: 'F8', theme: 'mica', output_dir: '/clips', resolution: 'native', quality: 'medium', ...extra }) as Settings

describe('clip length labels', () => {
  it.each([
    [15, '15 seconds'],
    [45, '45 seconds'],
    [60, '1 minute'],
    [90, '1.5 minutes'],
    [120, '2 minutes'],
    [180, '3 minutes'],
    [300, '5 minutes'],
    [100, '1.67 minutes'],
  ])('%i s reads "%s"', (seconds, label) => expect(clipLengthLabel(seconds)).toBe(label))
})

describe('the RAM and disk estimate', () => {
  it.each([
    ['the defaults', {}, 60, 7],
    ['high, 720p, 144 fps, 120 s', { quality: 'high', resolution: '720p', fps: 144, clip_seconds: 120 }, 330, 10],
    ['low, 30 fps, 15 s', { quality: 'low', fps: 30, clip_seconds: 15 }, 10, 2],
    ['an unknown quality counts as medium', { quality: 'ultra' }, 60, 7],
    ['1080p counts as native', { resolution: '1080p', fps: 120, clip_seconds: 300 }, 850, 10],
    ['missing keys take the defaults', { quality: undefined, fps: undefined }, 60, 7],
  ])('%s', (_, extra, ram, disk) => {
    const s = base(extra)
    for (const [k, v] of Object.entries(extra)) if (v === undefined) delete s[k]
    expect([ramEstimateMb(s), diskGbPerHour(s)]).toEqual([ram, disk])
  })
})

describe('a key press while a hotkey is captured', () => {
  const press = (code: string, mods: Partial<{ ctrl: boolean; alt: boolean; shift: boolean }> = {}, key = code) => ({
    code, key, ctrlKey: !!mods.ctrl, altKey: !!mods.alt, shiftKey: !!mods.shift,
  })
  it.each<[string, ReturnType<typeof press>, HotkeyField, unknown]>([
    ['F8', press('F8'), 'hotkey', { kind: 'set', key: 'F8' }],
    ['Ctrl+Shift+K', press('KeyK', { ctrl: true, shift: true }, 'K'), 'hotkey', { kind: 'set', key: 'Ctrl+Shift+K' }],
    ['modifiers in their fixed order', press('KeyS', { shift: true, alt: true, ctrl: true }), 'squad_hotkey', { kind: 'set', key: 'Ctrl+Alt+Shift+S' }],
    ['the digit 7 above the letters', press('Digit7', {}, '7'), 'hotkey', { kind: 'set', key: '7' }],
    ['the 5 of the number pad', press('Numpad5', {}, '5'), 'hotkey', { kind: 'set', key: 'Numpad5' }],
    ['Print Screen', press('PrintScreen'), 'snip_hotkey', { kind: 'set', key: 'PrintScreen' }],
    ['Shift alone keeps waiting', press('ShiftLeft', { shift: true }, 'Shift'), 'hotkey', { kind: 'wait' }],
    ['Control alone keeps waiting', press('ControlRight', { ctrl: true }, 'Control'), 'squad_hotkey', { kind: 'wait' }],
    ['the Windows key alone keeps waiting', press('MetaLeft', {}, 'Meta'), 'hotkey', { kind: 'wait' }],
    ['Escape cancels', press('Escape'), 'squad_hotkey', { kind: 'cancel' }],
    ['Backspace turns Squad Clip off', press('Backspace'), 'squad_hotkey', { kind: 'set', key: '' }],
    ['Delete turns the screenshot key off', press('Delete'), 'screenshot_hotkey', { kind: 'set', key: '' }],
    ['Backspace is a key like any other for Save clip', press('Backspace'), 'hotkey', { kind: 'set', key: 'Backspace' }],
    ['Ctrl+Delete for Save clip', press('Delete', { ctrl: true }), 'hotkey', { kind: 'set', key: 'Ctrl+Delete' }],
    ['a key without a code keeps waiting', press('', {}, 'Unidentified'), 'hotkey', { kind: 'wait' }],
  ])('%s', (_, e, field, outcome) => expect(captureKey(e, field)).toEqual(outcome))
})

describe('hotkey hints', () => {
  it.each<[string, HotkeyField, Record<string, unknown>, string | undefined]>([
    ['Squad Clip on its own key', 'squad_hotkey', { squad_hotkey: 'F9' }, "Saves your clip and your squad's"],
    ['Squad Clip on the save key', 'squad_hotkey', { squad_hotkey: 'F8' }, 'Pick another key than Save clip'],
    ['Squad Clip off', 'squad_hotkey', { squad_hotkey: '', hotkey: '' }, "Saves your clip and your squad's"],
    ['the comparison counts case', 'squad_hotkey', { squad_hotkey: 'f8' }, "Saves your clip and your squad's"],
    ['the area key on the screenshot key', 'snip_hotkey', { snip_hotkey: 'F7', screenshot_hotkey: 'F7' }, "Pick a key you don't use for something else"],
    ['the area key alone', 'snip_hotkey', { snip_hotkey: 'PrintScreen', screenshot_hotkey: 'F7', squad_hotkey: 'F9' }, 'Drag a box, draw on it, then copy, save or upload'],
    ['the screenshot key on Squad Clip', 'screenshot_hotkey', { screenshot_hotkey: 'F9', squad_hotkey: 'F9' }, 'Pick another key than your clip keys'],
    ['the screenshot key alone', 'screenshot_hotkey', { screenshot_hotkey: 'F7', squad_hotkey: 'F9' }, 'Saves a PNG in the Screenshots folder'],
  ])('%s', (_, field, extra, hint) => expect(hotkeyHint(field, base(extra))).toBe(hint))
})

describe('per-game entries', () => {
  const entry = (e: Partial<GameSettings[string]> = {}) => ({ clip_seconds: null, dont_record: false, popup: null, sound: null, ...e })
  it.each<[string, GameSettings, string, Partial<GameSettings[string]>, boolean, GameSettings]>([
    ['a length makes an entry under the game\'s name', {}, 'Valorant', { clip_seconds: 60 }, true, { Valorant: entry({ clip_seconds: 60 }) }],
    ['the popup on while popups are on stores nothing', {}, 'Valorant', { popup: true }, true, {}],
    ['the popup off while popups are on stores false', {}, 'Valorant', { popup: false }, true, { Valorant: entry({ popup: false }) }],
    ['the popup on while popups are off stores true', {}, 'Valorant', { popup: true }, false, { Valorant: entry({ popup: true }) }],
    ['the sound back on removes the value and the empty entry', { Valorant: entry({ sound: false }) }, 'valorant', { sound: true }, true, {}],
    ['the sound on keeps the entry when something else is set',
      { Valorant: entry({ sound: false, clip_seconds: 90 }) }, 'Valorant', { sound: true }, true, { Valorant: entry({ clip_seconds: 90 }) }],
    ['a change is stored under the spelling already there', { VALORANT: entry({ clip_seconds: 60 }) }, 'Valorant', { dont_record: true }, true,
      { VALORANT: entry({ clip_seconds: 60, dont_record: true }) }],
    ['recording again with nothing else set removes the entry', { Dota: entry({ dont_record: true }) }, 'Dota', { dont_record: false }, true, {}],
  ])('%s', (_, games, game, change, savePopup, expected) => {
    const next = changeGame(games, game, change, savePopup)
    expect(next).toEqual(expected)
    // The stored form keeps the back end's key order.
    for (const e of Object.values(next)) expect(Object.keys(e)).toEqual(['clip_seconds', 'dont_record', 'popup', 'sound'])
  })

  it('keeps the other games in their order', () => {
    const games = { A: entry({ clip_seconds: 15 }), B: entry({ clip_seconds: 30 }), C: entry({ clip_seconds: 45 }) }
    expect(Object.keys(changeGame(games, 'b', { clip_seconds: 60 }, true))).toEqual(['A', 'B', 'C'])
  })
})

describe('the games listed', () => {
  it.each<[string, string[], string[], string[], string[], string[]]>([
    ['known games, then games with settings, in order', ['Valorant', 'Apex'], ['Dota 2'], [], [], ['Apex', 'Dota 2', 'Valorant']],
    ['names that differ in case count once, the first spelling wins', ['Valorant'], ['VALORANT', 'valorant'], [], [], ['Valorant']],
    ['hidden names are left out whatever their case', ['Valorant', 'Apex'], ['Dota 2'], ['valorant', 'DOTA 2'], [], ['Apex']],
    ['names kept while the tab is open stay', ['Apex'], [], [], ['Rust', 'rust'], ['Apex', 'Rust']],
    ['blank names are left out', ['', ' '], [], [], [], []],
  ])('%s', (_, known, withSettings, hidden, kept, shown) => {
    const games = Object.fromEntries(withSettings.map((n) => [n, { clip_seconds: 60, dont_record: false, popup: null, sound: null }]))
    expect(shownGames(known, games, hidden, kept)).toEqual(shown)
  })

  it.each([
    ['a new name is added', ['Apex'], 'Rust', ['Apex', 'Rust']],
    ['a name that differs in case takes the old one\'s place', ['Apex', 'rust'], 'Rust', ['Apex', 'Rust']],
  ])('hiding: %s', (_, hidden, game, next) => expect(withHidden(hidden, game)).toEqual(next))
})

describe('the two copies of the settings', () => {
  it('changing a key and changing it back leaves no unsaved change, even for a key the record lacks', () => {
    const saved = base({ save_popup: true })
    let working = withKey(saved, saved, 'save_popup', false)
    expect(hasUnsavedChanges(saved, working)).toBe(true)
    working = withKey(saved, working, 'save_popup', true)
    expect(hasUnsavedChanges(saved, working)).toBe(false)
    working = withKey(saved, working, 'shot_raw_link', true)
    working = withKey(saved, working, 'shot_raw_link', false)
    expect(hasUnsavedChanges(saved, working)).toBe(false)
    // A map put back with its members in another order is still the saved one.
    const withGames = base({ game_settings: { A: { clip_seconds: 15 }, B: { clip_seconds: 30 } } })
    working = withKey(withGames, withGames, 'game_settings', { B: { clip_seconds: 30 }, A: { clip_seconds: 15 } })
    expect(hasUnsavedChanges(withGames, working)).toBe(false)
  })

  it.each<[string, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>]>([
    ['a key changed elsewhere goes into both copies when it was not edited',
      { record_mic: false }, { record_mic: true }, {}, { record_mic: true }, { record_mic: true }],
    ['an edited key keeps the user\'s value; the saved copy follows',
      { theme: 'mica' }, { theme: 'black' }, { theme: 'sakura' }, { theme: 'black' }, { theme: 'sakura' }],
    ['keys that did not change elsewhere are left alone',
      { record_mic: false, theme: 'mica' }, { record_mic: false, theme: 'mica' }, { theme: 'sakura' }, { theme: 'mica' }, { theme: 'sakura' }],
    ['volumes set live from this page are not taken from an older record',
      { app_volumes: {} }, { app_volumes: { 'game.exe': 0.5 } }, {}, { app_volumes: { 'game.exe': 1.5 } }, { app_volumes: { 'game.exe': 1.5 } }],
  ])('%s', (_, before, after, edits, savedAfter, workingAfter) => {
    const saved = base({ record_mic: false, theme: 'mica', app_volumes: { 'game.exe': 1.5 } })
    const working = { ...saved, ...edits }
    const next = rebase(saved, working, base({ ...saved, ...before }), base({ ...saved, ...after }))
    for (const [k, v] of Object.entries(savedAfter)) expect(next.saved[k]).toEqual(v)
    for (const [k, v] of Object.entries(workingAfter)) expect(next.working[k]).toEqual(v)
  })
})

describe('edits kept while the page is closed', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>, Record<string, unknown>]>([
    ['an edit comes back on the settings read again', { squad_hotkey: 'F10' }, {}, { squad_hotkey: 'F10' }],
    ['a change made elsewhere meanwhile stays beside it', { squad_hotkey: 'F10' }, { record_mic: true },
      { squad_hotkey: 'F10', record_mic: true }],
    ['an edit the settings now hold anyway is no edit', { squad_hotkey: 'F10' }, { squad_hotkey: 'F10' },
      { squad_hotkey: 'F10' }],
    ['a key the record lacks', { shot_raw_link: true }, {}, { shot_raw_link: true }],
  ])('%s', (_, edited, changedMeanwhile, workingAfter) => {
    const saved = base({ squad_hotkey: 'F9', record_mic: false })
    const edits = editsOf(saved, { ...saved, ...edited })
    expect(edits).toEqual(edited)
    const reread = base({ ...saved, ...changedMeanwhile })
    const working = withEdits(reread, edits)
    for (const [k, v] of Object.entries(workingAfter)) expect(working[k]).toEqual(v)
    expect(hasUnsavedChanges(reread, working)).toBe(!Object.entries(edited).every(([k, v]) => reread[k] === v))
  })

  it('no edits when the copies agree, members in another order included', () => {
    const saved = base({ game_settings: { A: { clip_seconds: 15 }, B: { clip_seconds: 30 } } })
    expect(editsOf(saved, { ...saved, game_settings: { B: { clip_seconds: 30 }, A: { clip_seconds: 15 } } })).toEqual({})
  })
})

describe('the monitor list', () => {
  const monitors = [
    { index: 0, name: 'DP-1', width: 2560, height: 1440, primary: true },
    { index: 1, name: 'HDMI-1', width: 1920, height: 1080, primary: false },
  ]
  it.each<[string, typeof monitors | null, number, string[][]]>([
    ['while listing', null, 0, [['', 'Finding monitors...']]],
    ['the stored one connected', monitors, 1, [['0', 'DP-1 · 2560×1440 · Main'], ['1', 'HDMI-1 · 1920×1080']]],
    ['monitor 3 of 2', monitors, 3, [['0', 'DP-1 · 2560×1440 · Main'], ['1', 'HDMI-1 · 1920×1080'], ['3', 'Display 4 (not connected)']]],
  ])('%s', (_, list, stored, choices) => expect(monitorChoices(list, stored)).toEqual(choices))
})
