import { describe, expect, it } from 'vitest'
import { clock, nextSpeed, reactionTooltip, stepVolume, toggledReactions } from './reactions'

describe('the expected record of a toggle', () => {
  it('adds the kind: one more, into mine, "You" first among its names', () => {
    const before = { counts: { fire: 2, lol: 1 }, mine: ['lol'], who: { fire: ['Ace', 'Bo'], lol: ['You'] } }
    expect(toggledReactions(before, 'fire')).toEqual({
      counts: { fire: 3, lol: 1 },
      mine: ['lol', 'fire'],
      who: { fire: ['You', 'Ace', 'Bo'], lol: ['You'] },
    })
    expect(before.counts.fire).toBe(2)
  })

  it('takes the kind back: one less, out of mine and out of its names', () => {
    expect(toggledReactions({ counts: { skull: 1 }, mine: ['skull'], who: { skull: ['You'] }, web: { skull: 4 } }, 'skull')).toEqual({
      counts: { skull: 0 },
      mine: [],
      who: { skull: [] },
      web: { skull: 4 },
    })
  })

  it('starts from nothing and leaves names out when the service sends none', () => {
    expect(toggledReactions(null, 'lol')).toEqual({ counts: { lol: 1 }, mine: ['lol'] })
    expect(toggledReactions({ counts: { lol: 'x' }, mine: 'lol' }, 'lol')).toEqual({ counts: { lol: 1 }, mine: ['lol'] })
  })
})

describe('the tooltip of a reaction', () => {
  it.each([
    [{}, 'Fire'],
    [{ counts: { fire: 3 } }, 'Fire: 3'],
    [{ counts: { fire: 1 }, who: { fire: ['Ace'] } }, 'Fire: Ace'],
    [{ who: { fire: ['You'] }, web: { fire: 2 } }, 'Fire: You and 2 on the web'],
    [{ who: { fire: ['Ace', 'Bo', 'Cy'] } }, 'Fire: Ace, Bo and Cy'],
    [{ who: { fire: [] }, web: { fire: 1 } }, 'Fire: 1 on the web'],
  ])('%j reads %j', (reactions, tooltip) => expect(reactionTooltip(reactions, 'fire', 'Fire')).toBe(tooltip))
})

describe('the player', () => {
  it('moves through the speeds and wraps from 2 to 0.5', () => {
    const seen = [1]
    for (let i = 0; i < 6; i++) seen.push(nextSpeed(seen[seen.length - 1]))
    expect(seen).toEqual([1, 1.25, 1.5, 2, 0.5, 0.75, 1])
  })

  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [61, '1:01'],
    [600, '10:00'],
    [Number.NaN, '0:00'],
  ])('%d s reads %s', (s, text) => expect(clock(s)).toBe(text))

  it('steps the volume in tenths within 0..1', () => {
    expect(stepVolume(0, 0.1)).toBe(0.1)
    expect(stepVolume(0.25, 0.1)).toBe(0.4)
    expect(stepVolume(0.95, 0.1)).toBe(1)
    expect(stepVolume(0.05, -0.1)).toBe(0)
  })
})
