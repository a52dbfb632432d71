// The clip library of the real front end against the real back end, in headless Chromium through the test
// bridge, on FFmpeg fixture clips in the clips folder: the library lists them, a rename on a card renames the
// file, a star writes favorites.json, a name clash shows the back end's sentence, the player plays a clip
// through the file server, trims one into a new clip and plays its copy without the microphone, and Ctrl+C on a
// card puts the clip's file on the app's clipboard, read back by another program as a file manager would.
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
// A clip recorded with the microphone on a track of its own: everything, game and apps, microphone, each a tone
// at its own level. Its name holds what a URI must encode.
const DELTA = 'Delta #1 ünï'
execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30:duration=4',
  ...[300, 500, 700].flatMap((f) => ['-f', 'lavfi', '-i', `sine=frequency=${f}:duration=4`]),
  '-map', '0:v', '-map', '1:a', '-map', '2:a', '-map', '3:a', '-c:v', 'libx264', '-preset', 'ultrafast',
  '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart', path.join(clipsDir, `${DELTA}.mp4`)])
const audioStreams = (file) =>
  execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'a', '-show_entries', 'stream=index', '-of', 'csv=p=0', file],
    { encoding: 'utf8' }).trim().split('\n').filter(Boolean).length
const clipboard = (target) =>
  execFileSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'], { encoding: 'utf8', timeout: 5000 })
// What a file manager writes for a path: every byte but letters, digits and -._~!$&'()*+,;=:@/ percent-encoded.
const fileUri = (file) => 'file://' + file.split('/').map((part) =>
  encodeURIComponent(part).replace(/%(24|26|2B|2C|3B|3D|3A|40)/g, (_, h) => String.fromCharCode(parseInt(h, 16)))).join('/')

let context = null
let page = null
const problems = []
const card = (name) => page.locator('.card').filter({
  has: page.locator('.card-name', { hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }),
})

const ok = await runSteps(
  [
    ['the library lists the fixture clips', async () => {
      context = await openChromium(chromium, app, { viewport: { width: 1280, height: 800 } })
      page = context.pages()[0] ?? (await context.newPage())
      page.on('pageerror', (error) => problems.push(String(error)))
      await page.goto(`${bridge.base}/`)
      await page.getByRole('button', { name: 'Play Alpha' }).waitFor({ timeout: 20000 })
      await page.getByRole('button', { name: 'Play Beta' }).waitFor()
      assert.match(await page.getByTestId('library-subtitle').textContent(), /^4 clips · /)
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
    ['the player trims a clip into a new clip beside it, all its sound kept', async () => {
      await page.getByRole('button', { name: 'Close (Esc)' }).click()
      await page.getByRole('navigation', { name: 'Zembra!' }).getByRole('button', { name: /^Clips/ }).click()
      await page.getByRole('button', { name: `Play ${DELTA}` }).click()
      const player = page.getByRole('dialog', { name: DELTA })
      await player.getByRole('button', { name: 'Mic on' }).waitFor()
      await page.waitForFunction(() => document.querySelector('.player-video')?.readyState >= 1)
      await player.getByRole('button', { name: 'Trim' }).click()
      await player.getByRole('button', { name: 'Save as new clip' }).click()
      await page.locator('.toast', { hasText: `Saved "${DELTA} (trimmed)"` }).waitFor({ timeout: 30000 })
      const made = path.join(clipsDir, `${DELTA} (trimmed).mp4`)
      assert.equal(audioStreams(made), 3)
      assert.equal(fs.readdirSync(clipsDir).filter((n) => n.endsWith('.part')).length, 0)
    }],
    ['mic off plays the copy without the microphone through the file server', async () => {
      const player = page.getByRole('dialog', { name: `${DELTA} (trimmed)` })
      await player.getByRole('button', { name: 'Mic on' }).click()
      await player.getByRole('button', { name: 'Mic off' }).waitFor({ timeout: 20000 })
      await page.waitForFunction(() => {
        const v = document.querySelector('.player-video')
        return v && decodeURIComponent(v.src).includes('/Zembra! no mic/') && v.readyState >= 2
      }, null, { timeout: 15000 })
    }],
    ['Ctrl+C on a card puts the clip file on the clipboard, without the mic when it is off', async () => {
      await page.getByRole('button', { name: 'Close (Esc)' }).click()
      await card(`${DELTA} (trimmed)`).click({ button: 'right' })
      await page.keyboard.press('Control+c')
      await page.locator('.toast', { hasText: 'Clip copied without your mic. Paste it in Discord.' }).waitFor()
      const copy = clipboard('text/plain')
      assert.match(copy, new RegExp(`/Zembra! no mic/[0-9a-f]{16}/${DELTA} \\(trimmed\\)\\.mp4$`))
      assert.equal(audioStreams(copy), 1)
      assert.equal(clipboard('text/uri-list'), `${fileUri(copy)}\r\n`)

      await card(DELTA).click({ button: 'right' })
      await page.keyboard.press('Control+c')
      await page.locator('.toast', { hasText: 'Clip copied. Paste it in Discord.' }).waitFor()
      const clip = path.join(clipsDir, `${DELTA}.mp4`)
      const uri = fileUri(clip)
      assert.match(uri, /\/Delta%20%231%20%C3%BCn%C3%AF\.mp4$/)
      assert.equal(clipboard('text/uri-list'), `${uri}\r\n`)
      assert.equal(clipboard('x-special/gnome-copied-files'), `copy\n${uri}`)
      assert.equal(clipboard('text/plain'), clip)
      const targets = clipboard('TARGETS').split('\n')
      for (const t of ['text/uri-list', 'x-special/gnome-copied-files', 'text/plain']) assert.ok(targets.includes(t), targets.join(' '))
      assert.deepEqual(problems, [])
    }],
    ['a failed copy leaves the clipboard alone; a trim in place keeps the name; paths outside are refused', async () => {
      await bridge.call('copy_text', { text: 'sentinel' })
      const gamma = path.join(clipsDir, 'Gamma.mp4')
      const refused = await bridge.ipc('copy_clip_file', { path: gamma, mic: false })
      assert.deepEqual([refused.status, refused.value], [400, 'This clip has no separate mic track'])
      assert.equal(clipboard('UTF8_STRING'), 'sentinel')
      const replaced = await bridge.call('trim_clip', { path: gamma, start: 0.5, end: 1.5, replace: true })
      assert.equal(replaced.path, gamma)
      assert.ok(Math.abs(replaced.duration - 1) < 0.1, `${replaced.duration}`)
      for (const [cmd, args] of [['copy_clip_file', {}], ['trim_clip', { start: 0, end: 1, replace: true }], ['clip_has_mic', {}], ['clip_without_mic', {}]]) {
        const outside = await bridge.ipc(cmd, { path: '/etc/hostname', ...args })
        assert.deepEqual([outside.status, outside.value], [400, 'This file is not in the clips folder.'], cmd)
      }
      assert.equal(clipboard('UTF8_STRING'), 'sentinel')
    }],
  ],
  {
    diagnostics: () => `page errors: ${JSON.stringify(problems)}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(app.home)}`,
  },
)

await context?.close().catch(() => {})
await app.stop()
process.exit(ok ? 0 : 1)
