// The real window: WebKitWebDriver starts the app with "--automation" and drives its WebKitGTK view. The page
// the app serves itself shows the shell with the recorder status (commands through the web view's own bridge),
// a "status" event sent by the back end reaches the page and changes what it shows, a clip plays in the
// player in this web view (GStreamer decoding what the file server sends), and the page's file chooser is the
// system's, driven with xdotool: cancelled it answers null, and a sound file chosen in it reaches the settings.
//
// usage: node window.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { execFileSync } from 'node:child_process'
import path from 'node:path'
import {
  WEBDRIVER,
  deadline,
  makeHome,
  readBridgeInfo,
  readLog,
  bridgeClient,
  sleep,
  requireDesktopSession,
  runSteps,
  skip,
  startWebDriver,
  visibleWindows,
  waitFor,
} from './harness.mjs'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node window.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
if (!fs.existsSync(WEBDRIVER)) skip(`${WEBDRIVER} is not installed (package webkit2gtk-driver)`)
deadline(60)

const home = makeHome()
const driver = await startWebDriver(home)
const wd = driver.call
let session = null
let bridge = null

// A window on the display with exactly this title, or null.
const windowNamed = (title) => visibleWindows(title)[0] ?? null
const xdotool = (...args) => execFileSync('xdotool', args)

const inPage = (script, ...args) => wd('POST', `/session/${session}/execute/sync`, { script, args })
const testId = (id) => `[data-testid="${id}"]`
const textOf = (id) => inPage('const e = document.querySelector(arguments[0]); return e ? e.textContent : null', testId(id))

const ok = await runSteps(
  [
    ['WebKitWebDriver answers', async () => {
      await waitFor('WebKitWebDriver', async () => (await wd('GET', '/status')).ready, { timeoutMs: 10000 })
    }],
    ['a session starts the app with --automation', async () => {
      const created = await wd('POST', '/session', {
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary: zembra, args: ['--automation'] } },
        },
      })
      session = created.sessionId
      assert.ok(session, 'the driver gave a session id')
      bridge = bridgeClient(await readBridgeInfo(home))
    }],
    ['the window loads the embedded page', async () => {
      await wd('POST', `/session/${session}/url`, { url: 'zembra://app/index.html' })
      assert.equal(await wd('GET', `/session/${session}/url`), 'zembra://app/index.html')
      assert.equal(await wd('GET', `/session/${session}/title`), 'Zembra!')
    }],
    ['the page shows the shell with the status from get_status', async () => {
      await waitFor('the record panel', async () => (await textOf('record-state')) === 'Replay off')
      assert.equal(await textOf('record-meta'), 'Nothing is being saved')
    }],
    ['the page calls a command itself through the web view', async () => {
      const reply = await inPage(
        'return window.__ZEMBRA__.invoke("get_status").then((s) => JSON.stringify(s), (e) => "rejected: " + e)')
      assert.equal(JSON.parse(reply).recording, false)
      const refused = await inPage(
        'return window.__ZEMBRA__.invoke("get_statu").then((s) => "resolved: " + s, (e) => String(e))')
      assert.equal(refused, 'Command get_statu not found')
    }],
    ['arguments nested deeper than the reader allows are refused through the page channel too', async () => {
      const replies = await inPage(`
        const deep = (n) => '['.repeat(n) + ']'.repeat(n)
        const send = (text) => window.webkit.messageHandlers.zembra.postMessage(text)
          .then((v) => 'resolved ' + v, (e) => (e && typeof e.message === 'string' ? e.message : String(e)))
        return Promise.all([
          send('{"cmd":"get_status","args":' + deep(10000) + '}'),
          send('{"cmd":"set_settings","args":{"settings":' + deep(100000) + '}}'),
        ]).then(JSON.stringify)`)
      assert.deepEqual(JSON.parse(replies), ['the call could not be read', 'the call could not be read'])
      const status = await inPage(
        'return window.__ZEMBRA__.invoke("get_status").then((s) => JSON.stringify(s), (e) => "rejected: " + e)')
      assert.equal(JSON.parse(status).recording, false)
    }],
    ['a "status" event reaches the page and changes it', async () => {
      await inPage('window.__statusEvents = []; window.__ZEMBRA__.listen("status", (s) => window.__statusEvents.push(s)); return true')
      // Started through the test bridge: the page learns of it only from the event (or its 5 s poll).
      assert.equal(await bridge.call('start_recording'), null)
      const events = await waitFor('a status event in the page', async () => {
        const seen = await inPage('return JSON.stringify(window.__statusEvents)')
        return JSON.parse(seen).length > 0 && JSON.parse(seen)
      })
      assert.equal(events[0].recording, true, `status event: ${JSON.stringify(events[0])}`)
      await waitFor('the page to show the replay on', async () => (await textOf('record-state')) === 'Recording')
      assert.equal(await bridge.call('stop_recording'), null)
      await waitFor('the page to show the replay off', async () => (await textOf('record-state')) === 'Replay off')
    }],
    ['a clip plays in the player in the app\'s own web view', async () => {
      const listed = await bridge.ipc('list_clips', {})
      if (listed.status !== 200) {
        console.log(`     (no clip library in this build: ${listed.text})`)
        return
      }
      const { output_dir: clips } = await bridge.call('get_settings')
      fs.mkdirSync(clips, { recursive: true })
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30:duration=3',
        '-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', '-c:v', 'libx264', '-preset', 'ultrafast',
        '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', path.join(clips, 'In WebKit.mp4')])
      await waitFor('the Refresh button', () => inPage('const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Refresh"); if (b) b.click(); return !!b'))
      // Clicked through WebDriver, as a user's press: the player starts with sound only after a user's gesture,
      // and only on what the user can reach (the first start shows what is new above the page).
      const press = async (selector) => {
        const found = await wd('POST', `/session/${session}/elements`, { using: 'css selector', value: selector })
        if (found.length) await wd('POST', `/session/${session}/element/${found[0][ELEMENT]}/click`, {})
        return found.length > 0
      }
      await press('.whats-new button[aria-label="Close (Esc)"]')
      await waitFor('the card', () => press('button[aria-label="Play In WebKit"]'))
      await waitFor('the video to play', () =>
        inPage('const v = document.querySelector(".player-video"); return !!v && v.readyState >= 2 && v.currentTime > 0.3'),
      { timeoutMs: 20000 })
      const duration = await inPage('return document.querySelector(".player-video").duration')
      assert.ok(Math.abs(duration - 3) < 0.2, `duration ${duration}`)
    }],
    ['the file chooser answers null when cancelled', async () => {
      await inPage(`window.__dialog = 'waiting'
        window.__ZEMBRA__.invoke('plugin:dialog|open', { options: { title: 'Pick a file for the test' } })
          .then((v) => { window.__dialog = JSON.stringify(v) }, (e) => { window.__dialog = 'rejected: ' + e })
        return true`)
      await waitFor('the file chooser', () => windowNamed('Pick a file for the test'))
      await waitFor('the reply', async () => {
        if ((await inPage('return window.__dialog')) !== 'waiting') return true
        const chooser = windowNamed('Pick a file for the test')
        if (chooser) {
          xdotool('windowactivate', '--sync', chooser)
          xdotool('key', 'Escape')
        }
        return false
      }, { intervalMs: 500 })
      assert.equal(await inPage('return window.__dialog'), 'null')
    }],
    ['the custom clip sound is chosen in the file chooser', async () => {
      const sound = path.join(home.root, 'Custom sound.ogg')
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=660:duration=0.3', '-c:a', 'libvorbis', sound])
      await inPage('document.querySelector(\'button[aria-label="Settings"]\').click(); return true')
      await waitFor('the Sound list', () => inPage('return !!document.querySelector(\'select[aria-label="Sound"]\')'))
      // As a choice in the list: React hears the change event.
      await inPage(`const list = document.querySelector('select[aria-label="Sound"]')
        Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(list, 'custom')
        list.dispatchEvent(new Event('change', { bubbles: true }))
        return true`)
      await waitFor('the file chooser', () => windowNamed('Choose a clip saved sound'))
      // The path goes into the chooser's location field; typed keys may land before the field is ready on a
      // loaded machine, so while the chooser stays open the path is typed again.
      const chosen = () => inPage('const f = document.querySelector(\'input[aria-label="Sound file"]\'); return f ? f.value : null')
      await waitFor('the chosen file in the page', async () => {
        if ((await chosen()) === sound) return true
        const chooser = windowNamed('Choose a clip saved sound')
        if (chooser) {
          xdotool('windowactivate', '--sync', chooser)
          xdotool('key', 'ctrl+l', 'ctrl+a')
          xdotool('type', '--delay', '20', sound)
          await sleep(300)
          xdotool('key', 'Return')
        }
        return false
      }, { timeoutMs: 30000, intervalMs: 1500 })
      assert.equal(await inPage('return document.querySelector(\'select[aria-label="Sound"]\').value'), 'custom')
      await waitFor('the chooser to close', () => !windowNamed('Choose a clip saved sound'))
    }],
  ],
  {
    diagnostics: async () => `--- WebKitWebDriver and app output ---\n${driver.output()}\n--- app log ---\n${readLog(home)}`,
  },
)

if (session) await wd('DELETE', `/session/${session}`).catch(() => {})
await driver.stop()
process.exit(ok ? 0 : 1)
