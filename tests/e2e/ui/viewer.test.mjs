// The shared-clip viewer over the Feed page against the fake bridge, playing real FFmpeg fixture clips in
// Chromium: reactions with their optimistic toggle and its undo, the report form and the Escape layers, saving
// and copying, autoplay of the next clip, the player's keys and stored settings, and service strings as text.
//
// usage: node viewer.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { baseReplies, browserSuite, calls, makeVideos, release, SHARE_SITE, expectToast } from './fake.mjs'

const NOW = Date.now()
const videos = makeVideos([['a', 1.2, 440], ['b', 1.2, 660], ['c', 1.2, 880]])
const suite = browserSuite(new Map([
  ['/share/a.mp4', videos.a],
  ['/share/b.mp4', videos.b],
  ['/share/c.mp4', videos.c],
]))

const ME = { id: 'u1', name: 'Ace', avatar: null, quota: 1, used: 0, admin: false, open_reports: 0, keep_days: 28, max_clip: 1,
  contact: null, discord: true, google: false, google_available: false, handle: 'ace', profile_url: null, profile_hidden: false,
  playtime_hidden: false }

function item(id, extra = {}) {
  return {
    id, title: `Clip ${id}`, game: 'Valorant', created: NOW - 60_000, views: 2, url: `https://zembra.app/c/${id}`,
    video: `${SHARE_SITE}/share/${id}.mp4`, thumb: null, duration: 1.2, user: { id: 'u2', name: 'Bo', avatar: null, color: null },
    reactions: { counts: {}, mine: [] }, mine: false, ...extra,
  }
}

const ITEMS = [item('a'), item('b'), item('c')]

// The Feed page with its clips, and the viewer open on `open`. Autoplay is off unless a test stores otherwise:
// the fixture clips last 1.2 s, and on a busy machine a test could otherwise find the viewer moved on.
async function openViewer({ clips = ITEMS, open = 'Clip a', replies = {}, storage = { 'watch-autoplay': '0' } } = {}) {
  const opened = await suite.open({
    replies: baseReplies({
      account_me: { value: ME },
      feed_get: { value: { squad: true, playing: [], clips } },
      'plugin:window|set_fullscreen': { value: null },
      copy_text: { value: null },
      ...replies,
    }),
    storage,
  })
  const { page } = opened
  await page.getByRole('button', { name: 'Feed', exact: true }).click()
  await page.getByRole('button', { name: `Watch ${open}` }).click()
  await page.getByRole('dialog', { name: open }).waitFor()
  return opened
}

const viewerVideo = (page, script) => page.evaluate(script, null)
const reaction = (page, label) => page.getByRole('dialog').getByRole('button', { name: label, exact: true })

describe('the viewer', () => {
  test('shows the clip, its author and line, its place in the list; service strings stay text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">'
    const clips = [item('a', { views: 1 }), item('b', { title: hostile, game: hostile, user: { id: 'u3', name: hostile } })]
    const { page, context, problems } = await openViewer({ clips })
    const dialog = page.getByRole('dialog', { name: 'Clip a' })
    assert.equal(await dialog.getByText('1 of 2').count(), 1)
    assert.equal(await dialog.getByRole('heading', { name: 'Clip a' }).count(), 1)
    assert.match(await page.locator('.viewer-line').textContent(), /^Valorant · Today \d\d:\d\d · 1 view$/)
    assert.equal(await dialog.getByRole('link', { name: 'Bo', exact: true }).count(), 1)
    await page.keyboard.press('n')
    await page.getByRole('dialog', { name: hostile }).waitFor()
    assert.equal(await page.getByRole('heading', { name: hostile }).count(), 1)
    assert.match(await page.locator('.viewer-line').textContent(), /^<img src=x onerror="window.__pwned=1"> · Today/)
    assert.equal(await page.locator('.viewer img[src="x"]').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    // The close button and Escape end the viewer.
    await page.getByRole('button', { name: 'Close', exact: true }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('a reaction shows at once, the answer replaces it, a failure puts back what was shown before its click', async () => {
    const { page, context } = await openViewer({ replies: { react_share: { hold: true } } })
    const fire = reaction(page, 'Fire')
    const lol = reaction(page, 'LOL')
    await fire.click()
    assert.equal(await fire.getAttribute('aria-pressed'), 'true')
    assert.equal(await fire.textContent(), '1')
    await lol.click()
    assert.equal(await lol.getAttribute('aria-pressed'), 'true')
    // The first answer arrives, then the second call fails: the record goes back to the one shown before the
    // second click, not to the first answer.
    await release(page, 'react_share', { value: { counts: { fire: 5 }, mine: ['fire'] } })
    await page.waitForFunction(() => document.querySelector('.viewer [aria-label="Fire"]').textContent === '5')
    await release(page, 'react_share', { error: 'That link doesn\'t exist anymore' })
    await expectToast(page, 'That link doesn\'t exist anymore')
    await page.waitForFunction(() => document.querySelector('.viewer [aria-label="LOL"]').getAttribute('aria-pressed') === 'false')
    assert.equal(await fire.textContent(), '1', 'the record from before the failed click')
    assert.equal(await fire.getAttribute('aria-pressed'), 'true')
    assert.deepEqual(await calls(page, 'react_share'), [{ id: 'a', emoji: 'fire' }, { id: 'a', emoji: 'lol' }])
    // The reactions outlive the viewer: the feed card shows them too.
    await page.keyboard.press('Escape')
    assert.equal(await page.getByTestId('feed-card').first().getByRole('button', { name: 'Fire' }).getAttribute('aria-pressed'), 'true')
    await context.close()
  })

  test('a reaction tooltip names who gave it, and the web', async () => {
    const clips = [item('a', { reactions: { counts: { fire: 3, skull: 2 }, mine: ['fire'], who: { fire: ['You'], skull: ['Ace', 'Bo'] }, web: { fire: 2 } } })]
    const { page, context } = await openViewer({ clips })
    assert.equal(await reaction(page, 'Fire').getAttribute('title'), 'Fire: You and 2 on the web')
    assert.equal(await reaction(page, 'Dead').getAttribute('title'), 'Dead: Ace and Bo')
    assert.equal(await reaction(page, 'LOL').getAttribute('title'), 'LOL')
    await context.close()
  })

  test('the report form: a reason first, Sending..., Report sent; a failure keeps what was filled in', async () => {
    const { page, context } = await openViewer({ replies: { report_share: { hold: true } } })
    const report = page.getByRole('button', { name: 'Report', exact: true })
    assert.equal(await report.getAttribute('title'), 'Report this clip to the admin')
    await report.click()
    assert.equal(await report.getAttribute('aria-pressed'), 'true')
    await page.getByRole('heading', { name: "What's wrong with this clip?" }).waitFor()
    const send = page.getByRole('button', { name: 'Send report' })
    assert.equal(await send.isDisabled(), true)
    const reasons = await page.getByRole('radiogroup', { name: 'Reason' }).getByRole('radio').allTextContents()
    assert.deepEqual(reasons, ['Nudity or sexual content', 'Violence or gore', 'Hate', 'Harassment or bullying', 'Personal info',
      'Bad link name, name or banner', 'Other'])
    await page.getByRole('radio', { name: 'Hate' }).click()
    await page.getByRole('textbox', { name: 'Note' }).fill('rude name')
    await send.click()
    await page.getByRole('button', { name: 'Sending...' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Sending...' }).isDisabled(), true)
    await release(page, 'report_share', { error: 'Too many reports' })
    await expectToast(page, 'Too many reports')
    assert.equal(await page.getByRole('textbox', { name: 'Note' }).inputValue(), 'rude name')
    assert.equal(await page.getByRole('radio', { name: 'Hate' }).getAttribute('aria-checked'), 'true')
    await page.getByRole('textbox', { name: 'Note' }).press('Enter')
    await release(page, 'report_share', { value: null })
    await page.getByText('Report sent').waitFor()
    assert.equal(await page.getByRole('form', { name: 'Report' }).count(), 0)
    assert.deepEqual(await calls(page, 'report_share'), [
      { id: 'a', reason: 'hate', note: 'rude name' }, { id: 'a', reason: 'hate', note: 'rude name' },
    ])
    await context.close()
  })

  test('Escape closes the report form first, then the viewer; another clip closes the form', async () => {
    const { page, context } = await openViewer()
    await page.getByRole('button', { name: 'Report', exact: true }).click()
    await page.getByRole('radio', { name: 'Other' }).click()
    await page.keyboard.press('Escape')
    assert.equal(await page.getByRole('form', { name: 'Report' }).count(), 0)
    assert.equal(await page.getByRole('dialog').count(), 1)
    await page.getByRole('button', { name: 'Report', exact: true }).click()
    await page.getByRole('textbox', { name: 'Note' }).press('Escape')
    assert.equal(await page.getByRole('form', { name: 'Report' }).count(), 0, 'Escape in the note closes only the form')
    assert.equal(await page.getByRole('dialog').count(), 1)
    await page.getByRole('button', { name: 'Report', exact: true }).click()
    await page.locator('.viewer-side-next').click()
    await page.getByRole('dialog', { name: 'Clip b' }).waitFor()
    assert.equal(await page.getByRole('form', { name: 'Report' }).count(), 0)
    await page.keyboard.press('Escape')
    assert.equal(await page.getByRole('dialog').count(), 0)
    await context.close()
  })

  test('Save downloads the clip with the author as its sharer; own clips offer neither Save nor Report', async () => {
    const clips = [item('a', { game: null }), item('b', { mine: true, user: { id: 'u1', name: 'Ace' } })]
    const { page, context } = await openViewer({ clips, replies: { download_shared_clip: { hold: true } } })
    const save = page.getByRole('button', { name: 'Save', exact: true })
    assert.equal(await save.getAttribute('title'), 'Save to your clips')
    await save.click()
    await page.getByRole('button', { name: 'Saving...' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Saving...' }).isDisabled(), true)
    await release(page, 'download_shared_clip', { error: 'Download failed: HTTP status 404 Not Found for url (x)' })
    await expectToast(page, 'Download failed: HTTP status 404 Not Found for url (x)')
    await save.click()
    await release(page, 'download_shared_clip', { value: {} })
    await page.getByText('Saved to your clips').waitFor()
    assert.deepEqual((await calls(page, 'download_shared_clip'))[0], { url: `${SHARE_SITE}/share/a.mp4`, title: 'Clip a', game: null, from: 'Bo' })

    await page.getByRole('button', { name: 'Copy link' }).click()
    await page.getByText('Link copied').waitFor()
    assert.deepEqual(await calls(page, 'copy_text'), [{ text: 'https://zembra.app/c/a' }])

    await page.keyboard.press('n')
    await page.getByRole('dialog', { name: 'Clip b' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).count(), 0)
    assert.equal(await page.getByRole('button', { name: 'Report', exact: true }).count(), 0)
    assert.equal(await page.getByRole('button', { name: 'Copy link' }).count(), 1)
    await context.close()
  })

  test('opening the author\'s profile closes the viewer and shows the profile', async () => {
    const { page, context } = await openViewer({ replies: { user_profile: { value: null } } })
    await page.getByRole('dialog').getByRole('link', { name: 'Bo', exact: true }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'user_profile'))
    assert.deepEqual(await calls(page, 'user_profile'), [{ id: 'u2' }])
    await context.close()
  })
})

describe('the player', () => {
  test('with autoplay on the next clip follows; at the last clip, or with autoplay off, it stops', async () => {
    const { page, context } = await openViewer({ open: 'Clip b', storage: {} })
    await page.getByRole('dialog', { name: 'Clip c' }).waitFor({ timeout: 15000 })
    await page.waitForFunction(() => document.querySelector('.viewer-video')?.ended === true, null, { timeout: 15000 })
    assert.equal(await page.getByRole('dialog', { name: 'Clip c' }).count(), 1, 'no clip after the last')
    assert.equal(await page.getByRole('button', { name: 'Play', exact: true }).first().isVisible(), true)
    assert.equal(await page.getByRole('button', { name: 'Next clip' }).first().isDisabled(), true)
    await context.close()

    const off = await openViewer({ open: 'Clip a', storage: { 'watch-autoplay': '0' } })
    assert.equal(await off.page.getByRole('switch', { name: 'Autoplay' }).isChecked(), false)
    await off.page.waitForFunction(() => document.querySelector('.viewer-video')?.ended === true, null, { timeout: 15000 })
    await off.page.waitForTimeout(300)
    assert.equal(await off.page.getByRole('dialog', { name: 'Clip a' }).count(), 1)
    await off.page.getByRole('switch', { name: 'Autoplay' }).check()
    assert.equal(await off.page.evaluate(() => localStorage.getItem('watch-autoplay')), '1')
    await off.context.close()
  })

  test('keys: N and P move, not past the ends; digits seek; M mutes; Up unmutes to a tenth', async () => {
    const { page, context } = await openViewer({ storage: { 'watch-volume': 'abc', 'watch-autoplay': '0' } })
    await page.waitForFunction(() => document.querySelector('.viewer-video')?.readyState >= 1, null, { timeout: 15000 })
    assert.equal(await viewerVideo(page, () => document.querySelector('.viewer-video').volume), 1, 'a stored "abc" reads as 1')
    await page.keyboard.press('p')
    assert.equal(await page.getByRole('dialog', { name: 'Clip a' }).count(), 1, 'no clip before the first')
    await viewerVideo(page, () => document.querySelector('.viewer-video').pause())
    await page.keyboard.press('5')
    const half = await viewerVideo(page, () => document.querySelector('.viewer-video').currentTime)
    assert.ok(Math.abs(half - 0.6) < 0.1, `at ${half}`)
    assert.match(await page.locator('.viewer-time').textContent(), /^0:00 \/ 0:01$/)

    await page.keyboard.press('m')
    assert.equal(await viewerVideo(page, () => document.querySelector('.viewer-video').muted), true)
    assert.equal(await page.evaluate(() => localStorage.getItem('watch-muted')), '1')
    assert.equal(await page.getByRole('button', { name: 'Unmute' }).getAttribute('title'), 'Unmute (M)')
    // The slider shows 0 while muted. Unmuted, the slider dragged to 0 mutes; Up then unmutes at 0.1.
    assert.equal(await page.getByRole('slider', { name: 'Volume' }).inputValue(), '0')
    await page.keyboard.press('m')
    assert.equal(await page.getByRole('slider', { name: 'Volume' }).inputValue(), '1')
    await page.getByRole('slider', { name: 'Volume' }).fill('0')
    assert.equal(await viewerVideo(page, () => document.querySelector('.viewer-video').muted), true)
    // Keys typed on the slider are the slider's: the player takes them once it has the focus back.
    await page.evaluate(() => document.activeElement?.blur())
    await page.keyboard.press('ArrowUp')
    assert.deepEqual(await viewerVideo(page, () => [document.querySelector('.viewer-video').muted, document.querySelector('.viewer-video').volume]), [false, 0.1])
    assert.equal(await page.evaluate(() => localStorage.getItem('watch-volume')), '0.1')

    await page.keyboard.press('PageDown')
    await page.getByRole('dialog', { name: 'Clip b' }).waitFor()
    await page.keyboard.press('n')
    await page.getByRole('dialog', { name: 'Clip c' }).waitFor()
    await page.keyboard.press('n')
    assert.equal(await page.getByRole('dialog', { name: 'Clip c' }).count(), 1, 'no clip after the last')
    assert.equal(await viewerVideo(page, () => document.querySelector('.viewer-video').volume), 0.1, 'the volume carries over')
    await page.keyboard.press('P')
    await page.getByRole('dialog', { name: 'Clip b' }).waitFor()
    await context.close()
  })

  test('the speed cycles and a right click sets normal; F takes the window to full screen and back', async () => {
    const { page, context } = await openViewer({ storage: { 'watch-volume': '0.3', 'watch-autoplay': '0' } })
    await page.waitForFunction(() => document.querySelector('.viewer-video')?.readyState >= 1, null, { timeout: 15000 })
    assert.equal(await viewerVideo(page, () => document.querySelector('.viewer-video').volume), 0.3)
    const speed = page.locator('.viewer-speed')
    assert.equal(await speed.textContent(), '1x')
    await speed.click()
    await speed.click()
    await speed.click()
    assert.equal(await speed.textContent(), '2x')
    await speed.click()
    assert.equal(await speed.textContent(), '0.5x')
    assert.equal(await viewerVideo(page, () => document.querySelector('.viewer-video').playbackRate), 0.5)
    await speed.click({ button: 'right' })
    assert.equal(await speed.textContent(), '1x')

    await page.getByRole('button', { name: 'Fullscreen', exact: true }).click()
    await page.waitForFunction(() => document.fullscreenElement !== null)
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|set_fullscreen' && c.args.value === true))
    assert.equal(await page.getByRole('button', { name: 'Exit fullscreen' }).getAttribute('title'), 'Exit fullscreen (F)')
    await page.keyboard.press('f')
    await page.waitForFunction(() => document.fullscreenElement === null)
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:window|set_fullscreen' && c.args.value === false))
    assert.equal(await page.getByRole('dialog').count(), 1)
    await context.close()
  })
})

describe('the viewer keeps to its item', () => {
  // The video is loaded only from an https address, like the picture.
  const addresses = [
    ['an https address', `${SHARE_SITE}/share/a.mp4`, `${SHARE_SITE}/share/a.mp4`],
    ['a plain http address', 'http://127.0.0.1:9/share/a.mp4', null],
    ['a path on the app\'s own origin', '/files/share/a.mp4', null],
    ['a script address', 'javascript:window.__pwned=1', null],
  ]
  for (const [what, video, src] of addresses) {
    test(`the video from ${what}`, async () => {
      const { page, context } = await openViewer({ clips: [item('a', { video })] })
      assert.equal(await page.locator('.viewer-video').getAttribute('src'), src)
      await context.close()
    })
  }

  test('Save is busy for its own clip only', async () => {
    const { page, context } = await openViewer({ replies: { download_shared_clip: { hold: true } } })
    await page.getByRole('button', { name: 'Save', exact: true }).click()
    await page.getByRole('button', { name: 'Saving...' }).waitFor()
    await page.keyboard.press('n')
    await page.getByRole('dialog', { name: 'Clip b' }).waitFor()
    const save = page.getByRole('button', { name: 'Save', exact: true })
    assert.equal(await save.isEnabled(), true)
    await page.keyboard.press('p')
    await page.getByRole('dialog', { name: 'Clip a' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Saving...' }).isDisabled(), true)
    await release(page, 'download_shared_clip', { value: null })
    await page.getByRole('button', { name: 'Save', exact: true }).waitFor()
    await context.close()
  })

  // A drag the system ends without a release must not leave the knob deaf to the video.
  const endings = [
    ['the pointer is cancelled', (bar) => bar.dispatchEvent(new PointerEvent('pointercancel', { bubbles: true, pointerId: 1 }))],
    ['the capture is lost', (bar) => bar.dispatchEvent(new PointerEvent('lostpointercapture', { bubbles: true, pointerId: 1 }))],
  ]
  for (const [what, end] of endings) {
    test(`a seek drag ends when ${what}`, async () => {
      const { page, context } = await openViewer()
      await page.waitForFunction(() => document.querySelector('.viewer-video')?.readyState >= 1, null, { timeout: 15000 })
      await viewerVideo(page, () => document.querySelector('.viewer-video').pause())
      const box = await page.getByRole('slider', { name: 'Seek' }).boundingBox()
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
      await page.mouse.down()
      await page.locator('.viewer-seek').evaluate(end)
      await viewerVideo(page, () => {
        document.querySelector('.viewer-video').currentTime = 0.12
      })
      await page.waitForFunction(() => parseFloat(document.querySelector('.viewer-seek-knob').style.left) < 20, null, { timeout: 5000 })
      await page.mouse.up()
      await context.close()
    })
  }
})
