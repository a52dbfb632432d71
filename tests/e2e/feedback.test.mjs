// Feedback from the running app: text it puts on the clipboard, read back by another program, and the
// screenshot key, which saves the screen as a PNG file and shows the overlay toast over the desktop.
//
// usage: node feedback.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { QUIET_SETTINGS, deadline, requireDesktopSession, runSteps, startApp, waitFor } from './harness.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node feedback.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(90)

const clipboard = (target = 'UTF8_STRING') =>
  execFileSync('xclip', ['-selection', 'clipboard', '-t', target, '-o'], { encoding: 'utf8', timeout: 5000 })

const toastWindows = () =>
  execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' })
    .split('\n')
    .filter((line) => line.includes('("ZembraOverlay" "ZembraOverlay")'))

const pngSize = (file) => {
  const head = fs.readFileSync(file).subarray(0, 24)
  return [head.readUInt32BE(16), head.readUInt32BE(20)]
}

const app = await startApp(zembra, { args: ['--minimized'], settings: { ...QUIET_SETTINGS, clip_sound: 'off' } })
const clips = path.join(app.home.home, 'Clips')
await app.bridge.call('set_settings', {
  settings: { ...(await app.bridge.call('get_settings')), output_dir: clips },
})

await runSteps(
  [
    ['copy_text puts the text alone on the clipboard, emoji included', async () => {
      for (const text of ['😀 Zembra! ünïcode 🎮', 'https://zembra.app/s/AbC123', '']) {
        assert.equal(await app.bridge.call('copy_text', { text }), null)
        assert.equal(clipboard(), text)
      }
      const targets = clipboard('TARGETS').split('\n')
      assert.ok(targets.includes('UTF8_STRING'), targets.join(' '))
      assert.ok(!targets.some((t) => t.startsWith('image/')), targets.join(' '))
    }],
    ['the screenshot key saves the screen and shows the toast', async () => {
      execFileSync('xdotool', ['key', 'F7'])
      const folder = path.join(clips, 'Screenshots')
      const file = await waitFor('the screenshot', () => {
        const names = fs.existsSync(folder) ? fs.readdirSync(folder) : []
        return names.find((n) => /^.+ \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png$/.test(n))
      })
      assert.deepEqual(pngSize(path.join(folder, file)), [1280, 720])
      assert.deepEqual(fs.readdirSync(folder), [file])
      assert.match(app.log(), /\[screenshot\] saved .*Screenshots/)
      await waitFor('the toast', () => toastWindows().length === 1)
      await waitFor('the toast to go', () => toastWindows().length === 0)
    }],
  ],
  { diagnostics: () => app.log() },
)
await app.stop()
