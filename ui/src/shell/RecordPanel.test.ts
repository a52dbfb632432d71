import { describe, expect, it } from 'vitest'
import { clipLengthText, heldText, replayState } from './RecordPanel'

describe('record panel', () => {
  it.each([
    [30, '30 s'],
    [60, '60 s'],
    [90, '90 s'],
    [120, '2 min'],
    [300, '5 min'],
  ])('a clip length of %d reads "last %s"', (seconds, text) => {
    expect(clipLengthText(seconds)).toBe(text)
  })

  it.each([
    [30, 0, '0 s of 30 s recorded'],
    [30, 12, '12 s of 30 s recorded'],
    [30, 30, 'last 30 s'],
    [30, 34, 'last 30 s'],
    [120, 61, '61 s of 2 min recorded'],
    [30, undefined, 'last 30 s'],
  ])('a %d s clip with %s s held reads "%s"', (clip, held, text) => {
    expect(heldText(clip, held)).toBe(text)
  })

  const base = { encoder: null, error: '', buffer_mb: 0, game: null }
  it.each([
    [{ ...base, recording: true, paused_for: null }, 'on'],
    [{ ...base, recording: false, paused_for: 'Valorant' }, 'paused'],
    [{ ...base, recording: false, paused_for: null }, 'off'],
  ])('%j is %s', (status, state) => {
    expect(replayState(status)).toBe(state)
  })
})
