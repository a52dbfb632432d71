// The app by keyboard alone, against the fake bridge: Tab through the shell, the library, the player and the
// settings, with a visible focus ring (an outline or a shadow drawn for the focus) on every stop; the player,
// What's new and the context menu take the focus, keep Tab inside and give it back when they close.
//
// usage: node keyboard.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { STATUS_ON, baseReplies, browserSuite, makeClip, makeVideos } from './fake.mjs'

const NOW = Date.now()
const videos = makeVideos([['ten', 10, 440]])
const suite = browserSuite(new Map([['*', videos.ten]]))
const CLIPS = [
  makeClip('VALORANT 2026-03-11 14-02-11', NOW - 60_000, { game: 'VALORANT', duration: 10 }),
  makeClip('VALORANT 2026-03-11 13-40-57', NOW - 120_000, { game: 'VALORANT', duration: 10, favorite: true }),
  makeClip('Apex Legends 2026-03-11 12-00-00', NOW - 180_000, { game: 'Apex Legends', duration: 10 }),
]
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
  const shows = (node) => {
    const style = getComputedStyle(node)
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0 && !/rgba\(.*, 0\)$/.test(style.outlineColor)
    return outline || (style.boxShadow && style.boxShadow !== 'none')
  }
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
