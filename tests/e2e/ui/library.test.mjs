// The clip library against the fake bridge: day sections, search and game chips, selection with Ctrl and
// Shift, the selection bar's Star and two-press Delete, the context menu, renaming, thumbnails, the share
// queue, hostile names, and a thousand clips.
//
// usage: node library.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { baseReplies, browserSuite, calls, controlsUnderToast, emit, makeClip, release, expectToast } from './fake.mjs'

const suite = browserSuite()
const NOW = Date.UTC(2026, 2, 11, 15, 30) // a Wednesday
const HOUR = 3_600_000
const open = (replies, options = {}) =>
  suite.open({ replies: baseReplies({ ensure_thumb: { error: 'no thumbnail' }, ...replies }), storage: options.storage }, { clock: NOW, ...options })

const card = (page, name) => page.locator(`.card[data-path="/clips/${name}.mp4"]`)
const selectedNames = (page) =>
  page.evaluate(() => [...document.querySelectorAll('.card-selected')].map((c) => c.querySelector('.card-name').textContent))

const THREE = [
  makeClip('Ace', NOW - HOUR, { game: 'Valorant' }),
  makeClip('Clutch', NOW - 2 * HOUR, { game: 'Rocket League' }),
  makeClip('Retake', NOW - 50 * HOUR, { game: 'Counter-Strike 2' }),
]

describe('sections, search and chips', () => {
  test('three clips: "Today" with two and a weekday with one; the header counts clips and size', async () => {
    const { page, context } = await open({ list_clips: { value: THREE } })
    await page.getByRole('button', { name: 'Play Retake' }).waitFor()
    const headers = await page.locator('.day-header').evaluateAll((hs) => hs.map((h) => h.textContent))
    assert.deepEqual(headers, ['Today2', 'Monday1'])
    assert.equal(await page.getByTestId('library-subtitle').textContent(), '3 clips · 75 MB')
    assert.equal(await card(page, 'Ace').locator('.card-meta-text').textContent(), 'Valorant · 14:30 · 25 MB')
    await context.close()
  })

  test('the search matches names and games; chips filter by game; "No matches" says what was searched', async () => {
    const { page, context } = await open({ list_clips: { value: THREE } })
    const search = page.getByRole('searchbox', { name: 'Search' })
    await search.fill('rocket')
    await page.getByRole('button', { name: 'Play Clutch' }).waitFor()
    assert.equal(await page.locator('.card').count(), 1)
    await search.fill('')
    const chips = await page.getByRole('tablist', { name: 'Game' }).getByRole('tab').allTextContents()
    assert.deepEqual(chips, ['All games 3', 'Counter-Strike 2 1', 'Rocket League 1', 'Valorant 1'])
    await page.getByRole('tab', { name: /^Valorant/ }).click()
    await search.fill('zzz')
    assert.equal(await page.locator('.empty-state p').textContent(), 'Nothing called zzz in Valorant.')
    await context.close()
  })

  test('a game filter whose last clip is deleted clears itself', async () => {
    const { page, context } = await open({ list_clips: { value: THREE }, delete_clip: { value: null } })
    await page.getByRole('tab', { name: /^Rocket League/ }).click()
    await card(page, 'Clutch').click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Delete' }).click()
    await page.getByRole('menuitem', { name: 'Click again to delete' }).click()
    await expectToast(page, 'Clip deleted')
    await page.getByRole('button', { name: 'Play Ace' }).waitFor()
    assert.equal(await page.getByRole('tab', { name: /^All games/ }).getAttribute('aria-selected'), 'true')
    await context.close()
  })
})

describe('selection', () => {
  const FIVE = ['A1', 'A2', 'A3', 'A4', 'A5'].map((n, i) => makeClip(n, NOW - (i + 1) * 60_000, { favorite: i % 2 === 0, game: i < 3 ? 'Valorant' : 'Apex' }))

  test('Ctrl+click toggles, Shift+click adds the range from the anchor, Escape clears', async () => {
    const { page, context } = await open({ list_clips: { value: FIVE } })
    await card(page, 'A2').locator('.thumb-btn').click({ modifiers: ['Control'] })
    await card(page, 'A4').locator('.thumb-btn').click({ modifiers: ['Shift'] })
    assert.deepEqual(await selectedNames(page), ['A2', 'A3', 'A4'])
    assert.equal(await page.getByTestId('selection-count').textContent(), '3 selected · 75 MB')
    // While selecting, a plain click toggles.
    await card(page, 'A3').locator('.thumb-btn').click()
    assert.deepEqual(await selectedNames(page), ['A2', 'A4'])
    await page.keyboard.press('Escape')
    assert.equal(await page.locator('.selection-bar').count(), 0)
    // Without an anchor, Shift on a thumbnail opens the player.
    await card(page, 'A5').locator('.thumb-btn').click({ modifiers: ['Shift'] })
    await page.getByRole('dialog', { name: 'A5' }).waitFor()
    await context.close()
  })

  test('Shift+click after a filter hid the anchor toggles only the clicked clip', async () => {
    const { page, context } = await open({ list_clips: { value: FIVE } })
    await card(page, 'A4').locator('.select-mark').click()
    await page.getByRole('tab', { name: /^Valorant/ }).click()
    // The anchor (A4, Apex) is hidden now, and the selection lost it.
    await page.locator('.selection-bar').waitFor({ state: 'detached' })
    await card(page, 'A1').locator('.select-mark').click({ modifiers: ['Shift'] })
    assert.deepEqual(await selectedNames(page), ['A1'])
    await card(page, 'A3').locator('.select-mark').click({ modifiers: ['Shift'] })
    assert.deepEqual(await selectedNames(page), ['A1', 'A2', 'A3'])
    await context.close()
  })

  test('Star on five selected, three of them starred, makes exactly two calls', async () => {
    const { page, context } = await open({ list_clips: { value: FIVE }, set_favorite: { value: null } })
    await page.getByRole('button', { name: 'Play A1' }).waitFor()
    await page.keyboard.press('Control+a')
    assert.equal(await page.getByTestId('selection-count').textContent(), '5 selected · 125 MB')
    await page.getByRole('toolbar', { name: 'Selected clips' }).getByRole('button', { name: 'Star', exact: true }).click()
    await expectToast(page, 'Starred 5 clips')
    assert.deepEqual(await calls(page, 'set_favorite'), [
      { path: '/clips/A2.mp4', favorite: true },
      { path: '/clips/A4.mp4', favorite: true },
    ])
    await page.getByRole('button', { name: 'Unstar' }).click()
    await page.locator('.toast', { hasText: 'Removed the star from 5 clips' }).waitFor()
    assert.equal(await page.locator('.nav-item[aria-label="Favorites"] .nav-count').count(), 0)
    await context.close()
  })

  test('a bulk action stops at its first failure, whose text stays instead of a success toast', async () => {
    const failing = (error) => `let n = 0; return () => (++n === 1 ? { error: ${JSON.stringify(error)} } : { value: null })`
    const { page, context } = await open({ list_clips: { value: FIVE } }, { clock: undefined })
    await page.evaluate((source) => { window.__fake.replies.set_favorite = new Function(source)() }, failing('favorites.json could not be written'))
    await page.getByRole('button', { name: 'Play A1' }).waitFor()
    await page.keyboard.press('Control+a')
    await page.getByRole('button', { name: 'Star', exact: true }).click()
    await page.locator('.toast-error', { hasText: 'favorites.json could not be written' }).waitFor()
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.toast').textContent(), 'favorites.json could not be written')
    // A2 failed, so A4 was never asked and nothing changed.
    assert.deepEqual((await calls(page, 'set_favorite')).map((a) => a.path), ['/clips/A2.mp4'])
    assert.equal(await card(page, 'A2').locator('.star-btn').getAttribute('aria-pressed'), 'false')

    // The same for Delete: the first clip stays, the others are not asked for.
    await page.evaluate((source) => { window.__fake.replies.delete_clip = new Function(source)() }, failing('A1.mp4 is in use'))
    await page.keyboard.press('Control+a')
    const bar = page.getByRole('toolbar', { name: 'Selected clips' })
    await bar.getByRole('button', { name: 'Delete', exact: true }).click()
    await bar.getByRole('button', { name: 'Delete 5 clips?' }).click()
    await page.locator('.toast-error', { hasText: 'A1.mp4 is in use' }).waitFor()
    await page.waitForTimeout(300)
    assert.equal(await page.locator('.toast').textContent(), 'A1.mp4 is in use')
    assert.deepEqual((await calls(page, 'delete_clip')).map((a) => a.path), ['/clips/A1.mp4'])
    assert.equal(await page.getByTestId('library-subtitle').textContent(), '5 clips · 125 MB')
    await context.close()
  })

  for (const viewport of [{ width: 720, height: 480 }, { width: 1100, height: 720 }]) {
    test(`at ${viewport.width} x ${viewport.height} a toast covers none of the selection bar's buttons`, async () => {
      const error = 'Your favourites could not be saved: there is no space left on the disk that holds them'
      const { page, context } = await open({ list_clips: { value: FIVE }, set_favorite: { error } }, { viewport })
      await page.getByRole('button', { name: 'Play A1' }).waitFor()
      await page.keyboard.press('Control+a')
      await page.getByRole('toolbar', { name: 'Selected clips' }).getByRole('button', { name: 'Star', exact: true }).click()
      await expectToast(page, error)
      const under = await controlsUnderToast(page, '.selection-bar button')
      assert.deepEqual(under.covered, [], JSON.stringify(under))
      await context.close()
    })
  }

  test('"Deleting..." shows for as long as a bulk delete runs', async () => {
    const { page, context } = await open({ list_clips: { value: FIVE }, delete_clip: { hold: true } })
    await page.getByRole('button', { name: 'Play A1' }).waitFor()
    for (const name of ['A1', 'A2', 'A3']) await card(page, name).locator('.select-mark').click()
    const bar = page.getByRole('toolbar', { name: 'Selected clips' })
    await bar.getByRole('button', { name: 'Delete', exact: true }).click()
    await bar.getByRole('button', { name: 'Delete 3 clips?' }).click()
    for (const name of ['A1', 'A2']) {
      await page.waitForFunction(() => window.__fake.held.delete_clip?.length === 1)
      assert.equal(await bar.getByRole('button', { name: 'Deleting...' }).isDisabled(), true)
      await release(page, 'delete_clip', { value: null })
      await card(page, name).waitFor({ state: 'detached' })
    }
    await page.waitForFunction(() => window.__fake.held.delete_clip?.length === 1)
    assert.equal(await bar.getByRole('button', { name: 'Deleting...' }).count(), 1)
    await release(page, 'delete_clip', { value: null })
    await expectToast(page, 'Deleted 3 clips')
    await context.close()
  })

  test('Delete needs two presses; a change of selection disarms it', async () => {
    const { page, context } = await open({ list_clips: { value: FIVE }, delete_clip: { value: null } })
    await card(page, 'A1').locator('.select-mark').click()
    await card(page, 'A2').locator('.select-mark').click()
    const bar = page.getByRole('toolbar', { name: 'Selected clips' })
    await bar.getByRole('button', { name: 'Delete' }).click()
    await bar.getByRole('button', { name: 'Delete 2 clips?' }).waitFor()
    await card(page, 'A3').locator('.select-mark').click()
    await bar.getByRole('button', { name: 'Delete', exact: true }).click()
    await bar.getByRole('button', { name: 'Delete 3 clips?' }).click()
    await expectToast(page, 'Deleted 3 clips')
    assert.deepEqual((await calls(page, 'delete_clip')).map((a) => a.path), ['/clips/A1.mp4', '/clips/A2.mp4', '/clips/A3.mp4'])
    assert.equal(await page.getByTestId('library-subtitle').textContent(), '2 clips · 50 MB')
    await context.close()
  })
})

describe('cards and the menu', () => {
  test('the menu near the bottom-right corner opens up and to the left; keys choose items', async () => {
    const { page, context } = await open({ list_clips: { value: THREE }, set_favorite: { value: null } })
    await page.getByRole('button', { name: 'Play Ace' }).waitFor()
    await card(page, 'Ace').evaluate((el) =>
      el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 1270, clientY: 790 })))
    const menu = page.getByRole('menu', { name: 'Ace' })
    const box = await menu.boundingBox()
    assert.ok(box.x + box.width <= 1270 && box.y + box.height <= 790, `menu at ${JSON.stringify(box)}`)
    assert.ok(box.x >= 8 && box.y >= 8)
    await page.keyboard.press('f')
    await menu.waitFor({ state: 'detached' })
    assert.deepEqual(await calls(page, 'set_favorite'), [{ path: '/clips/Ace.mp4', favorite: true }])
    assert.equal(await card(page, 'Ace').locator('.star-btn').getAttribute('aria-pressed'), 'true')
    // Down lands on the first item; Up from there wraps to the last.
    await card(page, 'Ace').click({ button: 'right' })
    await page.keyboard.press('ArrowDown')
    assert.equal(await page.locator('.menu-highlight').textContent(), 'PlayEnter')
    await page.keyboard.press('ArrowUp')
    assert.equal(await page.locator('.menu-highlight').textContent(), 'DeleteDel')
    assert.equal(await page.getByRole('menuitem', { name: 'Remove from favorites' }).count(), 1)
    await page.keyboard.press('Escape')
    await menu.waitFor({ state: 'detached' })
    await context.close()
  })

  test('F2 renames on the card; Escape does not; the shared link follows the new name', async () => {
    const renamed = makeClip('Ace on Mirage', NOW - HOUR, { game: 'Valorant' })
    const links = { '/clips/Ace.mp4': { id: 's1', url: 'https://zembra.gg/c/abc', slug: null } }
    const { page, context } = await open({ list_clips: { value: THREE }, rename_clip: { value: renamed } },
      { storage: { 'shared-links': JSON.stringify(links) } })
    await card(page, 'Ace').click({ button: 'right' })
    await page.keyboard.press('F2')
    const field = page.getByRole('textbox', { name: 'New name' })
    await field.fill('Nope')
    await field.press('Escape')
    await field.waitFor({ state: 'detached' })
    await card(page, 'Ace').click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Rename' }).click()
    await field.fill('  ')
    await field.press('Enter')
    assert.equal((await calls(page, 'rename_clip')).length, 0, 'blanks and Escape rename nothing')
    await card(page, 'Ace').click({ button: 'right' })
    await page.keyboard.press('F2')
    await field.fill('Ace on Mirage ')
    await field.press('Enter')
    await page.getByRole('button', { name: 'Play Ace on Mirage' }).waitFor()
    assert.deepEqual(await calls(page, 'rename_clip'), [{ path: '/clips/Ace.mp4', name: 'Ace on Mirage ' }])
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('shared-links')))
    assert.deepEqual(Object.keys(stored), ['/clips/Ace on Mirage.mp4'])
    await context.close()
  })

  test('thumbnails are made one at a time; one that failed is not asked for again', async () => {
    const { page, context } = await open({ list_clips: { value: THREE }, ensure_thumb: { hold: true } })
    await page.waitForFunction(() => window.__fake.held.ensure_thumb?.length === 1)
    await release(page, 'ensure_thumb', { error: 'ffmpeg failed' })
    await page.waitForFunction(() => window.__fake.held.ensure_thumb?.length === 1)
    await release(page, 'ensure_thumb', { value: '/clips/.thumbs/Clutch.jpg' })
    await page.waitForFunction(() => window.__fake.held.ensure_thumb?.length === 1)
    // A new clip changes the set: the walk starts again, without the one that failed.
    await emit(page, 'clip-saved', makeClip('New', NOW))
    await release(page, 'ensure_thumb', { value: '/clips/.thumbs/Retake.jpg' })
    await page.waitForFunction(() => window.__fake.held.ensure_thumb?.length === 1)
    await release(page, 'ensure_thumb', { value: '/clips/.thumbs/New.jpg' })
    await page.waitForTimeout(300)
    const asked = (await calls(page, 'ensure_thumb')).map((a) => a.path)
    assert.deepEqual(asked, ['/clips/Ace.mp4', '/clips/Clutch.mp4', '/clips/Retake.mp4', '/clips/New.mp4'])
    assert.equal(await card(page, 'Clutch').locator('img').getAttribute('src'), '/files/clips/.thumbs/Clutch.jpg')
    await context.close()
  })
})

describe('sharing', () => {
  test('the link-name dialog saves the normalised name; the menu deletes the link with two presses', async () => {
    const me = { name: 'Ace' }
    const { page, context } = await open({
      list_clips: { value: THREE }, account_me: { value: me }, copy_text: { value: null }, delete_share: { value: null },
      share_clip: { value: { id: 's1', url: 'https://zembra.gg/c/x1' } },
      account_api: { value: { id: 's1', url: 'https://zembra.gg/c/ace-on-mirage', slug: 'ace-on-mirage' } },
    })
    await card(page, 'Ace').getByRole('button', { name: 'Share link' }).click()
    const dialog = page.getByRole('dialog', { name: 'Link name' })
    assert.equal(await dialog.locator('.slug-prefix').textContent(), 'zembra.gg/c/')
    assert.equal(await dialog.getByRole('button', { name: 'Save' }).isDisabled(), true)
    // The empty field's example reads as an example, not as the end of the address.
    assert.equal(await dialog.getByRole('textbox').getAttribute('placeholder'), 'e.g. ace-on-mirage')
    assert.equal(await dialog.getByRole('textbox').evaluate((e) => getComputedStyle(e, '::placeholder').fontStyle), 'italic')
    await dialog.getByRole('textbox').fill('  Ace on   Mirage ')
    await dialog.getByRole('button', { name: 'Save' }).click()
    await page.locator('.toast', { hasText: 'Link copied: zembra.gg/c/ace-on-mirage' }).waitFor()
    assert.deepEqual(await calls(page, 'account_api'), [{ method: 'PUT', path: '/api/shares/s1/slug', body: { slug: 'ace-on-mirage' } }])
    assert.deepEqual((await calls(page, 'copy_text')).at(-1), { text: 'https://zembra.gg/c/ace-on-mirage' })

    await card(page, 'Ace').click({ button: 'right' })
    await page.getByRole('menuitem', { name: 'Link name: ace-on-mirage' }).waitFor()
    await page.getByRole('menuitem', { name: 'Delete share link' }).click()
    await page.getByRole('menuitem', { name: 'Click again to delete the link' }).click()
    await expectToast(page, 'Link deleted')
    assert.deepEqual(await calls(page, 'delete_share'), [{ id: 's1' }])
    assert.equal(await page.evaluate(() => localStorage.getItem('shared-links')), '{}')
    await context.close()
  })

  test('three quick shares: one uploads, two wait; progress with a total of 0 reads 100 %', async () => {
    const me = { name: 'Ace', custom_banned: false }
    const { page, context } = await open({ list_clips: { value: THREE }, account_me: { value: me }, share_clip: { hold: true }, copy_text: { value: null } })
    for (const name of ['Ace', 'Clutch', 'Retake']) await card(page, name).getByRole('button', { name: 'Share link' }).click()
    await page.locator('.toast', { hasText: '"Retake" will upload next' }).waitFor()
    assert.equal((await calls(page, 'share_clip')).length, 1)
    const panel = page.getByTestId('upload-panel')
    assert.equal(await panel.locator('.upload-next').textContent(), 'Next: Clutch and 1 more')
    await emit(page, 'share-progress', { path: '/clips/Ace.mp4', sent: 500, total: 2000 })
    await panel.locator('.upload-percent', { hasText: '25%' }).waitFor()
    await emit(page, 'share-progress', { path: '/clips/Ace.mp4', sent: 0, total: 0 })
    await panel.locator('.upload-percent', { hasText: '100%' }).waitFor()
    // The first was started at once: its link-name dialog opens.
    await release(page, 'share_clip', { value: { id: 's1', url: 'https://zembra.gg/c/x1' } })
    await page.getByRole('dialog', { name: 'Link name' }).waitFor()
    await page.keyboard.press('Escape')
    // The queued ones never open the dialog and end with their own toast.
    await page.waitForFunction(() => window.__fake.held.share_clip?.length === 1)
    await release(page, 'share_clip', { value: { id: 's2', url: 'https://zembra.gg/c/x2' } })
    await page.locator('.toast', { hasText: '"Clutch" shared. Link copied.' }).waitFor()
    await page.waitForFunction(() => window.__fake.held.share_clip?.length === 1)
    await release(page, 'share_clip', { value: { id: 's3', url: 'https://zembra.gg/c/x3', already: true } })
    await page.locator('.toast', { hasText: 'You already shared "Retake". Copied the same link.' }).waitFor()
    assert.equal(await page.getByRole('dialog', { name: 'Link name' }).count(), 0)
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('shared-links')))
    assert.deepEqual(Object.keys(stored).sort(), ['/clips/Ace.mp4', '/clips/Clutch.mp4', '/clips/Retake.mp4'])
    await panel.waitFor({ state: 'detached' })
    await context.close()
  })

  test('sharing without an account says so and opens the Account page', async () => {
    const { page, context } = await open({ list_clips: { value: THREE } })
    await card(page, 'Ace').getByRole('button', { name: 'Share link' }).click()
    await expectToast(page, 'Log in first to share links')
    await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    await context.close()
  })
})

describe('the focused card', () => {
  // The letters the card's menu and tooltip name work on the card that holds the focus.
  const keys = [
    ['f', async (page) => assert.deepEqual(await calls(page, 'set_favorite'), [{ path: '/clips/Ace.mp4', favorite: true }])],
    ['Control+c', async (page) => assert.equal((await calls(page, 'copy_clip_file'))[0]?.path, '/clips/Ace.mp4')],
    ['s', async (page) => assert.equal((await calls(page, 'share_clip'))[0]?.path, '/clips/Ace.mp4')],
    ['F2', (page) => page.getByRole('textbox', { name: 'New name' }).waitFor()],
  ]
  for (const [key, check] of keys) {
    test(`${key} on a focused card`, async () => {
      const { page, context } = await open({
        list_clips: { value: THREE }, set_favorite: { value: null }, copy_clip_file: { value: null }, account_me: { value: { name: 'Ace' } },
        share_clip: { hold: true }, clip_has_mic: { value: false },
      })
      await card(page, 'Ace').getByRole('button', { name: 'Play Ace' }).focus()
      await page.keyboard.press(key)
      await page.waitForFunction(() => window.__calls.some((c) => ['set_favorite', 'copy_clip_file', 'share_clip'].includes(c.cmd)) ||
        document.querySelector('.card-rename'), null, { timeout: 5000 })
      await check(page)
      await context.close()
    })
  }

  test('the app\'s tooltip over Share link closes with the click and no native one is left behind', async () => {
    const { page, context } = await open({ list_clips: { value: THREE } })
    const share = card(page, 'Ace').getByRole('button', { name: 'Share link' })
    await share.hover()
    await page.getByRole('tooltip').filter({ hasText: 'Share link (S)' }).waitFor()
    assert.equal(await share.getAttribute('title'), null, 'the web view has no title to show')
    await share.click()
    await page.getByRole('tooltip').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => [...document.querySelectorAll(':hover')].filter((e) => e.hasAttribute('title')).length), 0)
    // Without an account the click led to the Account page: nothing of the card's tooltip is left over it.
    await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    assert.equal(await page.getByRole('tooltip').count(), 0)
    await context.close()
  })
})

describe('hover', () => {
  // A card starts its wait once the page has handled the mouse's arrival, which on a busy machine can come well
  // after the hover itself. So the page's clock stands still, the card's timers are watched, and the clock
  // moves only once the card's wait has begun.
  const watchTimers = (page) => page.evaluate(() => {
    const arm = window.setTimeout
    window.__armed = []
    window.setTimeout = function (fn, ms, ...rest) {
      window.__armed.push(ms)
      return arm.call(this, fn, ms, ...rest)
    }
  })
  const restBegins = async (page) => {
    for (const end = Date.now() + 10_000; !(await page.evaluate(() => window.__armed.includes(350)));) {
      assert.ok(Date.now() < end, 'the card never began its wait')
      await new Promise((resolve) => setTimeout(resolve, 20))
    }
  }

  test('after resting 350 ms on a card its clip plays over the picture, muted; not while selecting', async () => {
    const { page, context } = await open({ list_clips: { value: THREE } })
    await card(page, 'Ace').waitFor()
    await page.clock.pauseAt(NOW + 60_000)
    await watchTimers(page)
    await card(page, 'Ace').hover()
    await restBegins(page)
    await page.clock.runFor(300)
    assert.equal(await card(page, 'Ace').locator('video').count(), 0)
    await page.clock.runFor(100)
    const preview = card(page, 'Ace').locator('video.thumb-preview')
    await preview.waitFor()
    assert.deepEqual(await preview.evaluate((v) => [v.muted, v.loop, v.getAttribute('src')]), [true, true, '/files/clips/Ace.mp4'])
    await page.mouse.move(5, 5)
    await preview.waitFor({ state: 'detached' })
    // Selected without the mouse, so that only the card it rests on next starts a wait.
    await card(page, 'Clutch').locator('.select-mark').dispatchEvent('click')
    await page.locator('.card-selected').waitFor()
    await page.evaluate(() => { window.__armed = [] })
    await card(page, 'Ace').hover()
    await restBegins(page)
    await page.clock.runFor(500)
    assert.equal(await card(page, 'Ace').locator('video').count(), 0)
    await context.close()
  })
})

describe('hostile names and size', () => {
  test('file and game names with markup render as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">'
    const clips = [
      makeClip(`${evil}clip`, NOW - HOUR, { game: `<script>window.__pwned=2</script>`, moment: 'm1', squad_from: `<b onmouseover="window.__pwned=3">Bo</b>` }),
      makeClip('plain', NOW - 2 * HOUR, { game: 'Valorant' }),
    ]
    const { page, context } = await open({ list_clips: { value: clips } })
    const hostile = page.locator('.card').first()
    await hostile.waitFor()
    assert.equal(await hostile.locator('.card-name').textContent(), `${evil}clip`)
    assert.equal(await hostile.locator('.squad-tag').textContent(), '<b onmouseover="window.__pwned=3">Bo</b>')
    await hostile.hover()
    await page.getByRole('tab', { name: /^<script>/ }).click()
    await page.getByRole('searchbox', { name: 'Search' }).fill(evil)
    assert.equal(await page.locator('.card').count(), 1)
    assert.equal(await page.locator('.card img, .card script, .card b').count(), 0)
    await hostile.locator('.thumb-btn').click()
    await page.getByRole('dialog', { name: `${evil}clip` }).waitFor()
    assert.equal(await page.getByRole('textbox', { name: 'Clip name' }).inputValue(), `${evil}clip`)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await context.close()
  })

  test('with a thousand clips only the cards on screen exist', async () => {
    const many = Array.from({ length: 1000 }, (_, i) => makeClip(`clip ${i}`, NOW - i * 20 * 60_000, { thumb: `/clips/.thumbs/${i}.jpg` }))
    const { page, context } = await open({ list_clips: { value: many } })
    await page.getByRole('button', { name: 'Play clip 0' }).waitFor()
    const first = await page.locator('.card').count()
    assert.ok(first > 0 && first < 80, `${first} cards drawn`)
    await page.getByTestId('clip-grid').evaluate((el) => el.scrollTo(0, el.scrollHeight))
    await page.getByRole('button', { name: 'Play clip 999' }).waitFor()
    assert.ok((await page.locator('.card').count()) < 80)
    await context.close()
  })
})
