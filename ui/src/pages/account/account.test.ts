import { afterEach, describe, expect, it } from 'vitest'
import type { Me, Share } from '../../api'
import {
  daysLeft, loginHint, loginsHint, pageAddress, reactionCounts, safeImage, shareHintParts, squadCode, storageHint, storagePercent,
  wantedHandle, wantedSlug,
} from './account'

const DAY = 86_400_000
const now = Date.UTC(2026, 2, 11, 12)

function me(extra: Partial<Me> = {}): Me {
  return {
    id: 'u1', name: 'Ace', avatar: null, quota: 2e9, used: 0, admin: false, open_reports: 0, keep_days: 28, max_clip: 5e8,
    contact: null, discord: true, google: false, google_available: false, handle: 'ace', profile_url: null,
    profile_hidden: false, playtime_hidden: false, ...extra,
  }
}

describe('typed names', () => {
  it.each([
    ['@Ace ', 'ace'],
    ['  Mid_Lane ', 'mid_lane'],
    ['@@two', '@two'],
    [' @ ', ''],
    ['', ''],
  ])('the handle %j is sent as %j', (typed, sent) => expect(wantedHandle(typed)).toBe(sent))

  it('a link name is trimmed and lower-cased', () => expect(wantedSlug('  Ace-On-Mirage ')).toBe('ace-on-mirage'))

  it.each([
    ['ab12cd', 'AB12CD'],
    ['ab-12 cd', 'AB12CD'],
    ['abc1234', 'ABC123'],
    ['ä!x', 'X'],
  ])('the squad code %j becomes %j', (typed, code) => expect(squadCode(typed)).toBe(code))
})

describe('storage', () => {
  it.each([
    [0, 2000, 0],
    [500, 2000, 25],
    [3000, 2000, 100],
    [0, 0, 100],
  ])('%d of %d is %d %%', (used, quota, percent) => expect(storagePercent(used, quota)).toBe(percent))

  it('the hint says full, kept for ever, or the days', () => {
    expect(storageHint(me({ used: 2e9 }))).toBe('Your storage is full. Delete a shared clip to make room.')
    expect(storageHint(me({ quota: 0 }))).toBe('Your storage is full. Delete a shared clip to make room.')
    expect(storageHint(me({ keep_forever: true }))).toBe('Shared clips stay up until you delete them.')
    expect(storageHint(me())).toBe('Shared clips are deleted after 28 days, then the space is yours again.')
  })
})

describe('share rows', () => {
  it.each([
    [null, null],
    [now + 1000, 1],
    [now + DAY, 1],
    [now + DAY + 1, 2],
    [now - 5 * DAY, 1],
  ])('expiring at %j leaves %j days', (expires, days) => expect(daysLeft(expires, now)).toBe(days))

  it('the hint leaves empty parts out and counts in the singular for one', () => {
    const share = { id: 's', url: 'https://x', kind: 'clip', game: 'Valorant', size: 25e6, views: 1, expires: now + 3 * DAY } as Share
    expect(shareHintParts(share, now)).toEqual({ before: ['Valorant', '25 MB', '1 view'], after: ['deleted in 3 days'] })
    const shot = { ...share, kind: 'shot', views: 2, expires: null } as Share
    expect(shareHintParts(shot, now)).toEqual({ before: ['25 MB', '2 views'], after: ['kept forever'] })
    const noGame = { ...share, game: null, expires: now + 10 } as Share
    expect(shareHintParts(noGame, now).before[0]).toBe('25 MB')
    expect(shareHintParts(noGame, now).after).toEqual(['deleted in 1 day'])
  })

  it('reactions are counted in kind order, zero counts and unknown kinds left out', () => {
    expect(reactionCounts({ counts: { skull: 2, fire: 1, lol: 0, heart: 9 } })).toEqual([['fire', 1], ['skull', 2]])
    expect(reactionCounts(null)).toEqual([])
    expect(reactionCounts({ counts: { fire: '3' } })).toEqual([])
  })
})

describe('logins', () => {
  it('names the linked logins and the administrator', () => {
    expect(loginsHint(me())).toBe('Discord')
    expect(loginsHint(me({ google: true, admin: true }))).toBe('Discord + Google · Admin')
  })

  it('tells the only login apart', () => {
    expect(loginHint(me(), 'discord')).toBe('Linked · your only login')
    expect(loginHint(me(), 'google')).toBe('Not linked')
    expect(loginHint(me({ google: true }), 'discord')).toBe('Linked')
  })
})

describe('service addresses', () => {
  it('the page address loses its scheme', () => {
    expect(pageAddress('https://zembra.app/u/ace')).toBe('zembra.app/u/ace')
    expect(pageAddress(null)).toBe('')
  })

  it.each([
    ['https://cdn.zembra.app/a.png', 'https://cdn.zembra.app/a.png'],
    ['http://cdn.zembra.app/a.png', null],
    ['javascript:alert(1)', null],
    ['data:image/png;base64,AAAA', null],
    ['/local/file.png', null],
    [5, null],
  ])('the picture %j is drawn from %j', (url, shown) => expect(safeImage(url)).toBe(shown))

  describe('with a host that names the service a test run points at', () => {
    const host = (serviceOrigin: string | null) => {
      window.__ZEMBRA__ = { invoke: () => Promise.resolve(null), listen: () => () => {}, convertFileSrc: (p) => p, serviceOrigin }
    }
    afterEach(() => {
      delete window.__ZEMBRA__
    })

    // Exactly that origin: not another port, host, scheme or name of the same machine.
    it.each([
      ['http://127.0.0.1:8123', 'http://127.0.0.1:8123/s/a.mp4', true],
      ['http://127.0.0.1:8123', 'https://cdn.zembra.app/a.png', true],
      ['http://127.0.0.1:8123', 'http://127.0.0.1:8124/s/a.mp4', false],
      ['http://127.0.0.1:8123', 'http://localhost:8123/s/a.mp4', false],
      ['http://127.0.0.1:8123', 'ws://127.0.0.1:8123/s/a.mp4', false],
      ['http://127.0.0.1:80', 'http://127.0.0.1/s/a.mp4', true],
      [null, 'http://127.0.0.1:8123/s/a.mp4', false],
      ['data:text/plain,x', 'javascript:alert(1)', false],
      ['not an address', 'http://127.0.0.1:8123/s/a.mp4', false],
    ])('the service at %j: %j is drawn: %j', (origin, url, shown) => {
      host(origin)
      expect(safeImage(url)).toBe(shown ? url : null)
    })
  })
})
