import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import * as api from './api'
import { BACKEND_MISSING, type Bridge } from './api'

afterEach(() => {
  delete window.__ZEMBRA__
})

describe('api without a host', () => {
  it.each([
    ['invoke', () => api.invoke('get_status')],
    ['getStatus', () => api.getStatus()],
    ['appVersion', () => api.appVersion()],
  ])('%s rejects with the exact sentence', async (_name, call) => {
    expect(window.__ZEMBRA__).toBeUndefined()
    await expect(call()).rejects.toBe('Zembra! back end not available')
    expect(BACKEND_MISSING).toBe('Zembra! back end not available')
  })

  it('listen hands back a harmless unsubscribe', () => {
    const off = api.listen('status', () => {})
    expect(() => off()).not.toThrow()
  })
})

describe('api with a host', () => {
  it.each([
    ['a sentence stays unchanged', 'A clip with that name already exists', 'A clip with that name already exists'],
    ['an Error becomes its message', new Error('bridge broke'), 'bridge broke'],
  ])('rejection: %s', async (_name, reason, expected) => {
    window.__ZEMBRA__ = {
      invoke: () => Promise.reject(reason),
      listen: () => () => {},
      convertFileSrc: (p) => p,
    } satisfies Bridge
    await expect(api.renameClip('/x.mp4', 'y')).rejects.toBe(expected)
  })
})

describe('command functions send the command by name with named arguments', () => {
  let calls: [string, unknown][]
  beforeEach(() => {
    calls = []
    window.__ZEMBRA__ = {
      invoke: (cmd, args) => {
        calls.push([cmd, args])
        return Promise.resolve(null)
      },
      invokeRaw: (cmd, bytes, headers) => {
        calls.push([cmd, { bytes: [...bytes], headers }])
        return Promise.resolve(null)
      },
      listen: () => () => {},
      convertFileSrc: (p) => `http://files/t${p}`,
    }
  })

  const p = '/v/Clips/a.mp4'
  const table: [string, () => Promise<unknown>, string, unknown][] = [
    ['getStatus', () => api.getStatus(), 'get_status', undefined],
    ['setSettings', () => api.setSettings({ clip_seconds: 30, fps: 60, hotkey: 'F8', theme: 'mica', output_dir: '/v' }), 'set_settings',
      { settings: { clip_seconds: 30, fps: 60, hotkey: 'F8', theme: 'mica', output_dir: '/v' } }],
    ['setFavorite', () => api.setFavorite(p, true), 'set_favorite', { path: p, favorite: true }],
    ['ensureThumb', () => api.ensureThumb(p), 'ensure_thumb', { path: p }],
    ['renameClip', () => api.renameClip(p, 'Ace'), 'rename_clip', { path: p, name: 'Ace' }],
    ['copyClipFile mic defaults to true', () => api.copyClipFile(p), 'copy_clip_file', { path: p, mic: true }],
    ['copyClipFile without mic', () => api.copyClipFile(p, false), 'copy_clip_file', { path: p, mic: false }],
    ['trimClip', () => api.trimClip(p, 1.5, 9, true), 'trim_clip', { path: p, start: 1.5, end: 9, replace: true, mic: true }],
    ['splitScreenClip', () => api.splitScreenClip(p, false), 'split_screen_clip', { path: p, mic: false }],
    ['shareClip', () => api.shareClip(p), 'share_clip', { path: p, mic: true }],
    ['listMonitors', () => api.listMonitors(), 'list_monitors', { refresh: false }],
    ['accountLogin', () => api.accountLogin(), 'account_login', { provider: 'discord', link: false }],
    ['googleAvailable', () => api.googleAvailable(), 'account_google_available', undefined],
    ['playTestSound', () => api.playTestSound('chime', '', 0.5), 'play_test_sound', { sound: 'chime', path: '', volume: 0.5 }],
    ['setAppVolume for other apps', () => api.setAppVolume(null, 0.3), 'set_app_volume', { exe: null, volume: 0.3 }],
    ['downloadSharedClip', () => api.downloadSharedClip('https://z/c/a', 'Ace', null, 'Bo'), 'download_shared_clip',
      { url: 'https://z/c/a', title: 'Ace', game: null, from: 'Bo' }],
    ['adminSetQuota', () => api.adminSetQuota('u1', 2.5), 'admin_set_quota', { id: 'u1', gb: 2.5 }],
    ['reportShare', () => api.reportShare('s1', 'hate', ''), 'report_share', { id: 's1', reason: 'hate', note: '' }],
    ['setDisplay', () => api.setDisplay({ monitors: {}, presets: [] }), 'set_display', { config: { monitors: {}, presets: [] } }],
    ['setSlug', () => api.setSlug('s/1', 'ace-on-mirage'), 'account_api', { method: 'PUT', path: '/api/shares/s%2F1/slug', body: { slug: 'ace-on-mirage' } }],
    ['setPinned', () => api.setPinned('s1', true), 'account_api', { method: 'PUT', path: '/api/shares/s1/pin', body: { pinned: true } }],
    ['setNameColor', () => api.setNameColor('gold'), 'account_api', { method: 'POST', path: '/api/profile', body: { name_color: 'gold' } }],
    ['removeBanner', () => api.removeBanner(), 'account_api', { method: 'DELETE', path: '/api/profile/banner', body: null }],
    ['reportUser', () => api.reportUser('u1', 'name', 'x'), 'account_api', { method: 'POST', path: '/api/users/u1/report', body: { reason: 'name', note: 'x' } }],
    ['adminModerate', () => api.adminModerate('u1', { ban: true }), 'account_api', { method: 'POST', path: '/api/admin/users/u1/moderate', body: { ban: true } }],
    ['adminLog', () => api.adminLog(), 'account_api', { method: 'GET', path: '/api/admin/log', body: null }],
    ['adminSettings', () => api.adminSettings(), 'account_api', { method: 'GET', path: '/api/admin/settings', body: null }],
    ['adminSaveSettings', () => api.adminSaveSettings({ a: 1 }), 'account_api', { method: 'PUT', path: '/api/admin/settings', body: { a: 1 } }],
    ['adminResetSlug', () => api.adminResetSlug('s1'), 'account_api', { method: 'POST', path: '/api/admin/shares/s1/reset-slug', body: null }],
    ['setFullscreen', () => api.setFullscreen(true), 'plugin:window|set_fullscreen', { value: true }],
    ['openDialog', () => api.openDialog({ title: 'T', directory: true }), 'plugin:dialog|open', { options: { title: 'T', directory: true } }],
    ['snipFinish', () => api.snipFinish(new Uint8Array([137, 80]), 'save'), 'snip_finish', { bytes: [137, 80], headers: { 'x-action': 'save' } }],
  ]

  it.each(table)('%s', async (_name, call, cmd, args) => {
    await call()
    expect(calls).toEqual([[cmd, args]])
  })

  // Every command of the back end's table has its function, named in camel case.
  it('covers all 75 commands the front end calls', () => {
    const special: Record<string, string> = { account_google_available: 'googleAvailable' }
    const commands = `snip_info snip_image snip_show snip_close snip_finish get_settings set_display display_monitors set_settings
      get_status start_recording stop_recording save_clip list_clips set_favorite ensure_thumb delete_clip rename_clip
      open_clips_folder open_screenshots_folder reveal_clip copy_clip_file trim_clip split_screen_clip clip_has_mic
      clip_without_mic app_version take_just_updated list_monitors debug_info open_log_folder play_test_sound
      list_clip_sounds list_audio_apps list_mics set_app_volume reset_app_volume pending_update check_for_update
      install_update account_me account_login account_unlink account_set_profile account_google_available
      account_logout account_shares delete_share share_clip feed_get react_share known_games squad_get squad_create
      squad_join squad_leave squad_kick delete_account admin_users report_share user_profile my_badges
      squad_leaderboard streamdeck_info streamdeck_install pause_hotkeys resume_hotkeys admin_force_update
      download_shared_clip admin_reports admin_keep_report admin_set_quota upload_banner copy_text open_url`.split(/\s+/)
    expect(commands).toHaveLength(75)
    const missing = commands
      .map((c) => special[c] ?? c.replace(/_([a-z])/g, (_m, l: string) => l.toUpperCase()))
      .filter((name) => typeof (api as Record<string, unknown>)[name] !== 'function')
    expect(missing).toEqual([])
  })

  it.each([
    ['no revision', undefined, 'http://files/t/v/Clips/a.mp4'],
    ['a revision', 3, 'http://files/t/v/Clips/a.mp4?v=3'],
  ])('fileUrl with %s', (_name, revision, expected) => {
    expect(api.fileUrl(p, revision)).toBe(expected)
  })
})

describe('formatters', () => {
  it.each([
    [0, '0 MB'],
    [5_500_000, '5.5 MB'],
    [5_000_000, '5 MB'],
    [9_960_000, '10 MB'],
    [12_400_000, '12 MB'],
    [999_400_000, '999 MB'],
    [1_000_000_000, '1 GB'],
    [1_500_000_000, '1.5 GB'],
    [2_040_000_000, '2 GB'],
  ])('formatSize(%d) = %s', (bytes, text) => {
    expect(api.formatSize(bytes)).toBe(text)
  })

  it.each([
    [0, ''],
    [null, ''],
    [65, '1:05'],
    [64.6, '1:04'],
    [720, '12:00'],
    [0.4, '0:00'],
    [59.5, '0:59'],
    [35.6, '0:35'],
  ])('formatDuration(%s) = %j', (seconds, text) => {
    expect(api.formatDuration(seconds)).toBe(text)
  })

  // Dates are built in local time, so the table holds in any time zone.
  const now = new Date(2026, 2, 11, 15, 30).getTime() // Wednesday 11 March 2026
  it.each([
    ['earlier today', new Date(2026, 2, 11, 0, 5), 'Today'],
    ['a minute to midnight yesterday', new Date(2026, 2, 10, 23, 59), 'Yesterday'],
    ['two days ago', new Date(2026, 2, 9, 12), 'Monday'],
    ['six days ago', new Date(2026, 2, 5, 12), 'Thursday'],
    ['a week ago', new Date(2026, 2, 4, 12), '4 Mar'],
    ['last year', new Date(2025, 10, 19, 12), '19 Nov 2025'],
    ['later than the clock', new Date(2026, 2, 12, 9), 'Today'],
  ])('dayLabel: %s', (_name, date, label) => {
    expect(api.dayLabel(date.getTime(), now)).toBe(label)
  })

  it.each([
    ['nvenc', 'NVENC'],
    ['amf', 'AMD AMF'],
    ['qsv', 'QuickSync'],
    ['x264', 'CPU x264'],
    ['h264_vaapi', 'h264_vaapi'],
    ['constructor', 'constructor'],
  ])('encoderName(%s) = %s', (id, name) => {
    expect(api.encoderName(id)).toBe(name)
  })
})

describe('applyTheme', () => {
  it.each([
    ['midnight', 'midnight'],
    ['sakura', 'sakura'],
    ['Mica', 'mica'],
    ['blue', 'mica'],
    [undefined, 'mica'],
  ])('%s gives %s on the root and in storage', (id, theme) => {
    api.applyTheme(id)
    expect(document.documentElement.dataset.theme).toBe(theme)
    expect(localStorage.getItem('theme')).toBe(theme)
  })
})
