// The clip library's derived lists and its grid geometry, kept apart from the screen so they can be tested
// as tables.
import { dayLabel, errorText, startOfDay, type Clip } from '../../api'

export interface GameCount {
  game: string
  count: number
}

// Games among the clips, most clips first, then by name in the locale's order.
export function gamesOf(clips: readonly Clip[]): GameCount[] {
  const counts = new Map<string, number>()
  for (const clip of clips) {
    if (clip.game) counts.set(clip.game, (counts.get(clip.game) ?? 0) + 1)
  }
  return [...counts]
    .map(([game, count]) => ({ game, count }))
    .sort((a, b) => b.count - a.count || a.game.localeCompare(b.game))
}

export function visibleClips(clips: readonly Clip[], game: string, search: string): Clip[] {
  const needle = search.trim().toLowerCase()
  return clips.filter((clip) => {
    if (game && clip.game !== game) return false
    if (!needle) return true
    return clip.name.toLowerCase().includes(needle) || (clip.game ?? '').toLowerCase().includes(needle)
  })
}

// What a card's title shows of a clip's name, as the start that may be cut and the end that always shows. Names
// of one game differ in their ends (the time of the save), so a name starting with the game written beneath it
// leaves the game out, and a long name is cut in its middle rather than at its end.
export const TITLE_TAIL = 10

export function cardTitle(name: string, game: string | null): { head: string; tail: string } {
  let text = name
  if (game && name.startsWith(`${game} `) && name.length > game.length + 1) text = name.slice(game.length + 1)
  if (text.length <= TITLE_TAIL * 2) return { head: text, tail: '' }
  return { head: text.slice(0, -TITLE_TAIL), tail: text.slice(-TITLE_TAIL) }
}

export interface DayGroup {
  label: string
  clips: Clip[]
}

// Consecutive clips with the same day label share a group; the list order is kept.
export function groupByDay(clips: readonly Clip[], now: number = Date.now()): DayGroup[] {
  const groups: DayGroup[] = []
  let lastDay = NaN
  for (const clip of clips) {
    const day = startOfDay(clip.created)
    const last = groups[groups.length - 1]
    // A clip of the same calendar day as the one before needs no new label.
    if (last && day === lastDay) {
      last.clips.push(clip)
      continue
    }
    lastDay = day
    const label = dayLabel(clip.created, now)
    if (last && last.label === label) last.clips.push(clip)
    else groups.push({ label, clips: [clip] })
  }
  return groups
}

// Shift+click: everything between the anchor and the clicked clip joins the selection. Null when either is
// not visible, in which case the caller toggles the clicked clip alone.
export function rangeBetween(visible: readonly Clip[], anchor: string, clicked: string): string[] | null {
  const a = visible.findIndex((c) => c.path === anchor)
  const b = visible.findIndex((c) => c.path === clicked)
  if (a < 0 || b < 0) return null
  const [from, to] = a <= b ? [a, b] : [b, a]
  return visible.slice(from, to + 1).map((c) => c.path)
}

export const GRID = {
  columnGap: 18,
  rowGap: 24,
  headerHeight: 44,
  // Name line, meta line and the space between them and the picture.
  textHeight: 54,
  sectionGap: 12,
} as const

export interface GridGeometry {
  columns: number
  cardWidth: number
  rowHeight: number
}

export function gridGeometry(width: number, cardSize: number): GridGeometry {
  const usable = Math.max(1, width)
  const columns = Math.max(1, Math.floor((usable + GRID.columnGap) / (cardSize + GRID.columnGap)))
  const cardWidth = (usable - (columns - 1) * GRID.columnGap) / columns
  return { columns, cardWidth, rowHeight: Math.round((cardWidth * 9) / 16) + GRID.textHeight }
}

export type GridItem =
  | { kind: 'header'; key: string; top: number; label: string; count: number }
  | { kind: 'row'; key: string; top: number; clips: Clip[] }

export interface GridLayout {
  items: GridItem[]
  height: number
}

// Every header and row with its top offset, so the screen can draw only the ones in view.
export function gridLayout(groups: readonly DayGroup[], geometry: GridGeometry): GridLayout {
  const items: GridItem[] = []
  let top = 0
  groups.forEach((group, g) => {
    if (g > 0) top += GRID.sectionGap
    items.push({ kind: 'header', key: `h${g}:${group.label}`, top, label: group.label, count: group.clips.length })
    top += GRID.headerHeight
    for (let i = 0; i < group.clips.length; i += geometry.columns) {
      const row = group.clips.slice(i, i + geometry.columns)
      items.push({ kind: 'row', key: `r${g}:${row[0].path}`, top, clips: row })
      top += geometry.rowHeight + GRID.rowGap
    }
  })
  return { items, height: top }
}

// The items that overlap the band [from, to), found by binary search over the sorted tops.
export function itemsInView(layout: GridLayout, from: number, to: number, rowHeight: number): GridItem[] {
  const { items } = layout
  let lo = 0
  let hi = items.length
  while (lo < hi) {
    const mid = (lo + hi) >> 1
    const item = items[mid]
    const bottom = item.top + (item.kind === 'header' ? GRID.headerHeight : rowHeight)
    if (bottom <= from) lo = mid + 1
    else hi = mid
  }
  const out: GridItem[] = []
  for (let i = lo; i < items.length && items[i].top < to; i++) out.push(items[i])
  return out
}

// The link name as the service stores it: trimmed, lower case, runs of white space as one dash.
export function normaliseSlug(text: string): string {
  return text.trim().toLowerCase().replace(/\s+/g, '-')
}

// What to tell after a rename: nothing when the clip took the name as typed, else the name it got (a file name
// cannot hold some characters, nor start with a dot).
export function renameNotice(typed: string, stored: string): string | null {
  return stored === typed.trim() ? null : `Renamed to "${stored}": file names can't use some of those characters`
}

export function plural(n: number): string {
  return n === 1 ? '' : 's'
}

// Upload percent; a total of 0 (an empty file) counts as complete rather than as no number at all.
export function percentOf(sent: number, total: number): number {
  if (!(total > 0)) return 100
  return Math.min(100, Math.max(0, (sent / total) * 100))
}

// Every clip command answers a clip whose file was deleted outside the app in these words (sharing with a capital
// letter, an upload that lost the file with the reason after them): such a clip leaves the library.
export function isClipGone(reason: unknown): boolean {
  return /^the clip no longer exists\b/i.test(errorText(reason))
}

export const CLIP_GONE_TOAST = 'That clip is no longer on disk'

// What a bulk action says of the clips it found gone.
export function goneToast(n: number): string {
  return n === 1 ? CLIP_GONE_TOAST : `${n} clips are no longer on disk`
}
