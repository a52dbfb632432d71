// What the settings tests share: a settings record as the back end sends it, the replies of a quiet settings
// page, and the way to it.
import { baseReplies, calls } from './fake.mjs'

// A record as the back end sends it: every key present.
export const FULL = {
  clip_seconds: 30, fps: 60, resolution: 'native', quality: 'medium', monitor: 0, hotkey: 'F8', squad_hotkey: 'F9',
  output_dir: '/home/ace/Videos/Zembra!', record_system_audio: true, record_mic: false, mic_volume: 1, mic_device: '',
  separate_mic_track: true, auto_start: true, launch_on_startup: true, tray_hint_shown: true, buffer_in_ram: false,
  play_sound: true, clip_sound: 'chime', clip_sound_path: '', clip_sound_volume: 1, app_volumes: {},
  other_apps_volume: 1, last_version: '0.9.2', theme: 'mica', encoder: 'auto', save_popup: true, name_by_game: true,
  discord_activity: true, squad_clips: true, share_activity: true, share_notify: true, ask_link_name: true,
  game_settings: {}, hidden_games: [], game_folders: true, game_folders_sorted: false, screenshot_hotkey: 'F7',
  snip_hotkey: 'PrintScreen', keep_shots_forever: false, shot_raw_link: false,
  display_config: { monitors: {}, presets: [] },
}

export const SOUNDS = [['chime', 'Chime'], ['pop', 'Pop'], ['ding', 'Ding']]

export function replies(extra = {}) {
  return baseReplies({
    get_settings: { value: FULL },
    set_settings: { value: null },
    app_version: { value: '0.9.2' },
    list_clip_sounds: { value: SOUNDS },
    list_monitors: { value: [{ index: 0, name: 'DP-1', width: 2560, height: 1440, primary: true }] },
    play_test_sound: { value: null },
    pause_hotkeys: { value: null },
    resume_hotkeys: { value: null },
    ...extra,
  })
}

// Opens the app with these replies on the settings page at `tab`.
export async function openSettings(suite, answers, { tab = 'general', clock } = {}) {
  const opened = await suite.open({ replies: answers }, { clock })
  const { page } = opened
  await page.evaluate((t) => sessionStorage.setItem('settings-tab', t), tab)
  await page.getByRole('button', { name: 'Settings' }).click()
  await page.getByRole('tabpanel').waitFor()
  return opened
}

export const saveBar = (page) => page.getByRole('region', { name: 'Unsaved changes' })
export const lastSaved = async (page) => (await calls(page, 'set_settings')).at(-1).settings
export const keyButton = (page, field) => page.getByTestId(`keybind-${field}`).getByRole('button')
