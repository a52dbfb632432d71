// The app by keyboard alone, against the fake bridge: Tab through the shell, the library, the player and the
// settings, with a visible focus ring (an outline or a shadow drawn for the focus) on every stop; the player,
// What's new and the context menu take the focus, keep Tab inside and give it back when they close. A card's
// ring shows on the screen over its picture, also when a closed player or viewer gives the card the focus back;
// a rename on a card gives the card the keyboard back when it ends.
//
// usage: node keyboard.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import { describe, test } from 'node:test'
import { SHARE_SITE, STATUS_ON, baseReplies, browserSuite, calls, makeClip, makeVideos } from './fake.mjs'

const NOW = Date.now()
const videos = makeVideos([['ten', 10, 440]])
// A thumbnail as busy as a game's picture, with the accent's green nowhere in it.
const thumb = path.join(path.dirname(videos.ten), 'thumb.jpg')
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180', '-frames:v', '1', thumb])
const suite = browserSuite(new Map([['*', videos.ten], ['/thumbs/card.jpg', thumb], ['/share/card.jpg', thumb]]))
const CLIPS = [
  makeClip('VALORANT 2026-03-11 14-02-11', NOW - 60_000, { game: 'VALORANT', duration: 10 }),
  makeClip('VALORANT 2026-03-11 13-40-57', NOW - 120_000, { game: 'VALORANT', duration: 10, favorite: true }),
  makeClip('Apex Legends 2026-03-11 12-00-00', NOW - 180_000, { game: 'Apex Legends', duration: 10 }),
]
const PICTURED = CLIPS.map((c) => ({ ...c, thumb: '/thumbs/card.jpg' }))
const ME = { id: 'u1', name: 'Ace', avatar: null, quota: 1, used: 0, admin: false, open_reports: 0, keep_days: 28, max_clip: 1,
  contact: null, discord: true, google: false, google_available: false, handle: 'ace', profile_url: null, profile_hidden: false,
  playtime_hidden: false }
const FEED = {
  squad: true,
  playing: [],
  clips: ['a', 'b'].map((id) => ({
    id, title: `Clip ${id}`, game: 'Valorant', created: NOW - 60_000, views: 1, url: `https://zembra.app/c/${id}`,
    video: `${SHARE_SITE}/share/${id}.mp4`, thumb: `${SHARE_SITE}/share/card.jpg`, duration: 10,
    user: { id: 'u2', name: 'Bo', avatar: null, color: null }, reactions: { counts: {}, mine: [] }, mine: false,
  })),
}
const UPDATE = { version: '0.9.3', notes: 'Faster saves\nA new theme' }

const open = (extra = {}) => suite.open({
  replies: baseReplies({
    get_status: { value: STATUS_ON },
    list_clips: { value: CLIPS },
    ensure_thumb: { error: 'no thumbnail' },
    clip_has_mic: { value: false },
    'plugin:window|set_fullscreen': { value: null },
    app_version: { value: '0.9.2' },
    list_clip_sounds: { value: [['chime', 'Chime']] },
    list_monitors: { value: [] },
    ...extra,
  }),
})

// Where the focus is, and whether it shows: the focused element (or the frame a frameless field sits in, or a
// media element whose own controls hold the focus) must draw an outline or a shadow, be on screen, and not be
// faded out. Described so that a failure names the stop.
function focusFacts() {
  const el = document.activeElement
  if (!el || el === document.body) return { where: 'nowhere' }
  // The ring may be drawn by the element itself or by the layer it puts over its content.
  const shows = (node) => [null, '::after'].some((layer) => {
    const style = getComputedStyle(node, layer)
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 && !/rgba\(.*, 0\)$/.test(style.outlineColor)
    return outline || (style.boxShadow && style.boxShadow !== 'none')
  })
  let faded = false
  for (let node = el; node && node !== document.documentElement; node = node.parentElement) {
    if (parseFloat(getComputedStyle(node).opacity) === 0) faded = true
  }
  const box = el.getBoundingClientRect()
  const label = el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent.trim().slice(0, 40) || el.tagName
  return {
    where: `${el.tagName.toLowerCase()} "${label}"`,
    ring: shows(el) || (el.parentElement && el.parentElement.matches(':focus-within') && shows(el.parentElement)),
    visible: !faded && box.width > 0 && box.height > 0,
    inDialog: !!el.closest('[role="dialog"], [role="menu"]'),
    dialog: el.closest('[role="dialog"]')?.getAttribute('aria-label') ?? null,
  }
}

// Presses Tab `count` times (Shift+Tab with `back`) and checks every stop; returns the stops' descriptions.
async function walk(page, count, { back = false, inside = null } = {}) {
  const stops = []
  for (let i = 0; i < count; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab')
    const facts = await page.evaluate(focusFacts)
    assert.notEqual(facts.where, 'nowhere', `Tab ${i + 1} left the page (after ${stops.at(-1)})`)
    assert.ok(facts.ring, `no focus ring on ${facts.where} (Tab ${i + 1})`)
    assert.ok(facts.visible, `${facts.where} has the focus but is not shown (Tab ${i + 1})`)
    if (inside) assert.equal(facts.dialog, inside, `Tab ${i + 1} went out of "${inside}" to ${facts.where}`)
    stops.push(facts.where)
  }
  return stops
}

// How many pixels of the accent colour the screen shows in and around an element's box (6 px beyond it).
async function accentPixels(page, element) {
  const box = await element.boundingBox()
  const clip = { x: Math.max(0, box.x - 6), y: Math.max(0, box.y - 6), width: box.width + 12, height: box.height + 12 }
  const shot = (await page.screenshot({ clip })).toString('base64')
  return page.evaluate(async (png) => {
    const picture = await createImageBitmap(await (await fetch(`data:image/png;base64,${png}`)).blob())
    const canvas = new OffscreenCanvas(picture.width, picture.height)
    const g = canvas.getContext('2d')
    g.drawImage(picture, 0, 0)
    const { data } = g.getImageData(0, 0, picture.width, picture.height)
    const accent = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim()
    const want = [1, 3, 5].map((i) => parseInt(accent.slice(i, i + 2), 16))
    let count = 0
    for (let i = 0; i < data.length; i += 4) {
      if (want.every((c, k) => Math.abs(data[i + k] - c) <= 12)) count++
    }
    return count
  }, shot)
}

// The focus is on `element` and its ring is on the screen: with the focus, the accent colour shows around the
// box where it did not without (about a line of pixels around the whole box, at least).
async function ringOnScreen(page, element, what) {
  assert.equal(await element.evaluate((el) => el === document.activeElement), true, `${what} has the focus`)
  const focused = await accentPixels(page, element)
  await element.evaluate((el) => el.blur())
  const unfocused = await accentPixels(page, element)
  await element.focus()
  const box = await element.boundingBox()
  assert.ok(focused - unfocused >= box.width + box.height,
    `no ring to be seen on ${what}: ${focused} pixels of the accent colour with the focus, ${unfocused} without`)
}

describe('Tab through the app', () => {
  test('the shell and the library: every stop shows its ring, a starred card\'s Share button included', async () => {
    const { page, context } = await open()
    await page.getByRole('button', { name: `Play ${CLIPS[2].name}` }).waitFor()
    const stops = await walk(page, 30)
    for (const expected of ['button "Clips"', 'button "Settings"', 'button "Instant replay"', 'button "Save replay"',
      'input "Thumbnail size"', 'input "Search"', 'button "All games 3"', `button "Play ${CLIPS[0].name}"`,
      `input "Select ${CLIPS[1].name}"`, 'button "Share link"', 'button "Remove from favorites"']) {
      assert.ok(stops.includes(expected), `the walk never reached ${expected}: ${stops.join(', ')}`)
    }
    // Back again, the same rings.
    await walk(page, 10, { back: true })
    await context.close()
  })

  test('the player takes the focus, keeps Tab inside, and gives it back to its card', async () => {
    const { page, context } = await open()
    const play = page.getByRole('button', { name: `Play ${CLIPS[0].name}` })
    await play.focus()
    await page.keyboard.press('Enter')
    const dialog = page.getByRole('dialog', { name: CLIPS[0].name })
    await dialog.waitFor()
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'dialog')
    const forward = await walk(page, 20, { inside: CLIPS[0].name })
    assert.ok(forward.includes('input "Clip name"') && forward.includes('button "Close (Esc)"'), forward.join(', '))
    await walk(page, 20, { back: true, inside: CLIPS[0].name })
    // Escape from a button closes it; the focus is back on the card that opened it.
    await page.getByRole('button', { name: 'Show in folder' }).focus()
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `Play ${CLIPS[0].name}`)
    await context.close()
  })

  test('a clip card and a feed card reached with Tab show their ring over the picture', async () => {
    const { page, context } = await open({
      list_clips: { value: PICTURED }, account_me: { value: ME }, feed_get: { value: FEED },
      squad_leaderboard: { value: { squad: true, rows: [] } },
    })
    const play = page.getByRole('button', { name: `Play ${CLIPS[0].name}` })
    await page.locator('.thumb img').first().waitFor()
    await page.waitForFunction(() => [...document.querySelectorAll('.thumb img')].every((i) => i.complete && i.naturalWidth > 0))
    await page.getByRole('button', { name: 'Save replay' }).focus()
    for (let i = 0; i < 12 && !(await play.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab')
    await ringOnScreen(page, play, 'the clip card')

    await page.getByRole('button', { name: 'Feed', exact: true }).click()
    const watch = page.getByRole('button', { name: 'Watch Clip a' })
    await watch.waitFor()
    await page.waitForFunction(() => [...document.querySelectorAll('.feed-card-picture img')].every((i) => i.complete && i.naturalWidth > 0))
    await page.getByRole('button', { name: 'Feed', exact: true }).focus()
    for (let i = 0; i < 40 && !(await watch.evaluate((el) => el === document.activeElement)); i++) await page.keyboard.press('Tab')
    await ringOnScreen(page, watch, 'the feed card')
    await context.close()
  })

  test('the card that opened the player or the viewer has the focus and its ring when it closes', async () => {
    const { page, context } = await open({
      list_clips: { value: PICTURED }, account_me: { value: ME }, feed_get: { value: FEED },
      squad_leaderboard: { value: { squad: true, rows: [] } }, 'plugin:window|set_fullscreen': { value: null },
    })
    await page.waitForFunction(() => [...document.querySelectorAll('.thumb img')].every((i) => i.complete && i.naturalWidth > 0))
    const play = page.getByRole('button', { name: `Play ${CLIPS[1].name}` })
    await play.focus()
    await page.keyboard.press('Enter')
    await page.getByRole('dialog', { name: CLIPS[1].name }).waitFor()
    await page.keyboard.press('Escape')
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    await ringOnScreen(page, play, 'the clip card after the player')

    await page.getByRole('button', { name: 'Feed', exact: true }).click()
    const watch = page.getByRole('button', { name: 'Watch Clip b' })
    await page.waitForFunction(() => [...document.querySelectorAll('.feed-card-picture img')].every((i) => i.complete && i.naturalWidth > 0))
    await watch.focus()
    await page.keyboard.press('Enter')
    await page.getByRole('dialog', { name: 'Clip b' }).waitFor()
    await page.keyboard.press('Escape')
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    await ringOnScreen(page, watch, 'the feed card after the viewer')
    await context.close()
  })

  test('a rename on a card gives the card the keyboard back when it ends: Ctrl+C right after copies the clip', async () => {
    const renamed = makeClip('Ace on Mirage', NOW - 60_000, { game: 'VALORANT', duration: 10 })
    const { page, context } = await open({ rename_clip: { value: renamed }, copy_clip_file: { value: null } })
    const play = page.getByRole('button', { name: `Play ${CLIPS[0].name}` })
    await play.focus()
    const field = page.getByRole('textbox', { name: 'New name' })
    // F2, then Escape.
    await page.keyboard.press('F2')
    await field.waitFor()
    await page.keyboard.press('Escape')
    await field.waitFor({ state: 'detached' })
    assert.equal(await play.evaluate((el) => el === document.activeElement), true, 'the card has the focus after Escape')
    await page.keyboard.press('Control+c')
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'copy_clip_file'))
    assert.equal((await calls(page, 'copy_clip_file'))[0].path, CLIPS[0].path)
    // F2, a new name and Enter: the renamed clip's card has it.
    await page.keyboard.press('F2')
    await field.fill('Ace on Mirage')
    await field.press('Enter')
    const after = page.getByRole('button', { name: 'Play Ace on Mirage' })
    await after.waitFor()
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label') === 'Play Ace on Mirage')
    await page.keyboard.press('Control+c')
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'copy_clip_file').length === 2)
    assert.equal((await calls(page, 'copy_clip_file'))[1].path, renamed.path)
    await ringOnScreen(page, after, 'the renamed card')
    await context.close()
  })

  test('What\'s new takes the focus, keeps Tab inside, and gives it back to the button that opened it', async () => {
    const { page, context } = await open({ pending_update: { value: UPDATE } })
    const opener = page.getByRole('button', { name: "What's new" })
    await opener.focus()
    await page.keyboard.press('Enter')
    const title = "What's new in 0.9.3"
    await page.getByRole('dialog', { name: title }).waitFor()
    const stops = await walk(page, 8, { inside: title })
    assert.deepEqual([...new Set(stops)].sort(), ['button "Close (Esc)"', 'button "Install and restart"', 'button "Later"'])
    await walk(page, 5, { back: true, inside: title })
    await page.keyboard.press('Escape')
    await page.getByRole('dialog').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "What's new")
    await context.close()
  })

  test('the context menu keeps Tab on its items and gives the focus back when it closes', async () => {
    const { page, context } = await open()
    const play = page.getByRole('button', { name: `Play ${CLIPS[0].name}` })
    await play.focus()
    await page.keyboard.press('Shift+F10')
    const menu = page.getByRole('menu')
    if (!(await menu.count())) await play.click({ button: 'right' })
    await menu.waitFor()
    const items = []
    for (let i = 0; i < 9; i++) {
      await page.keyboard.press('Tab')
      const facts = await page.evaluate(focusFacts)
      assert.ok(facts.inDialog, `Tab ${i + 1} left the menu for ${facts.where}`)
      assert.ok(facts.ring, `no focus ring on ${facts.where}`)
      items.push(facts.where)
    }
    assert.equal(items[0], 'button "PlayEnter"')
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `Play ${CLIPS[0].name}`)
    await context.close()
  })

  test('the settings: tabs, switches, lists and sliders all show their ring', async () => {
    const { page, context } = await open()
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByRole('tabpanel').waitFor()
    await page.getByRole('tab', { name: 'General' }).focus()
    const stops = await walk(page, 23)
    for (const expected of ['button "Keybinds"', 'select "Theme"', 'button "Name clips after the game"', 'input "Sound volume"']) {
      assert.ok(stops.includes(expected), `the walk never reached ${expected}: ${stops.join(', ')}`)
    }
    await context.close()
  })
})
