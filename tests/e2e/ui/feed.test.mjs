// The Feed page against the fake bridge: its states, who plays what with elapsed times that move on, polling
// and failures, the squad's leaderboard with its boards, periods and late replies, and service strings drawn as
// text however hostile.
//
// usage: node feed.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, emit, release, setReply, expectToast } from './fake.mjs'
import { clip, count, FEED, HOSTILE, ME, MIN, NOW, openPage, openProfile, person, replies, ROWS } from './social_fixture.mjs'

const suite = browserSuite()

describe('the feed', () => {
  test('logged out and not in a squad: the page says so and leads to Account', async () => {
    const { page, context } = await openPage(suite, replies({ account_me: { value: null } }))
    await page.getByRole('heading', { name: 'Log in to see your friends' }).waitFor()
    assert.equal(await count(page, 'feed_get'), 0)
    await page.getByRole('button', { name: 'Go to Account' }).click()
    await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    await context.close()
    const alone = await openPage(suite, replies({ feed_get: { value: { squad: false, playing: [], clips: [] } } }))
    await alone.page.getByRole('heading', { name: 'No squad yet' }).waitFor()
    await alone.page.getByText('Make or join one under Account.').waitFor()
    assert.equal(await alone.page.getByRole('heading', { name: 'Playing now' }).count(), 0)
    await alone.context.close()
  })

  test('who plays what, with elapsed times that move on each minute; the shared clips as cards', async () => {
    const { page, context } = await openPage(suite, replies())
    const cards = page.getByTestId('playing')
    await cards.nth(2).waitFor()
    assert.deepEqual(await cards.allTextContents(), ['BoValorant59m', 'CyCS21h 1m', 'DiApexjust started'])
    assert.equal(await cards.nth(0).locator('.user-link').nth(1).evaluate((e) => e.style.color), 'rgb(34, 197, 94)')
    assert.equal(await page.getByTestId('feed-card').count(), 2)
    await page.clock.runFor(60_000)
    await cards.nth(0).getByText('1h 0m').waitFor()
    assert.equal(await cards.nth(2).getByText('1m').count(), 1)
    // A user link opens the profile.
    await cards.nth(1).getByRole('link', { name: 'Cy' }).nth(1).click()
    await page.getByRole('button', { name: 'Feed', exact: false }).first().waitFor()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'user_profile'))
    assert.deepEqual(await calls(page, 'user_profile'), [{ id: 'u3' }])
    await context.close()
  })

  test('a start time of 0, ahead or days back shows the game without a time, on the card and on the profile', async () => {
    const playing = [
      { user: person('u2', 'Bo'), game: 'Valorant', since: 0 },
      { user: person('u3', 'Cy'), game: 'CS2', since: NOW + 60 * MIN },
      { user: person('u4', 'Di'), game: 'Apex', since: NOW - 3 * 24 * 60 * MIN },
      { user: person('u5', 'Ed'), game: 'Dota 2', since: NOW - 25 * MIN },
    ]
    const profile = { id: 'u2', name: 'Bo', avatar: null, you: false, hidden: false, playing: { game: 'Valorant', since: 0 }, online: true, squad_mate: true, clips: [], games: [] }
    const { page, context } = await openPage(suite, replies({ feed_get: { value: { ...FEED, playing } }, user_profile: { value: profile } }))
    const cards = page.getByTestId('playing')
    await cards.nth(3).waitFor()
    assert.deepEqual(await cards.allTextContents(), ['BoValorant', 'CyCS2', 'DiApex', 'EdDota 225m'])
    await openProfile(page, 'u2')
    await page.getByRole('heading', { name: 'Bo' }).waitFor()
    assert.equal(await page.locator('.profile-status').textContent(), 'Playing Valorant')
    await context.close()
  })

  test('empty sections say so; polls every 30 s and on account-changed; a failure keeps the feed and says why', async () => {
    const { page, context } = await openPage(suite, replies({ feed_get: { value: { squad: true, playing: [], clips: [] } } }))
    await page.getByText('Nobody in your squad is playing right now.').waitFor()
    await page.getByText('Clips your squad shares show up here.').waitFor()
    assert.equal(await count(page, 'feed_get'), 1)
    await setReply(page, 'feed_get', { value: FEED })
    await page.clock.runFor(30_000)
    await page.getByTestId('playing').nth(2).waitFor()
    assert.equal(await count(page, 'feed_get'), 2)
    await setReply(page, 'feed_get', { error: "Can't reach the Zembra! server. Check your internet connection." })
    await emit(page, 'account-changed', ME)
    await expectToast(page, "Can't reach the Zembra! server. Check your internet connection.")
    assert.equal(await count(page, 'feed_get'), 3)
    assert.equal(await page.getByTestId('playing').count(), 3)
    assert.equal(await page.getByTestId('feed-card').count(), 2)
    // Logging out on the way shows the logged-out page.
    await setReply(page, 'account_me', { value: null })
    await emit(page, 'account-changed', null)
    await page.getByRole('heading', { name: 'Log in to see your friends' }).waitFor()
    await context.close()
  })

  test('a feed that never loaded shows the error with Retry, not an empty squad', async () => {
    const { page, context } = await openPage(suite, replies({ feed_get: { error: 'The Zembra! server didn\'t answer' } }))
    await page.getByRole('heading', { name: 'Couldn\'t load your feed' }).waitFor()
    assert.equal(await page.getByRole('alert').textContent(), 'The Zembra! server didn\'t answer')
    for (const empty of ['Nobody in your squad is playing right now.', 'Clips your squad shares show up here.']) {
      assert.equal(await page.getByText(empty).count(), 0, empty)
    }
    assert.equal(await page.getByRole('heading', { name: 'Leaderboard' }).count(), 0)
    // The poll tries again by itself; Retry at once, and says so while it runs.
    await setReply(page, 'feed_get', { hold: true })
    await page.getByRole('button', { name: 'Retry' }).click()
    await page.getByRole('button', { name: 'Retrying...' }).waitFor()
    await release(page, 'feed_get', { error: 'Still down' })
    await page.getByRole('alert').filter({ hasText: 'Still down' }).waitFor()
    await setReply(page, 'feed_get', { value: FEED })
    await page.getByRole('button', { name: 'Retry' }).click()
    await page.getByTestId('playing').nth(2).waitFor()
    assert.equal(await page.getByRole('heading', { name: 'Couldn\'t load your feed' }).count(), 0)
    await context.close()
  })

  test('service strings in the feed stay text', async () => {
    const feed = {
      squad: true,
      playing: [{ user: person('u9', HOSTILE, { color: 'red;background:url(https://evil.example/x)' }), game: HOSTILE, since: NOW }],
      clips: [clip('h', { title: HOSTILE, game: HOSTILE, user: person('u9', HOSTILE) })],
    }
    const rows = [{ user: person('u9', HOSTILE), shared: 1 }, { user: person('u1', 'Ace', { you: true }), shared: 0 }]
    const { page, context, problems } = await openPage(suite, replies({ feed_get: { value: feed }, squad_leaderboard: { value: { squad: true, rows } } }))
    await page.getByTestId('board-shared').waitFor()
    assert.equal(await page.getByTestId('playing').textContent(), `${HOSTILE}${HOSTILE}just started`)
    assert.equal(await page.locator('.feed-card-title').textContent(), HOSTILE)
    assert.match(await page.getByTestId('board-shared').textContent(), /<img src=x onerror="window.__pwned=1">1 clip/)
    assert.equal(await page.locator('img[src="x"]').count(), 0)
    assert.equal(await page.getByTestId('playing').locator('.user-link').nth(1).evaluate((e) => e.style.color), '')
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    assert.deepEqual(problems, [])
    await context.close()
  })
})

describe('the leaderboard', () => {
  test('three boards, sorted with ties by name, the trophy for a leader above 0, hidden values left out', async () => {
    const { page, context } = await openPage(suite, replies())
    await page.getByRole('heading', { name: 'Leaderboard' }).waitFor()
    assert.deepEqual(await calls(page, 'squad_leaderboard'), [{ period: 'month' }])
    assert.equal(await page.getByRole('radio', { name: 'March' }).getAttribute('aria-checked'), 'true')
    const shared = page.getByTestId('board-shared').getByTestId('board-row')
    assert.deepEqual(await shared.allTextContents(), ['Cy12 clips', '2Ace3 clips', '2Bo3 clips'])
    assert.equal(await shared.nth(0).getByLabel('1').count(), 1)
    assert.deepEqual(await shared.evaluateAll((rows) => rows.map((r) => r.classList.contains('board-row-marked'))), [true, true, false])
    assert.deepEqual(await shared.locator('.board-bar > span').evaluateAll((bars) => bars.map((b) => b.style.width)), ['100%', '25%', '25%'])
    // All 0: a tie for number 1, without the trophy; nobody shows play time.
    const reactions = page.getByTestId('board-reactions').getByTestId('board-row')
    assert.deepEqual(await reactions.allTextContents(), ['1Ace0 reactions', '1Bo0 reactions', '1Cy0 reactions'])
    assert.equal(await page.getByTestId('board-minutes').getByText('Nobody shows their play time.').count(), 1)
    await context.close()
  })

  test('a period change asks again and a reply overtaken by a newer request is dropped; a failed change keeps the rows', async () => {
    const { page, context } = await openPage(suite, replies({ squad_leaderboard: { hold: true } }))
    await page.waitForFunction(() => window.__fake.held.squad_leaderboard?.length === 1)
    const allRows = [{ user: person('u2', 'Bo'), minutes: 6000 }, { user: person('u3', 'Cy'), minutes: 30 }]
    await release(page, 'squad_leaderboard', { value: { squad: true, rows: ROWS } })
    await page.getByRole('radio', { name: 'All time' }).click()
    await page.getByRole('radio', { name: 'March' }).click()
    await page.waitForFunction(() => window.__fake.held.squad_leaderboard?.length === 2)
    assert.deepEqual(await calls(page, 'squad_leaderboard'), [{ period: 'month' }, { period: 'all' }, { period: 'month' }])
    // The newer (month) reply first, then the older (all time) one, which must not win.
    await page.evaluate((rows) => {
      const [older, newer] = window.__fake.held.squad_leaderboard.splice(0, 2)
      newer.resolve({ squad: true, rows: [{ user: { id: 'u5', name: 'Month' }, shared: 1 }, { user: { id: 'u6', name: 'Also' }, shared: 2 }] })
      setTimeout(() => older.resolve({ squad: true, rows }), 50)
    }, allRows)
    await page.getByText('Month', { exact: true }).waitFor()
    await page.waitForTimeout(300)
    assert.equal(await page.getByText('100 h').count(), 0)
    assert.equal(await page.getByText('Month', { exact: true }).count(), 1)
    // A failed change says so, and keeps the rows and the switch on the period they belong to; asking again
    // works and the words go.
    const board = page.getByRole('region', { name: 'Leaderboard' })
    await setReply(page, 'squad_leaderboard', { error: 'Network error: reset' })
    await page.getByRole('radio', { name: 'All time' }).click()
    await board.getByRole('alert').filter({ hasText: /^Couldn't load all time\. Try again\.$/ }).waitFor()
    assert.equal(await page.getByText('Month', { exact: true }).count(), 1)
    assert.equal(await page.getByRole('radio', { name: 'March' }).getAttribute('aria-checked'), 'true')
    assert.equal(await page.getByRole('radio', { name: 'All time' }).getAttribute('aria-checked'), 'false')
    await setReply(page, 'squad_leaderboard', { value: { squad: true, rows: allRows } })
    await page.getByRole('radio', { name: 'All time' }).click()
    await page.getByText('100 h').waitFor()
    assert.equal(await page.getByRole('radio', { name: 'All time' }).getAttribute('aria-checked'), 'true')
    assert.equal(await board.getByRole('alert').count(), 0)
    // The month is named as the switch names it.
    await setReply(page, 'squad_leaderboard', { error: 'Network error: reset' })
    await page.getByRole('radio', { name: 'March' }).click()
    await board.getByRole('alert').filter({ hasText: /^Couldn't load March\. Try again\.$/ }).waitFor()
    assert.equal(await page.getByText('100 h').count(), 1)
    await context.close()
    // Only a failed first request hides it.
    const failed = await openPage(suite, replies({ squad_leaderboard: { error: 'Network error: reset' } }))
    await failed.page.getByTestId('playing').nth(2).waitFor()
    await failed.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'squad_leaderboard'))
    await failed.page.waitForTimeout(200)
    assert.equal(await failed.page.getByRole('heading', { name: 'Leaderboard' }).count(), 0)
    await failed.context.close()
  })

  test('each empty board says what nobody shows', async () => {
    const rows = [{ user: person('u2', 'Bo'), shared: null, reactions: null, minutes: null }, { user: person('u3', 'Cy') }]
    const { page, context } = await openPage(suite, replies({ squad_leaderboard: { value: { squad: true, rows } } }))
    await page.getByRole('heading', { name: 'Leaderboard' }).waitFor()
    const cases = [
      ['board-shared', 'Nobody shows their shared clips.'],
      ['board-reactions', 'Nobody shows their reactions.'],
      ['board-minutes', 'Nobody shows their play time.'],
    ]
    for (const [board, sentence] of cases) assert.equal(await page.getByTestId(board).locator('p').textContent(), sentence, board)
    await context.close()
  })

  test('at the default 1100x720 window every name keeps room and the chosen period is marked', async () => {
    const rows = [
      { user: person('u2', 'Bartholomew'), shared: 1200, reactions: 120_000, minutes: 60_000 },
      { user: person('u1', 'Ace', { you: true }), shared: 3, reactions: 5, minutes: 30 },
      { user: person('u3', 'Cyrillaneous'), shared: 1, reactions: 0, minutes: 594 },
    ]
    const { page, context } = await openPage(suite, replies({ squad_leaderboard: { value: { squad: true, rows } } }), { viewport: { width: 1100, height: 720 } })
    await page.getByRole('heading', { name: 'Leaderboard' }).waitFor()
    const names = page.locator('.board-name')
    await names.nth(8).waitFor()
    const widths = await names.evaluateAll((all) => all.map((n) => Math.round(n.getBoundingClientRect().width)))
    assert.ok(widths.every((w) => w >= 60), `every name at least 60 px wide: ${widths}`)
    // The values stay inside their boards.
    const inside = await page.locator('.board').evaluateAll((boards) =>
      boards.every((b) => [...b.querySelectorAll('.board-value')].every((v) => v.getBoundingClientRect().right <= b.getBoundingClientRect().right)))
    assert.ok(inside)
    const look = (name) => page.getByRole('radio', { name }).evaluate((e) => { const c = getComputedStyle(e); return `${c.borderColor} ${c.backgroundColor}` })
    assert.notEqual(await look('March'), await look('All time'))
    await context.close()
  })

  test('at 1100x720 no value is cut: the name gives way, the bars keep one length, and cut text has its tooltip', async () => {
    const LONG = 'Bartholomew Maximilian Fitzgerald-Ross'
    assert.equal(LONG.length, 38)
    const rows = [
      { user: person('u3', LONG), shared: 2, minutes: 6 },
      { user: person('u2', 'Bo'), shared: 2, minutes: 6120 },
      { user: person('u1', 'Ace', { you: true }), shared: 1, minutes: 600 },
    ]
    const TITLE = 'An ace on Mirage with the last bullet of the round, then a one against four'
    const feed = { ...FEED, clips: [clip('a', { title: 'GG' }), clip('b', { title: TITLE })] }
    const { page, context } = await openPage(suite, replies({ feed_get: { value: feed }, squad_leaderboard: { value: { squad: true, rows } } }),
      { viewport: { width: 1100, height: 720 } })
    await page.getByRole('heading', { name: 'Leaderboard' }).waitFor()
    const values = (board) => page.getByTestId(board).locator('.board-value')
    await values('board-minutes').nth(2).waitFor()
    assert.deepEqual(await values('board-shared').allTextContents(), ['2 clips', '2 clips', '1 clip'])
    assert.deepEqual(await values('board-minutes').allTextContents(), ['102 h', '10 h', '0.1 h'])
    for (const board of ['board-shared', 'board-minutes']) {
      const seen = await page.getByTestId(board).evaluate((b) => {
        const edge = b.getBoundingClientRect().right
        return [...b.querySelectorAll('.board-row')].map((row) => {
          const value = row.querySelector('.board-value')
          const lines = document.createRange()
          lines.selectNodeContents(value)
          return {
            whole: value.scrollWidth <= value.clientWidth && lines.getClientRects().length === 1 && value.getBoundingClientRect().right <= edge,
            bar: Math.round(row.querySelector('.board-bar').getBoundingClientRect().width),
            nameCut: row.querySelector('.board-name').scrollWidth > row.querySelector('.board-name').clientWidth,
            name: row.querySelector('.board-name').textContent,
          }
        })
      })
      assert.ok(seen.every((r) => r.whole), `${board}: every value whole on one line inside its board: ${JSON.stringify(seen)}`)
      assert.equal(new Set(seen.map((r) => r.bar)).size, 1, `${board}: one bar length: ${JSON.stringify(seen)}`)
      assert.deepEqual(seen.filter((r) => r.nameCut).map((r) => r.name), [LONG], board)
    }
    // The name cut short is whole in its link's tooltip.
    await page.getByTestId('board-shared').getByRole('link', { name: LONG }).last().hover({ position: { x: 10, y: 5 } })
    await page.clock.runFor(600)
    await page.getByRole('tooltip').filter({ hasText: `Open ${LONG}'s profile` }).waitFor()
    // A feed card's title has its tooltip when it is cut, and none when it shows whole.
    await page.getByText('GG', { exact: true }).hover()
    await page.clock.runFor(600)
    assert.equal(await page.getByRole('tooltip').count(), 0)
    const long = page.locator('.feed-card-title', { hasText: TITLE })
    assert.ok(await long.evaluate((e) => e.scrollWidth > e.clientWidth), 'the long title is cut')
    await long.hover()
    await page.clock.runFor(600)
    assert.equal(await page.getByRole('tooltip').textContent(), TITLE)
    await context.close()
  })

  test('one row, or no squad, hides the leaderboard; hours are shown as hours', async () => {
    const { page, context } = await openPage(suite, replies({ squad_leaderboard: { value: { squad: true, rows: ROWS.slice(0, 1) } } }))
    await page.getByTestId('playing').nth(2).waitFor()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'squad_leaderboard'))
    await page.waitForTimeout(200)
    assert.equal(await page.getByRole('heading', { name: 'Leaderboard' }).count(), 0)
    await context.close()
    const rows = [{ user: person('u2', 'Bo'), minutes: 6000 }, { user: person('u3', 'Cy'), minutes: 594 }, { user: person('u4', 'Di'), minutes: 30 }]
    const hours = await openPage(suite, replies({ squad_leaderboard: { value: { squad: true, rows } } }))
    const board = hours.page.getByTestId('board-minutes').getByTestId('board-row')
    await board.nth(2).waitFor()
    assert.deepEqual(await board.locator('.board-value').allTextContents(), ['100 h', '9.9 h', '0.5 h'])
    await hours.context.close()
  })
})
