// The keys the front end keeps in the web view's storage, each read with its default: storage that cannot be
// read, or holds a value that makes no sense, gives the default rather than an error.
import type { SharedLink } from '../api'

function read(store: () => Storage, key: string): string | null {
  try {
    return store().getItem(key)
  } catch {
    return null
  }
}

function write(store: () => Storage, key: string, value: string): void {
  try {
    store().setItem(key, value)
  } catch {
    // Full or switched-off storage: the value lives on screen until the page closes.
  }
}

const local = () => window.localStorage
const session = () => window.sessionStorage

export const CARD_SIZE = { min: 160, max: 440, step: 10, fallback: 250 } as const

export function readCardSize(): number {
  const text = read(local, 'zembra.cardSize')
  const n = text === null || text.trim() === '' ? NaN : Number(text)
  return Number.isInteger(n) && n >= CARD_SIZE.min && n <= CARD_SIZE.max ? n : CARD_SIZE.fallback
}

export function writeCardSize(px: number): void {
  write(local, 'zembra.cardSize', String(px))
}

export type SharedLinks = Record<string, SharedLink>

export function readSharedLinks(): SharedLinks {
  try {
    const parsed: unknown = JSON.parse(read(local, 'shared-links') ?? '{}')
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {}
    const links: SharedLinks = {}
    for (const [path, link] of Object.entries(parsed as Record<string, unknown>)) {
      const l = link as Partial<SharedLink> | null
      if (l && typeof l.id === 'string' && typeof l.url === 'string') {
        links[path] = { id: l.id, url: l.url, slug: typeof l.slug === 'string' ? l.slug : null }
      }
    }
    return links
  } catch {
    return {}
  }
}

export function writeSharedLinks(links: SharedLinks): void {
  write(local, 'shared-links', JSON.stringify(links))
}

export function readAnnouncementClosed(): string {
  return read(local, 'announcement-closed') ?? ''
}

export function writeAnnouncementClosed(text: string): void {
  write(local, 'announcement-closed', text)
}

export function readWatchVolume(): number {
  const text = read(local, 'watch-volume')
  const n = text === null || text.trim() === '' ? NaN : Number(text)
  return Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 1
}

export const readWatchMuted = () => read(local, 'watch-muted') === '1'
export const readWatchAutoplay = () => read(local, 'watch-autoplay') !== '0'
export const writeWatchVolume = (v: number) => write(local, 'watch-volume', String(v))
export const writeWatchMuted = (muted: boolean) => write(local, 'watch-muted', muted ? '1' : '0')
export const writeWatchAutoplay = (on: boolean) => write(local, 'watch-autoplay', on ? '1' : '0')

const SETTINGS_TABS = ['general', 'keybinds', 'games', 'video', 'audio', 'storage', 'integrations', 'about'] as const
export type SettingsTab = (typeof SETTINGS_TABS)[number]
const ACCOUNT_TABS = ['profile', 'squad', 'shared'] as const
const ADMIN_TABS = ['reports', 'users', 'settings', 'log'] as const

function oneOf<T extends string>(value: string | null, allowed: readonly T[], fallback: T): T {
  return (allowed as readonly (string | null)[]).includes(value) ? (value as T) : fallback
}

export const readSettingsTab = () => oneOf(read(session, 'settings-tab'), SETTINGS_TABS, 'general')
export const readAccountTab = () => oneOf(read(session, 'account-tab'), ACCOUNT_TABS, 'profile')
// A missing key opens Reports; any other stored value that is not a tab opens Users.
export function readAdminTab(): (typeof ADMIN_TABS)[number] {
  const value = read(session, 'admin-tab')
  return value === null ? 'reports' : oneOf(value, ADMIN_TABS, 'users')
}
export const writeSettingsTab = (tab: SettingsTab) => write(session, 'settings-tab', tab)
export const writeAccountTab = (tab: string) => write(session, 'account-tab', tab)
export const writeAdminTab = (tab: string) => write(session, 'admin-tab', tab)

// The theme stored for the page start, before the settings arrive.
export function readStoredTheme(): string | null {
  return read(local, 'theme')
}
