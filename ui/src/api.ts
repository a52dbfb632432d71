// The command-call layer every screen uses: one function per back-end command, the pass-throughs to the
// online service, file addresses for local files, the theme setter, and the word lists and formatters that
// several screens share.
import { convertFileSrc, invoke, invokeRaw, listen } from './bridge'

export { BACKEND_MISSING, errorText, invoke, listen, serviceOrigin } from './bridge'
export type { Bridge } from './bridge'

type Json = unknown

export interface RecorderStatus {
  recording: boolean
  encoder: string | null
  error: string
  buffer_mb: number
  paused_for: string | null
  game: string | null
  // Whole seconds a clip saved now would reach back (absent from an older back end).
  buffer_seconds?: number
}

// The keys the front end reads; the rest travel along untouched so a whole-record save keeps them.
export interface Settings {
  clip_seconds: number
  fps: number
  hotkey: string
  theme: string
  output_dir: string
  record_system_audio?: boolean
  record_mic?: boolean
  ask_link_name?: boolean
  [key: string]: unknown
}

export interface Clip {
  path: string
  name: string
  size: number
  created: number
  duration: number
  favorite: boolean
  thumb: string | null
  game: string | null
  moment: string | null
  squad_from: string | null
}

export interface UpdateSummary {
  version: string
  notes: string | null
  // false when this copy cannot update itself (it was installed some other way); absent counts as true
  can_install?: boolean
}

export const installsItself = (update: UpdateSummary): boolean => update.can_install !== false

// The signed-in account; members the back end does not know (announcement, banner, name colours, ...) are
// passed through from the service.
export interface Me {
  id: string
  name: string
  avatar: string | null
  quota: number
  used: number
  admin: boolean
  open_reports: number
  keep_days: number
  max_clip: number
  contact: string | null
  discord: boolean
  google: boolean
  google_available: boolean
  handle: string | null
  profile_url: string | null
  profile_hidden: boolean
  playtime_hidden: boolean
  announcement?: string | null
  custom_banned?: boolean
  keep_forever?: boolean
  [key: string]: unknown
}

export interface Share {
  id: string
  url: string
  slug?: string | null
  already?: boolean
  [key: string]: unknown
}

export interface SharedLink {
  id: string
  url: string
  slug: string | null
}

// The user's squad as the back end rewrites it from the service's answer; members' further keys (`color`)
// pass through.
export interface SquadMember {
  id: string
  name: string
  avatar: string | null
  online: boolean
  you: boolean
  owner: boolean
  profile_url: string | null
  [key: string]: unknown
}

export interface Squad {
  code: string
  owner: boolean
  members: SquadMember[]
  max: number
}

export interface AudioApp {
  exe: string
  name: string
  active: boolean
}

export interface MicInfo {
  id: string
  name: string
  default: boolean
}

export interface Monitor {
  index: number
  name: string
  width: number
  height: number
  primary: boolean
}
export interface DisplayMonitor {
  id: string
  name: string
  primary: boolean
}
export interface DisplaySettings {
  on: boolean
  gamma: number
  brightness: number
  contrast: number
  temperature: number
  preset: string
  only_in_game: boolean
}
export interface DisplayPreset {
  id: string
  name: string
  gamma: number
  brightness: number
  contrast: number
  temperature: number
}
export interface DisplayConfig {
  monitors: Record<string, DisplaySettings>
  presets: DisplayPreset[]
}
// The share of each display's adjustment that the system took, 0..1, by monitor id.
export type DisplayFactors = Record<string, number>
// One user in the administrators' list; further keys from the service pass through.
export interface AdminUser {
  id: string
  name: string
  avatar: string | null
  quota: number
  used: number
  last_seen: number
  app_version: string | null
  profile_url: string | null
  update_sent: boolean
  [key: string]: unknown
}
export interface SnipInfo {
  width: number
  height: number
  game: string | null
  can_upload: boolean
  focus: [number, number, number, number]
}

// A raw reply: the bytes as they left the app, with the headers that came along. The app's own windows hand
// the bytes over as they arrive (`stream`), other hosts all at once (`bytes`).
export interface RawReply {
  bytes?: Uint8Array
  stream?: ReadableStream<Uint8Array>
  headers?: Record<string, string>
}

export interface StreamdeckInfo {
  app_found: boolean
  installed: string | null
  bundled: string
}

// What each back-end event carries.
export interface BackendEvents {
  status: RecorderStatus
  'clip-saved': Clip
  'clips-moved': null
  'settings-changed': Settings
  'update-available': UpdateSummary
  'update-progress': string
  'account-changed': Me | null
  'reports-changed': number
  'share-progress': { path: string; sent: number; total: number }
  // How far FFmpeg is with a trim of the clip at `path`: seconds of the new clip written, of `total`.
  'trim-progress': { path: string; done: number; total: number }
  'snip-start': null
}

export function on<E extends keyof BackendEvents>(event: E, handler: (payload: BackendEvents[E]) => void): () => void {
  return listen<BackendEvents[E]>(event, handler)
}

// ---- Commands, in the order of the command table's front-end list ----

export const snipInfo = () => invoke<SnipInfo | null>('snip_info')
// The grabbed screen arrives as raw bytes, not as JSON.
export const snipImage = () => invoke<RawReply>('snip_image')
export const snipShow = () => invoke<null>('snip_show')
export const snipClose = () => invoke<null>('snip_close')
export const snipFinish = (png: Uint8Array, action: string) => invokeRaw<null>('snip_finish', png, { 'x-action': action })
export const getSettings = () => invoke<Settings>('get_settings')
export const setDisplay = (config: DisplayConfig) => invoke<DisplayFactors>('set_display', { config })
export const displayMonitors = () => invoke<DisplayMonitor[]>('display_monitors')
export const setSettings = (settings: Settings) => invoke<null>('set_settings', { settings })
export const getStatus = () => invoke<RecorderStatus>('get_status')
export const startRecording = () => invoke<null>('start_recording')
export const stopRecording = () => invoke<null>('stop_recording')
export const saveClip = () => invoke<Clip>('save_clip')
export const listClips = () => invoke<Clip[]>('list_clips')
export const setFavorite = (path: string, favorite: boolean) => invoke<null>('set_favorite', { path, favorite })
export const ensureThumb = (path: string) => invoke<string>('ensure_thumb', { path })
export const deleteClip = (path: string) => invoke<null>('delete_clip', { path })
export const renameClip = (path: string, name: string) => invoke<Clip>('rename_clip', { path, name })
export const openClipsFolder = () => invoke<null>('open_clips_folder')
export const openScreenshotsFolder = () => invoke<null>('open_screenshots_folder')
export const revealClip = (path: string) => invoke<null>('reveal_clip', { path })
export const copyClipFile = (path: string, mic = true) => invoke<null>('copy_clip_file', { path, mic })
export const trimClip = (path: string, start: number, end: number, replace: boolean, mic = true) =>
  invoke<Clip>('trim_clip', { path, start, end, replace, mic })
export const splitScreenClip = (path: string, mic = true) => invoke<Clip>('split_screen_clip', { path, mic })
export const clipHasMic = (path: string) => invoke<boolean>('clip_has_mic', { path })
export const clipWithoutMic = (path: string) => invoke<string>('clip_without_mic', { path })
export const appVersion = () => invoke<string>('app_version')
export const takeJustUpdated = () => invoke<string | null>('take_just_updated')
export const listMonitors = (refresh = false) => invoke<Monitor[]>('list_monitors', { refresh })
export const debugInfo = () => invoke<string>('debug_info')
export const openLogFolder = () => invoke<null>('open_log_folder')
export const playTestSound = (sound: string, path: string, volume: number) =>
  invoke<null>('play_test_sound', { sound, path, volume })
export const listClipSounds = () => invoke<[string, string][]>('list_clip_sounds')
export const listAudioApps = () => invoke<AudioApp[]>('list_audio_apps')
export const listMics = () => invoke<MicInfo[]>('list_mics')
export const setAppVolume = (exe: string | null, volume: number) => invoke<null>('set_app_volume', { exe, volume })
export const resetAppVolume = (exe: string) => invoke<null>('reset_app_volume', { exe })
export const pendingUpdate = () => invoke<UpdateSummary | null>('pending_update')
export const checkForUpdate = () => invoke<UpdateSummary | null>('check_for_update')
export const installUpdate = () => invoke<null>('install_update')
export const accountMe = () => invoke<Me | null>('account_me')
export const accountLogin = (provider = 'discord', link = false) => invoke<Me>('account_login', { provider, link })
// Ends the waiting browser logins; their `accountLogin` fails with "Login cancelled".
export const accountLoginCancel = () => invoke<null>('account_login_cancel')
// The address the waiting login sent the browser to, or null when no login waits.
export const accountLoginAddress = () => invoke<string | null>('account_login_address')
export const accountUnlink = (provider: string) => invoke<Me>('account_unlink', { provider })
export const accountSetProfile = (patch: Json) => invoke<Me>('account_set_profile', { patch })
export const googleAvailable = () => invoke<boolean>('account_google_available')
export const accountLogout = () => invoke<null>('account_logout')
export const accountShares = () => invoke<Share[]>('account_shares')
export const deleteShare = (id: string) => invoke<null>('delete_share', { id })
export const shareClip = (path: string, mic = true) => invoke<Share>('share_clip', { path, mic })
export const feedGet = () => invoke<Json>('feed_get')
export const reactShare = (id: string, emoji: string) => invoke<Json>('react_share', { id, emoji })
export const knownGames = () => invoke<string[]>('known_games')
export const squadGet = () => invoke<Squad | null>('squad_get')
export const squadCreate = () => invoke<Squad | null>('squad_create')
export const squadJoin = (code: string) => invoke<Squad | null>('squad_join', { code })
export const squadLeave = () => invoke<null>('squad_leave')
export const squadKick = (id: string) => invoke<Squad | null>('squad_kick', { id })
export const deleteAccount = () => invoke<null>('delete_account')
export const adminUsers = () => invoke<AdminUser[]>('admin_users')
export const reportShare = (id: string, reason: string, note: string) =>
  invoke<null>('report_share', { id, reason, note })
export const userProfile = (id: string) => invoke<Json>('user_profile', { id })
export const myBadges = () => invoke<Json>('my_badges')
export const squadLeaderboard = (period: string) => invoke<Json>('squad_leaderboard', { period })
export const streamdeckInfo = () => invoke<StreamdeckInfo>('streamdeck_info')
export const streamdeckInstall = () => invoke<null>('streamdeck_install')
export const pauseHotkeys = () => invoke<null>('pause_hotkeys')
// The keys of the saved settings that could not be taken for the whole desktop, by setting ("snip_hotkey"), with
// the reason (another program holds the key, say).
export const hotkeyErrors = () => invoke<Record<string, string>>('hotkey_errors')
export const resumeHotkeys = () => invoke<null>('resume_hotkeys')
export const adminForceUpdate = (id: string) => invoke<null>('admin_force_update', { id })
export const downloadSharedClip = (url: string, title: string, game: string | null, from: string) =>
  invoke<Clip>('download_shared_clip', { url, title, game, from })
export const adminReports = () => invoke<Json>('admin_reports')
export const adminKeepReport = (id: string) => invoke<null>('admin_keep_report', { id })
export const adminSetQuota = (id: string, gb: number) => invoke<null>('admin_set_quota', { id, gb })
export const uploadBanner = (path: string) => invoke<Json>('upload_banner', { path })
export const copyText = (text: string) => invoke<null>('copy_text', { text })
export const openUrl = (url: string) => invoke<null>('open_url', { url })

// ---- Pass-throughs to the online service ----

const accountApi = (method: string, path: string, body: Json = null) =>
  invoke<Json>('account_api', { method, path, body })
const seg = encodeURIComponent

export const setSlug = (id: string, slug: string) => accountApi('PUT', `/api/shares/${seg(id)}/slug`, { slug }) as Promise<Share>
export const setPinned = (id: string, pinned: boolean) => accountApi('PUT', `/api/shares/${seg(id)}/pin`, { pinned })
export const setNameColor = (color: string) => accountApi('POST', '/api/profile', { name_color: color })
export const removeBanner = () => accountApi('DELETE', '/api/profile/banner')
export const reportUser = (id: string, reason: string, note: string) =>
  accountApi('POST', `/api/users/${seg(id)}/report`, { reason, note })
export const adminModerate = (id: string, body: Json) => accountApi('POST', `/api/admin/users/${seg(id)}/moderate`, body)
export const adminLog = () => accountApi('GET', '/api/admin/log')
export const adminSettings = () => accountApi('GET', '/api/admin/settings')
export const adminSaveSettings = (body: Json) => accountApi('PUT', '/api/admin/settings', body)
export const adminResetSlug = (id: string) => accountApi('POST', `/api/admin/shares/${seg(id)}/reset-slug`)

// ---- The window ----

export const setFullscreen = (value: boolean) => invoke<null>('plugin:window|set_fullscreen', { value })

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  title?: string
  multiple?: boolean
  directory?: boolean
  filters?: DialogFilter[]
  defaultPath?: string
}

// The system's file chooser over this window: the chosen path (a list when several may be chosen), or null
// when the user cancelled.
export const openDialog = (options: OpenDialogOptions) => invoke<string | string[] | null>('plugin:dialog|open', { options })

// ---- Local files ----

// A clip replaced in place keeps its path; the revision makes a new address so the web view cannot play
// cached bytes of the old file. The file server looks only at the path and ignores the query.
export function fileUrl(path: string, revision?: number | string): string {
  const url = convertFileSrc(path)
  if (revision === undefined || revision === '') return url
  return `${url}${url.includes('?') ? '&' : '?'}v=${encodeURIComponent(String(revision))}`
}

// ---- Themes ----

export const THEMES = ['mica', 'black', 'midnight', 'crimson', 'sakura'] as const
export type Theme = (typeof THEMES)[number]
export const THEME_LABELS: Record<Theme, string> = {
  mica: 'Translucent',
  black: 'Solid black (OLED)',
  midnight: 'Midnight (deep blue)',
  crimson: 'Crimson (dark red)',
  sakura: 'Sakura (pink)',
}

export function themeOf(id: unknown): Theme {
  return (THEMES as readonly unknown[]).includes(id) ? (id as Theme) : 'mica'
}

export function applyTheme(id: unknown): void {
  const theme = themeOf(id)
  document.documentElement.dataset.theme = theme
  try {
    localStorage.setItem('theme', theme)
  } catch {
    // A theme that cannot be stored is applied all the same; the next start shows the default until the settings arrive.
  }
}

// ---- Word lists ----

export const REACTION_KINDS = ['fire', 'lol', 'skull'] as const

export const REPORT_REASONS: readonly (readonly [string, string])[] = [
  ['nudity', 'Nudity or sexual content'],
  ['violence', 'Violence or gore'],
  ['hate', 'Hate'],
  ['harassment', 'Harassment or bullying'],
  ['personal', 'Personal info'],
  ['name', 'Bad link name, name or banner'],
  ['other', 'Other'],
]

const ENCODER_NAMES: Record<string, string> = { nvenc: 'NVENC', amf: 'AMD AMF', qsv: 'QuickSync', x264: 'CPU x264' }

export function encoderName(id: string): string {
  return Object.hasOwn(ENCODER_NAMES, id) ? ENCODER_NAMES[id] : id
}

// ---- Formatters ----

const oneDecimal = (n: number) => n.toFixed(1).replace(/\.0$/, '')

export function formatSize(bytes: number): string {
  if (bytes >= 1e9) return `${oneDecimal(bytes / 1e9)} GB`
  if (bytes >= 1e7) return `${Math.round(bytes / 1e6)} MB`
  return `${oneDecimal(Math.max(0, bytes) / 1e6)} MB`
}

// Whole seconds cut down, as the video's own controls in the player count them: a card and the player it opens
// show the same length.
export function formatDuration(seconds: number | null | undefined): string {
  if (!seconds || !Number.isFinite(seconds) || seconds <= 0) return ''
  const total = Math.floor(seconds)
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`
}

// Formatters are built once: making one is far dearer than using it, and a library of a thousand clips
// formats a date per clip.
const TIME = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit' })
const DATE_TIME = new Intl.DateTimeFormat(undefined, { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })
const WEEKDAY = new Intl.DateTimeFormat('en-GB', { weekday: 'long' })
const DAY_MONTH = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short' })
const DAY_MONTH_YEAR = new Intl.DateTimeFormat('en-GB', { day: 'numeric', month: 'short', year: 'numeric' })

export function formatTime(ms: number): string {
  return TIME.format(ms)
}

export function formatDateTime(ms: number): string {
  return DATE_TIME.format(ms)
}

const DAY_MS = 86_400_000

// Local midnight at the start of the day that holds the instant.
export function startOfDay(ms: number): number {
  const d = new Date(ms)
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
}

export function dayLabel(ms: number, now: number = Date.now()): string {
  // Rounded, because a day with a clock change is 23 or 25 hours long.
  const days = Math.round((startOfDay(now) - startOfDay(ms)) / DAY_MS)
  // A file stamped later than the clock (a clock set back) still belongs to today.
  if (days <= 0) return 'Today'
  if (days === 1) return 'Yesterday'
  if (days < 7) return WEEKDAY.format(ms)
  const sameYear = new Date(ms).getFullYear() === new Date(now).getFullYear()
  return (sameYear ? DAY_MONTH : DAY_MONTH_YEAR).format(ms)
}
