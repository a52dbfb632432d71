import { afterEach, describe, expect, it } from 'vitest'
import * as storage from './storage'

afterEach(() => {
  localStorage.clear()
  sessionStorage.clear()
})

describe('stored values fall back to their defaults', () => {
  it.each([
    [null, 250],
    ['100', 250],
    ['500', 250],
    ['abc', 250],
    ['', 250],
    ['300.5', 250],
    ['160', 160],
    ['440', 440],
    ['320', 320],
  ])('card size %j reads as %d', (stored, size) => {
    if (stored !== null) localStorage.setItem('zembra.cardSize', stored)
    expect(storage.readCardSize()).toBe(size)
  })

  it.each([
    ['missing', null, {}],
    ['not JSON', '{oops', {}],
    ['an array', '[1]', {}],
    ['a link without id is dropped', '{"/a.mp4":{"url":"https://z/c/1"}}', {}],
    ['a link without slug gets null', '{"/a.mp4":{"id":"1","url":"https://z/c/1"}}', { '/a.mp4': { id: '1', url: 'https://z/c/1', slug: null } }],
  ])('shared links: %s', (_name, stored, links) => {
    if (stored !== null) localStorage.setItem('shared-links', stored)
    expect(storage.readSharedLinks()).toEqual(links)
  })

  it.each([
    [null, 1],
    ['abc', 1],
    ['7', 1],
    ['-2', 0],
    ['0.35', 0.35],
  ])('watch volume %j reads as %d', (stored, volume) => {
    if (stored !== null) localStorage.setItem('watch-volume', stored)
    expect(storage.readWatchVolume()).toBe(volume)
  })

  it.each([
    ['settings-tab', null, storage.readSettingsTab, 'general'],
    ['settings-tab', 'audio', storage.readSettingsTab, 'audio'],
    ['settings-tab', 'Audio', storage.readSettingsTab, 'general'],
    ['account-tab', 'squad', storage.readAccountTab, 'squad'],
    ['account-tab', 'x', storage.readAccountTab, 'profile'],
    ['admin-tab', null, storage.readAdminTab, 'reports'],
    ['admin-tab', 'log', storage.readAdminTab, 'log'],
    ['admin-tab', 'bogus', storage.readAdminTab, 'users'],
  ])('%s %j reads as %s', (key, stored, read, tab) => {
    if (stored !== null) sessionStorage.setItem(key, stored)
    expect(read()).toBe(tab)
  })

  it('watch switches: only "1" mutes and only "0" stops autoplay', () => {
    expect([storage.readWatchMuted(), storage.readWatchAutoplay()]).toEqual([false, true])
    localStorage.setItem('watch-muted', '1')
    localStorage.setItem('watch-autoplay', '0')
    expect([storage.readWatchMuted(), storage.readWatchAutoplay()]).toEqual([true, false])
  })
})
