// The Account page against the fake bridge: loading and the logged-out page, the browser login, the profile
// card and its two-click Log out, the profile changes, the logins, deleting the account, the shared links, and
// service strings drawn as text however hostile.
//
// usage: node account.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, emit, release, setReply, expectToast } from './fake.mjs'
import { ME, NOW, openAccount, replies, share } from './account_fixture.mjs'

const suite = browserSuite()

describe('logged out', () => {
  test('the page is empty while loading, then shows the failure on the logged-out page', async () => {
    const { page, context } = await openAccount(suite, replies({ account_me: { hold: true } }))
    await page.locator('.page[aria-busy="true"]').waitFor()
    assert.equal(await page.getByRole('button', { name: /Log in with/ }).count(), 0)
    await page.evaluate(() => {
      while (window.__fake.held.account_me?.length) {
        window.__fake.release('account_me', { error: "Can't reach the Zembra! server. Check your internet connection." })
      }
    })
    await page.getByRole('alert').filter({ hasText: "Can't reach the Zembra! server" }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Log in with Discord' }).isEnabled(), true)
    await context.close()
  })

  test('Google is offered only when the service offers it; the legal links open the service pages', async () => {
    for (const offered of [false, true]) {
      const { page, context } = await openAccount(suite, replies({ account_me: { value: null }, account_google_available: { value: offered } }))
      await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'account_google_available'))
      await page.waitForTimeout(100)
      assert.equal(await page.getByRole('button', { name: 'Log in with Google' }).count(), offered ? 1 : 0)
      assert.equal(
        await page.locator('.account-legal').textContent(),
        'By logging in you agree to the Terms and Privacy Policy.',
      )
      await page.getByRole('button', { name: 'Privacy Policy' }).click()
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_url'))
      assert.match((await calls(page, 'open_url'))[0].url, /^https:\/\/.+\/privacy$/)
      await context.close()
    }
  })

  test('a login says "Finish in your browser" until the browser is done, then loads and says "Logged in"', async () => {
    const { page, context } = await openAccount(suite, replies({ account_me: { value: null }, account_google_available: { value: true }, account_login: { hold: true } }))
    await page.getByRole('button', { name: 'Log in with Discord' }).click()
    await page.getByRole('button', { name: 'Finish in your browser' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Log in with Google' }).isDisabled(), true)
    assert.deepEqual((await calls(page, 'account_login'))[0], { provider: 'discord', link: false })
    await setReply(page, 'account_me', { value: ME })
    await release(page, 'account_login', { value: ME })
    await expectToast(page, 'Logged in')
    await page.getByTestId('profile-card').filter({ hasText: 'Ace' }).waitFor()
    await context.close()
  })

  test('a failed login is an error toast and the buttons work again', async () => {
    const { page, context } = await openAccount(suite, replies({ account_me: { value: null }, account_login: { error: 'Login timed out. Try again.' } }))
    await page.getByRole('button', { name: 'Log in with Discord' }).click()
    await expectToast(page, 'Login timed out. Try again.')
    await page.getByRole('button', { name: 'Log in with Discord', disabled: false }).waitFor()
    await context.close()
  })
})

describe('the profile card', () => {
  test('names the logins and the administrator; Log out arms, disarms on leaving, and logs out on the second click', async () => {
    const { page, context } = await openAccount(suite, replies({ account_me: { value: { ...ME, google: true, admin: true } }, account_logout: { value: null } }))
    const card = page.getByTestId('profile-card')
    await card.getByText('Discord + Google · Admin').waitFor()
    await card.getByRole('button', { name: 'Log out' }).click()
    await card.getByRole('button', { name: 'Log out? Click again' }).waitFor()
    await page.mouse.move(5, 5)
    await card.getByRole('button', { name: 'Log out', exact: true }).waitFor()
    assert.equal((await calls(page, 'account_logout')).length, 0)
    await card.getByRole('button', { name: 'Log out' }).click()
    await card.getByRole('button', { name: 'Log out? Click again' }).click()
    await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    assert.equal((await calls(page, 'account_logout')).length, 1)
    await context.close()
  })

  test('"account-changed" loads the page again', async () => {
    const { page, context } = await openAccount(suite, replies())
    await page.getByTestId('profile-card').waitFor()
    await setReply(page, 'account_me', { value: null })
    await emit(page, 'account-changed', null)
    await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    await context.close()
  })

  test('every service string is drawn as text, pictures only from https, colours only when they are colours', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>'
    const hostile = {
      ...ME, name: evil, avatar: 'javascript:window.__pwned=2', handle: '<i>h</i>', profile_url: 'https://zembra.app/u/<script>',
      banner: 'http://evil.example/b.png', name_colors: { gold: 'url(https://evil.example/x)', red: '#e11d48' },
      name_color: 'red; background-image: url(https://evil.example/y)',
    }
    const rows = [share('s1', { title: evil, game: '<svg onload=alert(1)>', slug: '"><script>' })]
    const { page, context } = await openAccount(suite, replies({ account_me: { value: hostile }, account_shares: { value: rows } }), { tab: 'profile' })
    const card = page.getByTestId('profile-card')
    await card.waitFor()
    assert.equal(await card.locator('.account-name').textContent(), evil)
    assert.equal(await page.getByLabel('Name in the link').inputValue(), '<i>h</i>')
    assert.equal(await page.getByTestId('your-page').locator('.settings-row-hint').textContent(), 'zembra.app/u/<script>')
    assert.equal(await page.locator('.account-colored-name').textContent(), evil)
    // No picture from anything but https, and no colour that is not one.
    assert.deepEqual(await page.locator('img').evaluateAll((imgs) => imgs.map((i) => i.getAttribute('src'))), [])
    assert.equal(await page.locator('.account-colored-name').evaluate((e) => e.style.cssText), '')
    assert.equal(await page.getByRole('button', { name: 'Gold' }).evaluate((e) => e.style.backgroundColor), '')
    assert.equal(await page.getByRole('button', { name: 'Red' }).evaluate((e) => e.style.backgroundColor), 'rgb(225, 29, 72)')
    await page.getByRole('tab', { name: 'Shared links' }).click()
    const row = page.getByTestId('share-row')
    await row.waitFor()
    assert.match(await row.textContent(), /<img src=x onerror="window.__pwned=1"><b>bold<\/b>/)
    assert.match(await row.textContent(), /<svg onload=alert\(1\)>/)
    assert.equal(await row.getByRole('button', { name: 'Link name: "><script>' }).count(), 1)
    assert.equal(await page.locator('.page-host').locator('b, i, script, svg[onload]').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await context.close()
  })
})

describe('the profile tab', () => {
  test('the name in the link is trimmed, lower-cased and loses one at sign; unchanged hides Save; a refusal shows in place', async () => {
    const { page, context } = await openAccount(suite, replies({ account_set_profile: { error: 'That name is taken' } }), { tab: 'profile' })
    const field = page.getByLabel('Name in the link')
    await field.waitFor()
    const row = page.getByTestId('handle-row')
    await field.fill('@ACE ')
    assert.equal(await row.getByRole('button', { name: 'Save' }).count(), 0)
    await field.fill('@Mid_Lane ')
    await row.getByRole('button', { name: 'Save' }).click()
    await row.getByText('That name is taken').waitFor()
    assert.deepEqual((await calls(page, 'account_set_profile'))[0], { patch: { handle: 'mid_lane' } })
    // Typing clears the row's error; an accepted name is the account's new handle.
    await field.press('End')
    await field.pressSequentially('2')
    await row.getByText('3 to 20 letters, numbers, - or _').waitFor()
    await setReply(page, 'account_set_profile', { value: { ...ME, handle: 'mid_lane2' } })
    await field.press('Enter')
    await expectToast(page, 'Name changed')
    assert.equal(await row.getByRole('button', { name: 'Save' }).count(), 0)
    await field.fill('   ')
    assert.equal(await row.getByRole('button', { name: 'Save' }).isDisabled(), true)
    await context.close()
  })

  test('the switches send the opposite of what is shown and are held while a change runs', async () => {
    const { page, context } = await openAccount(suite, replies({ account_set_profile: { hold: true } }), { tab: 'profile' })
    const publicSwitch = page.getByRole('switch', { name: 'Public profile' })
    // The hint says what the switch's state means, on or off.
    const publicHint = page.locator('.settings-row', { has: publicSwitch }).locator('.settings-row-hint')
    assert.equal(await publicHint.textContent(), 'On: anyone with the link can see your page')
    await publicSwitch.click()
    assert.equal(await page.getByRole('switch', { name: 'Show my play time' }).isDisabled(), true)
    assert.deepEqual((await calls(page, 'account_set_profile'))[0], { patch: { profile_hidden: true } })
    await release(page, 'account_set_profile', { value: { ...ME, profile_hidden: true } })
    await page.getByTestId('your-page').getByText("Off. It says it's private").waitFor()
    assert.equal(await publicSwitch.getAttribute('aria-checked'), 'false')
    assert.equal(await publicHint.textContent(), "Off: your page says it's private")
    assert.equal(await page.getByRole('button', { name: 'Copy link' }).count(), 0)
    await context.close()
  })

  test('logins: the only one has no button, the other can be linked, with both each can be unlinked', async () => {
    const { page, context } = await openAccount(suite, 
      replies({ account_login: { hold: true }, account_unlink: { value: ME } }),
      { tab: 'profile' },
    )
    const discord = page.getByTestId('login-discord')
    const google = page.getByTestId('login-google')
    await discord.getByText('Linked · your only login').waitFor()
    assert.equal(await discord.getByRole('button').count(), 0)
    // "Either one" is only true of two logins.
    assert.equal(await page.getByText('Either one logs you in.').count(), 0)
    await google.getByRole('button', { name: 'Link Google' }).click()
    await google.getByRole('button', { name: 'Finish in your browser' }).waitFor()
    assert.deepEqual((await calls(page, 'account_login'))[0], { provider: 'google', link: true })
    await setReply(page, 'account_me', { value: { ...ME, google: true } })
    await release(page, 'account_login', { value: { ...ME, google: true } })
    await expectToast(page, 'Google linked')
    await page.getByText('Either one logs you in.').waitFor()
    await discord.getByRole('button', { name: 'Unlink' }).click()
    await expectToast(page, 'Discord unlinked')
    assert.deepEqual((await calls(page, 'account_unlink'))[0], { provider: 'discord' })
    await context.close()
  })

  test('without Google offered or linked there is no Google row', async () => {
    const { page, context } = await openAccount(suite, replies({ account_me: { value: { ...ME, google_available: false } } }), { tab: 'profile' })
    await page.getByTestId('login-discord').waitFor()
    assert.equal(await page.getByTestId('login-google').count(), 0)
    await context.close()
  })

  test('deleting the account needs DELETE typed in any case; a refusal lets the user try again', async () => {
    const { page, context } = await openAccount(suite, replies({ delete_account: { error: 'Not now' } }), { tab: 'profile' })
    await page.getByRole('button', { name: 'Delete account' }).click()
    const field = page.getByLabel('Type DELETE to confirm')
    const remove = page.getByRole('button', { name: 'Delete', exact: true })
    await field.fill('delet')
    assert.equal(await remove.isDisabled(), true)
    await field.fill('DeLeTe')
    await remove.click()
    await expectToast(page, 'Not now')
    await setReply(page, 'delete_account', { value: null })
    await field.press('Enter')
    await expectToast(page, 'Your account was deleted')
    assert.equal(await remove.isDisabled(), true)
    await field.press('Escape').catch(() => {})
    await context.close()
  })
})
describe('the shared links tab', () => {
  test('storage, share rows and their hints', async () => {
    const rows = [
      share('s1', { pinned: true, views: 1, reactions: { counts: { fire: 2, skull: 1 }, mine: [] } }),
      share('s2', { kind: 'shot', game: null, expires: null }),
    ]
    const { page, context } = await openAccount(suite, replies({ account_me: { value: { ...ME, pin_limit: 1 } }, account_shares: { value: rows } }), { tab: 'shared', clock: NOW })
    await page.getByText('of 2 GB used').waitFor()
    assert.equal(await page.locator('.storage-row strong').textContent(), '500 MB')
    assert.equal(await page.getByRole('meter').getAttribute('aria-valuenow'), '25')
    await page.getByText('Shared clips are deleted after 28 days, then the space is yours again.').waitFor()
    const [first, second] = [page.getByTestId('share-row').nth(0), page.getByTestId('share-row').nth(1)]
    assert.equal(await first.locator('.settings-row-hint').textContent(), 'Valorant · 25 MB · 1 view · 21 · deleted in 3 days')
    assert.equal(await first.getByLabel('Pinned').count(), 1)
    assert.equal(await first.getByRole('button', { name: 'Unpin from your profile' }).count(), 1)
    assert.equal(await second.locator('.settings-row-hint').textContent(), '25 MB · 3 views · kept forever')
    // A screenshot has no pin and no link name.
    assert.equal(await second.getByRole('button', { name: /Pin|link name/i }).count(), 0)
    await page.getByRole('button', { name: 'Ask for more space' }).click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_url'))
    assert.deepEqual((await calls(page, 'open_url'))[0], { url: 'https://zembra.app/contact' })
    await context.close()
  })

  test('the link-name editor: unchanged closes, a refusal stays open with its text, an empty name removes it', async () => {
    const { page, context } = await openAccount(suite, 
      replies({ account_shares: { value: [share('s1', { slug: 'ace' })] }, account_api: { error: 'Use 3 to 40 letters, numbers or -' } }),
      { tab: 'shared' },
    )
    const row = page.getByTestId('share-row')
    await row.getByRole('button', { name: 'Link name: ace' }).click()
    const field = row.getByLabel('Link name', { exact: true })
    // The empty field's example reads as an example, not as a name already chosen.
    assert.equal(await field.getAttribute('placeholder'), 'e.g. ace-on-mirage')
    assert.equal(await field.evaluate((e) => getComputedStyle(e, '::placeholder').fontStyle), 'italic')
    await field.fill(' ACE ')
    await row.getByRole('button', { name: 'Save' }).click()
    await field.waitFor({ state: 'detached' })
    assert.equal((await calls(page, 'account_api')).length, 0)
    await row.getByRole('button', { name: 'Link name: ace' }).click()
    await field.fill('a!')
    await field.press('Enter')
    await row.getByText('Use 3 to 40 letters, numbers or -').waitFor()
    assert.deepEqual((await calls(page, 'account_api'))[0], { method: 'PUT', path: '/api/shares/s1/slug', body: { slug: 'a!' } })
    await setReply(page, 'account_api', { value: { id: 's1', url: 'https://zembra.app/c/s1', slug: null } })
    await field.fill('')
    await row.getByRole('button', { name: 'Save' }).click()
    await expectToast(page, 'Link name removed')
    await row.getByRole('button', { name: 'Give it a link name' }).waitFor()
    await context.close()
  })

  test('deleting a link takes two clicks on its row; leaving the row disarms; the storage drops by its size', async () => {
    const { page, context } = await openAccount(suite, replies({ account_shares: { value: [share('s1')] }, delete_share: { value: null } }), { tab: 'shared' })
    const row = page.getByTestId('share-row')
    await row.getByRole('button', { name: 'Delete link' }).click()
    await row.locator('.btn-danger', { hasText: 'Delete link' }).waitFor()
    await page.mouse.move(2, 2)
    await row.locator('.btn-danger').waitFor({ state: 'detached' })
    await row.getByRole('button', { name: 'Delete link' }).click()
    await row.locator('.btn-danger', { hasText: 'Delete link' }).click()
    await expectToast(page, 'Link deleted')
    await page.getByText('Nothing shared yet.').waitFor()
    assert.equal(await page.locator('.storage-row strong').textContent(), '475 MB')
    assert.deepEqual((await calls(page, 'delete_share'))[0], { id: 's1' })
    await context.close()
  })
})

describe('states that stay true', () => {
  test('a failed shared-links load says why and keeps the list already shown', async () => {
    const refused = "Can't reach the Zembra! server. Check your internet connection."
    const { page, context } = await openAccount(suite, replies({ account_shares: { error: refused } }), { tab: 'shared' })
    await page.getByRole('alert').filter({ hasText: refused }).waitFor()
    assert.equal(await page.getByText('Nothing shared yet.').count(), 0)
    await setReply(page, 'account_shares', { value: [share('s1')] })
    await emit(page, 'account-changed', ME)
    await page.getByTestId('share-row').waitFor()
    assert.equal(await page.getByRole('alert').count(), 0)
    await setReply(page, 'account_shares', { error: refused })
    await emit(page, 'account-changed', ME)
    await page.getByRole('alert').filter({ hasText: refused }).waitFor()
    assert.equal(await page.getByTestId('share-row').count(), 1)
    await context.close()
  })

  test('shared links that fail to load after leaving the page and coming back: the last list under the error, with Retry', async () => {
    const refused = "Can't reach the Zembra! server. Check your internet connection."
    const { page, context } = await openAccount(suite, replies({ account_shares: { value: [share('s1'), share('s2')] } }), { tab: 'shared' })
    const rows = page.getByTestId('share-row')
    await rows.nth(1).waitFor()
    await page.getByRole('button', { name: 'Clips', exact: true }).click()
    await setReply(page, 'account_shares', { hold: true })
    await page.getByRole('button', { name: 'Account', exact: true }).click()
    // Shown at once while they load again...
    await rows.nth(1).waitFor()
    assert.equal(await page.getByText('Nothing shared yet.').count(), 0)
    // ...and kept under the error when they cannot be.
    await release(page, 'account_shares', { error: refused })
    await page.getByRole('alert').filter({ hasText: refused }).waitFor()
    assert.deepEqual(await rows.locator('.settings-row-label').allTextContents(), ['Clip s1', 'Clip s2'])
    await setReply(page, 'account_shares', { value: [share('s2')] })
    await page.getByRole('button', { name: 'Retry' }).click()
    await page.getByRole('alert').waitFor({ state: 'detached' })
    assert.deepEqual(await rows.locator('.settings-row-label').allTextContents(), ['Clip s2'])
    // What a later visit shows is what was last on screen, a deleted link gone with it.
    await setReply(page, 'delete_share', { value: null })
    await rows.getByRole('button', { name: 'Delete link' }).click()
    await rows.locator('.btn-danger', { hasText: 'Delete link' }).click()
    await page.getByText('Nothing shared yet.').waitFor()
    await page.getByRole('button', { name: 'Clips', exact: true }).click()
    await setReply(page, 'account_shares', { error: refused })
    await page.getByRole('button', { name: 'Account', exact: true }).click()
    await page.getByRole('alert').filter({ hasText: refused }).waitFor()
    assert.equal(await rows.count(), 0)
    await context.close()
  })

  test("after a log out, another account never sees the last account's links", async () => {
    const refused = "Can't reach the Zembra! server. Check your internet connection."
    const { page, context } = await openAccount(suite, replies({ account_shares: { value: [share('s1')] }, account_logout: { value: null } }), { tab: 'shared' })
    await page.getByTestId('share-row').waitFor()
    await page.getByRole('button', { name: 'Log out' }).click()
    await page.getByRole('button', { name: 'Log out? Click again' }).click()
    await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    await setReply(page, 'account_me', { value: { ...ME, id: 'u9', name: 'Bo' } })
    await setReply(page, 'account_shares', { error: refused })
    await page.getByRole('button', { name: 'Clips', exact: true }).click()
    await page.getByRole('button', { name: 'Account', exact: true }).click()
    await page.getByRole('alert').filter({ hasText: refused }).waitFor()
    assert.equal(await page.getByTestId('share-row').count(), 0)
    await context.close()
  })

  // A reply that is no account (a 204 gives null) must not log the page out: the account is loaded again.
  const notAccounts = [
    ['Remove banner', { ...ME, banner: 'https://zembra.app/b.png' }, (page) => page.getByRole('button', { name: 'Remove banner' }).click(), null],
    ['a name colour', { ...ME, name_colors: { gold: '#facc15', red: '#e11d48' } }, (page) => page.getByRole('button', { name: 'Red' }).click(), null],
    ['a name colour answered with a list', { ...ME, name_colors: { gold: '#facc15', red: '#e11d48' } }, (page) => page.getByRole('button', { name: 'Red' }).click(), []],
  ]
  for (const [what, me, act, reply] of notAccounts) {
    test(`a reply to ${what} that is not an account loads the account again`, async () => {
      const { page, context } = await openAccount(suite, replies({ account_me: { value: me }, account_api: { value: reply } }), { tab: 'profile' })
      await page.getByTestId('profile-card').waitFor()
      const asked = (await calls(page, 'account_me')).length
      await act(page)
      await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'account_me').length > n, asked)
      await page.waitForTimeout(200)
      assert.equal(await page.getByRole('button', { name: /Log in with/ }).count(), 0)
      assert.equal(await page.getByTestId('profile-card').count(), 1)
      await context.close()
    })
  }

  test('removing a link name with a reply that has no slug leaves the row without one', async () => {
    const { page, context } = await openAccount(suite,
      replies({ account_shares: { value: [share('s1', { slug: 'ace' })] }, account_api: { value: { id: 's1', url: 'https://zembra.app/c/s1' } } }),
      { tab: 'shared' })
    const row = page.getByTestId('share-row')
    await row.getByRole('button', { name: 'Link name: ace' }).click()
    await row.getByLabel('Link name', { exact: true }).fill('')
    await row.getByRole('button', { name: 'Save' }).click()
    await expectToast(page, 'Link name removed')
    await row.getByRole('button', { name: 'Give it a link name' }).waitFor()
    await context.close()
  })
})

// Each control waits for its own reply: a second click while the request runs sends nothing.
describe('one request per control at a time', () => {
  const linked = { ...ME, google: true, pin_limit: 3 }
  const cases = [
    { what: 'a link name', cmd: 'account_api', tab: 'shared', shares: [share('s1')],
      async first(page) {
        await page.getByRole('button', { name: 'Give it a link name' }).click()
        await page.getByLabel('Link name', { exact: true }).fill('ace-one')
        await page.getByRole('button', { name: 'Save', exact: true }).click()
      },
      again: (page) => page.getByRole('button', { name: 'Save', exact: true }).click({ force: true }),
      reply: { value: { ...share('s1'), slug: 'ace-one' } } },
    { what: 'Pin', cmd: 'account_api', tab: 'shared', shares: [share('s1')],
      first: (page) => page.getByRole('button', { name: 'Pin to the top of your profile (kept forever)' }).click(),
      again: (page) => page.getByTestId('share-row').locator('[aria-pressed]').click({ force: true }),
      reply: { value: { ...share('s1'), pinned: true } } },
    { what: 'a link\'s Delete', cmd: 'delete_share', tab: 'shared', shares: [share('s1')],
      async first(page) {
        await page.getByRole('button', { name: 'Delete link' }).click()
        await page.locator('.btn-danger', { hasText: 'Delete link' }).click()
      },
      async again(page) {
        const row = page.getByTestId('share-row')
        await row.locator('button').last().click({ force: true })
        await row.locator('button').last().click({ force: true })
      },
      reply: { value: null },
      async after(page) {
        await expectToast(page, 'Link deleted')
        assert.equal(await page.locator('.storage-row strong').textContent(), '475 MB')
      } },
    { what: 'Unlink', cmd: 'account_unlink', tab: 'profile', shares: [],
      first: (page) => page.getByTestId('login-google').getByRole('button', { name: 'Unlink' }).click(),
      again: (page) => page.getByTestId('login-google').getByRole('button', { name: 'Unlink' }).click({ force: true }),
      reply: { value: { ...linked, google: false } } },
  ]
  for (const c of cases) {
    test(`${c.what} is sent once while its reply is on its way`, async () => {
      const { page, context } = await openAccount(suite,
        replies({ account_me: { value: linked }, account_shares: { value: c.shares }, [c.cmd]: { hold: true } }), { tab: c.tab })
      await page.getByTestId('profile-card').waitFor()
      await c.first(page)
      await page.waitForFunction((cmd) => window.__fake.held[cmd]?.length === 1, c.cmd)
      await c.again(page)
      await page.waitForTimeout(150)
      assert.equal((await calls(page, c.cmd)).length, 1)
      await release(page, c.cmd, c.reply)
      await c.after?.(page)
      await context.close()
    })
  }
})
