// The Account page's Squad tab against the fake bridge: the poll that runs only on its tab, the squad with its
// code and members, creating, joining, removing and leaving with their refusals and busy state, a poll overtaken
// by an action, and names drawn as text however hostile.
//
// usage: node squad.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, release, setReply, SETTINGS, expectToast } from './fake.mjs'
import { NOW, openAccount, replies } from './account_fixture.mjs'

const suite = browserSuite()

describe('the squad tab', () => {
  test('the squad is asked for at once and every 15 s, only while its tab is open', async () => {
    const squad = { code: 'AB12CD', owner: true, max: 8, members: [
      { id: 'u1', name: 'Ace', avatar: null, online: true, you: true, owner: true },
      { id: 'u2', name: 'Bob', avatar: null, online: false, you: false, owner: false },
    ] }
    const { page, context } = await openAccount(suite, replies({ squad_get: { value: squad } }), { tab: 'squad', clock: NOW })
    await page.getByRole('tab', { name: 'Squad' }).waitFor()
    assert.equal((await calls(page, 'squad_get')).length, 1)
    await page.clock.runFor(15_000)
    assert.equal((await calls(page, 'squad_get')).length, 2)
    await page.getByRole('tab', { name: 'Profile' }).click()
    await page.clock.runFor(60_000)
    assert.equal((await calls(page, 'squad_get')).length, 2)
    await context.close()
  })

  test('a squad shows its code, members and actions; the code field keeps six capitals and digits', async () => {
    const members = [
      { id: 'u1', name: 'Ace', avatar: null, online: true, you: true, owner: true },
      { id: 'u2', name: 'Bob', avatar: null, online: false, you: false, owner: false, color: '#22c55e' },
    ]
    const { page, context } = await openAccount(suite, 
      replies({ squad_get: { value: null }, squad_join: { value: { code: 'AB12CD', owner: true, max: 8, members } }, squad_kick: { value: { code: 'AB12CD', owner: true, max: 8, members: members.slice(0, 1) } } }),
      { tab: 'squad' },
    )
    const field = page.getByLabel('Squad code')
    await field.fill('ab-12 c')
    assert.equal(await field.inputValue(), 'AB12C')
    assert.equal(await page.getByRole('button', { name: 'Join' }).isDisabled(), true)
    await field.pressSequentially('dx')
    assert.equal(await field.inputValue(), 'AB12CD')
    await page.getByRole('button', { name: 'Join' }).click()
    await expectToast(page, 'You joined the squad')
    assert.deepEqual((await calls(page, 'squad_join'))[0], { code: 'AB12CD' })
    await page.getByText('AB12CD').waitFor()
    await page.getByText('2 of 8 people').waitFor()
    const rows = page.getByTestId('squad-member')
    assert.match(await rows.nth(0).textContent(), /Ace \(you\).*Online · Owner/)
    assert.equal(await rows.nth(1).locator('.user-link').nth(1).evaluate((e) => e.style.color), 'rgb(34, 197, 94)')
    // Remove arms first, as Leave does: leaving the button disarms it, only the armed button removes.
    const remove = rows.nth(1).getByRole('button', { name: 'Remove', exact: true })
    await remove.click()
    await rows.nth(1).getByRole('button', { name: 'Remove Bob?' }).waitFor()
    assert.equal((await calls(page, 'squad_kick')).length, 0)
    await page.mouse.move(5, 5)
    await remove.waitFor()
    await remove.click()
    await rows.nth(1).getByRole('button', { name: 'Remove Bob?' }).click()
    await expectToast(page, 'Bob was removed')
    assert.deepEqual(await calls(page, 'squad_kick'), [{ id: 'u2' }])
    await page.getByText('1 of 8 people').waitFor()
    await context.close()
  })
})

describe('squad actions', () => {
  const ACE = { id: 'u1', name: 'Ace', avatar: null, online: true, you: true, owner: true, profile_url: null }
  const BOB = { id: 'u2', name: 'Bob', avatar: null, online: false, you: false, owner: false, profile_url: null }
  const squadOf = (members, extra = {}) => ({ code: 'QW12ER', owner: true, max: 8, members, ...extra })

  test('create shows the new squad; Copy code; the two-click Leave goes back to create or join', async () => {
    const { page, context } = await openAccount(suite, 
      replies({ squad_get: { value: null }, squad_create: { value: squadOf([ACE]) }, squad_leave: { value: null } }),
      { tab: 'squad' },
    )
    await page.getByRole('button', { name: 'Create a squad' }).click()
    await expectToast(page, 'Squad made. Send the code to your friends.')
    assert.deepEqual(await calls(page, 'squad_create'), [null])
    await page.getByText('QW12ER').waitFor()
    await page.getByText('1 of 8 people').waitFor()
    await page.getByRole('button', { name: 'Copy code' }).click()
    await expectToast(page, 'Code copied')
    assert.deepEqual(await calls(page, 'copy_text'), [{ text: 'QW12ER' }])
    // Leave: armed by the first click, disarmed by leaving the button, sent by the second click.
    const leave = page.getByRole('button', { name: 'Leave', exact: true })
    await leave.click()
    await page.getByRole('button', { name: 'Leave squad' }).waitFor()
    await page.mouse.move(5, 5)
    await leave.waitFor()
    assert.equal((await calls(page, 'squad_leave')).length, 0)
    await leave.click()
    await page.getByRole('button', { name: 'Leave squad' }).click()
    await expectToast(page, 'You left the squad')
    assert.deepEqual(await calls(page, 'squad_leave'), [null])
    await page.getByRole('button', { name: 'Create a squad' }).waitFor()
    assert.equal(await page.getByLabel('Squad code').inputValue(), '')
    await context.close()
  })

  test('a member who does not own the squad has no Remove buttons; names stay text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">'
    const members = [{ ...ACE, owner: false }, { ...BOB, owner: true, name: hostile }]
    const { page, context } = await openAccount(suite, replies({ squad_get: { value: squadOf(members, { owner: false }) } }), { tab: 'squad' })
    const rows = page.getByTestId('squad-member')
    await rows.nth(1).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Remove' }).count(), 0)
    assert.match(await rows.nth(1).textContent(), /^<img src=x onerror="window.__pwned=1">Offline · Owner$/)
    assert.equal(await page.locator('img[src="x"]').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await context.close()
  })

  test('failures: a refused join shows the service text and empties the field; a refused kick keeps the member', async () => {
    const { page, context } = await openAccount(suite, 
      replies({ squad_get: { value: null }, squad_join: { error: "That squad is full" }, squad_kick: { hold: true } }),
      { tab: 'squad' },
    )
    const field = page.getByLabel('Squad code')
    await field.fill('zz99zz')
    await field.press('Enter')
    await expectToast(page, 'That squad is full')
    assert.equal(await page.locator('.toast-error').count(), 1)
    assert.deepEqual(await calls(page, 'squad_join'), [{ code: 'ZZ99ZZ' }])
    assert.equal(await field.inputValue(), '')
    assert.equal(await page.getByRole('button', { name: 'Create a squad' }).isEnabled(), true)

    await setReply(page, 'squad_join', { value: squadOf([ACE, BOB]) })
    await field.fill('QW12ER')
    await page.getByRole('button', { name: 'Join' }).click()
    const rows = page.getByTestId('squad-member')
    await rows.nth(1).getByRole('button', { name: 'Remove' }).click()
    await rows.nth(1).getByRole('button', { name: 'Remove Bob?' }).click()
    // While the removal runs every action is off.
    assert.equal(await page.getByRole('button', { name: 'Leave', exact: true }).isDisabled(), true)
    assert.equal(await rows.nth(1).getByRole('button', { name: 'Remove' }).isDisabled(), true)
    await release(page, 'squad_kick', { error: 'Only the owner can remove people' })
    await expectToast(page, 'Only the owner can remove people')
    assert.deepEqual(await calls(page, 'squad_kick'), [{ id: 'u2' }])
    assert.equal(await rows.count(), 2)
    assert.equal(await rows.nth(1).getByRole('button', { name: 'Remove' }).isEnabled(), true)
    await context.close()
  })

  test('a poll that was on its way when an action ended does not overwrite the action\'s squad', async () => {
    const { page, context } = await openAccount(suite, 
      replies({ squad_get: { hold: true }, squad_create: { value: squadOf([ACE]) } }),
      { tab: 'squad', clock: NOW },
    )
    await page.waitForFunction(() => window.__fake.held.squad_get?.length === 1)
    await release(page, 'squad_get', { value: null })
    await page.getByRole('button', { name: 'Create a squad' }).waitFor()
    // The next poll starts and is held; meanwhile the squad is made.
    await page.clock.runFor(15_000)
    await page.waitForFunction(() => window.__fake.held.squad_get?.length === 1)
    await page.getByRole('button', { name: 'Create a squad' }).click()
    await page.getByText('QW12ER').waitFor()
    await release(page, 'squad_get', { value: null })
    await page.waitForTimeout(300)
    assert.equal(await page.getByText('QW12ER').count(), 1)
    assert.equal(await page.getByRole('button', { name: 'Create a squad' }).count(), 0)
    await context.close()
  })
})

describe('the squad tab says what is true', () => {
  test('a failed first load says why and the poll goes on until it gets through', async () => {
    const { page, context } = await openAccount(suite, replies({ squad_get: { error: 'The Zembra! server didn\'t answer' } }), { tab: 'squad', clock: NOW })
    await page.getByRole('alert').filter({ hasText: 'The Zembra! server didn\'t answer' }).waitFor()
    await setReply(page, 'squad_get', { value: null })
    await page.clock.runFor(15_000)
    await page.getByRole('button', { name: 'Create a squad' }).waitFor()
    assert.equal(await page.getByRole('alert').count(), 0)
    await context.close()
  })

  const keys = [
    ['F10', 'Press F10 and everyone in your squad'],
    ['Ctrl+Shift+S', 'Press Ctrl+Shift+S and everyone in your squad'],
    ['', 'Set a Squad Clip key under Settings and everyone in your squad'],
  ]
  for (const [key, words] of keys) {
    test(`the Squad Clip sentence follows the bound key (${key || 'none'})`, async () => {
      const { page, context } = await openAccount(suite,
        replies({ squad_get: { value: null }, get_settings: { value: { ...SETTINGS, squad_hotkey: key } } }), { tab: 'squad' })
      await page.getByText(words).waitFor()
      assert.equal(await page.getByText('Press F9').count(), 0)
      await context.close()
    })
  }

  test('members that are not records are left out', async () => {
    const squad = { code: 'AB12CD', owner: false, max: 8, members: [null, 'Bob', 7, [], { id: 'u1', name: 'Ace', avatar: null, online: true, you: true, owner: true }] }
    const { page, context, problems } = await openAccount(suite, replies({ squad_get: { value: squad } }), { tab: 'squad' })
    await page.getByText('Invite code').waitFor()
    assert.deepEqual(await page.getByTestId('squad-member').locator('.settings-row-label').allTextContents(), ['Ace (you)'])
    assert.deepEqual(problems, [])
    await context.close()
  })
})
