// The shared-clip viewer playing what the contract service (tests/fakes/online_service.py) keeps on its share
// site, in Chromium: the service serves its uploads as a CDN does (their type, byte ranges), so a clip plays and
// seeks; a clip that cannot play says so, whether its video fails or its loading stalls.
//
// The viewer plays https addresses only: the page's share site is answered from the service, as a CDN in front
// of it would answer.
//
// usage: node share_site.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'
import { startOnlineService } from '../online_service.mjs'
import { baseReplies, browserSuite, makeVideos, SHARE_SITE } from './fake.mjs'

const NOW = Date.now()
const videos = makeVideos([['six', 6, 440]])
const suite = browserSuite()
let service = null
before(async () => {
  service = await startOnlineService()
})
after(async () => {
  await service?.release().catch(() => {})
  await service?.stop()
})

const CANT_PLAY = "This clip can't play right now"
// How long a stalled clip may load before the viewer says so (ViewerPlayer's STALL_MS).
const STALL_MS = 20_000

const ME = { id: 'u1', name: 'Ace', avatar: null, quota: 1, used: 0, admin: false, open_reports: 0, keep_days: 28, max_clip: 1,
  contact: null, discord: true, google: false, google_available: false, handle: 'ace', profile_url: null, profile_hidden: false,
  playtime_hidden: false }

function item(id, video) {
  return {
    id, title: `Clip ${id}`, game: 'Valorant', created: NOW - 60_000, views: 2, url: `https://zembra.app/c/${id}`, video,
    thumb: null, duration: 6, user: { id: 'u2', name: 'Bo', avatar: null, color: null }, reactions: { counts: {}, mine: [] }, mine: false,
  }
}

async function upload(name, bytes, type) {
  const res = await fetch(`${service.base}/upload/${name}`, { method: 'PUT', body: bytes, headers: type ? { 'Content-Type': type } : {} })
  assert.equal(res.status, 200)
}

// The Feed page with one clip, its viewer open; the share site's /s/ answered by the contract service.
async function watch(video, options = {}) {
  const opened = await suite.open({
    replies: baseReplies({
      account_me: { value: ME },
      feed_get: { value: { squad: true, playing: [], clips: [item('a', video)] } },
      squad_leaderboard: { value: { squad: true, rows: [] } },
      'plugin:window|set_fullscreen': { value: null },
    }),
    storage: { 'watch-autoplay': '0', 'watch-muted': '1' },
  }, options)
  const { page, context } = opened
  await context.route(`${SHARE_SITE}/s/**`, async (route) => {
    const wanted = new URL(route.request().url())
    try {
      await route.fulfill({ response: await route.fetch({ url: `${service.base}${wanted.pathname}` }) })
    } catch (error) {
      // A clip still loading (or held by the service) when its test closes the page.
      if (!/disposed|closed/i.test(String(error))) throw error
    }
  })
  await page.getByRole('button', { name: 'Feed', exact: true }).click()
  await page.getByRole('button', { name: 'Watch Clip a' }).click()
  await page.getByRole('dialog', { name: 'Clip a' }).waitFor()
  return opened
}

const videoState = (page) => page.evaluate(() => {
  const v = document.querySelector('.viewer-video')
  return { time: v.currentTime, paused: v.paused, seeking: v.seeking, ready: v.readyState }
})

describe('the share site of the contract service', () => {
  test('serves an upload with its type, and byte ranges as a CDN does', async () => {
    const bytes = fs.readFileSync(videos.six)
    await upload('ranges', bytes, 'video/mp4')
    const at = `${service.base}/s/ranges`
    const cases = [
      // [Range, status, Content-Range, first byte, length]
      [null, 200, null, 0, bytes.length],
      ['bytes=0-99', 206, `bytes 0-99/${bytes.length}`, 0, 100],
      ['bytes=100-', 206, `bytes 100-${bytes.length - 1}/${bytes.length}`, 100, bytes.length - 100],
      ['bytes=-10', 206, `bytes ${bytes.length - 10}-${bytes.length - 1}/${bytes.length}`, bytes.length - 10, 10],
      [`bytes=${bytes.length - 5}-${bytes.length + 50}`, 206, `bytes ${bytes.length - 5}-${bytes.length - 1}/${bytes.length}`, bytes.length - 5, 5],
      [`bytes=${bytes.length}-`, 416, `bytes */${bytes.length}`, 0, 0],
    ]
    for (const [range, status, contentRange, first, length] of cases) {
      const res = await fetch(at, { headers: range ? { Range: range } : {} })
      const body = Buffer.from(await res.arrayBuffer())
      assert.equal(res.status, status, `${range}`)
      assert.equal(res.headers.get('content-type'), 'video/mp4', `${range}`)
      assert.equal(res.headers.get('accept-ranges'), 'bytes', `${range}`)
      assert.equal(res.headers.get('content-range'), contentRange, `${range}`)
      assert.ok(body.equals(bytes.subarray(first, first + length)), `the bytes of ${range}`)
    }
    // An upload that came without a type is served by what it is.
    await upload('untyped', bytes, null)
    assert.equal((await fetch(`${service.base}/s/untyped`, { method: 'HEAD' })).headers.get('content-type'), 'video/mp4')
  })
})

describe('the viewer', () => {
  test('plays a clip of the service, and seeks in it', async () => {
    await upload('clip-1', fs.readFileSync(videos.six), 'video/mp4')
    const { page, context } = await watch(`${SHARE_SITE}/s/clip-1`)
    // It plays: the time moves on.
    await page.waitForFunction(() => document.querySelector('.viewer-video').currentTime > 0.3, null, { timeout: 60_000 })
    await page.keyboard.press('k')
    await page.waitForFunction(() => document.querySelector('.viewer-video').paused)
    // 5 seeks to the middle; the video gets there and stays (a file served without ranges cannot be seeked in, and
    // the player falls back to the start).
    await page.keyboard.press('5')
    await page.waitForFunction(() => {
      const v = document.querySelector('.viewer-video')
      return !v.seeking && v.readyState >= 2
    }, null, { timeout: 60_000 })
    const seeked = await videoState(page)
    assert.ok(Math.abs(seeked.time - 3) < 0.3, `after the seek the clip is at ${seeked.time} s`)
    assert.match(await page.locator('.viewer-time').textContent(), /^0:03 \/ 0:06$/)
    // And plays on from there.
    await page.keyboard.press('k')
    await page.waitForFunction(() => document.querySelector('.viewer-video').currentTime > 3.3, null, { timeout: 60_000 })
    assert.equal(await page.getByText(CANT_PLAY).count(), 0)
    await context.close()
  })

  for (const [what, address, prepare] of [
    ['a file that is no video', () => `${SHARE_SITE}/s/broken`,
      () => upload('broken', Buffer.from('this is not a video, just bytes'), 'video/mp4')],
    ['a clip the share site no longer has', () => `${SHARE_SITE}/s/gone`, async () => {}],
    ['an address that is not https', () => `${service.base}/s/clip-1`, async () => {}],
  ]) {
    test(`says it can't play ${what}`, async () => {
      await prepare()
      const { page, context } = await watch(address())
      await page.getByRole('alert').filter({ hasText: CANT_PLAY }).waitFor({ timeout: 60_000 })
      // The big Play button would do nothing: the text stands in its place.
      assert.equal(await page.locator('.viewer-big-play').count(), 0)
      await context.close()
    })
  }

  test('says it can\'t play a clip whose loading stalls, once it has waited long enough', async () => {
    await upload('stuck', fs.readFileSync(videos.six), 'video/mp4')
    await service.script({ path: '/s/stuck', hang: true })
    const { page, context } = await watch(`${SHARE_SITE}/s/stuck`, { clock: NOW })
    await page.waitForFunction(() => document.querySelector('.viewer-video').networkState === HTMLMediaElement.NETWORK_LOADING)
    // Not too early: a slow start is no stall.
    await page.clock.runFor(STALL_MS - 5000)
    assert.equal(await page.getByText(CANT_PLAY).count(), 0)
    await page.clock.runFor(7000)
    await page.getByRole('alert').filter({ hasText: CANT_PLAY }).waitFor()
    await context.close()
    await service.clearScripts()
    await service.release()
  })
})
