// Profiles and the Badges page against the fake bridge: profiles of others, of the user and hidden ones, their
// polling, actions, report form, Escape and the narrow layout; the Badges page with its groups and cards; and
// service strings drawn as text however hostile.
//
// usage: node profile.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, setReply, setToastAside, expectToast } from './fake.mjs'
import { clip, count, HOSTILE, MIN, NOW, openPage, openProfile, replies } from './social_fixture.mjs'

const suite = browserSuite()

const PROFILE = {
  id: 'u2', name: 'Bo', avatar: null, color: '#22c55e', banner: 'https://cdn.zembra.app/b.jpg', you: false, hidden: false,
  playing: { game: 'Valorant', since: NOW - 61 * MIN }, online: true, squad_mate: true,
  stats: { clips: 1, views: 1234, reactions: 0, play_min: 90 }, profile_url: 'https://zembra.app/u/bo',
  badges: [
    { id: 'b1', kind: 'milestone', name: 'Clipper', what: 'Share clips', icon: 'clapperboard', tier: 2, max: 3, tier_name: 'Silver', rarity: 12 },
    { id: 'b2', kind: 'fun', name: 'Night owl', what: 'Play after midnight', icon: 'moon', tier: 0, max: 1, single: true, secret: true, rarity: 3 },
    { id: 'b3', kind: 'weird', name: 'Unseen', icon: 'x', tier: 1, max: 1, rarity: 1 },
  ],
  clips: [],
  games: [
    { game: 'Valorant', total_min: 600, recent_min: 30 },
    { game: 'CS2', total_min: 3, recent_min: 0 },
  ],
}

describe('profiles', () => {
  test("another user's profile: head, status, numbers, actions, badges, clips and most played", async () => {
    const { page, context } = await openPage(suite, replies({ user_profile: { value: PROFILE }, account_api: { value: null } }))
    await openProfile(page, 'u2')
    await page.getByRole('heading', { name: 'Bo' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Feed', exact: true }).last().getAttribute('title'), 'Back (Esc)')
    assert.equal(await page.locator('.profile-banner').getAttribute('src'), 'https://cdn.zembra.app/b.jpg')
    assert.equal(await page.locator('.profile-name > span').first().evaluate((e) => e.style.color), 'rgb(34, 197, 94)')
    assert.equal(await page.locator('.profile-status').textContent(), 'Playing Valorant · 1h 1m')
    assert.deepEqual(await page.locator('.profile-stats > span').allTextContents(), ['1 clip', '1,234 views', '0 reactions', '1.5 h played'])
    assert.equal(await page.getByRole('button', { name: 'Edit profile' }).count(), 0)
    // Badges of others: only the number earned; unknown kinds are not shown.
    const badges = page.getByRole('region', { name: 'Badges' })
    assert.equal(await badges.locator('.feed-section-head .muted').textContent(), '1')
    assert.deepEqual(await badges.locator('h3').allTextContents(), ['Milestones', 'Secret'])
    assert.equal(await badges.getByTestId('emblem').count(), 2)
    assert.equal(await badges.getByTestId('emblem').nth(0).getAttribute('title'), 'Clipper · Silver\nShare clips\n12% of players have it')
    assert.equal(await badges.getByRole('button', { name: 'See what every badge needs' }).count(), 0)
    await page.getByText("Bo hasn't shared any clips in the last 28 days.").waitFor()
    const games = page.getByTestId('most-played')
    assert.deepEqual(await games.locator('.profile-game-head').allTextContents(), ['Valorant10 h · 0.5 h past 2 weeks', 'CS20.1 h'])
    assert.deepEqual(await games.locator('.board-bar > span').evaluateAll((b) => b.map((e) => e.style.width)), ['100%', '2%'])

    await page.getByRole('button', { name: 'Copy link' }).click()
    await expectToast(page, 'Profile link copied')
    assert.deepEqual(await calls(page, 'copy_text'), [{ text: 'https://zembra.app/u/bo' }])
    await page.getByRole('button', { name: 'Web page' }).click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_url'))
    assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://zembra.app/u/bo' }])

    // Report opens the form; Escape in its note closes the form, not the page; Escape then goes back.
    const report = page.getByRole('button', { name: 'Report', exact: true })
    await report.click()
    assert.equal(await report.getAttribute('aria-pressed'), 'true')
    // A person is reported as a profile, not as a clip.
    assert.equal(await page.getByRole('form', { name: 'Report' }).getByRole('heading').textContent(), "What's wrong with this profile?")
    await page.getByLabel('Note').click()
    await page.keyboard.press('Escape')
    await page.getByRole('form', { name: 'Report' }).waitFor({ state: 'detached' })
    assert.equal(await page.getByRole('heading', { name: 'Bo' }).count(), 1)
    // Sending a report about the user.
    await report.click()
    await page.getByRole('radio', { name: 'Other' }).click()
    await page.getByLabel('Note').fill('<b>spam</b> account')
    await page.getByRole('button', { name: 'Send report' }).click()
    await expectToast(page, 'Report sent')
    assert.deepEqual(await calls(page, 'account_api'), [
      { method: 'POST', path: '/api/users/u2/report', body: { reason: 'other', note: '<b>spam</b> account' } },
    ])
    await page.getByRole('form', { name: 'Report' }).waitFor({ state: 'detached' })
    await page.keyboard.press('Escape')
    await page.getByRole('heading', { name: 'Playing now' }).waitFor()
    await context.close()
  })

  test('the profile is asked for again every 30 s; a later failure keeps it and says why', async () => {
    const { page, context } = await openPage(suite, replies({ user_profile: { value: PROFILE } }))
    await openProfile(page, 'u2')
    await page.getByRole('heading', { name: 'Bo' }).waitFor()
    await setReply(page, 'user_profile', { error: "Can't reach the Zembra! server. Check your internet connection." })
    await page.clock.runFor(30_000)
    await expectToast(page, "Can't reach the Zembra! server. Check your internet connection.")
    assert.deepEqual(await calls(page, 'user_profile'), [{ id: 'u2' }, { id: 'u2' }])
    assert.equal(await page.getByRole('heading', { name: 'Bo' }).count(), 1)
    await context.close()
  })

  test('your own profile: You, Edit profile, earned of all and the way to the Badges page', async () => {
    const own = { ...PROFILE, id: 'u1', name: 'Ace', you: true, playing: null, online: true, squad_mate: false, badges: PROFILE.badges, stats: { clips: 0, views: 1, reactions: 1, play_min: 0 } }
    const { page, context } = await openPage(suite, replies({ user_profile: { value: own }, my_badges: { value: { badges: [] } } }))
    await openProfile(page, 'u1')
    await page.getByRole('heading', { name: 'Ace You' }).waitFor()
    assert.equal(await page.locator('.profile-status').textContent(), 'Online')
    assert.deepEqual(await page.locator('.profile-stats > span').allTextContents(), ['0 clips', '1 view', '1 reaction'])
    assert.equal(await page.getByRole('button', { name: 'Report', exact: true }).count(), 0)
    assert.equal(await page.getByRole('region', { name: 'Badges' }).locator('.feed-section-head .muted').textContent(), '1 of 2')
    await page.getByText("You haven't shared any clips in the last 28 days.").waitFor()
    await page.getByRole('button', { name: 'See what every badge needs' }).click()
    await page.getByRole('heading', { name: 'Badges', level: 1 }).waitFor()
    await openProfile(page, 'u1')
    await page.getByRole('button', { name: 'Edit profile' }).click()
    await page.getByRole('tab', { name: 'Profile' }).waitFor()
    await context.close()
  })

  test('a hidden profile shows the head, the line and the actions only; no one is "No one here"', async () => {
    const hidden = { ...PROFILE, hidden: true }
    const { page, context } = await openPage(suite, replies({ user_profile: { value: hidden } }))
    await openProfile(page, 'u2')
    await page.getByText('Bo turned their profile off.').waitFor()
    assert.equal(await page.locator('.profile-stats').count(), 0)
    assert.equal(await page.getByRole('region', { name: 'Badges' }).count(), 0)
    assert.equal(await page.getByRole('heading', { name: 'Most played' }).count(), 0)
    assert.equal(await page.getByRole('heading', { name: 'Shared clips' }).count(), 0)
    assert.equal(await page.getByRole('button', { name: 'Report', exact: true }).count(), 1)
    assert.equal(await page.getByRole('button', { name: 'Copy link' }).count(), 1)
    await context.close()
    const gone = await openPage(suite, replies({ user_profile: { value: null } }))
    await openProfile(gone.page, 'u7')
    await gone.page.getByRole('heading', { name: 'No one here' }).waitFor()
    await gone.page.getByText("This account doesn't exist anymore.").waitFor()
    await gone.context.close()
  })

  test('a first load that fails names whom the link named, says it tries again, and offers Retry; not "No one here"', async () => {
    const { page, context } = await openPage(suite, replies({ user_profile: { error: 'Network error: reset' } }))
    // Opened from a user link, as the app opens profiles: the link's name is known before the profile is.
    await page.getByTestId('playing').nth(0).getByRole('link', { name: 'Bo', exact: true }).click()
    await expectToast(page, 'Network error: reset')
    await page.getByRole('heading', { name: 'Bo', exact: true }).waitFor()
    assert.equal(await page.locator('.page [role="alert"]').textContent(), "Couldn't load Bo's page. Trying again…")
    assert.equal(await page.getByRole('button', { name: 'Feed', exact: true }).last().getAttribute('title'), 'Back (Esc)')
    assert.equal(await page.getByText('No one here').count(), 0)
    assert.equal(await page.getByText("This account doesn't exist anymore.").count(), 0)
    // Retry asks at once; the 30 s poll asks by itself.
    await setToastAside(page)
    await page.getByRole('button', { name: 'Retry' }).click()
    await expectToast(page, 'Network error: reset')
    assert.equal(await count(page, 'user_profile'), 2)
    await setReply(page, 'user_profile', { value: PROFILE })
    await page.clock.runFor(30_000)
    await page.getByRole('heading', { name: 'Bo' }).waitFor()
    await page.locator('.profile-status').waitFor()
    assert.equal(await page.locator('.page [role="alert"]').count(), 0)
    await context.close()
    // A profile opened by its id alone has no name to show.
    const bare = await openPage(suite, replies({ user_profile: { error: 'Network error: reset' } }))
    await openProfile(bare.page, 'u2')
    await bare.page.locator('.page [role="alert"]').filter({ hasText: "Couldn't load this page. Trying again…" }).waitFor()
    await bare.page.getByRole('button', { name: 'Retry' }).waitFor()
    await bare.context.close()
  })



  test('the columns stand side by side, and stack with Most played first in a narrow window', async () => {
    const withClips = { ...PROFILE, clips: [clip('p1', { user: null })] }
    for (const [width, stacked] of [[1280, false], [900, true]]) {
      const { page, context } = await openPage(suite, replies({ user_profile: { value: withClips } }), { viewport: { width, height: 800 } })
      await openProfile(page, 'u2')
      const clips = page.getByRole('region', { name: 'Shared clips' })
      const games = page.getByRole('region', { name: 'Most played' })
      await games.waitFor()
      const [c, g] = [await clips.boundingBox(), await games.boundingBox()]
      if (stacked) assert.ok(g.y + g.height <= c.y + 1, `Most played above Shared clips at ${width} px`)
      else assert.ok(Math.abs(g.y - c.y) < 2 && g.x > c.x, `side by side at ${width} px`)
      // On a profile the cards leave the author out.
      assert.equal(await clips.locator('.feed-card .user-link').count(), 0)
      await context.close()
    }
  })
})

describe('the badges page', () => {
  const BADGES = [
    { id: 'm1', kind: 'milestone', name: 'Clipper', what: 'Share clips', icon: 'clapperboard', tier: 3, max: 3, tier_name: 'Gold', rarity: 4, unlocked: Date.UTC(2026, 0, 15, 12) },
    { id: 'm2', kind: 'milestone', name: 'Viewer', what: 'Get views', icon: 'eye', tier: 1, max: 3, tier_name: 'Bronze', rarity: 40, progress: { value: 1500, next: 2000 } },
    { id: 's1', kind: 'squad', name: 'Together', what: 'Save a squad clip', icon: 'users', tier: 1, max: 1, single: true, rarity: 20 },
    { id: 'f1', kind: 'fun', name: 'Night owl', what: 'Play after 3 am', icon: 'moon', tier: 0, max: 1, single: true, secret: true, rarity: 2 },
    { id: 'f2', kind: 'fun', name: HOSTILE, what: HOSTILE, icon: 'nothing-known', tier: 0, max: 1, rarity: 1, progress: { value: 0, next: 1 } },
    { id: 'x1', kind: 'beta', name: 'Tester', tier: 1, max: 1, rarity: 1 },
  ]

  test('groups with hints, one card per badge with chip, progress, date and rarity; unknown kinds left out', async () => {
    const { page, context, problems } = await openPage(suite, replies({ my_badges: { value: { badges: BADGES } } }), { page: 'Badges' })
    await page.getByText('3 of 5 unlocked').waitFor()
    assert.deepEqual(await page.locator('.badge-group h2').allTextContents(), ['Milestones', 'Squad', 'Secret'])
    assert.equal(await page.getByText('Bronze, silver and gold as the numbers grow').count(), 1)
    const cards = page.getByTestId('badge-card')
    assert.equal(await cards.count(), 5)
    assert.deepEqual(await cards.locator('.badge-chip').allTextContents(), ['Gold · max', 'Bronze', 'Unlocked', 'Secret', 'Locked'])
    assert.deepEqual(await cards.locator('.badge-chip').evaluateAll((c) => c.map((e) => e.className)), [
      'badge-chip badge-chip-gold', 'badge-chip badge-chip-bronze', 'badge-chip badge-chip-special', 'badge-chip', 'badge-chip',
    ])
    assert.match(await cards.nth(0).locator('.badge-card-foot').textContent(), /^Unlocked .*2026 · 4% of players$/)
    assert.equal(await cards.nth(1).locator('.badge-card-progress').textContent(), '1,500 / 2,000')
    assert.equal(await cards.nth(1).locator('.board-bar > span').evaluate((e) => e.style.width), '75%')
    assert.equal(await cards.nth(1).locator('.badge-card-foot').textContent(), '40% of players')
    // Emblems: levels by tier, the lit pips of a badge with tiers, a locked one dimmed, the name left out on cards.
    const emblems = cards.getByTestId('emblem')
    assert.deepEqual(await emblems.evaluateAll((e) => e.map((x) => x.dataset.level)), ['gold', 'bronze', 'special', 'locked', 'locked'])
    assert.equal(await emblems.nth(1).locator('.emblem-pip-lit').count(), 1)
    assert.equal(await emblems.nth(1).locator('.emblem-pip').count(), 3)
    assert.equal(await emblems.locator('.emblem-name').count(), 0)
    assert.equal(await cards.nth(4).locator('.badge-card-name').textContent(), HOSTILE)
    assert.equal(await page.locator('img[src="x"]').count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('logged out, and a failure or an empty list', async () => {
    const { page, context } = await openPage(suite, replies({ account_me: { value: null } }), { page: 'Badges' })
    await page.getByRole('heading', { name: 'Log in to collect badges' }).waitFor()
    assert.equal(await count(page, 'my_badges'), 0)
    await context.close()
    for (const reply of [{ error: 'Network error: reset' }, { value: { badges: [] } }, { value: null }]) {
      const failed = await openPage(suite, replies({ my_badges: reply }), { page: 'Badges' })
      await failed.page.getByRole('heading', { name: "Badges aren't available right now" }).waitFor()
      await failed.page.getByText('Try again in a bit.').waitFor()
      assert.equal(await failed.page.getByText(/unlocked$/).count(), 0)
      await failed.context.close()
    }
  })
})
