import { describe, expect, it } from 'vitest'
import { builtIn, editedSettings, listWords, olderThan, quotaGb, settingsChanged, typedGb, wordTexts } from './admin'

describe('version comparison', () => {
  it.each([
    ['0.7.2', '0.9.2', true],
    ['0.9.2', '0.9.2', false],
    ['0.9.10', '0.9.2', false],
    ['0.9.2', '0.10.0', true],
    ['1.2', '1.2.0', false],
    ['1.2.0', '1.2', false],
    ['1.1', '1.2.0', true],
    ['0.7.2', '0.7.3', true],
    ['x.9.2', '0.9.2', false],
    ['0.9.2', '', false],
    ['0.0.1', '  ', false],
  ])('%s older than %s: %s', (version, than, older) => {
    expect(olderThan(version, than)).toBe(older)
  })
})

describe('the storage field', () => {
  it('shows bytes as GB with one decimal at most', () => {
    expect(quotaGb(2_500_000_000)).toBe(2.5)
    expect(quotaGb(2_000_000_000)).toBe(2)
    expect(quotaGb(1_234_567_890)).toBe(1.2)
    expect(quotaGb(0)).toBe(0)
  })

  it.each([
    [undefined, null],
    ['', null],
    ['  ', null],
    ['-1', null],
    ['abc', null],
    ['0', 0],
    ['5', 5],
    ['2.5', 2.5],
    [' 3 ', 3],
  ])('typed %j gives %j', (text, gb) => {
    expect(typedGb(text)).toBe(gb)
  })
})

describe('the settings word lists', () => {
  it('splits at blanks and commas, trims and lower-cases, drops empty words', () => {
    expect(listWords(' Foo, bar,,baz\nQUX  ,')).toEqual(['foo', 'bar', 'baz', 'qux'])
    expect(listWords(' , ')).toEqual([])
  })

  const saved = {
    announcement_on: false,
    blocked_anywhere: ['aaa', 'bbb'],
    blocked_whole: ['ccc'],
    reserved_names: ['admin'],
    blocked_defaults: { anywhere: ['x', 'y'], whole: 'nope' },
    extra: { keep: 1 },
  }

  it('fills the texts joined by ", " and keeps unknown keys in the edited record, in their place', () => {
    const texts = wordTexts(saved)
    expect(texts).toEqual({ blocked_anywhere: 'aaa, bbb', blocked_whole: 'ccc', reserved_names: 'admin' })
    const edited = editedSettings(saved, texts)
    expect(Object.keys(edited)).toEqual(Object.keys(saved))
    expect(settingsChanged(edited, saved)).toBe(false)
  })

  it('counts another word order, and a changed switch, as a change', () => {
    const texts = { ...wordTexts(saved), blocked_anywhere: 'bbb aaa' }
    expect(settingsChanged(editedSettings(saved, texts), saved)).toBe(true)
    expect(settingsChanged(editedSettings({ ...saved, announcement_on: true }, wordTexts(saved)), saved)).toBe(true)
    expect(settingsChanged(editedSettings(saved, { ...wordTexts(saved), blocked_whole: 'CCC,' }), saved)).toBe(false)
  })

  it('offers the built-in list only where the service sent one', () => {
    expect(builtIn(saved, 'blocked_anywhere')).toEqual(['x', 'y'])
    expect(builtIn(saved, 'blocked_whole')).toBeNull()
    expect(builtIn(saved, 'reserved_names')).toBeNull()
    expect(builtIn({}, 'reserved_names')).toBeNull()
  })
})
