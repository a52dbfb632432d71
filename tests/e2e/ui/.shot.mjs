// scratch: screenshots at 1100x720 (not committed)
import { launchBrowser, startServer, openPage, baseReplies } from './fake.mjs'
import { ME, ROWS, FEED, NOW, person } from './social_fixture.mjs'
const dist = process.argv[2]
const out = process.argv[3] ?? '/tmp/ui2shots'
const browser = await launchBrowser()
const { server, base } = await startServer(dist)
const vp = { width: 1100, height: 720 }
const rows = [
  { user: person('u2', 'Bartholomew', { color: '#22c55e' }), shared: 3, reactions: 120, minutes: 600 },
  { user: person('u1', 'Ace', { you: true }), shared: 3, reactions: 0, minutes: null },
  { user: person('u3', 'Cyrillaneous Longname'), shared: 1200, reactions: 5, minutes: 30 },
]
const feedReplies = baseReplies({ account_me: { value: ME }, feed_get: { value: { ...FEED, clips: [] } }, squad_leaderboard: { value: { squad: true, rows } } })
let { page, context } = await openPage(browser, base, { replies: feedReplies }, { clock: NOW, viewport: vp })
await page.getByRole('button', { name: 'Feed', exact: true }).click()
await page.getByRole('heading', { name: 'Leaderboard' }).waitFor()
await page.getByRole('heading', { name: 'Leaderboard' }).scrollIntoViewIfNeeded()
await page.screenshot({ path: `${out}/feed.png` })
await context.close()
const admin = { ...ME, admin: true, name_colors: { gold: '#facc15', red: '#f00', blue: '#00f' } }
for (const [nav, key, tab] of [['Settings', 'settings-tab', 'keybinds'], ['Account', 'account-tab', 'squad'], ['Admin', 'admin-tab', 'users']]) {
  ;({ page, context } = await openPage(browser, base, { replies: baseReplies({ account_me: { value: admin }, account_shares: { value: [] }, squad_get: { value: null }, admin_users: { value: [] }, app_version: { value: '0.9.2' } }) }, { clock: NOW, viewport: vp }))
  await page.evaluate(([k, t]) => sessionStorage.setItem(k, t), [key, tab])
  await page.getByRole('button', { name: new RegExp('^' + nav) }).click()
  await page.waitForTimeout(500)
  await page.screenshot({ path: `${out}/${nav}.png` })
  await context.close()
}
await browser.close(); server.close()
