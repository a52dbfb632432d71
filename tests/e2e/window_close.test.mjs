// Closing the main window through the window manager, again and again while its page talks to the app, never
// takes the app down: it stays in the tray and keeps recording.
//
// usage: node window_close.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import { QUIET_SETTINGS, deadline, requireDesktopSession, runSteps, sleep, startApp, visibleWindows, waitFor } from './harness.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node window_close.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(170)

const mainWindows = () => visibleWindows('Zembra!')

const CLOSES = 20
let app
const passed = await runSteps([
  [`${CLOSES} closes by the window manager leave the app running and recording`, async () => {
    app = await startApp(zembra, { args: ['--minimized'], settings: { ...QUIET_SETTINGS, tray_hint_shown: true } })
    assert.equal(await app.bridge.call('start_recording'), null)
    for (let i = 0; i < CLOSES; i++) {
      await app.bridge.request('POST', '/test/tray/open', { body: '' })
      await waitFor('the main window', () => mainWindows().length === 1)
      // The page loads and asks for the status and the version; some closes land while it is still talking.
      await sleep(200 + (i % 5) * 250)
      // wmctrl asks the window manager, which sends the window its close request.
      execFileSync('wmctrl', ['-c', 'Zembra!', '-F'])
      await waitFor('the window to close', () => mainWindows().length === 0)
      assert.equal(app.child.exitCode, null, `the app ended after close ${i + 1}`)
    }
    await sleep(500)
    assert.equal(app.child.exitCode, null)
    const status = await app.bridge.call('get_status')
    assert.equal(status.recording, true)
    assert.equal(status.error, '')
  }],
], { diagnostics: () => (app ? `--- app output ---\n${app.output()}\n--- app log ---\n${app.log()}` : '') })
process.exit(passed ? 0 : 1)
