// Reactions and feed items without a screen: the expected record of a toggle, the buttons' tooltips, the words
// of a shared clip's line, and the player's stored settings and formats.
import { REACTION_KINDS } from '../../api'
import { num } from '../account/account'

export type ReactionKind = (typeof REACTION_KINDS)[number]

// A share's reactions as the service sends them: counts per kind, the user's own kinds, and, where given, the
// names per kind and the reactions from the web page per kind.
export interface Reactions {
  counts?: Record<string, unknown>
  mine?: unknown
  who?: Record<string, unknown>
  web?: Record<string, unknown>
  [key: string]: unknown
}

export interface FeedUser {
  id?: string
  name?: string
  avatar?: string | null
  color?: string | null
  [key: string]: unknown
}

// One shared clip as the service delivers it in feeds and profiles.
export interface FeedItem {
  id: string
  title?: unknown
  game?: unknown
  created?: unknown
  views?: unknown
  url?: unknown
  video?: unknown
  thumb?: unknown
  duration?: unknown
  user?: FeedUser | null
  reactions?: Reactions | null
  mine?: unknown
  [key: string]: unknown
}

export const text = (value: unknown): string => (typeof value === 'string' ? value : '')

function names(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((n): n is string => typeof n === 'string') : []
}

export const mineOf = (r: Reactions | null | undefined): string[] => names(r?.mine)
export const countOf = (r: Reactions | null | undefined, kind: string): number => num(r?.counts?.[kind])

// What the record will be once the service has taken the toggle: the kind's count one lower (had it) or higher,
// the kind out of or into `mine`, and "You" out of the kind's names or first among them.
export function toggledReactions(r: Reactions | null | undefined, kind: string): Reactions {
  const before = r ?? {}
  const had = mineOf(before).includes(kind)
  const next: Reactions = {
    ...before,
    counts: { ...(before.counts ?? {}), [kind]: Math.max(0, countOf(before, kind) + (had ? -1 : 1)) },
    mine: had ? mineOf(before).filter((k) => k !== kind) : [...mineOf(before), kind],
  }
  if (before.who && typeof before.who === 'object') {
    const list = names(before.who[kind]).filter((n) => n !== 'You')
    next.who = { ...before.who, [kind]: had ? list : ['You', ...list] }
  }
  return next
}

// "L: {count}", "L: Ace", "L: Ace, Bo and 2 on the web", or just L.
export function reactionTooltip(r: Reactions | null | undefined, kind: string, label: string): string {
  const list = names(r?.who?.[kind])
  const web = num(r?.web?.[kind])
  if (web > 0) list.push(`${web} on the web`)
  if (list.length === 0) {
    const count = countOf(r, kind)
    return count > 0 ? `${label}: ${count}` : label
  }
  if (list.length === 1) return `${label}: ${list[0]}`
  return `${label}: ${list.slice(0, -1).join(', ')} and ${list[list.length - 1]}`
}

export const REPORT_NOTE_MAX = 500

// Speeds of the player, in the order a click moves through them.
export const SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2] as const

export const nextSpeed = (speed: number): number => SPEEDS[(SPEEDS.indexOf(speed as (typeof SPEEDS)[number]) + 1) % SPEEDS.length]

// Whole seconds rounded down, as m:ss.
export function clock(seconds: number): string {
  const whole = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0))
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}

// The volume a step of the arrow keys leads to: rounded to tenths, within 0..1.
export const stepVolume = (volume: number, step: number): number => Math.min(1, Math.max(0, Math.round((volume + step) * 10) / 10))

export const views = (n: number) => `${n} ${n === 1 ? 'view' : 'views'}`
