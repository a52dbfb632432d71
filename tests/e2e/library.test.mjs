// The clip library of the real front end against the real back end, in headless Chromium through the test
// bridge, on FFmpeg fixture clips in the clips folder: the library lists them, a rename on a card renames the
// file, a star writes favorites.json, a name clash shows the back end's sentence, and the player plays a clip
// through the file server.
//
// usage: node library.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { deadline, loadChromium, openChromium, readLog, requireDesktopSession, runSteps, skip, startApp, waitFor } from './harness.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node library.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(120)
const chromium = await loadChromium()

const app = await startApp(zembra)
const { bridge } = app
const listed = await bridge.ipc('list_clips', {})
if (listed.status !== 200) {
  await app.stop()
  skip(`this build has no clip library (${listed.text})`)
}

const settings = await bridge.call('get_settings')
const clipsDir = settings.output_dir
fs.mkdirSync(path.join(clipsDir, 'Valorant'), { recursive: true })
// A moving picture with sound, small and short.
const makeClip = (file, seconds) =>
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=30:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', file])
makeClip(path.join(clipsDir, 'Alpha.mp4'), 3)
makeClip(path.join(clipsDir, 'Valorant', 'Beta.mp4'), 2)
makeClip(path.join(clipsDir, 'Gamma.mp4'), 2)

let context = null
let page = null
const problems = []
const card = (name) => page.locator('.card').filter({ has: page.locator('.card-name', { hasText: new RegExp(`^${name}$`) }) })

const ok = await runSteps(
  [
    ['the library lists the fixture clips', async () => {
      context = await openChromium(chromium, app, { viewport: { width: 1280, height: 800 } })
      page = context.pages()[0] ?? (await context.newPage())
      page.on('pageerror', (error) => problems.push(String(error)))
      await page.goto(`${bridge.base}/`)
      await page.getByRole('button', { name: 'Play Alpha' }).waitFor({ timeout: 20000 })
      await page.getByRole('button', { name: 'Play Beta' }).waitFor()
      assert.match(await page.getByTestId('library-subtitle').textContent(), /^3 clips · /)
    }],
    ['a rename on a card renames the file on disk', async () => {
      await card('Alpha').click({ button: 'right' })
      await page.keyboard.press('F2')
      await page.getByRole('textbox', { name: 'New name' }).fill('Alpha renamed')
      await page.keyboard.press('Enter')
      await page.getByRole('button', { name: 'Play Alpha renamed' }).waitFor()
      assert.equal(fs.existsSync(path.join(clipsDir, 'Alpha renamed.mp4')), true)
      assert.equal(fs.existsSync(path.join(clipsDir, 'Alpha.mp4')), false)
    }],
    ['a name that is taken shows the back end\'s sentence and keeps the name', async () => {
      await card('Gamma').click({ button: 'right' })
      await page.keyboard.press('F2')
      await page.getByRole('textbox', { name: 'New name' }).fill('Alpha renamed')
      await page.keyboard.press('Enter')
      await page.locator('.toast-error', { hasText: 'A clip with that name already exists' }).waitFor()
      await page.getByRole('button', { name: 'Play Gamma' }).waitFor()
      assert.equal(fs.existsSync(path.join(clipsDir, 'Gamma.mp4')), true)
    }],
    ['a star writes favorites.json', async () => {
      await card('Beta').getByRole('button', { name: 'Add to favorites' }).click()
      await card('Beta').getByRole('button', { name: 'Remove from favorites' }).waitFor()
      const favorites = path.join(app.home.roaming, 'favorites.json')
      await waitFor('favorites.json', () => fs.existsSync(favorites) && fs.readFileSync(favorites, 'utf8').includes('Beta.mp4'))
      await page.getByRole('button', { name: 'Favorites', exact: true }).click()
      await page.getByRole('button', { name: 'Play Beta' }).waitFor()
      assert.equal(await page.locator('.card').count(), 1)
    }],
    ['the player plays the clip through the file server', async () => {
      await page.getByRole('button', { name: 'Play Beta' }).click()
      await page.getByRole('dialog', { name: 'Beta' }).waitFor()
      await page.waitForFunction(() => {
        const v = document.querySelector('.player-video')
        return v && v.readyState >= 2 && v.currentTime > 0.3
      }, null, { timeout: 15000 })
      assert.ok(Math.abs((await page.locator('.player-video').evaluate((v) => v.duration)) - 2) < 0.2)
      assert.deepEqual(problems, [])
    }],
  ],
  {
    diagnostics: () => `page errors: ${JSON.stringify(problems)}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(app.home)}`,
  },
)

await context?.close().catch(() => {})
await app.stop()
process.exit(ok ? 0 : 1)
