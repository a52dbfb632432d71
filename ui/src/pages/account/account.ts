// The Account page's rules that need no screen: names, storage, days left, hints and the squad code field.
import { formatSize, REACTION_KINDS, serviceOrigin, type Me, type Share } from '../../api'

export type Provider = 'discord' | 'google'
export const PROVIDER_NAMES: Record<Provider, string> = { discord: 'Discord', google: 'Google' }

// The name for the profile link as typed: trimmed, lower case, one leading at sign dropped.
export function wantedHandle(typed: string): string {
  const lower = typed.trim().toLowerCase()
  return lower.startsWith('@') ? lower.slice(1) : lower
}

// What the link-name field shows while empty: an example, worded as one so it is not taken for the link's name.
export const LINK_NAME_EXAMPLE = 'e.g. ace-on-mirage'

// The link name of a share as typed: trimmed and lower case.
export function wantedSlug(typed: string): string {
  return typed.trim().toLowerCase()
}

// A squad code as it is typed: capitals and digits only, at most six.
export function squadCode(typed: string): string {
  return typed.toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 6)
}

// How full the storage is, 0..100; an account without storage is full.
export function storagePercent(used: number, quota: number): number {
  if (quota <= 0) return 100
  return Math.min(100, (used / quota) * 100)
}

export const storageFull = (used: number, quota: number) => used >= quota

export function storageHint(me: Me): string {
  if (storageFull(num(me.used), num(me.quota))) return 'Your storage is full. Delete a shared clip to make room.'
  if (me.keep_forever === true) return 'Shared clips stay up until you delete them.'
  return `Shared clips are deleted after ${num(me.keep_days)} days, then the space is yours again.`
}

const DAY_MS = 86_400_000

// Whole days (rounded up, at least 1) until the share is deleted; none for a share kept for ever.
export function daysLeft(expires: unknown, now: number): number | null {
  if (typeof expires !== 'number') return null
  return Math.max(1, Math.ceil((expires - now) / DAY_MS))
}

export const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? '' : 's'}`

// The parts of a share row's hint before and after the reaction summary (empty parts left out).
export function shareHintParts(share: Share, now: number): { before: string[]; after: string[] } {
  const before: string[] = []
  if (share.kind !== 'shot' && typeof share.game === 'string' && share.game) before.push(share.game)
  before.push(formatSize(num(share.size)))
  before.push(plural(num(share.views), 'view'))
  const days = daysLeft(share.expires, now)
  const after = [days === null ? 'kept forever' : `deleted in ${plural(days, 'day')}`]
  return { before, after }
}

// The reaction kinds with a count above 0, in kind order, with their counts.
export function reactionCounts(reactions: unknown): [string, number][] {
  const counts = (reactions as { counts?: Record<string, unknown> } | null | undefined)?.counts ?? {}
  return REACTION_KINDS.map((kind): [string, number] => [kind, num(counts[kind])]).filter(([, n]) => n > 0)
}

// The logins of an account as the profile card names them: "Discord + Google", then " · Admin".
export function loginsHint(me: Me): string {
  const linked = [me.discord === true ? 'Discord' : '', me.google === true ? 'Google' : ''].filter(Boolean).join(' + ')
  return me.admin === true ? `${linked} · Admin` : linked
}

export function loginHint(me: Me, provider: Provider): string {
  const other: Provider = provider === 'discord' ? 'google' : 'discord'
  if (me[provider] !== true) return 'Not linked'
  return me[other] === true ? 'Linked' : 'Linked · your only login'
}

// The profile page's address without its scheme: "zembra.app/u/ace".
export function pageAddress(url: unknown): string {
  return typeof url === 'string' ? url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '') : ''
}

// The first letter in upper case: a colour id as its tooltip names it.
export const capitalized = (id: string) => id.charAt(0).toUpperCase() + id.slice(1)

// How many clips the account may pin (0 hides the pin buttons); the service sends it with the account.
export const pinLimit = (me: Me) => (typeof me.pin_limit === 'number' && me.pin_limit > 0 ? me.pin_limit : 0)

export function num(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

// Pictures and videos come from the service: only https addresses are loaded, so a page never loads anything
// else; and those of the service's own origin when a test run pointed the app at a local one.
export function safeImage(url: unknown): string | null {
  if (typeof url !== 'string') return null
  try {
    const parsed = new URL(url)
    return parsed.protocol === 'https:' || parsed.origin === serviceOrigin() ? url : null
  } catch {
    return null
  }
}

// A colour from the service, used only when it is a colour: set as a style property, never as style text.
export function safeColor(value: unknown): string | undefined {
  if (typeof value !== 'string' || value === '') return undefined
  return typeof CSS !== 'undefined' && CSS.supports('color', value) ? value : undefined
}
