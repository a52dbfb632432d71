// The online screens' layers and states against the fake bridge: Escape closes only the innermost layer (a
// dialog, a form, the viewer, then the page); the shared-clip viewer holds the keyboard; a viewer whose item a
// reload dropped, or whose account went, closes for good; a waiting login can be cancelled, its address copied,
// and its late time-out stays quiet; an expired login is told once.
//
// usage: node online_states.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, emit, makeVideos, release, setReply } from './fake.mjs'
import { clip, FEED, ME, NOW, openPage, openProfile, replies } from './social_fixture.mjs'

const videos = makeVideos([['a', 3, 440], ['b', 3, 660]])
const suite = browserSuite(new Map([['/share/a.mp4', videos.a], ['/share/b.mp4', videos.b], ['/share/p1.mp4', videos.a]]))

const item = (id) => clip(id, { video: `/files/share/${id}.mp4` })
const PROFILE = {
  id: 'u2', name: 'Bo', avatar: null, color: null, you: false, hidden: false, playing: null, online: true,
  squad_mate: true, stats: { clips: 1, views: 2, reactions: 0, play_min: 0 }, profile_url: 'https://zembra.app/u/bo',
  clips: [item('p1')], games: [],
}
const FEED_AB = { ...FEED, clips: [item('a'), item('b')] }

// Every toast the shell shows, in order, however short its time.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = []
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) if (node.classList?.contains('toast')) window.__toasts.push(node.textContent)
      }
    }).observe(document.querySelector('.toast-area'), { childList: true })
  })
}
const toasts = (page) => page.evaluate(() => window.__toasts)

describe('Escape closes one layer at a time', () => {
  // What is on screen: the layers that answer Escape, innermost last.
  async function layers(page) {
    const shown = []
    if (await page.getByRole('heading', { name: 'Playing now' }).count()) shown.push('feed')
    if (await page.locator('.profile-name').count()) shown.push('profile')
    if (await page.locator('.profile > .report-form').count()) shown.push('profile report')
    if (await page.locator('.viewer').count()) shown.push('viewer')
    if (await page.locator('.viewer .report-form').count()) shown.push('viewer report')
    if (await page.locator('.whats-new').count()) shown.push("what's new")
    return shown
  }

  const reportWithChip = async (page) => {
    await page.getByRole('button', { name: 'Report', exact: true }).click()
    await page.getByRole('radio', { name: 'Hate' }).click()
  }
  const cases = [
    ['the report form, the focus on a reason chip', reportWithChip, [['profile', 'profile report'], ['profile'], ['feed']]],
    ['the report form, the focus on Cancel', async (page) => {
      await page.getByRole('button', { name: 'Report', exact: true }).click()
      await page.getByRole('button', { name: 'Cancel' }).focus()
    }, [['profile', 'profile report'], ['profile'], ['feed']]],
    ["What's new over the report form", async (page) => {
      await reportWithChip(page)
      await emit(page, 'update-available', { version: '0.9.3', notes: 'Faster saves' })
      await page.getByRole('button', { name: "What's new" }).click()
    }, [['profile', 'profile report', "what's new"], ['profile', 'profile report'], ['profile'], ['feed']]],
    ["the viewer's report form over the profile", async (page) => {
      await page.getByRole('button', { name: 'Watch Clip p1' }).click()
      await page.locator('.viewer').getByRole('button', { name: 'Report', exact: true }).click()
      await page.locator('.viewer').getByRole('radio', { name: 'Other' }).click()
    }, [['profile', 'viewer', 'viewer report'], ['profile', 'viewer'], ['profile'], ['feed']]],
  ]
  // One page for the whole table: each case starts on the profile and ends on the Feed.
  test('a dialog, then a form, then the viewer, then the page', async () => {
    const { page, context, problems } = await openPage(suite, replies({ user_profile: { value: PROFILE }, feed_get: { value: FEED_AB } }))
    for (const [name, open, steps] of cases) {
      await page.getByRole('heading', { name: 'Playing now' }).waitFor()
      await openProfile(page, 'u2')
      await page.getByRole('heading', { name: 'Bo' }).waitFor()
      await open(page)
      assert.deepEqual(await layers(page), steps[0], name)
      for (const [i, expected] of steps.slice(1).entries()) {
        await page.keyboard.press('Escape')
        assert.deepEqual(await layers(page), expected, `${name}: Escape ${i + 1}`)
      }
    }
    assert.deepEqual(problems, [])
    await context.close()
  })
})

describe('the viewer holds the keyboard', () => {
  async function openViewer() {
    const opened = await openPage(suite, replies({ feed_get: { value: FEED_AB }, report_share: { hold: true } }), {
      clock: undefined,
    })
    await opened.page.evaluate(() => localStorage.setItem('watch-autoplay', '0'))
    await opened.page.getByRole('button', { name: 'Watch Clip a' }).click()
    await opened.page.getByRole('dialog', { name: 'Clip a' }).waitFor()
    return opened
  }
  const inViewer = (page) => page.evaluate(() => !!document.activeElement?.closest('.viewer'))

  test('the focus goes in, Tab and Shift+Tab stay inside, and Close gives it back to the card', async () => {
    const { page, context } = await openViewer()
    assert.equal(await inViewer(page), true, 'the focus went into the viewer')
    for (const key of [...Array(15).fill('Tab'), ...Array(15).fill('Shift+Tab')]) {
      await page.keyboard.press(key)
      assert.equal(await inViewer(page), true, `${key} left the viewer`)
    }
    await page.getByRole('button', { name: 'Close', exact: true }).click()
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Watch Clip a')
    await context.close()
  })

  test('keys typed while a report sends stay out of the player', async () => {
    const { page, context } = await openViewer()
    const viewer = page.locator('.viewer')
    await viewer.getByRole('button', { name: 'Report', exact: true }).click()
    await viewer.getByRole('radio', { name: 'Other' }).click()
    await viewer.getByLabel('Note').fill('cheater')
    await viewer.getByRole('button', { name: 'Send report' }).click()
    await viewer.getByRole('button', { name: 'Sending...' }).waitFor()
    assert.equal(await inViewer(page), true, 'the focus stayed in the viewer')
    await page.keyboard.press('m')
    await page.keyboard.press('f')
    assert.equal(await viewer.getByRole('button', { name: 'Mute', exact: true }).count(), 1, 'M muted the clip')
    assert.equal(await page.evaluate(() => document.fullscreenElement), null)
    await release(page, 'report_share', { value: null })
    await viewer.getByRole('form', { name: 'Report' }).waitFor({ state: 'detached' })
    await context.close()
  })

  test('Escape from the volume slider or the Autoplay switch closes the viewer', async () => {
    const { page, context } = await openViewer()
    for (const [name, control] of [
      ['the volume slider', (viewer) => viewer.getByRole('slider', { name: 'Volume' })],
      ['the Autoplay switch', (viewer) => viewer.getByRole('switch')],
    ]) {
      if (!(await page.getByRole('dialog').count())) await page.getByRole('button', { name: 'Watch Clip a' }).click()
      await control(page.locator('.viewer')).focus()
      await page.keyboard.press('Escape')
      assert.equal(await page.getByRole('dialog').count(), 0, name)
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Watch Clip a', name)
    }
    await context.close()
  })
})

describe('the viewer closes for good', () => {
  // Each case: how the item goes, the heading then shown, and whether the user is told the clip was removed.
  const cases = [
    ['a reload drops its item (and a later one brings it back)', async (page) => {
      await setReply(page, 'feed_get', { value: { ...FEED_AB, clips: [item('b')] } })
      await page.clock.runFor(30_000)
      await page.getByRole('button', { name: 'Watch Clip a' }).waitFor({ state: 'detached' })
      await setReply(page, 'feed_get', { value: FEED_AB })
      await page.clock.runFor(30_000)
      await page.getByRole('button', { name: 'Watch Clip a' }).waitFor()
    }, 'Shared clips', true],
    ['the account goes (logged out)', async (page) => {
      await setReply(page, 'account_me', { value: null })
      await emit(page, 'account-changed', null)
      await page.getByRole('heading', { name: 'Log in to see your friends' }).waitFor()
      await setReply(page, 'account_me', { value: ME })
      await emit(page, 'account-changed', null)
    }, 'Shared clips', false],
  ]
  for (const [name, change, heading, removed] of cases) {
    test(`when ${name}`, async () => {
      const { page, context } = await openPage(suite, replies({ feed_get: { value: FEED_AB } }), { clock: NOW })
      await recordToasts(page)
      await page.getByRole('button', { name: 'Watch Clip a' }).click()
      await page.getByRole('dialog', { name: 'Clip a' }).waitFor()
      await change(page)
      await page.getByRole('heading', { name: heading }).waitFor()
      assert.equal(await page.getByRole('dialog').count(), 0, 'the viewer came back by itself')
      assert.equal(await page.locator('video').count(), 0)
      assert.equal((await toasts(page)).filter((t) => t === 'That clip was removed').length, removed ? 1 : 0)
      await context.close()
    })
  }
})

describe('a waiting login', () => {
  const openLogin = async (extra = {}) => {
    const opened = await openPage(suite, replies({
      account_me: { value: null }, account_google_available: { value: false }, account_login: { hold: true },
      account_login_cancel: { value: null }, account_login_address: { value: 'http://127.0.0.1:9/api/auth/login?provider=discord&port=4&nonce=ab' },
      ...extra,
    }), { page: 'Account' })
    await recordToasts(opened.page)
    await opened.page.getByRole('button', { name: 'Log in with Discord' }).click()
    await opened.page.getByRole('button', { name: 'Finish in your browser' }).waitFor()
    return opened
  }

  test('its address can be copied without moving the buttons, and Cancel ends the listener and frees the buttons without an error', async () => {
    const { page, context } = await openLogin()
    const copy = page.getByRole('button', { name: 'Copy login address' })
    const cancel = page.getByRole('button', { name: 'Cancel' })
    // Where both buttons are: the shorter "Copied" moves neither of them.
    const boxes = async () => ({ copy: await copy.boundingBox(), cancel: await cancel.boundingBox() })
    const before = await boxes()
    await copy.click()
    await page.getByText('Login address copied').waitFor()
    assert.deepEqual(await calls(page, 'copy_text'), [{ text: 'http://127.0.0.1:9/api/auth/login?provider=discord&port=4&nonce=ab' }])
    // The button itself says it copied, for a moment.
    assert.equal(await copy.textContent(), 'Copied')
    assert.deepEqual(await boxes(), before)
    await page.clock.runFor(2_000)
    await copy.filter({ hasText: /^Copy login address$/ }).waitFor()
    assert.deepEqual(await boxes(), before)
    await page.getByRole('button', { name: 'Cancel' }).click()
    await page.getByRole('button', { name: 'Log in with Discord', disabled: false }).waitFor()
    assert.equal((await calls(page, 'account_login_cancel')).length, 1)
    assert.equal(await page.getByRole('button', { name: 'Cancel' }).count(), 0)
    await release(page, 'account_login', { error: 'Login cancelled' })
    await page.waitForTimeout(300)
    assert.deepEqual(await toasts(page), ['Login address copied'])
    await context.close()
  })

  // Each case ends the first login with the listener's time-out; only a login still wanted says so.
  const cases = [
    ['the app got logged in meanwhile', async (page) => setReply(page, 'account_me', { value: ME }), []],
    ['a newer login replaced it', async (page) => {
      await page.getByRole('button', { name: 'Feed', exact: true }).click()
      await page.getByRole('button', { name: 'Account', exact: true }).click()
      await page.getByRole('button', { name: 'Log in with Discord' }).click()
      await page.getByRole('button', { name: 'Finish in your browser' }).waitFor()
    }, []],
    ['nothing happened meanwhile', async () => {}, ['Login timed out. Try again.']],
  ]
  for (const [name, meanwhile, expected] of cases) {
    test(`a time-out when ${name}`, async () => {
      const { page, context } = await openLogin()
      await meanwhile(page)
      await release(page, 'account_login', { error: 'Login timed out. Try again.' })
      await page.waitForTimeout(500)
      assert.deepEqual(await toasts(page), expected)
      await context.close()
    })
  }
})

describe('an expired login is told once', () => {
  const cases = [
    ['a 401 ended the login', async (page) => {
      await setReply(page, 'account_me', { value: null })
      await emit(page, 'account-changed', null)
      await emit(page, 'account-changed', null)
    }, ['You were logged out. Log in again.']],
    ['the user logged out', async (page) => {
      await page.getByRole('button', { name: 'Account', exact: true }).click()
      await page.getByRole('button', { name: 'Log out' }).click()
      await setReply(page, 'account_me', { value: null })
      await page.getByRole('button', { name: 'Log out? Click again' }).click()
      await emit(page, 'account-changed', null)
      await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    }, []],
    ['the user deleted the account', async (page) => {
      await page.getByRole('button', { name: 'Account', exact: true }).click()
      await page.getByRole('button', { name: 'Delete account' }).click()
      await page.getByLabel('Type DELETE to confirm').fill('delete')
      await setReply(page, 'account_me', { value: null })
      await page.getByRole('button', { name: 'Delete', exact: true }).click()
      await emit(page, 'account-changed', null)
      await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    }, ['Your account was deleted']],
  ]
  for (const [name, act, expected] of cases) {
    test(`when ${name}`, async () => {
      const { page, context } = await openPage(suite, replies({
        account_logout: { value: null }, delete_account: { value: null }, account_shares: { value: [] },
        account_google_available: { value: false },
      }), { page: 'Clips' })
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'account_me'))
      await page.waitForTimeout(200)
      await recordToasts(page)
      await act(page)
      await page.waitForTimeout(500)
      assert.deepEqual(await toasts(page), expected)
      await context.close()
    })
  }
})
