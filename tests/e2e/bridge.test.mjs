// The test bridge, from outside: its own rules over HTTP (token, replies, errors, events, tray and close),
// then the real front end in headless Chromium against the real back end through the bridge's page script.
//
// usage: node bridge.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { deadline, loadChromium, openChromium, readLog, requireDesktopSession, runSteps, sleep, startApp, waitFor } from './harness.mjs'

const VERSION = '0.9.2'
// A 2x2 PNG, for a picture the page loads from the clips folder through the file server.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
)

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node bridge.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(60)
const chromium = await loadChromium()

const app = await startApp(zembra)
const { bridge } = app
let context = null
const consoleErrors = []

const expectError = async (cmd, args, text, options) => {
  const reply = await bridge.ipc(cmd, args, options)
  assert.equal(reply.status, 400, `${cmd}: ${reply.text}`)
  assert.equal(reply.text, JSON.stringify(text))
}

const ok = await runSteps(
  [
    ['the log names the bridge', async () => {
      await waitFor('the log line', () => app.log().includes(`[test] bridge on 127.0.0.1:${new URL(bridge.base).port}`))
    }],
    ['requests without the right token are refused with 403', async () => {
      const wrong = bridge.token.replace(/^./, (c) => (c === '0' ? '1' : '0'))
      const cases = [
        ['GET', '/', {}],
        ['GET', '/events', {}],
        ['POST', '/ipc/get_status', { body: '{}' }],
        ['POST', '/test/tray/quit', { body: '' }],
        ['POST', '/ipc/get_status', { body: '{}', headers: { 'X-Zembra-Test-Token': wrong } }],
        ['POST', '/ipc/get_status', { body: '{}', headers: { 'X-Zembra-Test-Token': bridge.token.slice(1) } }],
        ['POST', '/ipc/get_status', { body: '{}', headers: { 'X-Zembra-Test-Token': '' } }],
      ]
      for (const [method, url, options] of cases) {
        const res = await bridge.request(method, url, { ...options, withToken: false })
        assert.equal(res.status, 403, `${method} ${url} ${JSON.stringify(options.headers ?? {})}`)
        await res.arrayBuffer()
      }
    }],
    ['commands answer 200 with their JSON reply', async () => {
      assert.equal(await bridge.call('app_version'), VERSION)
      const status = await bridge.call('get_status', {})
      assert.deepEqual(Object.keys(status), ['recording', 'encoder', 'error', 'buffer_mb', 'paused_for', 'game', 'buffer_seconds'])
      assert.equal(status.recording, false)
      // An empty body is an empty argument object.
      assert.equal((await bridge.ipc('get_status')).status, 200)
      // A program command is not refused from the area-screenshot window either.
      assert.equal((await bridge.ipc('get_status', {}, { window: 'snip' })).status, 200)
    }],
    ['failures answer 400 with the error as a JSON string', async () => {
      await expectError('get_statu', {}, 'Command get_statu not found')
      await expectError('Get_status', {}, 'Command Get_status not found')
      await expectError('set_settings', '{"settings":{"clip_seconds":30.0}}',
        'invalid args `settings` for command `set_settings`: invalid type: floating point `30.0`, expected u32')
      await expectError('set_settings', {},
        'invalid args `settings` for command `set_settings`: command set_settings missing required key settings')
    }],
    ['built-in commands pass through the window grant', async () => {
      await expectError('plugin:window|close', {}, 'Command plugin:window|close not allowed by ACL')
      await expectError('plugin:dialog|message', {}, 'Command plugin:dialog|message not allowed by ACL')
      for (const window of ['main', 'snip']) {
        const listen = await bridge.ipc('plugin:event|listen', { event: 'status' }, { window })
        assert.equal(listen.status, 200, `${window}: ${listen.text}`)
        assert.equal(listen.text, 'null')
      }
      await expectError('plugin:event|listen', { event: 'status' }, 'Command plugin:event|listen not allowed by ACL',
        { window: 'other' })
    }],
    ['events arrive on the event stream', async () => {
      const first = await bridge.events()
      const second = await bridge.events()
      try {
        // Stopping a replay that is not running still tells every page the status.
        assert.equal(await bridge.call('stop_recording'), null)
        for (const stream of [first, second]) {
          const status = await stream.next('status')
          assert.equal(status.recording, false)
        }
      } finally {
        await first.close()
        await second.close()
      }
    }],
    ['the front end is served with the bridge script and the pages\' policy', async () => {
      const res = await bridge.request('GET', '/')
      assert.equal(res.status, 200)
      assert.match(res.headers.get('content-type'), /^text\/html/)
      const csp = res.headers.get('content-security-policy') ?? ''
      assert.match(csp, /script-src 'self'/)
      assert.match(csp, /connect-src 'self'/)
      const html = await res.text()
      const shim = html.indexOf('<script src="/__zembra__/bridge.js"></script>')
      assert.ok(shim >= 0, 'the entry page loads the bridge script')
      assert.equal(html.indexOf('<script'), shim, 'the bridge script comes before every other script')
      for (const other of ['/index.html', '/index.html?snip', '/no/such/page']) {
        const again = await bridge.request('GET', other)
        assert.equal(await again.text(), html, other)
      }
      const script = await bridge.request('GET', '/__zembra__/bridge.js')
      assert.equal(script.status, 200)
      assert.match(script.headers.get('content-type'), /javascript/)
      assert.doesNotMatch(await script.text(), new RegExp(bridge.token), 'the page script does not carry the token')
    }],
    ['the real front end runs in Chromium against the back end', async () => {
      context = await openChromium(chromium, app)
      const page = context.pages()[0] ?? (await context.newPage())
      page.on('console', (message) => {
        if (message.type() === 'error') consoleErrors.push(message.text())
      })
      page.on('pageerror', (error) => consoleErrors.push(String(error)))
      await page.addInitScript(() => {
        window.__policyViolations = []
        document.addEventListener('securitypolicyviolation',
          (e) => window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`))
      })
      await page.goto(`${bridge.base}/`)
      await page.locator('[data-testid="record-state"]', { hasText: 'Replay off' }).waitFor({ timeout: 10000 })
      // The settings arrived: the record panel's Sound and Mic buttons come alive.
      await page.waitForFunction(() => document.querySelector('button[aria-label="Mic"]')?.disabled === false, null, { timeout: 10000 })
      assert.equal(await page.locator('.toast-error').count(), 0)

      // The page's calls reject with the back end's sentence, as in the app's own windows.
      const refused = await page.evaluate(() => window.__ZEMBRA__.invoke('get_statu').then((v) => `resolved ${v}`, (e) => e))
      assert.equal(refused, 'Command get_statu not found')

      // Events: the page's listeners hear the back end once its event stream is open.
      await page.waitForFunction(() => window.__ZEMBRA_EVENTS__?.readyState === 1, null, { timeout: 10000 })
      await page.evaluate(() => {
        window.__statusEvents = []
        window.__ZEMBRA__.listen('status', (s) => window.__statusEvents.push(s))
      })
      assert.equal(await page.evaluate(() => window.__ZEMBRA__.invoke('start_recording')), null)
      const heard = await page.waitForFunction(() => window.__statusEvents.length > 0 && window.__statusEvents[0],
        null, { timeout: 10000 })
      const status = await heard.jsonValue()
      assert.equal(status.recording, true, `status event: ${JSON.stringify(status)}`)
      await page.locator('[data-testid="record-state"]', { hasText: 'Recording' }).waitFor({ timeout: 10000 })
      assert.equal(await bridge.call('stop_recording'), null)
      await page.locator('[data-testid="record-state"]', { hasText: 'Replay off' }).waitFor({ timeout: 10000 })

      // Files of the clips folder reach the page through the file server, within the page's policy.
      const settings = await bridge.call('get_settings')
      const picture = path.join(settings.output_dir, 'e2e picture.png')
      fs.mkdirSync(settings.output_dir, { recursive: true })
      fs.writeFileSync(picture, PNG)
      const size = await page.evaluate((file) => new Promise((resolve) => {
        const img = document.createElement('img')
        img.onload = () => resolve(`${img.naturalWidth}x${img.naturalHeight}`)
        img.onerror = () => resolve(`error loading ${img.src}`)
        img.src = window.__ZEMBRA__.convertFileSrc(file)
        document.body.append(img)
      }), picture)
      assert.equal(size, '2x2')

      assert.deepEqual(await page.evaluate(() => window.__policyViolations), [], 'no content-security-policy violations')
      // A command that fails answers 400, which the browser logs as a failed load; anything else is a fault.
      const faults = consoleErrors.filter((text) => !text.includes('status of 400'))
      assert.deepEqual(faults, [], 'the page logged no errors')
    }],
    ['closing the main window keeps the app running', async () => {
      const res = await bridge.request('POST', '/test/close/main', { body: '' })
      assert.equal(res.status, 200)
      await sleep(1000)
      assert.equal(app.child.exitCode, null, 'the app is still running')
      assert.equal((await bridge.call('get_status')).recording, false)
    }],
    ['the tray\'s Quit ends the app with exit code 0 and removes control.json', async () => {
      const control = path.join(app.home.roaming, 'control.json')
      fs.writeFileSync(control, '{"port":1,"token":"x"}', { mode: 0o600 })
      // The app may be gone before its answer is out.
      await bridge.request('POST', '/test/tray/quit', { body: '' }).then((res) => res.arrayBuffer(), () => {})
      const exit = await Promise.race([app.exited, sleep(15000).then(() => null)])
      assert.ok(exit, 'the app ended within 15 s')
      assert.deepEqual(exit, { code: 0, signal: null })
      assert.equal(fs.existsSync(control), false, 'control.json is gone')
    }],
  ],
  {
    diagnostics: () => `console errors: ${JSON.stringify(consoleErrors)}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(app.home)}`,
  },
)

await context?.close().catch(() => {})
await app.stop()
process.exit(ok ? 0 : 1)
