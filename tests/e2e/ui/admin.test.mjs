// The Admin page against the fake bridge: the reported items with their lines and actions (Keep, Reset link
// name, Remove banner, Ban, the two-click Delete with one armed item, the busy item), the open-report count
// from the back end reloading the list, the users' storage field and forced updates with the version rules,
// the service's settings with the unsaved bar, the log, refusals shown as they came, and hostile report texts
// drawn literally.
//
// usage: node admin.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { baseReplies, browserSuite, calls, emit, release, setReply, expectToast, setToastAside } from './fake.mjs'

const suite = browserSuite()
const NOW = Date.UTC(2026, 2, 11, 15, 30)
const HOSTILE = '<img src=x onerror="window.__pwned=1">'

const ADMIN = {
  id: 'u1', name: 'Ace', avatar: null, quota: 2_000_000_000, used: 0, admin: true, open_reports: 2, keep_days: 28,
  max_clip: 1, contact: null, discord: true, google: false, google_available: false, handle: 'ace', profile_url: null,
  profile_hidden: false, playtime_hidden: false,
}

function report(id, extra = {}) {
  return {
    id, kind: 'clip', url: `https://zembra.app/c/${id}`, thumb: null, title: `Clip ${id}`,
    owner: { id: `owner-${id}`, name: `Owner ${id}`, has_banner: false, banned: false },
    reports: [{ label: 'Spam', note: '', created: NOW - 3_600_000, from_app: true }],
    ...extra,
  }
}

function user(id, extra = {}) {
  return {
    id, name: `User ${id}`, avatar: null, quota: 2_000_000_000, used: 500_000_000, last_seen: NOW - 86_400_000,
    app_version: '0.9.2', profile_url: null, update_sent: false, ...extra,
  }
}

function replies(extra = {}) {
  return baseReplies({
    account_me: { value: ADMIN },
    admin_reports: { value: [] },
    admin_keep_report: { value: null },
    delete_share: { value: null },
    open_url: { value: null },
    admin_users: { value: [] },
    app_version: { value: '0.9.2' },
    admin_set_quota: { value: null },
    admin_force_update: { value: null },
    account_api: { value: null },
    ...extra,
  })
}

// The app on the Admin page, at `tab`.
async function openAdmin(answers, { tab = 'reports', functions, viewport } = {}) {
  const opened = await suite.open({ replies: answers, functions }, { clock: NOW, viewport })
  const { page } = opened
  await page.evaluate((t) => sessionStorage.setItem('admin-tab', t), tab)
  await page.getByRole('button', { name: /^Admin/ }).click()
  await page.getByRole('tablist', { name: 'Admin' }).waitFor()
  return opened
}

const items = (page) => page.getByTestId('report-item')
const callCount = async (page, cmd) => (await calls(page, cmd)).length

describe('reports', () => {
  test('each item shows its title, owner, link name and report lines; hostile texts stay text', async () => {
    const list = [
      report('c1', {
        slug: 'ace-clutch',
        reports: [
          { label: 'Spam', note: 'same clip 5 times', created: NOW - 3_600_000, from_app: true },
          { label: 'Other', note: '', created: NOW - 7_200_000, from_app: false },
        ],
      }),
      report('c2', { owner: null, thumb: 'http://evil.example/t.jpg' }),
      report('h1', { title: HOSTILE, slug: HOSTILE, owner: { id: 'o', name: HOSTILE }, reports: [{ label: HOSTILE, note: HOSTILE, created: NOW, from_app: false }] }),
    ]
    const { page, context, problems } = await openAdmin(replies({ admin_reports: { value: list } }))
    await page.getByRole('heading', { name: 'Reported clips, screenshots and profiles' }).waitFor()
    await items(page).nth(2).waitFor()
    const first = items(page).nth(0)
    assert.match(await first.locator('.settings-row-label').textContent(), /^Clip c1 by Owner c1$/)
    assert.equal(await first.getByText('Link name: /c/ace-clutch').count(), 1)
    const lines = await first.locator('.admin-report-line').allTextContents()
    assert.match(lines[0], /^Spam · "same clip 5 times" · .+ · from the app$/)
    assert.match(lines[1], /^Other · .+ · from the web page$/)
    // An owner that is gone is "someone"; only https pictures are loaded.
    assert.match(await items(page).nth(1).locator('.settings-row-label').textContent(), /by someone$/)
    assert.equal(await items(page).nth(1).locator('img').count(), 0)
    const hostile = items(page).nth(2)
    assert.equal(await hostile.locator('.settings-row-label').textContent(), `${HOSTILE} by ${HOSTILE}`)
    assert.match(await hostile.locator('.admin-report-line').textContent(), /^<img src=x onerror="window.__pwned=1"> · "<img/)
    assert.equal(await page.locator('img[src="x"]').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    // The picture and Open both open the link.
    await first.getByRole('button', { name: 'Open', exact: true }).click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_url'))
    assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://zembra.app/c/c1' }])
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('an empty list says so; a refusal is shown as the service said it', async () => {
    const { page, context } = await openAdmin(replies())
    await page.getByText('Nothing reported.').waitFor()
    await context.close()
    const refused = await openAdmin(replies({ admin_reports: { error: 'Admins only' } }))
    await expectToast(refused.page, 'Admins only')
    assert.equal(await refused.page.locator('.toast-error').count(), 1)
    assert.equal(await refused.page.getByText('Nothing reported.').count(), 0)
    await refused.context.close()
  })

  test('Keep closes the item, tells the shell, and the new count loads the list again; a failure leaves it', async () => {
    const { page, context } = await openAdmin(replies({ admin_reports: { value: [report('c1'), report('c2')] }, admin_keep_report: { hold: true } }))
    await items(page).nth(1).waitFor()
    const first = items(page).nth(0)
    await first.getByRole('button', { name: 'Keep' }).click()
    // While it runs, the item's buttons are off except Open; other items stay usable.
    assert.equal(await first.getByRole('button', { name: 'Keep' }).isDisabled(), true)
    assert.equal(await first.getByRole('button', { name: 'Delete' }).isDisabled(), true)
    assert.equal(await first.getByRole('button', { name: 'Open', exact: true }).isEnabled(), true)
    assert.equal(await items(page).nth(1).getByRole('button', { name: 'Keep' }).isEnabled(), true)
    await release(page, 'admin_keep_report', { error: 'Report not found' })
    await expectToast(page, 'Report not found')
    assert.equal(await items(page).count(), 2)
    assert.equal(await first.getByRole('button', { name: 'Keep' }).isEnabled(), true)

    const meCalls = await callCount(page, 'account_me')
    const listCalls = await callCount(page, 'admin_reports')
    await setReply(page, 'account_me', { value: { ...ADMIN, open_reports: 1 } })
    await setReply(page, 'admin_reports', { value: [report('c2')] })
    await first.getByRole('button', { name: 'Keep' }).click()
    await release(page, 'admin_keep_report', { value: null })
    await expectToast(page, 'Kept. The report is closed')
    assert.deepEqual((await calls(page, 'admin_keep_report'))[1], { id: 'c1' })
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'account_me').length > n, meCalls)
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'admin_reports').length > n, listCalls)
    await page.waitForFunction(() => document.querySelector('.tab-badge')?.textContent === '1')
    assert.equal(await items(page).count(), 1)
    assert.equal(await items(page).nth(0).locator('.settings-row-label').textContent(), 'Clip c2 by Owner c2')
    await context.close()
  })

  test('a "reports-changed" from the back end shows the new count and loads the list again', async () => {
    const { page, context } = await openAdmin(replies({ admin_reports: { value: [report('c1')] } }))
    await items(page).nth(0).waitFor()
    assert.equal(await callCount(page, 'admin_reports'), 1)
    await page.waitForFunction(() => document.querySelector('.tab-badge')?.textContent === '2')
    await setReply(page, 'admin_reports', { value: [report('c1'), report('c9', { title: 'Fresh report' })] })
    await emit(page, 'reports-changed', 3)
    await page.waitForFunction(() => document.querySelector('.tab-badge')?.textContent === '3')
    await page.getByText('Fresh report').waitFor()
    assert.equal(await callCount(page, 'admin_reports'), 2)
    assert.equal(await page.locator('.nav-badge').first().textContent(), '3')
    // The same count again changes nothing.
    await emit(page, 'reports-changed', 3)
    await page.waitForTimeout(200)
    assert.equal(await callCount(page, 'admin_reports'), 2)
    await context.close()
  })

  test('Delete takes two clicks on the same item; arming another, or leaving the button, disarms', async () => {
    const list = [report('c1'), report('s1', { kind: 'shot', title: 'Shot s1' })]
    const { page, context } = await openAdmin(replies({ admin_reports: { value: list } }))
    await items(page).nth(1).waitFor()
    const [first, second] = [items(page).nth(0), items(page).nth(1)]
    await first.getByRole('button', { name: 'Delete' }).click()
    await first.getByRole('button', { name: 'Click again to delete' }).waitFor()
    await second.getByRole('button', { name: 'Delete' }).click()
    assert.equal(await first.getByRole('button', { name: 'Delete' }).count(), 1)
    await second.getByRole('button', { name: 'Click again to delete' }).hover()
    await page.mouse.move(5, 5)
    await second.getByRole('button', { name: 'Delete' }).waitFor()
    assert.equal(await callCount(page, 'delete_share'), 0)
    await second.getByRole('button', { name: 'Delete' }).click()
    await second.getByRole('button', { name: 'Click again to delete' }).click()
    await expectToast(page, 'Screenshot deleted')
    assert.deepEqual(await calls(page, 'delete_share'), [{ id: 's1' }])
    assert.equal(await items(page).count(), 1)
    await first.getByRole('button', { name: 'Delete' }).click()
    await first.getByRole('button', { name: 'Click again to delete' }).click()
    await expectToast(page, 'Clip deleted')
    await page.getByText('Nothing reported.').waitFor()
    await context.close()
  })

  test('a profile report offers Remove banner and Ban but no Delete; moderation keeps the report too', async () => {
    const list = [
      report('p1', { kind: 'profile', title: 'Bo', owner: { id: 'u2', name: 'Bo', has_banner: true, banned: false } }),
      report('c1', { slug: 'bad-name', owner: { id: 'u3', name: 'Cy', has_banner: true, banned: true } }),
      report('c2', { owner: null }),
    ]
    const { page, context } = await openAdmin(replies({ admin_reports: { value: list } }))
    await items(page).nth(2).waitFor()
    const [profile, banned, orphan] = ['Bo', 'Clip c1', 'Clip c2'].map((title) => items(page).filter({ hasText: title }))
    assert.equal(await profile.locator('.settings-row-label').textContent(), 'Bo')
    assert.equal(await profile.getByRole('button', { name: 'Delete' }).count(), 0)
    assert.equal(await profile.getByRole('button', { name: 'Remove banner' }).count(), 1)
    // A clip never offers Remove banner; a banned owner is not offered Ban; no owner, no Ban.
    assert.equal(await banned.getByRole('button', { name: 'Remove banner' }).count(), 0)
    assert.equal(await banned.getByRole('button', { name: /Ban from/ }).count(), 0)
    assert.equal(await orphan.getByRole('button', { name: /Ban from/ }).count(), 0)

    await profile.getByRole('button', { name: 'Ban from banners & names' }).click()
    await expectToast(page, "Bo can't use banners or link names anymore")
    assert.deepEqual(await calls(page, 'account_api'), [
      { method: 'POST', path: '/api/admin/users/u2/moderate', body: { remove_banner: true, reset_links: true, ban: true } },
    ])
    assert.deepEqual(await calls(page, 'admin_keep_report'), [{ id: 'p1' }])
    assert.equal(await items(page).count(), 2)

    // Reset link name clears the slug in place; the item stays.
    await banned.getByRole('button', { name: 'Reset link name' }).click()
    await expectToast(page, 'Link name reset')
    assert.deepEqual((await calls(page, 'account_api'))[1], { method: 'POST', path: '/api/admin/shares/c1/reset-slug', body: null })
    assert.equal(await items(page).count(), 2)
    assert.equal(await page.getByText('Link name:').count(), 0)
    await context.close()
  })

  test('Remove banner on a profile sends the banner body; a refusal keeps the item', async () => {
    const list = [report('p1', { kind: 'profile', title: 'Bo', owner: { id: 'u2', name: 'Bo', has_banner: true, banned: true } })]
    const { page, context } = await openAdmin(replies({ admin_reports: { value: list }, account_api: { error: 'Admins only' } }))
    await items(page).nth(0).getByRole('button', { name: 'Remove banner' }).click()
    await expectToast(page, 'Admins only')
    assert.equal(await items(page).count(), 1)
    assert.equal(await callCount(page, 'admin_keep_report'), 0)
    await setReply(page, 'account_api', { value: null })
    await items(page).nth(0).getByRole('button', { name: 'Remove banner' }).click()
    await expectToast(page, 'Banner removed')
    assert.deepEqual((await calls(page, 'account_api'))[1], { method: 'POST', path: '/api/admin/users/u2/moderate', body: { remove_banner: true } })
    await page.getByText('Nothing reported.').waitFor()
    await context.close()
  })
})

describe('users', () => {
  test('versions: older apps get Update now, too old ones a disabled button, unknown ones say so', async () => {
    const list = [
      user('a', { name: 'Old', app_version: '0.7.2' }),
      user('b', { name: 'Behind', app_version: '0.9.1' }),
      user('c', { name: 'Current', app_version: '0.9.2' }),
      user('d', { name: 'Nobody knows', app_version: null }),
      user('e', { name: 'Sent', app_version: '0.8', update_sent: true }),
    ]
    const { page, context } = await openAdmin(replies({ admin_users: { value: list }, admin_force_update: { hold: true } }), { tab: 'users' })
    await page.getByText('Change storage and press Enter.').waitFor()
    const rows = page.getByTestId('admin-user')
    await rows.nth(4).waitFor()
    const old = rows.nth(0)
    assert.match(await old.locator('.settings-row-hint').first().textContent(), /^500 MB used · last seen .+ · v0\.7\.2$/)
    assert.equal(await old.getByText('v0.7.2').getAttribute('title'), 'Older than yours (0.9.2)')
    const tooOld = old.getByRole('button', { name: 'Update now' })
    assert.equal(await tooOld.isDisabled(), true)
    assert.match(await tooOld.getAttribute('title'), /^Needs 0\.7\.3 or newer on their PC/)
    assert.equal(await rows.nth(2).getByRole('button', { name: /Update/ }).count(), 0)
    assert.equal(await rows.nth(2).getByText('v0.9.2').getAttribute('title'), null)
    assert.match(await rows.nth(3).locator('.settings-row-hint').textContent(), /version unknown$/)
    assert.equal(await rows.nth(3).getByRole('button', { name: /Update/ }).count(), 0)
    assert.equal(await rows.nth(4).getByRole('button', { name: 'Update sent' }).isDisabled(), true)

    const behind = rows.nth(1).getByRole('button', { name: 'Update now' })
    assert.match(await behind.getAttribute('title'), /^Their Zembra! updates within about 30 seconds/)
    await behind.click()
    assert.equal(await behind.isDisabled(), true)
    await release(page, 'admin_force_update', { error: 'User not found' })
    await expectToast(page, 'User not found')
    assert.equal(await behind.isEnabled(), true)
    await behind.click()
    await release(page, 'admin_force_update', { value: null })
    await expectToast(page, "Behind's Zembra! will update now")
    assert.equal(await rows.nth(1).getByRole('button', { name: 'Update sent' }).isDisabled(), true)
    assert.deepEqual(await calls(page, 'admin_force_update'), [{ id: 'b' }, { id: 'b' }])
    await context.close()
  })

  test('storage: the quota in GB; Enter unedited or emptied is refused; a number is sent and shown', async () => {
    const list = [user('b', { name: 'Bo', quota: 2_500_000_000 })]
    const { page, context } = await openAdmin(replies({ admin_users: { value: list }, admin_set_quota: { error: 'Admins only' } }), { tab: 'users' })
    const field = page.getByLabel('Storage for Bo in GB')
    await field.waitFor()
    assert.equal(await field.inputValue(), '2.5')
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).count(), 0)
    await field.press('Enter')
    await expectToast(page, 'Enter a number of GB')
    // The emptied field is refused with a toast of its own, not the one still up.
    await setToastAside(page)
    await field.fill('')
    await field.press('Enter')
    await expectToast(page, 'Enter a number of GB')
    assert.equal(await callCount(page, 'admin_set_quota'), 0)
    // The same number as shown needs no Save; another does.
    await field.fill('2.5')
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).count(), 0)
    await field.fill('5')
    await page.getByRole('button', { name: 'Save', exact: true }).click()
    await expectToast(page, 'Admins only')
    assert.equal(await field.inputValue(), '5')
    await setReply(page, 'admin_set_quota', { value: null })
    await field.press('Enter')
    await expectToast(page, 'Bo now has 5 GB')
    assert.deepEqual(await calls(page, 'admin_set_quota'), [{ id: 'b', gb: 5 }, { id: 'b', gb: 5 }])
    assert.equal(await field.inputValue(), '5')
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).count(), 0)
    await field.fill('0')
    await field.press('Enter')
    await expectToast(page, 'Bo now has 0 GB')
    assert.deepEqual((await calls(page, 'admin_set_quota'))[2], { id: 'b', gb: 0 })
    await context.close()
  })

  test('without the own version no update buttons show; a failed list is an error toast', async () => {
    const list = [user('a', { name: 'Old', app_version: '0.7.2' })]
    const { page, context } = await openAdmin(replies({ admin_users: { value: list }, app_version: { error: 'x' } }), { tab: 'users' })
    await page.getByTestId('admin-user').waitFor()
    assert.equal(await page.getByRole('button', { name: /Update/ }).count(), 0)
    await context.close()
    const failed = await openAdmin(replies({ admin_users: { error: "Can't reach the Zembra! server. Check your internet connection." } }), { tab: 'users' })
    await expectToast(failed.page, "Can't reach the Zembra! server. Check your internet connection.")
    assert.equal(await failed.page.getByTestId('admin-user').count(), 0)
    await failed.context.close()
  })
})

describe('users, as they are', () => {
  test('at 1100x720: never seen says never, a too-old app says why in words, the row stays put while the GB field is edited', async () => {
    const list = [user('a', { name: 'Old', app_version: '0.7.2', last_seen: 0 }), user('b', { name: 'Bo' })]
    const { page, context } = await openAdmin(replies({ admin_users: { value: list } }), { tab: 'users', viewport: { width: 1100, height: 720 } })
    const rows = page.getByTestId('admin-user')
    await rows.nth(1).waitFor()
    assert.match(await rows.nth(0).locator('.settings-row-hint').first().textContent(), /^500 MB used · last seen never · v0\.7\.2$/)
    assert.doesNotMatch(await rows.nth(1).locator('.settings-row-hint').first().textContent(), /never/)
    await rows.nth(0).getByText("Needs 0.7.3 or newer on their PC. Their app still updates by itself when they're not playing.").waitFor({ state: 'visible' })
    const field = page.getByLabel('Storage for Bo in GB')
    const place = () => Promise.all([rows.nth(1).boundingBox(), field.boundingBox(), rows.nth(1).locator('.settings-row-text').boundingBox()])
    const before = await place()
    await field.fill('50')
    await page.getByRole('button', { name: 'Save', exact: true }).waitFor()
    assert.deepEqual(await place(), before)
    await context.close()
  })

  test('the GB field and its Save wait for the reply: Enter twice sends once', async () => {
    const { page, context } = await openAdmin(replies({ admin_users: { value: [user('b', { name: 'Bo' })] }, admin_set_quota: { hold: true } }), { tab: 'users' })
    const field = page.getByLabel('Storage for Bo in GB')
    await field.fill('5')
    await field.press('Enter')
    await page.waitForFunction(() => window.__fake.held.admin_set_quota?.length === 1)
    await page.getByRole('button', { name: 'Save', exact: true }).click({ force: true })
    await field.press('Enter').catch(() => {})
    await page.waitForTimeout(150)
    assert.equal(await callCount(page, 'admin_set_quota'), 1)
    await release(page, 'admin_set_quota', { value: null })
    await expectToast(page, 'Bo now has 5 GB')
    await context.close()
  })

  test('an earlier report\'s Keep stays held while its request runs, whatever starts on another', async () => {
    const { page, context } = await openAdmin(replies({ admin_reports: { value: [report('c1'), report('c2')] }, admin_keep_report: { hold: true } }))
    await items(page).nth(1).waitFor()
    await items(page).nth(0).getByRole('button', { name: 'Keep' }).click()
    await items(page).nth(1).getByRole('button', { name: 'Keep' }).click()
    await page.waitForFunction(() => window.__fake.held.admin_keep_report?.length === 2)
    assert.equal(await items(page).nth(0).getByRole('button', { name: 'Keep' }).isDisabled(), true)
    await items(page).nth(0).getByRole('button', { name: 'Keep' }).click({ force: true })
    await page.waitForTimeout(150)
    assert.deepEqual(await calls(page, 'admin_keep_report'), [{ id: 'c1' }, { id: 'c2' }])
    await context.close()
  })
})

describe('server settings', () => {
  const SETTINGS = {
    announcement_on: false, announcement: '', signups_open: true, sharing_open: true,
    blocked_anywhere: ['badword', 'worse'], blocked_whole: ['anal'], reserved_names: ['admin', 'zembra'],
    blocked_defaults: { anywhere: ['built', 'in'], whole: ['anal', 'ass'] }, future_key: { kept: true },
  }
  // GET answers the stored record; PUT stores the body and answers it.
  const SERVICE = `
    if (args.path !== '/api/admin/settings') return { error: 'Not found' }
    if (args.method === 'PUT') { window.__stored = args.body; return { value: args.body } }
    return { value: window.__stored ?? ${JSON.stringify(SETTINGS)} }`

  // What the service sends is compared in the form the page would send it: nothing counts as changed on load.
  const loaded = [
    ['lists left out', { announcement_on: false, announcement: '', signups_open: true, sharing_open: true }],
    ['lists in capitals with blanks', { ...SETTINGS, blocked_anywhere: ['BadWord', ' worse '], reserved_names: ['Admin'] }],
    ['a list that is no list', { ...SETTINGS, blocked_whole: 'anal' }],
  ]
  for (const [what, record] of loaded) {
    test(`${what}: no unsaved changes right after loading`, async () => {
      const { page, context } = await openAdmin(replies({ account_api: { value: record } }), { tab: 'settings' })
      await page.getByLabel('Blocked anywhere').waitFor()
      await page.waitForTimeout(150)
      assert.equal(await page.getByRole('region', { name: 'Unsaved settings' }).count(), 0)
      await page.getByRole('switch', { name: 'Sharing' }).click()
      await page.getByRole('region', { name: 'Unsaved settings' }).waitFor()
      await context.close()
    })
  }

  test('the lists as texts; another word order counts as a change and Undo restores', async () => {
    const { page, context } = await openAdmin(replies(), { tab: 'settings', functions: { account_api: SERVICE } })
    const anywhere = page.getByLabel('Blocked anywhere')
    await anywhere.waitFor()
    assert.equal(await anywhere.inputValue(), 'badword, worse')
    assert.equal(await page.getByLabel('Reserved', { exact: true }).inputValue(), 'admin, zembra')
    assert.equal(await page.getByRole('switch', { name: 'New accounts' }).getAttribute('aria-checked'), 'true')
    // Only lists with a built-in list offer the reset.
    assert.equal(await page.getByRole('button', { name: 'Reset to built-in' }).count(), 2)
    const bar = page.getByRole('region', { name: 'Unsaved settings' })
    assert.equal(await bar.count(), 0)
    await anywhere.fill('BADWORD,  worse ,')
    await page.waitForTimeout(100)
    assert.equal(await bar.count(), 0)
    await anywhere.fill('worse badword')
    await bar.waitFor()
    await bar.getByRole('button', { name: 'Undo' }).click()
    assert.equal(await bar.count(), 0)
    assert.equal(await anywhere.inputValue(), 'badword, worse')
    await page.getByRole('switch', { name: 'Sharing' }).click()
    await bar.waitFor()
    await page.getByRole('switch', { name: 'Sharing' }).click()
    await bar.waitFor({ state: 'detached' })
    await context.close()
  })

  test('reset to built-in and save: the whole record goes back with unknown keys; the reply is the new saved copy', async () => {
    const { page, context } = await openAdmin(replies(), { tab: 'settings', functions: { account_api: SERVICE } })
    await page.getByLabel('Blocked as a whole word').waitFor()
    await page.getByRole('button', { name: 'Reset to built-in' }).first().click()
    assert.equal(await page.getByLabel('Blocked anywhere').inputValue(), 'built, in')
    await page.getByRole('textbox', { name: 'Announcement' }).fill('Maintenance <b>tonight</b>')
    await page.getByRole('switch', { name: "Show at the top of everyone's app" }).click()
    await page.getByRole('button', { name: 'Save settings' }).click()
    await expectToast(page, 'Saved')
    const put = (await calls(page, 'account_api')).find((c) => c.method === 'PUT')
    assert.deepEqual(put.body, {
      ...SETTINGS, announcement_on: true, announcement: 'Maintenance <b>tonight</b>', blocked_anywhere: ['built', 'in'],
    })
    assert.deepEqual(Object.keys(put.body), Object.keys(SETTINGS))
    await page.getByRole('region', { name: 'Unsaved settings' }).waitFor({ state: 'detached' })
    assert.equal(await page.getByLabel('Blocked anywhere').inputValue(), 'built, in')
    await context.close()
  })

  test('a failed save keeps the edits; a failed load shows nothing', async () => {
    const failing = `
      if (args.method === 'PUT') return { error: 'Admins only' }
      return { value: ${JSON.stringify(SETTINGS)} }`
    const { page, context } = await openAdmin(replies(), { tab: 'settings', functions: { account_api: failing } })
    await page.getByLabel('Reserved', { exact: true }).fill('admin')
    await page.getByRole('button', { name: 'Save settings' }).click()
    await expectToast(page, 'Admins only')
    assert.equal(await page.getByLabel('Reserved', { exact: true }).inputValue(), 'admin')
    assert.equal(await page.getByRole('button', { name: 'Save settings' }).isEnabled(), true)
    await context.close()
    const refused = await openAdmin(replies({ account_api: { error: 'Admins only' } }), { tab: 'settings' })
    await expectToast(refused.page, 'Admins only')
    assert.equal(await refused.page.getByRole('heading', { name: 'Announcement' }).count(), 0)
    await refused.context.close()
  })
})

describe('log', () => {
  test('entries with their target, detail and admin; a deleted account and a nameless admin', async () => {
    const log = [
      { id: 1, created: NOW - 60_000, action: 'Banned', target: { id: 'u2', name: 'Bo' }, detail: 'banner and link names', admin: { name: 'Ace' } },
      { id: 2, created: NOW - 120_000, action: 'Deleted clip', target: { id: 'u9', name: null }, admin: { name: null } },
      { id: 3, created: NOW - 180_000, action: HOSTILE, target: null, detail: HOSTILE, admin: { name: HOSTILE } },
    ]
    const { page, context } = await openAdmin(replies({ account_api: { value: log } }), { tab: 'log' })
    const rows = page.getByTestId('log-entry')
    await rows.nth(2).waitFor()
    assert.deepEqual(await calls(page, 'account_api'), [{ method: 'GET', path: '/api/admin/log', body: null }])
    assert.equal(await rows.nth(0).locator('.settings-row-label').textContent(), 'Banned · Bo')
    assert.equal(await rows.nth(0).getByRole('link', { name: 'Bo' }).count(), 1)
    assert.equal(await rows.nth(0).locator('.settings-row-hint').textContent(), 'banner and link names')
    assert.equal(await rows.nth(0).locator('.admin-log-admin').textContent(), 'Ace')
    assert.equal(await rows.nth(1).locator('.settings-row-label').textContent(), 'Deleted clip · deleted account')
    assert.equal(await rows.nth(1).locator('.admin-log-admin').textContent(), 'admin')
    assert.equal(await rows.nth(2).locator('.settings-row-label').textContent(), HOSTILE)
    assert.equal(await page.locator('img[src="x"]').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await context.close()
    const empty = await openAdmin(replies({ account_api: { value: [] } }), { tab: 'log' })
    await empty.page.getByText('Nothing yet.').waitFor()
    await empty.context.close()
  })

  test('the tab is kept for the window; a stored value that is no tab opens Users', async () => {
    const { page, context } = await openAdmin(replies({ account_api: { value: [] } }), { tab: 'log' })
    await page.getByText('Nothing yet.').waitFor()
    await page.getByRole('tab', { name: 'Users' }).click()
    assert.equal(await page.evaluate(() => sessionStorage.getItem('admin-tab')), 'users')
    await context.close()
    const odd = await openAdmin(replies(), { tab: 'nonsense' })
    await odd.page.getByText('Change storage and press Enter.').waitFor()
    assert.equal(await odd.page.getByRole('tab', { name: 'Users' }).getAttribute('aria-selected'), 'true')
    await odd.context.close()
  })
})
