import { describe, expect, it } from 'vitest'
import type { Clip } from '../../api'
import { menuPosition, keyName } from './ContextMenu'
import {
  GRID, cardTitle, gamesOf, gridGeometry, gridLayout, groupByDay, itemsInView, normaliseSlug, percentOf, rangeBetween,
  renameNotice, visibleClips,
} from './library'

const now = new Date(2026, 2, 11, 15, 30).getTime()
const at = (d: number, h = 12) => new Date(2026, 2, d, h).getTime()

function clip(name: string, created: number, game: string | null = null): Clip {
  return { path: `/c/${name}.mp4`, name, size: 1, created, duration: 10, favorite: false, thumb: null, game, moment: null, squad_from: null }
}

const clips = [
  clip('Ace', at(11, 14), 'Valorant'),
  clip('Clutch', at(11, 9), 'Rocket League'),
  clip('Mirage retake', at(10), 'Counter-Strike 2'),
  clip('desk', at(9)),
  clip('Ace again', at(9), 'Valorant'),
  clip('Old', at(11, 8)),
]

describe('card titles', () => {
  it.each([
    // The game written beneath leaves the title; the time that tells the clips apart stays whole.
    ['VALORANT 2026-11-19 21-04-33', 'VALORANT', ['2026-11-19 21-04-33', '']],
    ['Counter-Strike 2 2026-11-19 21-04-33', 'Counter-Strike 2', ['2026-11-19 21-04-33', '']],
    // A long name keeps its end, whatever is cut from its start.
    ['The clutch on Mirage that nobody believed 2026-11-19', null, ['The clutch on Mirage that nobody believed ', '2026-11-19']],
    // Not the game's name at the start: nothing is left out.
    ['Ace', 'Valorant', ['Ace', '']],
    ['VALORANTISH 2026', 'VALORANT', ['VALORANTISH 2026', '']],
    ['VALORANT', 'VALORANT', ['VALORANT', '']],
  ])('%s (game %s)', (name, game, [head, tail]) => {
    expect(cardTitle(name, game)).toEqual({ head, tail })
  })
})

describe('day grouping', () => {
  it('groups consecutive clips by their day label, keeping the list order', () => {
    expect(groupByDay(clips, now).map((g) => [g.label, g.clips.map((c) => c.name)])).toEqual([
      ['Today', ['Ace', 'Clutch']],
      ['Yesterday', ['Mirage retake']],
      ['Monday', ['desk', 'Ace again']],
      // Out of order in the list: a clip of today after older ones starts a group of its own.
      ['Today', ['Old']],
    ])
  })
})

describe('games and filters', () => {
  it('counts games, most clips first, then by name; clips without a game are left out', () => {
    expect(gamesOf(clips)).toEqual([
      { game: 'Valorant', count: 2 },
      { game: 'Counter-Strike 2', count: 1 },
      { game: 'Rocket League', count: 1 },
    ])
  })

  it.each([
    ['no filter', '', '', ['Ace', 'Clutch', 'Mirage retake', 'desk', 'Ace again', 'Old']],
    ['a game', 'Valorant', '', ['Ace', 'Ace again']],
    ['a name, any case, trimmed', '', '  ACE ', ['Ace', 'Ace again']],
    ['the game name matches too', '', 'rocket', ['Clutch']],
    ['game and search together', 'Valorant', 'again', ['Ace again']],
    ['nothing', 'Valorant', 'mirage', []],
  ])('%s', (_name, game, search, names) => {
    expect(visibleClips(clips, game, search).map((c) => c.name)).toEqual(names)
  })
})

describe('range selection', () => {
  const paths = clips.map((c) => c.path)
  it.each([
    ['forwards', paths[1], paths[3], paths.slice(1, 4)],
    ['backwards', paths[4], paths[2], paths.slice(2, 5)],
    ['the anchor alone', paths[2], paths[2], [paths[2]]],
    ['an anchor hidden by a filter', '/c/gone.mp4', paths[2], null],
  ])('%s', (_name, anchor, clicked, expected) => {
    expect(rangeBetween(clips, anchor, clicked)).toEqual(expected)
  })
})

describe('grid geometry', () => {
  it.each([
    // width, card size → columns, card width
    [1000, 250, 3, (1000 - 36) / 3],
    [1054, 250, 4, (1054 - 54) / 4],
    [300, 440, 1, 300],
    [160, 160, 1, 160],
  ])('%d px wide with cards of at least %d px: %d columns', (width, size, columns, cardWidth) => {
    const g = gridGeometry(width, size)
    expect(g.columns).toBe(columns)
    expect(g.cardWidth).toBeCloseTo(cardWidth)
    expect(g.rowHeight).toBe(Math.round((cardWidth * 9) / 16) + GRID.textHeight)
  })

  it('lays out headers and rows and finds those in view', () => {
    const geometry = { columns: 2, cardWidth: 100, rowHeight: 100 }
    const layout = gridLayout(groupByDay(clips, now), geometry)
    const summary = layout.items.map((i) => (i.kind === 'header' ? `${i.label}@${i.top}` : `${i.clips.length}@${i.top}`))
    expect(summary).toEqual(['Today@0', '2@44', 'Yesterday@180', '1@224', 'Monday@360', '2@404', 'Today@540', '1@584'])
    expect(layout.height).toBe(584 + 124)
    const shown = itemsInView(layout, 200, 400, geometry.rowHeight).map((i) => i.top)
    expect(shown).toEqual([180, 224, 360])
    expect(itemsInView(layout, 5000, 6000, 100)).toEqual([])
  })
})

describe('small rules', () => {
  it.each([
    ['  Ace on  Mirage ', 'ace-on-mirage'],
    ['ACE', 'ace'],
    ['   ', ''],
    ['a\tb\nc', 'a-b-c'],
  ])('link name %j → %j', (text, slug) => {
    expect(normaliseSlug(text)).toBe(slug)
  })

  it.each([
    ['Ace', 'Ace', null],
    ['  Ace  ', 'Ace', null],
    ['../../x', 'x', 'Renamed to "x": file names can\'t use some of those characters'],
    ['Match 1: win?', 'Match 1 win', 'Renamed to "Match 1 win": file names can\'t use some of those characters'],
  ])('renaming to %j as %j tells %j', (typed, stored, notice) => {
    expect(renameNotice(typed, stored)).toBe(notice)
  })

  it.each([
    [0, 0, 100],
    [5, 0, 100],
    [0, 200, 0],
    [50, 200, 25],
    [300, 200, 100],
  ])('upload %d of %d bytes is %d %%', (sent, total, percent) => {
    expect(percentOf(sent, total)).toBe(percent)
  })

  it.each([
    // pointer, menu size, window → position
    ['room everywhere', [100, 100], { left: 100, top: 100 }],
    ['near the right edge: opens to the left', [950, 100], { left: 950 - 220, top: 100 }],
    ['near the bottom-right corner: up and left', [950, 700], { left: 730, top: 700 - 300 }],
    ['never past the top-left margin', [150, 200], { left: 150, top: 8 }],
  ])('menu: %s', (_name, [x, y], expected) => {
    const [w, h] = _name.includes('top-left') ? [220, 600] : [220, 300]
    expect(menuPosition(x, y, w, h, 1000, 750)).toEqual(expected)
  })

  it.each([
    [{ key: 'F', ctrlKey: false }, 'f'],
    [{ key: 'c', ctrlKey: true }, 'Ctrl+c'],
    [{ key: 'F2', ctrlKey: false }, 'F2'],
    [{ key: 'Delete', ctrlKey: false }, 'Delete'],
  ])('key %j is named %s', (e, name) => {
    expect(keyName(e)).toBe(name)
  })
})
