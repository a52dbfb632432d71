// The settings page of the real front end against the real back end, in headless Chromium through the test
// bridge: Save writes settings.json and the record panel shows the new clip length; a refused clips folder
// shows the back end's sentence and keeps the edit; a save key captured on the page is grabbed on the X display
// once saved (a key press synthesized with xdotool reaches the save); and keys paused by a capture come back
// when the main window is closed.
//
// usage: node settings.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { deadline, loadChromium, openChromium, readLog, requireDesktopSession, runSteps, skip, sleep, startApp, visibleWindows, waitFor } from './harness.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node settings.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
try {
  execFileSync('xdotool', ['version'], { stdio: 'ignore' })
} catch {
  skip('xdotool is not installed')
}
deadline(150)
const chromium = await loadChromium()

const app = await startApp(zembra)
const { bridge } = app
const settingsFile = path.join(app.home.roaming, 'settings.json')
const stored = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8'))
const presses = () => (readLog(app.home).match(/\[hotkey\] Hotkey pressed/g) ?? []).length
const xkey = (key) => execFileSync('xdotool', ['key', key])
const mainWindows = () => visibleWindows('Zembra!')

let context = null
let page = null
const problems = []
const saveBar = () => page.getByRole('region', { name: 'Unsaved changes' })
const openTab = async (name) => {
  await page.getByRole('tab', { name }).click()
  await page.getByRole('tab', { name, selected: true }).waitFor()
}

const ok = await runSteps(
  [
    ['the settings page opens with the stored settings', async () => {
      context = await openChromium(chromium, app, { viewport: { width: 1400, height: 800 } })
      page = context.pages()[0] ?? (await context.newPage())
      page.on('pageerror', (error) => problems.push(String(error)))
      await page.goto(`${bridge.base}/`)
      await page.getByRole('button', { name: 'Settings' }).click()
      await page.getByRole('combobox', { name: 'Clip length' }).waitFor({ timeout: 20000 })
      assert.equal(await page.getByRole('combobox', { name: 'Clip length' }).inputValue(), '30')
    }],
    ['Save writes settings.json and the record panel shows the new clip length', async () => {
      assert.equal(await bridge.call('start_recording'), null)
      await waitFor('the replay to record', async () => (await page.getByTestId('record-state').textContent()) === 'Recording', { timeoutMs: 20000 })
      // While the buffer fills the panel says how much it holds, then the clip length.
      assert.match(await page.getByTestId('record-meta').textContent(), / · (last 30 s|\d+ s of 30 s recorded)$/)
      await page.getByRole('combobox', { name: 'Clip length' }).selectOption('45')
      await saveBar().getByRole('button', { name: 'Save' }).click()
      await page.locator('.toast', { hasText: 'Settings saved' }).waitFor()
      assert.equal(stored().clip_seconds, 45)
      await waitFor('the record panel', async () => / · (last 45 s|\d+ s of 45 s recorded)$/.test(await page.getByTestId('record-meta').textContent()))
      assert.equal(await saveBar().count(), 0)
      assert.equal(await bridge.call('stop_recording'), null)
    }],
    ['a clips folder the back end refuses shows its sentence and keeps the edit', async () => {
      await openTab('Storage')
      const folder = page.getByRole('textbox', { name: 'Clips folder' })
      const before = await folder.inputValue()
      await folder.fill('clips')
      await saveBar().getByRole('button', { name: 'Save' }).click()
      await saveBar().getByRole('alert').filter({ hasText: 'The clips folder must be a full path, starting with "/".' }).waitFor()
      assert.equal(await folder.inputValue(), 'clips')
      assert.equal(stored().output_dir, before)
      await saveBar().getByRole('button', { name: 'Discard' }).click()
      await saveBar().waitFor({ state: 'detached' })
    }],
    ['a save key captured on the page is grabbed on the display once saved', async () => {
      await openTab('Keybinds')
      const save = page.getByTestId('keybind-hotkey').getByRole('button')
      assert.equal(await save.textContent(), 'F8')
      await save.click()
      await save.filter({ hasText: 'Press keys...' }).waitFor()
      // Paused: the old key saves nothing while the new one is taken.
      const before = presses()
      xkey('F8')
      await page.keyboard.press('F10')
      await save.filter({ hasText: 'F10' }).waitFor()
      // The earlier save's toast may still be up: only a toast shown after this click counts.
      await page.evaluate(() => document.querySelector('.toast')?.setAttribute('data-seen', ''))
      await saveBar().getByRole('button', { name: 'Save' }).click()
      await page.locator('.toast:not([data-seen])', { hasText: 'Settings saved' }).waitFor()
      assert.equal(stored().hotkey, 'F10')
      xkey('F10')
      await waitFor('the save key in the log', () => presses() === before + 1)
      // The old key is let go.
      xkey('F8')
      await sleep(700)
      assert.equal(presses(), before + 1, readLog(app.home))
    }],
    ['keys paused by a capture come back when the main window closes', async () => {
      assert.equal(await bridge.call('pause_hotkeys'), null)
      const before = presses()
      xkey('F10')
      await sleep(500)
      assert.equal(presses(), before, 'paused keys save nothing')
      await bridge.request('POST', '/test/tray/open', { body: '' })
      await waitFor('the main window', () => mainWindows().length === 1, { timeoutMs: 20000 })
      await bridge.request('POST', '/test/close/main', { body: '' })
      await waitFor('the window to close', () => mainWindows().length === 0)
      xkey('F10')
      await waitFor('the save key in the log again', () => presses() === before + 1)
      assert.deepEqual(problems, [])
    }],
  ],
  { diagnostics: () => `page errors: ${JSON.stringify(problems)}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(app.home)}` },
)

await context?.close().catch(() => {})
await app.stop()
process.exit(ok ? 0 : 1)
