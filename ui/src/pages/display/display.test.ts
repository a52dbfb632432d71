import { describe, expect, it } from 'vitest'
import { EMPTY_CONFIG, SLIDERS, readConfig, settingsOf, withMonitor, withNewPreset, withPreset, withoutPreset } from './display'

const format = (key: string, value: number) => SLIDERS.find((s) => s.key === key)!.format(value)

describe('slider values as the screen shows them', () => {
  it.each([
    ['gamma', 1.5, '1.50'],
    ['gamma', 0.5, '0.50'],
    ['brightness', -0.08, '-8'],
    ['brightness', 0.02, '+2'],
    ['brightness', 0, '0'],
    ['brightness', -0.001, '0'],
    ['contrast', 0.95, '95%'],
    ['contrast', 1.2, '120%'],
    ['temperature', 6500, '6500 K'],
  ])('%s %d reads %s', (key, value, shown) => {
    expect(format(key, value)).toBe(shown)
  })
})

describe('edits', () => {
  it('a monitor without an entry has the defaults, and an edit makes them its entry', () => {
    expect(settingsOf(EMPTY_CONFIG, 'DP-1')).toEqual({
      on: false, gamma: 1, brightness: 0, contrast: 1, temperature: 6500, preset: 'normal', only_in_game: false,
    })
    const on = withMonitor(EMPTY_CONFIG, 'DP-1', { on: true })
    expect(on.monitors['DP-1']).toEqual({ ...settingsOf(EMPTY_CONFIG, 'DP-1'), on: true })
    expect(EMPTY_CONFIG.monitors).toEqual({})
  })

  it('a new preset takes the trimmed name cut to 30 characters and the monitor then names it', () => {
    const night = withPreset(EMPTY_CONFIG, 'DP-1', { id: 'night', gamma: 1, brightness: -0.08, contrast: 0.95, temperature: 3600 })
    const saved = withNewPreset(night, 'DP-1', `  ${'x'.repeat(40)}  `, 36 ** 3)!
    expect(saved.presets).toEqual([{ id: 'my-1000', name: 'x'.repeat(30), gamma: 1, brightness: -0.08, contrast: 0.95, temperature: 3600 }])
    expect(saved.monitors['DP-1'].preset).toBe('my-1000')
    expect(withNewPreset(night, 'DP-1', '   ', 1)).toBeNull()

    const deleted = withoutPreset(saved, 'my-1000')
    expect(deleted.presets).toEqual([])
    expect(deleted.monitors['DP-1']).toEqual(saved.monitors['DP-1'])
  })

  it.each([
    [undefined, EMPTY_CONFIG],
    [null, EMPTY_CONFIG],
    ['text', EMPTY_CONFIG],
    [{ monitors: { a: { on: true } } }, { monitors: { a: { on: true } }, presets: [] }],
    [{ presets: 'nope', monitors: 3 }, EMPTY_CONFIG],
  ])('the stored configuration %o reads as %o', (stored, expected) => {
    expect(readConfig(stored)).toEqual(expected)
  })
})
