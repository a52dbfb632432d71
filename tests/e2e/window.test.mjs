// The real window: WebKitWebDriver starts the app with "--automation" and drives its WebKitGTK view. The page
// the app serves itself shows the version and the recorder status (commands through the web view's own bridge),
// and a "status" event sent by the back end reaches the page and changes what it shows.
//
// usage: node window.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import {
  WEBDRIVER,
  deadline,
  makeHome,
  readBridgeInfo,
  readLog,
  bridgeClient,
  requireDesktopSession,
  runSteps,
  skip,
  startWebDriver,
  waitFor,
} from './harness.mjs'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
const VERSION = '0.9.2'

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
    ['the page shows the version from app_version', async () => {
      const found = await waitFor('the version element', () =>
        wd('POST', `/session/${session}/element`, { using: 'css selector', value: testId('app-version') }))
      await waitFor(`version ${VERSION}`, async () =>
        (await wd('GET', `/session/${session}/element/${found[ELEMENT]}/text`)) === VERSION)
    }],
    ['the page shows the status from get_status', async () => {
      await waitFor('the status', async () => (await textOf('status-recording')) === 'Off')
      assert.equal(await textOf('status-buffer'), '0 MB')
      assert.equal(await textOf('invoke-error'), null)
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
      await waitFor('the page to show the replay on', async () => (await textOf('status-recording')) === 'On')
      assert.equal(await bridge.call('stop_recording'), null)
      await waitFor('the page to show the replay off', async () => (await textOf('status-recording')) === 'Off')
    }],
  ],
  {
    diagnostics: async () => `--- WebKitWebDriver and app output ---\n${driver.output()}\n--- app log ---\n${readLog(home)}`,
  },
)

if (session) await wd('DELETE', `/session/${session}`).catch(() => {})
await driver.stop()
process.exit(ok ? 0 : 1)
