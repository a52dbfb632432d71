import { describe, expect, it } from 'vitest'
import { canTrim, endAt, formatTrimTime, loopTarget, startAt, withEnd, withStart } from './trim'

describe('trim range', () => {
  const range = { start: 2, end: 8 }
  it.each([
    ['start handle inside', withStart(range, 3), { start: 3, end: 8 }],
    ['start handle past the end stops half a second before it', withStart(range, 9), { start: 7.5, end: 8 }],
    ['start handle before 0', withStart(range, -4), { start: 0, end: 8 }],
    ['end handle left past the start stops half a second after it', withEnd(range, 1, 10), { start: 2, end: 2.5 }],
    ['end handle past the duration', withEnd(range, 12, 10), { start: 2, end: 10 }],
    ['I close to the end', startAt(range, 7.8), { start: 7.5, end: 8 }],
    ['O close to the start', endAt(range, 2.2), { start: 2, end: 2.5 }],
    ['a clip shorter than half a second never gets a negative start', withStart({ start: 0, end: 0.3 }, 0.2), { start: 0, end: 0.3 }],
  ])('%s', (_name, result, expected) => {
    expect(result).toEqual(expected)
  })

  it.each([
    [0, true],
    [0.3, false],
    [0.5, true],
    [30, true],
  ])('a clip of %d s can be trimmed: %s', (duration, yes) => {
    expect(canTrim(duration)).toBe(yes)
  })

  it.each([
    [5.3, '0:05.3'],
    [62, '1:02.0'],
    [0, '0:00.0'],
    [-1, '0:00.0'],
    [59.96, '1:00.0'],
    [600.04, '10:00.0'],
  ])('%d s reads %s', (seconds, text) => {
    expect(formatTrimTime(seconds)).toBe(text)
  })

  it.each([
    [5, null],
    [8, 2],
    [9, 2],
    [1.8, null],
    [1.7, 2],
  ])('looping the range at %d s goes to %j', (position, target) => {
    expect(loopTarget({ start: 2, end: 8 }, position)).toBe(target)
  })
})
