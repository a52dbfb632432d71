// The Feed, profile and Badges pages' rules that need no screen: elapsed and hours texts, the leaderboard's
// boards, and the badges' groups, colour levels, chips and tooltips.
import { num } from '../account/account'
import { text, type FeedUser } from './reactions'

const GROUPING = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 })
const LONG_DATE = new Intl.DateTimeFormat(undefined, { year: 'numeric', month: 'long', day: 'numeric' })

// A whole number with digit grouping: "1,234".
export const grouped = (n: number): string => GROUPING.format(n)

// "{n} clip" for exactly 1, else "{n} clips", n grouped.
export const counted = (n: number, one: string): string => `${grouped(n)} ${one}${n === 1 ? '' : 's'}`

const oneDecimal = (n: number) => n.toFixed(1).replace(/\.0$/, '')

// A start further back than this is no game still running but a missing or broken time (0 reads as 1970).
const LONGEST_PLAY_MS = 48 * 3_600_000
// The service's clock and this PC's may be a little apart: a start just ahead of ours has just happened.
const CLOCKS_APART_MS = 5 * 60_000

// How long since `since`: "just started", "59m", "1h 1m"; null when `since` is no believable start time (too
// far back or ahead), and then the game is shown without it.
export function elapsed(since: number, now: number): string | null {
  if (!(since > now - LONGEST_PLAY_MS && since <= now + CLOCKS_APART_MS)) return null
  const minutes = Math.floor((now - since) / 60_000)
  if (minutes < 1) return 'just started'
  if (minutes < 60) return `${minutes}m`
  return `${Math.floor(minutes / 60)}h ${minutes % 60}m`
}

// Play time on a profile: "0.1 h" at the least, one decimal below 10 hours, whole hours from there.
export function hours(minutes: number): string {
  const h = minutes / 60
  if (h < 0.1) return '0.1 h'
  if (h < 10) {
    const shown = oneDecimal(h)
    // 9.96 h rounds up to 10: from there on whole hours.
    if (shown !== '10') return `${shown} h`
  }
  return `${grouped(Math.round(h))} h`
}

// ---- Leaderboard ----

export const BOARDS = [
  { key: 'shared', title: 'Clips shared', empty: 'Nobody shows their shared clips.' },
  { key: 'reactions', title: 'Reactions', empty: 'Nobody shows their reactions.' },
  { key: 'minutes', title: 'Hours played', empty: 'Nobody shows their play time.' },
] as const
export type BoardKey = (typeof BOARDS)[number]['key']

export interface LeaderRow {
  user?: FeedUser | null
  shared?: number | null
  reactions?: number | null
  minutes?: number | null
  [key: string]: unknown
}

// A value in its board's form.
export function boardValue(key: BoardKey, value: number): string {
  if (key === 'shared') return counted(value, 'clip')
  if (key === 'reactions') return counted(value, 'reaction')
  return value < 600 ? `${oneDecimal(value / 60)} h` : `${grouped(Math.round(value / 60))} h`
}

export interface BoardEntry {
  row: LeaderRow
  value: number
  rank: number      // shared by rows whose values read the same
  trophy: boolean   // a leader above 0, shown with a trophy instead of 1
  share: number     // the bar's length, 0..1
  highlight: boolean
}

const byName = new Intl.Collator()

// One board: the rows that show the key's value, largest first. Values that read the same (594 and 595 minutes
// are both "9.9 h") are a tie: ordered by name, with one rank, the position of the first of them.
export function board(rows: LeaderRow[], key: BoardKey): BoardEntry[] {
  const shown = rows
    .filter((row) => typeof row[key] === 'number' && Number.isFinite(row[key]))
    .map((row) => ({ row, value: row[key] as number, reads: boardValue(key, row[key] as number) }))
    .sort((a, b) => (a.reads === b.reads ? byName.compare(text(a.row.user?.name), text(b.row.user?.name)) : b.value - a.value))
  const largest = Math.max(1, ...shown.map((entry) => entry.value))
  let rank = 0
  return shown.map(({ row, value, reads }, i) => {
    if (i === 0 || reads !== shown[i - 1].reads) rank = i + 1
    const leader = rank === 1 && value > 0
    return { row, value, rank, trophy: leader, share: value / largest, highlight: leader || row.user?.you === true }
  })
}

// Rows that are records; others are left out.
export const leaderRows = (value: unknown): LeaderRow[] =>
  Array.isArray(value) ? value.filter((r): r is LeaderRow => !!r && typeof r === 'object') : []

// ---- Badges ----

export interface Badge {
  id?: unknown
  kind?: unknown
  name?: unknown
  what?: unknown
  icon?: unknown
  tier?: unknown
  max?: unknown
  tier_name?: unknown
  level?: unknown
  single?: unknown
  secret?: unknown
  progress?: { value?: unknown; next?: unknown } | null
  unlocked?: unknown
  rarity?: unknown
  [key: string]: unknown
}

export const BADGE_GROUPS = [
  { kind: 'milestone', label: 'Milestones', hint: 'Bronze, silver and gold as the numbers grow' },
  { kind: 'squad', label: 'Squad', hint: 'For playing with your squad' },
  { kind: 'fun', label: 'Secret', hint: 'Hidden until you find them' },
] as const

// The groups that have badges, each with its badges in the order received. Badges of other kinds are not shown.
export function badgeGroups(badges: Badge[]) {
  return BADGE_GROUPS.map((group) => ({ ...group, badges: badges.filter((b) => b.kind === group.kind) })).filter(
    (group) => group.badges.length > 0,
  )
}

export const badgeList = (value: unknown): Badge[] =>
  Array.isArray(value) ? value.filter((b): b is Badge => !!b && typeof b === 'object') : []

export const shownBadges = (badges: Badge[]): Badge[] => badges.filter((b) => BADGE_GROUPS.some((g) => g.kind === b.kind))

export const earned = (badge: Badge): boolean => num(badge.tier) > 0

export const LEVEL_COLORS: Record<string, string> = {
  bronze: '#cd7f4f',
  silver: '#cbd5e1',
  gold: '#facc15',
  special: 'var(--accent)',
  platinum: '#a5f3fc',
  diamond: '#93c5fd',
  emerald: '#34d399',
  ruby: '#fb7185',
  opal: '#f0abfc',
}
export const OTHER_LEVEL_COLOR = '#a1a1aa'

const TIER_LEVELS = ['', 'bronze', 'silver', 'gold']

// The colour level of a badge: locked, its own level, special for a single badge, else by tier.
export function badgeLevel(badge: Badge): string {
  const tier = num(badge.tier)
  if (tier <= 0) return 'locked'
  if (typeof badge.level === 'string' && badge.level !== '') return badge.level
  if (badge.single === true) return 'special'
  return TIER_LEVELS[tier] ?? 'other'
}

export function levelColor(level: string): string {
  return Object.hasOwn(LEVEL_COLORS, level) ? LEVEL_COLORS[level] : OTHER_LEVEL_COLOR
}

// The status chip of a badge card, and the tier colour it is drawn in ('' for plain).
export function badgeChip(badge: Badge): { label: string; tone: string } {
  const tier = num(badge.tier)
  const tierName = text(badge.tier_name)
  if (tier <= 0) return { label: badge.secret === true ? 'Secret' : 'Locked', tone: '' }
  if (badge.single === true) return { label: 'Unlocked', tone: 'special' }
  const tone = TIER_LEVELS[tier] ?? ''
  return { label: tier === num(badge.max) ? `${tierName} · max` : tierName, tone }
}

// Progress towards the next tier, when the badge has a next step.
export function badgeProgress(badge: Badge): { value: number; next: number; share: number } | null {
  const p = badge.progress
  if (!p || typeof p !== 'object' || typeof p.next !== 'number') return null
  const value = num(p.value)
  const share = p.next > 0 ? Math.min(1, Math.max(0, value / p.next)) : 1
  return { value, next: p.next, share }
}

// The lit and unlit pips under an earned badge with tiers: as many as `max`, the first `tier` lit.
export function badgePips(badge: Badge): boolean[] {
  const max = num(badge.max)
  if (badge.single === true || !earned(badge) || max <= 1) return []
  return Array.from({ length: Math.min(max, 10) }, (_, i) => i < num(badge.tier))
}

export const formatDay = (ms: number): string => LONG_DATE.format(ms)

export const unlockedAt = (badge: Badge): number | null =>
  earned(badge) && typeof badge.unlocked === 'number' && Number.isFinite(badge.unlocked) ? badge.unlocked : null

// The emblem's tooltip, one line each.
export function badgeTooltip(badge: Badge): string {
  const lines: string[] = []
  const tierName = text(badge.tier_name)
  lines.push(tierName ? `${text(badge.name)} · ${tierName}` : text(badge.name))
  if (text(badge.what)) lines.push(text(badge.what))
  const progress = badgeProgress(badge)
  if (progress) {
    lines.push(`${grouped(progress.value)} / ${grouped(progress.next)} ${earned(badge) ? 'to the next tier' : 'to unlock'}`)
  }
  const when = unlockedAt(badge)
  if (when !== null) lines.push(`Unlocked ${formatDay(when)}`)
  lines.push(`${num(badge.rarity)}% of players have it`)
  return lines.join('\n')
}
