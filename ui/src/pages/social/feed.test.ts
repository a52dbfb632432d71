import { describe, expect, it } from 'vitest'
import {
  badgeChip, badgeGroups, badgeLevel, badgePips, badgeTooltip, board, boardValue, counted, elapsed, hours, levelColor,
  type Badge, type BoardKey, type LeaderRow,
} from './feed'

const MIN = 60_000

describe('elapsed and hours', () => {
  it.each([
    [30_000, 'just started'],
    [59 * MIN, '59m'],
    [60 * MIN, '1h 0m'],
    [61 * MIN, '1h 1m'],
    [(24 * 60 + 5) * MIN, '24h 5m'],
    [-5 * MIN, 'just started'],
  ])('%d ms ago shows %s', (ago, shown) => {
    expect(elapsed(1_000_000_000 - ago, 1_000_000_000)).toBe(shown)
  })

  // Only a start that can be a game still running has a time: none for 0 (1970), the future or days back.
  const NOW = Date.UTC(2026, 2, 11, 15, 30)
  it.each([
    ['25 min ago', NOW - 25 * MIN, '25m'],
    ['47 h 59 min ago', NOW - (48 * 60 - 1) * MIN, '47h 59m'],
    ['0', 0, null],
    ['an hour ahead', NOW + 60 * MIN, null],
    ['3 days ago', NOW - 3 * 24 * 60 * MIN, null],
    ['48 h 1 min ago', NOW - (48 * 60 + 1) * MIN, null],
  ])('a start %s shows %s', (_, since, shown) => {
    expect(elapsed(since, NOW)).toBe(shown)
  })

  it.each([
    [30, '0.5 h'],
    [3, '0.1 h'],
    [0, '0.1 h'],
    [594, '9.9 h'],
    [598, '10 h'],
    [600, '10 h'],
    [6000, '100 h'],
    [90_000, '1,500 h'],
  ])('%d minutes on a profile show %s', (minutes, shown) => {
    expect(hours(minutes)).toBe(shown)
  })

  it('counts with the singular for exactly one and digit grouping', () => {
    expect(counted(1, 'clip')).toBe('1 clip')
    expect(counted(0, 'clip')).toBe('0 clips')
    expect(counted(12345, 'view')).toBe('12,345 views')
  })
})

describe('the leaderboard', () => {
  it.each([
    ['shared', 1, '1 clip'],
    ['shared', 1200, '1,200 clips'],
    ['reactions', 2, '2 reactions'],
    ['minutes', 0, '0 h'],
    ['minutes', 30, '0.5 h'],
    ['minutes', 120, '2 h'],
    ['minutes', 599, '10 h'],
    ['minutes', 600, '10 h'],
    ['minutes', 90_000, '1,500 h'],
  ] as const)('%s %d shows %s', (key, value, shown) => {
    expect(boardValue(key, value)).toBe(shown)
  })

  const user = (name: string, you = false) => ({ id: name, name, you })

  it('sorts by value, equal values by name; leaves out hidden values; the leader gets the trophy', () => {
    const rows = [
      { user: user('Cy'), shared: 3, minutes: null },
      { user: user('Ace', true), shared: 5 },
      { user: user('Bo'), shared: 3, minutes: 50 },
    ]
    const shared = board(rows, 'shared')
    expect(shared.map((e) => e.row.user?.name)).toEqual(['Ace', 'Bo', 'Cy'])
    expect(shared.map((e) => [e.rank, e.trophy, e.highlight])).toEqual([[1, true, true], [2, false, false], [2, false, false]])
    expect(shared.map((e) => e.share)).toEqual([1, 0.6, 0.6])
    expect(board(rows, 'minutes').map((e) => e.row.user?.name)).toEqual(['Bo'])
    expect(board(rows, 'reactions')).toEqual([])
  })

  it('a leader with 0 is number 1 without the trophy or highlight; bars divide by at least 1', () => {
    const zero = board([{ user: user('Bo'), reactions: 0 }, { user: user('Ace', true), reactions: 0 }], 'reactions')
    expect(zero.map((e) => [e.row.user?.name, e.rank, e.trophy, e.highlight, e.share])).toEqual([
      ['Ace', 1, false, true, 0],
      ['Bo', 1, false, false, 0],
    ])
  })

  it('ties share one rank, the next value takes its position; values that read the same are a tie', () => {
    const cases: [LeaderRow[], BoardKey, [string, number, boolean][]][] = [
      [[{ user: user('Cy'), shared: 5 }, { user: user('Bo'), shared: 5 }, { user: user('Di'), shared: 2 }, { user: user('Ed'), shared: 2 }, { user: user('Fy'), shared: 1 }],
        'shared', [['Bo', 1, true], ['Cy', 1, true], ['Di', 3, false], ['Ed', 3, false], ['Fy', 5, false]]],
      // 595 and 594 minutes both read "9.9 h": one rank, ordered by name.
      [[{ user: user('Bo'), minutes: 595 }, { user: user('Ace'), minutes: 594 }, { user: user('Cy'), minutes: 6000 }],
        'minutes', [['Cy', 1, true], ['Ace', 2, false], ['Bo', 2, false]]],
      [[{ user: user('Bo'), reactions: 3 }, { user: user('Ace'), reactions: 1 }, { user: user('Cy'), reactions: 1 }],
        'reactions', [['Bo', 1, true], ['Ace', 2, false], ['Cy', 2, false]]],
    ]
    for (const [rows, key, expected] of cases) {
      const entries = board(rows, key)
      expect(entries.map((e) => [e.row.user?.name, e.rank, e.trophy])).toEqual(expected)
      expect(entries.every((e) => e.share <= 1)).toBe(true)
    }
  })
})

describe('badges', () => {
  const badge = (extra: Partial<Badge>): Badge => ({ kind: 'milestone', name: 'Clipper', tier: 0, max: 3, tier_name: '', rarity: 12, ...extra })

  it('groups in display order and leaves unknown kinds out', () => {
    const groups = badgeGroups([badge({ kind: 'fun', id: 'a' }), badge({ kind: 'other' }), badge({ id: 'b' }), badge({ id: 'c' })])
    expect(groups.map((g) => [g.label, g.badges.length])).toEqual([['Milestones', 2], ['Secret', 1]])
  })

  it.each([
    [{ tier: 0, level: 'ruby' }, 'locked'],
    [{ tier: 1, level: 'ruby' }, 'ruby'],
    [{ tier: 1, single: true }, 'special'],
    [{ tier: 1 }, 'bronze'],
    [{ tier: 2 }, 'silver'],
    [{ tier: 3 }, 'gold'],
    [{ tier: 4 }, 'other'],
  ])('%j is drawn as %s', (extra, level) => {
    expect(badgeLevel(badge(extra))).toBe(level)
  })

  it('colours levels, unknown ones grey', () => {
    expect(levelColor('bronze')).toBe('#cd7f4f')
    expect(levelColor('opal')).toBe('#f0abfc')
    expect(levelColor('mystery')).toBe('#a1a1aa')
    expect(levelColor('constructor')).toBe('#a1a1aa')
  })

  it.each([
    [{ tier: 0, secret: true }, 'Secret', ''],
    [{ tier: 0 }, 'Locked', ''],
    [{ tier: 1, single: true, max: 1 }, 'Unlocked', 'special'],
    [{ tier: 3, tier_name: 'Gold' }, 'Gold · max', 'gold'],
    [{ tier: 2, tier_name: 'Silver' }, 'Silver', 'silver'],
    [{ tier: 5, max: 6, tier_name: 'Opal' }, 'Opal', ''],
  ])('%j has the chip %s', (extra, label, tone) => {
    expect(badgeChip(badge(extra))).toEqual({ label, tone })
  })

  it('lights the first tier pips of an earned badge with tiers', () => {
    expect(badgePips(badge({ tier: 2 }))).toEqual([true, true, false])
    expect(badgePips(badge({ tier: 0 }))).toEqual([])
    expect(badgePips(badge({ tier: 1, single: true }))).toEqual([])
    expect(badgePips(badge({ tier: 1, max: 1 }))).toEqual([])
  })

  it('writes the tooltip line by line', () => {
    const locked = badge({ what: 'Share 10 clips', progress: { value: 4, next: 10 } })
    expect(badgeTooltip(locked)).toBe('Clipper\nShare 10 clips\n4 / 10 to unlock\n12% of players have it')
    const unlocked = Date.UTC(2026, 0, 15, 12)
    const silver = badge({ tier: 2, tier_name: 'Silver', what: 'Share clips', progress: { value: 1500, next: 2000 }, unlocked })
    expect(badgeTooltip(silver).split('\n')).toEqual([
      'Clipper · Silver',
      'Share clips',
      '1,500 / 2,000 to the next tier',
      expect.stringMatching(/^Unlocked .*2026/),
      '12% of players have it',
    ])
  })
})
