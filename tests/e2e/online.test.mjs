// The online account end to end: the real app, pointed at the contract service, driven through its test bridge
// and the real front end in headless Chromium. A script stands in for the system browser: it follows the login
// address and the service's redirect back to the app's loopback listener, as a browser does.
//
// usage: node online.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { deadline, loadChromium, openChromium, readLog, requireDesktopSession, runSteps, startApp, waitFor } from './harness.mjs'
import { startOnlineService } from './online_service.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node online.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(120)
const chromium = await loadChromium()
const service = await startOnlineService()

// Local dates, as playtime.json keeps them.
const localDate = (daysAgo) => {
  const d = new Date(Date.now() - daysAgo * 86_400_000)
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
}

const app = await startApp(zembra, {
  prepare: (home) => {
    const bin = path.join(home.root, 'bin')
    fs.mkdirSync(bin, { recursive: true })
    // The browser: notes the address it was given, then follows it.
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >>'${path.join(home.root, 'opened')}'\nexec curl -s -L -o /dev/null "$1"\n`, { mode: 0o755 })
    // Two games with 1,800 s and 1,500 s on one day and 3,000 s on another: the best day is 55 minutes.
    const games = {
      Alpha: { total_secs: 4800, days: { [localDate(2)]: 1800, [localDate(1)]: 3000 } },
      Beta: { total_secs: 1500, days: { [localDate(2)]: 1500 } },
    }
    fs.writeFileSync(path.join(home.roaming, 'playtime.json'), JSON.stringify({ games }))
    // The uploader's timers at a hundredth: its first run after 0.9 s, then every 6 s.
    return { PATH: `${bin}:${process.env.PATH}`, ZEMBRA_SERVICE_URL: service.base, ZEMBRA_TIME_SCALE: '0.01' }
  },
})
const { bridge, home } = app
const context = await openChromium(chromium, app)
const consoleErrors = []

// A fresh window of the real front end, on the Account page.
async function accountPage() {
  const page = await context.newPage()
  page.on('pageerror', (e) => consoleErrors.push(String(e)))
  await page.goto(`${bridge.base}/`)
  await page.getByRole('button', { name: 'Account', exact: true }).click()
  return page
}

let token = null

const ok = await runSteps(
  [
    ['logged out, the Account page offers the login', async () => {
      assert.equal(await bridge.call('account_me', {}), null)
      const page = await accountPage()
      await page.getByRole('button', { name: 'Log in with Discord' }).waitFor()
      await page.close()
    }],

    ['a login in the browser: the profile card shows the user', async () => {
      const events = await bridge.events()
      const page = await accountPage()
      await page.getByRole('button', { name: 'Log in with Discord' }).click()
      await page.getByTestId('profile-card').getByText('Ace', { exact: true }).waitFor({ timeout: 30000 })
      assert.equal(await events.next('account-changed'), null)
      await events.close()
      await page.getByText('Logged in').waitFor()
      await page.close()
      const login = await service.requests('/api/auth/login')
      assert.match(login[0].query, /^provider=discord&port=\d+&nonce=[0-9a-f]{48}&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256$/)
      // The browser was given only the listener's one-time start address, which sent it on to that login page.
      const opened = fs.readFileSync(path.join(home.root, 'opened'), 'utf8').trim().split('\n')
      assert.equal(opened.length, 1)
      const port = login[0].query.match(/&port=(\d+)&/)[1]
      assert.match(opened[0], new RegExp(`^http://127\\.0\\.0\\.1:${port}/start/[0-9a-f]{48}$`))
      assert.match(login[0].headers['user-agent'] ?? '', /curl/)
      const me = await service.requests('/api/me')
      token = me.at(-1).headers.authorization.replace(/^Bearer /, '')
      assert.match(token, /^tok-[0-9a-f]{32}$/)
      assert.equal(me.at(-1).headers['user-agent'], 'ZEMBRA/0.9.2')
    }],

    ['account.bin is private, and the token is in no log', async () => {
      const file = path.join(home.roaming, 'account.bin')
      assert.equal(fs.statSync(file).mode & 0o777, 0o600)
      assert.equal(fs.statSync(home.roaming).mode & 0o777, 0o700)
      assert.equal(fs.readFileSync(file).includes(token), false, 'the token is sealed')
      assert.match(readLog(home), /\[account\] logged in\n/)
      const logs = path.join(home.local, 'logs')
      for (const name of fs.readdirSync(logs)) {
        assert.equal(fs.readFileSync(path.join(logs, name), 'utf8').includes(token), false, name)
      }
    }],


    ['once logged in, the uploader sends the play time and then the counters', async () => {
      const stats = await waitFor('the stats upload', async () => (await service.requests('/api/stats'))[0], { timeoutMs: 30000 })
      assert.deepEqual(stats.json, { best_day_min: 55, early: 0, night: 0, saved: 0 })
      assert.equal(stats.headers.authorization, `Bearer ${token}`)
      const playtime = (await service.requests('/api/playtime'))[0]
      assert.deepEqual(playtime.json, { games: [
        { game: 'Alpha', recent_min: 80, total_min: 80 },
        { game: 'Beta', recent_min: 25, total_min: 25 },
      ] })
      assert.ok(playtime.seq < stats.seq)
    }],

    ['an expired login: the page turns to its logged-out form and account.bin is gone', async () => {
      await service.control('revoke', { token })
      const page = await accountPage()
      await page.getByRole('button', { name: 'Log in with Discord' }).waitFor()
      assert.equal(fs.existsSync(path.join(home.roaming, 'account.bin')), false)
      assert.equal(await bridge.call('account_me', {}), null)
      await page.close()
    }],
  ],
  {
    diagnostics: async () => {
      const requests = await service.requests().catch(() => [])
      const seen = requests.map((r) => `${new Date(r.time * 1000).toISOString()} ${r.method} ${r.target}`).join('\n')
      return `console errors: ${JSON.stringify(consoleErrors)}\n--- service requests ---\n${seen}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(home)}`
    },
  },
)

await context.close().catch(() => {})
await service.stop()
await app.stop()
process.exit(ok ? 0 : 1)
