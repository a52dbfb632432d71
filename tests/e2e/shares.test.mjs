// Sharing end to end: the real app, pointed at the contract service, driven through its test bridge and the real
// front end in headless Chromium. A fixture clip of the library is shared from its card: the upload panel
// reaches 100 %, the service holds exactly the clip's bytes, the link is on the clipboard, and the share is
// listed on the Account page's Shared links tab. Then a shared clip comes back into the library as a download.
//
// usage: node shares.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { deadline, loadChromium, openChromium, readLog, requireDesktopSession, runSteps, startApp, waitFor } from './harness.mjs'
import { startOnlineService } from './online_service.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node shares.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(170)
const chromium = await loadChromium()
const service = await startOnlineService()

const app = await startApp(zembra, {
  prepare: (home) => {
    // The system browser: follows the login address and the service's redirect back to the app.
    const bin = path.join(home.root, 'bin')
    fs.mkdirSync(bin, { recursive: true })
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n', { mode: 0o755 })
    return { PATH: `${bin}:${process.env.PATH}`, ZEMBRA_SERVICE_URL: service.base }
  },
})
const { bridge, home } = app
const settings = await bridge.call('get_settings')
const clipsDir = settings.output_dir
fs.mkdirSync(clipsDir, { recursive: true })
const CLIP = 'Clutch 2026-03-11 20-15-02'
const clipFile = path.join(clipsDir, `${CLIP}.mp4`)
// A moving picture with sound, large enough to go up in several chunks.
execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=6',
  '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6', '-c:v', 'libx264', '-preset', 'ultrafast', '-qp', '10',
  '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', clipFile])
const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex')
const size = fs.statSync(clipFile).size

const context = await openChromium(chromium, app, { viewport: { width: 1280, height: 800 } })
const page = context.pages()[0] ?? (await context.newPage())
const problems = []
page.on('pageerror', (error) => problems.push(String(error)))
let share = null

const ok = await runSteps(
  [
    ['logged in through the browser', async () => {
      const me = await bridge.call('account_login', { provider: 'discord' })
      assert.equal(me.name, 'Ace')
    }],

    ['a clip shared from its card: the upload reaches 100 % and the link is copied', async () => {
      assert.ok(size > 600_000, `the fixture clip is ${size} bytes`)
      // The service confirms slowly, so the panel can be seen at 100 % before the share is done.
      await service.script({ method: 'POST', path: '/api/shares/*', delay: 1.5, times: 1 })
      const events = await bridge.events()
      await page.goto(`${bridge.base}/`)
      const card = page.locator('.card').filter({ has: page.locator('.card-name', { hasText: CLIP }) })
      await card.waitFor({ timeout: 20000 })
      await card.hover()
      await card.getByRole('button', { name: 'Share link' }).click()
      await page.getByTestId('upload-panel').waitFor()
      await page.locator('.upload-percent', { hasText: '100%' }).waitFor({ timeout: 30000 })
      let last = await events.next('share-progress', 30000)
      assert.equal(last.path, clipFile)
      assert.equal(last.total, size)
      while (last.sent !== last.total) last = await events.next('share-progress', 30000)
      await events.close()
      // The link-name dialog may ask for a name first; the link is already on the clipboard.
      const dialog = page.getByRole('dialog', { name: 'Link name' })
      await Promise.race([dialog.waitFor({ timeout: 15000 }), page.locator('.toast').waitFor({ timeout: 15000 })])
      if (await dialog.count()) await dialog.getByRole('button', { name: 'Skip' }).click()
      await waitFor('the upload panel to go', async () => (await page.getByTestId('upload-panel').count()) === 0)
    }],

    ['the service holds exactly the clip, sent without the login', async () => {
      const puts = (await service.requests()).filter((r) => r.method === 'PUT')
      assert.equal(puts.length, 2, 'the thumbnail and the video')
      const [thumb, video] = puts
      assert.equal(thumb.headers['content-type'], 'image/jpeg')
      assert.equal(video.headers['content-type'], 'video/mp4')
      assert.equal(video.headers['content-length'], String(size))
      assert.equal(video.sha256, sha256(clipFile))
      for (const put of puts) assert.equal(put.headers.authorization, undefined)
      const request = (await service.requests('/api/shares')).find((r) => r.method === 'POST')
      assert.equal(request.json.title, CLIP)
      assert.equal(request.json.fingerprint.slice(16), size.toString(16).padStart(16, '0'))
      const state = await service.control('state', undefined, 'GET')
      share = Object.values(state.shares)[0]
      assert.equal(share.size, size)
      assert.match(readLog(home), new RegExp(`\\[share\\] .*${CLIP}\\.mp4 -> ${share.url.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`))
    }],

    ['the share is listed on the Account page\'s Shared links tab', async () => {
      await page.evaluate(() => sessionStorage.setItem('account-tab', 'shared'))
      await page.getByRole('button', { name: 'Account', exact: true }).click()
      const row = page.getByTestId('share-row').filter({ hasText: CLIP })
      await row.waitFor({ timeout: 15000 })
      assert.equal(await page.getByTestId('share-row').count(), 1)
    }],

    ['the squad\'s feed shows who plays what and the clip with its author; the author\'s page counts it', async () => {
      // Bob, in Ace's squad, whose app tells the service he plays Foo.
      await service.control('users', { id: 'u2', name: 'Bob', name_color: '#22c55e' })
      const { token: bob } = await service.control('tokens', { user: 'u2' })
      const asBob = (method, target, body) => fetch(`${service.base}${target}`, {
        method, headers: { authorization: `Bearer ${bob}`, 'user-agent': 'ZEMBRA/0.9.2' },
        body: body === undefined ? undefined : JSON.stringify(body),
      }).then((res) => res.json())
      const squad = await bridge.call('squad_create')
      await asBob('POST', '/api/squad/join', { code: squad.code })
      await asBob('GET', `/api/squad/events?v=2&feed=1&game=Foo&since=${Math.floor(Date.now() / 1000) - 125 * 60}`)

      await page.getByRole('button', { name: 'Feed', exact: true }).click()
      const playing = page.getByTestId('playing')
      await playing.waitFor({ timeout: 15000 })
      assert.equal(await playing.count(), 1)
      assert.match(await playing.textContent(), /^BobFoo2h 5m$/)
      assert.equal(await playing.locator('.user-link').nth(1).evaluate((e) => e.style.color), 'rgb(34, 197, 94)')
      const card = page.getByTestId('feed-card').filter({ hasText: CLIP })
      await card.waitFor()
      assert.match(await card.locator('.feed-card-line').textContent(), /^Ace · /)

      // A reaction goes to the service and its answer (names included) stays on the card.
      await card.getByRole('button', { name: 'Fire' }).click()
      await waitFor('the reaction to be taken',
        async () => (await service.requests(`/api/shares/${share.id}/react`)).length === 1)
      // The pointer still rests on the button, so the app's tooltip holds its text aside from `title`.
      await waitFor('the answer on the card', async () => (await card.getByRole('button', { name: 'Fire' })
        .evaluate((e) => e.getAttribute('title') ?? e.getAttribute('data-tip'))) === 'Fire: You')
      assert.equal(await card.getByRole('button', { name: 'Fire' }).getAttribute('aria-pressed'), 'true')

      // The author's page, opened from the card.
      await card.locator('.feed-card-line').getByRole('link', { name: 'Ace' }).click()
      await page.locator('.profile-name', { hasText: 'Ace' }).waitFor()
      assert.equal(await page.locator('.profile-name').textContent(), 'AceYou')
      await waitFor('the page\'s figures', async () =>
        (await page.locator('.profile-stats > span').allTextContents()).join('|') === '1 clip|0 views|1 reaction')
      assert.equal(await page.getByTestId('feed-card').filter({ hasText: CLIP }).count(), 1)
    }],

    ['the clip opens in the viewer and plays from the service, its picture drawn too', async () => {
      // The service of this run is a plain http one on loopback: the page shows its pictures and videos all the
      // same (the app names it to the page and lets it in through the page's policy).
      const card = page.getByTestId('feed-card').filter({ hasText: CLIP })
      const picture = card.locator('.feed-card-picture img')
      assert.equal(await picture.getAttribute('src'), share.thumb)
      assert.ok(share.thumb.startsWith(`${service.base}/s/`), share.thumb)
      await waitFor('the picture to be drawn', () => picture.evaluate((img) => img.complete && img.naturalWidth > 0),
        { timeoutMs: 15000 })
      await card.getByRole('button', { name: `Watch ${CLIP}` }).click()
      const viewer = page.getByRole('dialog', { name: CLIP })
      await viewer.waitFor()
      assert.equal(await viewer.locator('.viewer-video').getAttribute('src'), share.video)
      assert.ok(share.video.startsWith(`${service.base}/s/`), share.video)
      await waitFor('the clip to play', () => viewer.locator('.viewer-video').evaluate((v) => v.currentTime > 0.5),
        { timeoutMs: 60000, intervalMs: 250 })
      assert.equal(await page.getByText("This clip can't play right now").count(), 0)
      await page.keyboard.press('Escape')
      await viewer.waitFor({ state: 'detached' })
    }],

    ['a teammate\'s report reaches the Admin page as an item; keeping it is in the log', async () => {
      const { token: bob } = await service.control('tokens', { user: 'u2' })
      await fetch(`${service.base}/api/shares/${share.id}/report`, {
        method: 'POST', headers: { authorization: `Bearer ${bob}`, 'user-agent': 'ZEMBRA/0.9.2' },
        body: JSON.stringify({ reason: 'hate', note: 'rude' }),
      })
      await service.control('users', { id: 'u1', admin: true })
      // The shell learns of the admin rights when the page loads.
      await page.evaluate(() => sessionStorage.setItem('admin-tab', 'reports'))
      await page.goto(`${bridge.base}/`)
      await page.getByRole('button', { name: /^Admin/ }).click()
      const item = page.getByTestId('report-item')
      await item.waitFor({ timeout: 15000 })
      assert.equal(await item.count(), 1)
      assert.equal(await item.locator('.settings-row-label').textContent(), `${CLIP} by Ace`)
      assert.match(await item.locator('.admin-report-line').textContent(), /^Hate · "rude" · .+ · from the app$/)
      await item.getByRole('button', { name: 'Keep' }).click()
      await page.getByText('Nothing reported.').waitFor()
      await page.getByRole('tab', { name: 'Log' }).click()
      const entry = page.getByTestId('log-entry')
      await entry.waitFor()
      assert.equal(await entry.locator('.settings-row-label').textContent(), 'Kept a reported item · Ace')
      assert.equal(await entry.locator('.settings-row-hint').textContent(), CLIP)
      assert.equal(await entry.locator('.admin-log-admin').textContent(), 'Ace')
    }],

    ['a shared clip comes back into the library, named after its sharer', async () => {
      const clip = await bridge.call('download_shared_clip', { url: share.video, title: 'Ace: 1v5', game: null, from: 'Bob' })
      assert.equal(clip.name, 'Ace 1v5 (from Bob)')
      assert.equal(sha256(path.join(clipsDir, 'Ace 1v5 (from Bob).mp4')), sha256(clipFile))
      const refused = await bridge.ipc('download_shared_clip', { url: 'https://example.com/s/x', title: 'x', game: null, from: 'y' })
      assert.deepEqual([refused.status, refused.value], [400, 'Not a Zembra! clip'])
      assert.deepEqual(fs.readdirSync(clipsDir).filter((n) => n.endsWith('.part')), [])
    }],
  ],
  {
    diagnostics: async () => {
      const requests = await service.requests().catch(() => [])
      const seen = requests.map((r) => `${new Date(r.time * 1000).toISOString()} ${r.method} ${r.target}`).join('\n')
      return `page errors: ${JSON.stringify(problems)}\n--- service requests ---\n${seen}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(home)}`
    },
  },
)

await context.close().catch(() => {})
await service.stop()
await app.stop()
process.exit(ok ? 0 : 1)
