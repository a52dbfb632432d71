// The player and trim screen against the fake bridge, playing real FFmpeg fixture clips in Chromium:
// playback keys, trim handles and keys, two-press Replace, the reload after a replacing trim, the copy
// without the microphone at the same position, the name field, full screen.
//
// usage: node player.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import {
  baseReplies, browserSuite, calls, controlsUnderToast, emit, makeClip, makeVideos, release, expectToast, setToastAside,
} from './fake.mjs'

const NOW = Date.now()
const videos = makeVideos([['ten', 10, 440], ['nomic', 10, 880], ['short', 0.3, 440], ['large', 2, 440, '1280x720']])
const TEN = makeClip('Ten', NOW - 60_000, { duration: 10, size: 900_000 })
const suite = browserSuite(new Map([
  ['/clips/Ten.mp4', videos.ten],
  ['/clips/Ten (2).mp4', videos.ten],
  ['/tmp/nomic/Ten.mp4', videos.nomic],
  ['/clips/Short.mp4', videos.short],
  ['/clips/Large.mp4', videos.large],
]))

async function openPlayer(clip, replies = {}, options = {}) {
  const opened = await suite.open({
    replies: baseReplies({ list_clips: { value: [clip] }, ensure_thumb: { error: 'no' }, clip_has_mic: { value: false }, 'plugin:window|set_fullscreen': { value: null }, ...replies }),
  }, options)
  const { page } = opened
  await page.getByRole('button', { name: `Play ${clip.name}` }).click()
  await page.getByRole('dialog', { name: clip.name }).waitFor()
  await page.waitForFunction(() => document.querySelector('.player-video')?.readyState >= 1, null, { timeout: 15000 })
  const canPlay = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.64001e"'))
  assert.notEqual(canPlay, '', 'this Chromium plays H.264')
  return opened
}

const video = (page, script) => page.evaluate(script, null)
const time = (page) => video(page, () => document.querySelector('.player-video').currentTime)
const seekTo = (page, t) => page.evaluate((s) => new Promise((resolve) => {
  const v = document.querySelector('.player-video')
  v.pause()
  v.addEventListener('seeked', () => resolve(), { once: true })
  v.currentTime = s
}), t)
const trimTimes = async (page) => [
  await page.getByTestId('trim-start').textContent(),
  await page.getByTestId('trim-length').textContent(),
  await page.getByTestId('trim-end').textContent(),
]

describe('playback', () => {
  test('number keys jump to tenths, arrows move five seconds, Up while muted unmutes', async () => {
    const { page, context } = await openPlayer(TEN)
    // Paused, so the position read is the one a key set, not one playback has moved on from.
    await video(page, () => document.querySelector('.player-video').pause())
    await page.keyboard.press('5')
    assert.ok(Math.abs((await time(page)) - 5) < 0.2, `at ${await time(page)}`)
    await page.keyboard.press('0')
    assert.ok((await time(page)) < 0.2)
    await seekTo(page, 2)
    await page.keyboard.press('ArrowRight')
    assert.ok(Math.abs((await time(page)) - 7) < 0.2)
    await page.keyboard.press('l')
    assert.ok(Math.abs((await time(page)) - 10) < 0.2, 'moves stop at the end')
    await video(page, () => {
      const v = document.querySelector('.player-video')
      v.muted = true
      v.volume = 0.5
    })
    await page.keyboard.press('ArrowUp')
    assert.deepEqual(await video(page, () => [document.querySelector('.player-video').muted, document.querySelector('.player-video').volume]), [false, 0.6])
    await context.close()
  })

  test('Escape in the name field puts the name back without closing; the next Escape closes and leaves full screen', async () => {
    const { page, context } = await openPlayer(TEN)
    const name = page.getByRole('textbox', { name: 'Clip name' })
    await name.fill('Changed my mind')
    await name.press('Escape')
    assert.equal(await name.inputValue(), 'Ten')
    await page.getByRole('dialog', { name: 'Ten' }).waitFor()
    await page.keyboard.press('Escape')
    await page.getByRole('dialog', { name: 'Ten' }).waitFor({ state: 'detached' })
    assert.equal((await calls(page, 'rename_clip')).length, 0)
    assert.deepEqual((await calls(page, 'plugin:window|set_fullscreen')).at(-1), { value: false })
    await context.close()
  })
})

describe('rename', () => {
  test('a rename answered after Close leaves the player closed; the card takes the new name', async () => {
    const renamed = makeClip('Ten on Mirage', TEN.created, { duration: 10, size: 900_000 })
    const { page, context } = await openPlayer(TEN, { rename_clip: { hold: true } })
    await page.getByRole('textbox', { name: 'Clip name' }).fill('Ten on Mirage')
    // Leaving the field for the Close button asks for the rename; the click closes before the answer.
    await page.getByRole('button', { name: 'Close (Esc)' }).click()
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    assert.deepEqual(await calls(page, 'rename_clip'), [{ path: '/clips/Ten.mp4', name: 'Ten on Mirage' }])
    await release(page, 'rename_clip', { value: renamed })
    await page.getByRole('button', { name: 'Play Ten on Mirage' }).waitFor()
    await page.waitForTimeout(300)
    assert.equal(await page.getByRole('dialog').count(), 0)
    await context.close()
  })

  test('a rename answered while the player is open moves it to the new name', async () => {
    const renamed = makeClip('Ten on Mirage', TEN.created, { duration: 10, size: 900_000 })
    const { page, context } = await openPlayer(TEN, { rename_clip: { hold: true } })
    const name = page.getByRole('textbox', { name: 'Clip name' })
    await name.fill('Ten on Mirage')
    await name.press('Enter')
    await release(page, 'rename_clip', { value: renamed })
    await page.getByRole('dialog', { name: 'Ten on Mirage' }).waitFor()
    await context.close()
  })
})

describe('trim', () => {
  test('I and O keep half a second; Shift+Right moves a second within the duration', async () => {
    const { page, context } = await openPlayer(TEN)
    await page.getByRole('button', { name: 'Trim' }).click()
    assert.deepEqual(await trimTimes(page), ['0:00.0', '0:10.0 selected', '0:10.0'])
    await seekTo(page, 9.8)
    await page.keyboard.press('i')
    assert.deepEqual(await trimTimes(page), ['0:09.5', '0:00.5 selected', '0:10.0'])
    await seekTo(page, 2)
    await page.keyboard.press('O')
    assert.equal(await page.getByTestId('trim-end').textContent(), '0:10.0')
    const start = page.getByRole('slider', { name: 'Trim start' })
    const end = page.getByRole('slider', { name: 'Trim end' })
    await start.focus()
    for (let i = 0; i < 10; i++) await page.keyboard.press('Shift+ArrowLeft')
    assert.equal(await page.getByTestId('trim-start').textContent(), '0:00.0')
    await page.keyboard.press('Shift+ArrowRight')
    await page.keyboard.press('ArrowRight')
    assert.equal(await page.getByTestId('trim-start').textContent(), '0:01.1')
    await end.focus()
    await page.keyboard.press('Shift+ArrowRight')
    assert.equal(await page.getByTestId('trim-end').textContent(), '0:10.0')
    await page.keyboard.press('Shift+ArrowLeft')
    assert.equal(await page.getByTestId('trim-end').textContent(), '0:09.0')
    // Escape leaves trim mode first, the player stays.
    await page.keyboard.press('Escape')
    await page.getByTestId('trim-start').waitFor({ state: 'detached' })
    await page.getByRole('dialog', { name: 'Ten' }).waitFor()
    await context.close()
  })

  test('a handle dragged past the other, out of the track, stops half a second from it', async () => {
    const { page, context } = await openPlayer(TEN)
    await page.getByRole('button', { name: 'Trim' }).click()
    const track = await page.locator('.trim-track').boundingBox()
    const start = await page.getByRole('slider', { name: 'Trim start' }).boundingBox()
    await page.mouse.move(start.x + start.width / 2, start.y + start.height / 2)
    await page.mouse.down()
    await page.mouse.move(track.x + track.width * 0.3, track.y + 200, { steps: 4 })
    await page.mouse.up()
    assert.equal(await page.getByTestId('trim-start').textContent(), '0:03.0')
    const end = await page.getByRole('slider', { name: 'Trim end' }).boundingBox()
    await page.mouse.move(end.x + end.width / 2, end.y + end.height / 2)
    await page.mouse.down()
    await page.mouse.move(track.x - 100, track.y - 150, { steps: 6 })
    await page.mouse.up()
    assert.deepEqual(await trimTimes(page), ['0:03.0', '0:00.5 selected', '0:03.5'])
    await context.close()
  })

  test('Replace needs two presses, a moved handle disarms it, and the trimmed file plays under a new address', async () => {
    const { page, context } = await openPlayer(TEN, { trim_clip: { value: { ...TEN, size: 450_000, duration: 5 } } })
    await page.getByRole('button', { name: 'Trim' }).click()
    await page.getByRole('button', { name: 'Replace original' }).click()
    await page.getByRole('button', { name: 'Click again to replace' }).waitFor()
    await page.getByRole('slider', { name: 'Trim start' }).focus()
    await page.keyboard.press('Shift+ArrowRight')
    await page.getByRole('button', { name: 'Replace original' }).click()
    assert.equal((await calls(page, 'trim_clip')).length, 0)
    await page.getByRole('button', { name: 'Click again to replace' }).click()
    await expectToast(page, 'Clip trimmed')
    assert.deepEqual(await calls(page, 'trim_clip'), [{ path: '/clips/Ten.mp4', start: 1, end: 10, replace: true, mic: true }])
    await page.getByTestId('trim-start').waitFor({ state: 'detached' })
    const src = await page.locator('.player-video').getAttribute('src')
    assert.equal(src, '/files/clips/Ten.mp4?v=1')
    await page.waitForFunction(() => document.querySelector('.player-video')?.readyState >= 1)
    await context.close()
  })

  test('a running trim shows how much of the clip FFmpeg has written', async () => {
    const { page, context } = await openPlayer(TEN, { trim_clip: { hold: true } })
    await page.getByRole('button', { name: 'Trim' }).click()
    await page.getByRole('button', { name: 'Save as new clip' }).click()
    const running = page.getByRole('button', { name: 'Trimming... 0%' })
    await running.waitFor()
    assert.equal(await running.isDisabled(), true)
    // Another clip's trim is not this one's.
    await emit(page, 'trim-progress', { path: '/clips/Other.mp4', done: 9, total: 10 })
    await emit(page, 'trim-progress', { path: '/clips/Ten.mp4', done: 4.2, total: 10 })
    await page.getByRole('button', { name: 'Trimming... 42%' }).waitFor()
    assert.equal(await page.getByRole('progressbar', { name: 'Trim progress' }).getAttribute('aria-valuenow'), '42')
    await release(page, 'trim_clip', { value: makeClip('Ten (trimmed)', NOW, { duration: 10, size: 800_000 }) })
    await page.getByRole('dialog', { name: 'Ten (trimmed)' }).waitFor()
    await context.close()
  })

  test('the trim buttons keep their places while their texts change', async () => {
    for (const replace of [false, true]) {
      const { page, context } = await openPlayer(TEN, { trim_clip: { hold: true } })
      await page.getByRole('button', { name: 'Trim' }).click()
      const places = () => page.evaluate(() => [...document.querySelectorAll('.trim-actions button')]
        .map((b) => `${b.textContent.length > 0 ? b.getAttribute('aria-label') ?? '' : ''}${Object.values(b.getBoundingClientRect().toJSON()).map(Math.round).join(',')}`))
      const first = await places()
      await page.getByRole('button', { name: 'Replace original' }).click()
      await page.getByRole('button', { name: 'Click again to replace' }).waitFor()
      assert.deepEqual(await places(), first, 'armed')
      await page.getByRole('button', { name: replace ? 'Click again to replace' : 'Save as new clip' }).click()
      for (const [done, text] of [[0, 'Trimming... 0%'], [0.5, 'Trimming... 5%'], [4.2, 'Trimming... 42%'], [10, 'Trimming... 100%']]) {
        if (done > 0) await emit(page, 'trim-progress', { path: '/clips/Ten.mp4', done, total: 10 })
        await page.getByRole('button', { name: text, exact: true }).waitFor()
        assert.deepEqual(await places(), first, text)
      }
      await context.close()
    }
  })

  test('Save as new puts the new clip first and the player on it', async () => {
    const made = makeClip('Ten (2)', NOW, { duration: 4, size: 400_000 })
    const { page, context } = await openPlayer(TEN, { trim_clip: { value: made } })
    await page.getByRole('button', { name: 'Trim' }).click()
    await page.getByRole('button', { name: 'Save as new clip' }).click()
    await expectToast(page, 'Saved "Ten (2)"')
    await page.getByRole('dialog', { name: 'Ten (2)' }).waitFor()
    assert.equal((await calls(page, 'trim_clip'))[0].replace, false)
    assert.equal(await page.getByTestId('library-subtitle').textContent(), '2 clips · 1.3 MB')
    await context.close()
  })

  // The app's window opens at 1100 x 720 and goes down to 720 x 480.
  for (const viewport of [{ width: 1100, height: 720 }, { width: 720, height: 480 }, { width: 1920, height: 1080 }]) {
    test(`at ${viewport.width} x ${viewport.height} a toast covers none of the trim panel's controls, even while a trim runs`, async () => {
      const { page, context } = await openPlayer(TEN, {
        reveal_clip: { error: 'No file manager could show the folder that holds this clip, so nothing was opened' },
        trim_clip: { hold: true },
      }, { viewport })
      await page.getByRole('button', { name: 'Trim' }).click()
      const overlaps = async () => {
        await page.locator('.toast').evaluate((t) => Promise.all(t.getAnimations().map((a) => a.finished)))
        return page.evaluate(() => {
          const toast = document.querySelector('.toast').getBoundingClientRect()
          const controls = [...document.querySelectorAll('.trim-panel button, .trim-panel [role="slider"]')]
          const meets = (b) => b.left < toast.right && toast.left < b.right && b.top < toast.bottom && toast.top < b.bottom
          const covered = controls.filter((c) => meets(c.getBoundingClientRect()))
          return { top: toast.top, covered: covered.map((c) => c.getAttribute('aria-label') ?? c.textContent) }
        })
      }
      const showInFolder = page.getByRole('button', { name: 'Show in folder' })
      await showInFolder.click()
      await expectToast(page, 'No file manager could show the folder that holds this clip, so nothing was opened')
      const idle = await overlaps()
      assert.deepEqual(idle.covered, [])
      assert.ok(idle.top >= 0, `the toast is inside the window: ${idle.top}`)
      // A running trim shows its progress bar under the buttons: the toast still keeps clear of them.
      await page.getByRole('button', { name: 'Save as new clip' }).click()
      await page.getByRole('progressbar', { name: 'Trim progress' }).waitFor()
      await setToastAside(page)
      await showInFolder.click()
      await expectToast(page, 'No file manager could show the folder that holds this clip, so nothing was opened')
      assert.deepEqual((await overlaps()).covered, [])
      // Once the panel is gone the toast is back in its corner.
      await release(page, 'trim_clip', { value: makeClip('Ten (2)', NOW, { duration: 4, size: 400_000 }) })
      await expectToast(page, 'Saved "Ten (2)"')
      await page.locator('.toast').evaluate((t) => Promise.all(t.getAnimations().map((a) => a.finished)))
      const box = await page.locator('.toast').boundingBox()
      assert.equal(Math.round(box.y + box.height), viewport.height - 20)
      await context.close()
    })
  }

  test('a clip shorter than half a second cannot be trimmed', async () => {
    const short = makeClip('Short', NOW, { duration: 0.3, size: 20_000 })
    const { page, context } = await openPlayer(short)
    assert.equal(await page.getByRole('button', { name: 'Trim' }).isDisabled(), true)
    await context.close()
  })
})

describe('split-screen', () => {
  test('only a squad clip offers it; Making... while it runs; the new clip opens; a failure says why', async () => {
    const { page, context } = await openPlayer(TEN)
    assert.equal(await page.getByRole('button', { name: 'Split-screen' }).count(), 0)
    await context.close()

    const squadClip = makeClip('Ten', NOW - 60_000, { duration: 10, size: 900_000, moment: 'm1', squad_from: null })
    const made = makeClip('Ten (split-screen)', NOW, { duration: 10, size: 2_000_000, moment: 'm1' })
    const opened = await openPlayer(squadClip, {
      clip_has_mic: { value: true },
      clip_without_mic: { value: '/tmp/nomic/Ten.mp4' },
      split_screen_clip: { hold: true },
    })
    const split = opened.page.getByRole('button', { name: 'Split-screen' })
    assert.equal(await split.getAttribute('title'), 'All angles side by side in one clip')
    await split.click()
    const making = opened.page.getByRole('button', { name: 'Making...' })
    assert.equal(await making.isDisabled(), true)
    assert.equal(await opened.page.evaluate(() => document.querySelector('.player-video').paused), true)
    await release(opened.page, 'split_screen_clip', { error: 'Nobody in your squad shared this moment yet' })
    await expectToast(opened.page, 'Nobody in your squad shared this moment yet')
    await split.waitFor()
    // With the mic turned off for a clip that has its own mic track, the mic is left out.
    await opened.page.getByRole('button', { name: 'Mic on' }).click()
    await opened.page.getByRole('button', { name: 'Mic off' }).waitFor()
    await split.click()
    await release(opened.page, 'split_screen_clip', { value: made })
    await expectToast(opened.page, 'Saved "Ten (split-screen)"')
    await opened.page.getByRole('dialog', { name: 'Ten (split-screen)' }).waitFor()
    assert.deepEqual(await calls(opened.page, 'split_screen_clip'), [{ path: '/clips/Ten.mp4', mic: true }, { path: '/clips/Ten.mp4', mic: false }])
    await opened.context.close()
  })
})

describe('microphone', () => {
  test('mic off at 3.2 s continues in the copy at 3.2 s, still paused; trims then leave the mic out', async () => {
    const { page, context } = await openPlayer(TEN, {
      clip_has_mic: { value: true },
      clip_without_mic: { value: '/tmp/nomic/Ten.mp4' },
      trim_clip: { value: TEN },
    })
    const mic = page.getByRole('button', { name: 'Mic on' })
    await mic.waitFor()
    await seekTo(page, 3.2)
    await mic.click()
    await page.getByRole('button', { name: 'Mic off' }).waitFor()
    await page.waitForFunction(() => document.querySelector('.player-video').getAttribute('src') === '/files/tmp/nomic/Ten.mp4')
    await page.waitForFunction(() => document.querySelector('.player-video').readyState >= 1)
    await page.waitForTimeout(300)
    const [t, paused] = await video(page, () => [document.querySelector('.player-video').currentTime, document.querySelector('.player-video').paused])
    assert.ok(Math.abs(t - 3.2) < 0.05, `at ${t}`)
    assert.equal(paused, true)
    // Turning it on and off again reuses the copy.
    await page.getByRole('button', { name: 'Mic off' }).click()
    await page.getByRole('button', { name: 'Mic on' }).click()
    assert.equal((await calls(page, 'clip_without_mic')).length, 1)
    await page.getByRole('button', { name: 'Trim' }).click()
    await page.getByRole('button', { name: 'Save as new clip' }).click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'trim_clip'))
    assert.equal((await calls(page, 'trim_clip'))[0].mic, false)
    await context.close()
  })

  test('a failed copy turns the mic back on and forgets the place kept for it; a clip without a mic track has no mic button', async () => {
    const { page, context } = await openPlayer(TEN, { clip_has_mic: { value: true }, clip_without_mic: { error: 'ffmpeg could not copy the clip' } })
    await seekTo(page, 3.2)
    await page.getByRole('button', { name: 'Mic on' }).click()
    await expectToast(page, 'ffmpeg could not copy the clip')
    await page.getByRole('button', { name: 'Mic on' }).waitFor()
    // A later new source (the trimmed file here) starts at its own beginning, not at the place kept for the copy.
    await seekTo(page, 6)
    await page.evaluate(() => {
      const v = document.querySelector('.player-video')
      v.src = v.src.replace(/\?.*$/, '') + '?again'
    })
    await page.waitForFunction(() => document.querySelector('.player-video').readyState >= 1)
    await page.waitForTimeout(300)
    assert.ok((await time(page)) < 1, `at ${await time(page)}`)
    await context.close()
    const second = await openPlayer(TEN)
    await second.page.waitForTimeout(200)
    assert.equal(await second.page.getByRole('dialog', { name: 'Ten' }).getByRole('button', { name: /^Mic/ }).count(), 0)
    await second.context.close()
  })
})

describe('a clip deleted outside the app', () => {
  test('the player says the clip is no longer on disk instead of showing an empty video', async () => {
    // The file server has nothing at the clip's address; the back end finds the clip there when the player
    // opens, and gone when asked again after the video failed.
    const gone = makeClip('Gone', NOW - 60_000, { duration: 10, size: 900_000 })
    const { page, context, problems } = await suite.open({
      replies: baseReplies({ list_clips: { value: [gone] }, ensure_thumb: { error: 'no' }, 'plugin:window|set_fullscreen': { value: null } }),
      functions: {
        clip_has_mic: "return calls.filter((c) => c.cmd === 'clip_has_mic').length > 1 ? { error: 'the clip no longer exists' } : { value: false }",
      },
    })
    await page.getByRole('button', { name: 'Play Gone' }).click()
    const dialog = page.getByRole('dialog', { name: 'Gone' })
    await dialog.getByRole('status').filter({ hasText: /^This clip is no longer on disk$/ }).waitFor()
    assert.equal(await dialog.locator('video').count(), 0)
    assert.equal((await calls(page, 'clip_has_mic')).length, 2)
    // Only the missing file's own answer went wrong on the page.
    assert.deepEqual(problems.filter((p) => !/404/.test(p)), [])
    await context.close()
  })
})

describe('the link-name dialog over the player', () => {
  // Skip and Escape both close it; the keyboard is then on the button that asked for the link, so the player's
  // keys work again and one Escape leaves each layer.
  for (const close of ['Skip', 'Escape']) {
    test(`closed with ${close}, it gives the focus back to Share link`, async () => {
      const { page, context } = await openPlayer(TEN, {
        account_me: { value: { id: 'u1', name: 'Ace' } },
        share_clip: { hold: true },
        copy_text: { value: null },
      })
      const player = page.getByRole('dialog', { name: 'Ten' })
      await player.getByRole('button', { name: 'Trim' }).click()
      await player.getByRole('button', { name: 'Share link' }).click()
      // While the clip uploads its button is disabled, which takes the focus off it.
      await player.getByRole('button', { name: 'Uploading...' }).waitFor()
      await release(page, 'share_clip', { value: { id: 's1', url: 'https://zembra.gg/c/x1' } })
      const dialog = page.getByRole('dialog', { name: 'Link name' })
      await dialog.waitFor()
      if (close === 'Skip') await dialog.getByRole('button', { name: 'Skip' }).click()
      else await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
      await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Share link')
      // I sets the trim start there, not a letter in the clip's name.
      await seekTo(page, 4)
      await page.keyboard.press('i')
      assert.equal(await page.getByTestId('trim-start').textContent(), '0:04.0')
      assert.equal(await page.getByRole('textbox', { name: 'Clip name' }).inputValue(), 'Ten')
      await page.keyboard.press('Escape')
      await page.getByTestId('trim-start').waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
      await player.waitFor({ state: 'detached' })
      await context.close()
    })
  }
})

describe('toasts and the player\'s controls', () => {
  // A clip as large as a real one fills the player, so its own controls reach the toast's corner.
  const LARGE = makeClip('Large', NOW - 60_000, { duration: 2, size: 2_000_000 })
  for (const viewport of [{ width: 720, height: 480 }, { width: 1100, height: 720 }]) {
    test(`at ${viewport.width} x ${viewport.height} a toast covers no control of the player, the trim panel or the link-name dialog`, async () => {
      const { page, context } = await openPlayer(LARGE, {
        account_me: { value: { id: 'u1', name: 'Ace' } },
        share_clip: { value: { id: 's1', url: 'https://zembra.gg/c/x1' } },
        copy_text: { value: null },
        rename_clip: { error: 'Invalid name' },
      }, { viewport })
      const player = page.getByRole('dialog', { name: 'Large' })
      await player.getByRole('button', { name: 'Trim' }).click()
      // The link-name dialog opens over the player and its trim panel with the toast that the link was copied.
      await player.getByRole('button', { name: 'Share link' }).click()
      const dialog = page.getByRole('dialog', { name: 'Link name' })
      await dialog.waitFor()
      await expectToast(page, 'Link copied. Paste it in Discord.')
      const overDialog = await controlsUnderToast(page)
      assert.deepEqual(overDialog.covered, [], JSON.stringify(overDialog))
      await dialog.getByRole('button', { name: 'Skip' }).click()
      await dialog.waitFor({ state: 'detached' })
      // A refused name, told while the trim panel is open: clear of the video's controls above the panel too.
      await page.getByRole('textbox', { name: 'Clip name' }).fill('...')
      await page.keyboard.press('Enter')
      await expectToast(page, 'Invalid name')
      const overPlayer = await controlsUnderToast(page)
      assert.deepEqual(overPlayer.covered, [], JSON.stringify(overPlayer))
      assert.ok(overPlayer.top >= 0, `the toast is inside the window: ${overPlayer.top}`)
      await context.close()
    })
  }
})
