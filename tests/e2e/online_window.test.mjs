// The online service in the real window (WebKitWebDriver drives the app's own WebKitGTK view, whose commands go
// through the view's bridge, as a user's do): after a login against the contract service, a clip shared to it
// plays in the viewer (GStreamer reading the service's plain http address on loopback); then the
// service answers only after 20 s, then never. The Account page shows its loading state and then the account or
// the failure text; the other screens keep working meanwhile; Quit ends the app at once while requests wait.
//
// usage: node online_window.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import {
  WEBDRIVER, bridgeClient, deadline, makeHome, readBridgeInfo, readLog, requireDesktopSession, runSteps, skip,
  startWebDriver, waitFor,
} from './harness.mjs'
import { startOnlineService } from './online_service.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node online_window.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
if (!fs.existsSync(WEBDRIVER)) skip(`${WEBDRIVER} is not installed (package webkit2gtk-driver)`)
deadline(170)

const service = await startOnlineService()
const home = makeHome()
// The system browser is a script that follows the login address and the service's redirect.
const bin = path.join(home.root, 'bin')
fs.mkdirSync(bin, { recursive: true })
fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n', { mode: 0o755 })
home.env.PATH = `${bin}:${process.env.PATH}`
home.env.ZEMBRA_SERVICE_URL = service.base

const driver = await startWebDriver(home)
const wd = driver.call
let session = null
let bridge = null

const inPage = (script, ...args) => wd('POST', `/session/${session}/execute/sync`, { script, args })
const exists = (selector) => inPage('return !!document.querySelector(arguments[0])', selector)
const clickNav = (label) => inPage('document.querySelector(`.nav-item[aria-label="${arguments[0]}"]`).click(); return true', label)
const clickButton = (text) =>
  inPage('const b = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled); if (b) b.click(); return !!b', text)
// Clicked through WebDriver, as a user's press, on what the user can reach.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
const press = async (selector) => {
  const found = await wd('POST', `/session/${session}/elements`, { using: 'css selector', value: selector })
  if (found.length) await wd('POST', `/session/${session}/element/${found[0][ELEMENT]}/click`, {})
  return found.length > 0
}
const pageText = () => inPage('return document.querySelector(".page-host").textContent')

async function openAccount() {
  await wd('POST', `/session/${session}/url`, { url: 'zembra://app/index.html' })
  await waitFor('the shell', () => exists('.nav-item[aria-label="Account"]'))
  await clickNav('Account')
}

// While the Account page waits for the service, the other screens come up as quickly as ever.
async function otherScreensWork() {
  const started = Date.now()
  await clickNav('Settings')
  await waitFor('the settings tabs', () => exists('#settings-tab-general'), { timeoutMs: 5000 })
  await clickNav('Clips')
  await waitFor('the clips page', async () => (await inPage('return document.querySelector(".page-header h1")?.textContent')) === 'Clips', { timeoutMs: 5000 })
  assert.equal((await bridge.ipc('get_status', {})).status, 200)
  assert.ok(Date.now() - started < 8000, `the other screens took ${Date.now() - started} ms`)
}

let appPid = null

const ok = await runSteps(
  [
    ['the app starts in its window, pointed at the contract service', async () => {
      await waitFor('WebKitWebDriver', async () => (await wd('GET', '/status')).ready, { timeoutMs: 10000 })
      const created = await wd('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: zembra, args: ['--automation'] } } },
      })
      session = created.sessionId
      bridge = bridgeClient(await readBridgeInfo(home))
      const control = path.join(home.roaming, 'control.json')
      await waitFor('control.json', () => fs.existsSync(control))
      appPid = JSON.parse(fs.readFileSync(control, 'utf8')).pid
    }],

    ['a login in the window', async () => {
      await openAccount()
      await waitFor('the login button', () => clickButton('Log in with Discord'), { timeoutMs: 15000 })
      await waitFor('the profile card', () => exists('[data-testid="profile-card"]'), { timeoutMs: 30000 })
      assert.match(await inPage('return document.querySelector("[data-testid=profile-card]").textContent'), /Ace/)
    }],

    ['a clip shared to the service plays in the viewer of the window', async () => {
      const { output_dir: clips } = await bridge.call('get_settings')
      fs.mkdirSync(clips, { recursive: true })
      const file = path.join(clips, 'Window Share.mp4')
      execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=30:duration=4',
        '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', '-c:v', 'libx264', '-preset', 'ultrafast',
        '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', file])
      const share = await bridge.call('share_clip', { path: file, mic: true })
      assert.ok(share.video.startsWith(`${service.base}/s/`), share.video)
      await bridge.call('squad_create')
      await wd('POST', `/session/${session}/url`, { url: 'zembra://app/index.html' })
      await waitFor('the shell', () => exists('.nav-item[aria-label="Feed"]'))
      await press('.whats-new button[aria-label="Close (Esc)"]')
      await clickNav('Feed')
      await waitFor('the card', () => press('button[aria-label="Watch Window Share"]'), { timeoutMs: 15000 })
      await waitFor('the viewer', () => exists('.viewer-video'))
      assert.equal(await inPage('return document.querySelector(".viewer-video").getAttribute("src")'), share.video)
      // It starts by itself; where the web view holds it back until a press, Play starts it.
      await waitFor('the clip to play', async () => {
        if (await inPage('const v = document.querySelector(".viewer-video"); return !!v && v.readyState >= 2 && v.currentTime > 0.5')) return true
        await press('.viewer-big-play')
        return false
      }, { timeoutMs: 30000, intervalMs: 500 })
      assert.equal(await exists('.viewer-fault'), false)
      // Its picture comes from the service too.
      await waitFor('the card\'s picture', () =>
        inPage('const img = document.querySelector(".feed-card-picture img"); return !!img && img.complete && img.naturalWidth > 0'))
    }],

    ['a service that answers after 20 s: loading, then the account; the other screens work meanwhile', async () => {
      await service.script({ path: '/api/me', delay: 20 })
      const started = Date.now()
      await openAccount()
      await waitFor('the loading state', () => exists('.page[aria-busy="true"]'))
      await otherScreensWork()
      await clickNav('Account')
      await waitFor('the profile card', () => exists('[data-testid="profile-card"]'), { timeoutMs: 60000, intervalMs: 250 })
      assert.ok(Date.now() - started >= 20000)
      await service.clearScripts()
    }],

    ['a service that never answers: loading, then "Can\'t reach"; the other screens work meanwhile', async () => {
      await service.script({ path: '/api/me', hang: true })
      await openAccount()
      await waitFor('the loading state', () => exists('.page[aria-busy="true"]'))
      await otherScreensWork()
      await clickNav('Account')
      await waitFor('the failure text', async () => (await pageText()).includes("Can't reach the Zembra! server. Check your internet connection."),
        { timeoutMs: 60000, intervalMs: 500 })
      assert.match(await pageText(), /Log in with Discord/)
    }],

    ['Quit ends the app at once while requests still wait', async () => {
      const waiting = (await service.requests('/api/me')).length
      await openAccount()
      await waitFor('a waiting request', async () => (await service.requests('/api/me')).length > waiting)
      const started = Date.now()
      await bridge.request('POST', '/test/tray/quit', { body: '' }).then((res) => res.arrayBuffer(), () => {})
      // Gone, or only a zombie its parent has yet to reap.
      const alive = () => {
        try {
          const stat = fs.readFileSync(`/proc/${appPid}/stat`, 'utf8')
          return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z'
        } catch {
          return false
        }
      }
      await waitFor('the app to end', () => !alive(), { timeoutMs: 15000 })
      assert.ok(Date.now() - started < 5000, `Quit took ${Date.now() - started} ms`)
      session = null
    }],
  ],
  {
    diagnostics: async () => {
      const requests = await service.requests().catch(() => [])
      const seen = requests.map((r) => `${new Date(r.time * 1000).toISOString()} ${r.method} ${r.target}`).join('\n')
      return `--- service requests ---\n${seen}\n--- WebKitWebDriver and app output ---\n${driver.output()}\n--- app log ---\n${readLog(home)}`
    },
  },
)

if (session) await wd('DELETE', `/session/${session}`).catch(() => {})
await driver.stop()
await service.stop()
process.exit(ok ? 0 : 1)
