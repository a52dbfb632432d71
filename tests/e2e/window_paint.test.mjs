// The window's paint without a compositing manager (the test display runs openbox, which composites nothing):
// after a switch from the Clips page to an empty Favorites page, where the clip's picture was the screen shows
// the page's background, not the picture left behind. Then a stand-in compositing manager takes the display's
// selection and lets it go again: the app follows (see-through while one runs, opaque again after), and the
// switch back and forth still leaves nothing behind.
//
// usage: node window_paint.test.mjs <path to zembra> <path to cm_owner>
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import {
  QUIET_SETTINGS, WEBDRIVER, deadline, makeHome, readLog, requireDesktopSession, runSteps, skip, startWebDriver, track,
  visibleWindows, waitFor,
} from './harness.mjs'

const [zembra, cmOwner] = process.argv.slice(2)
if (!zembra || !fs.existsSync(zembra) || !cmOwner || !fs.existsSync(cmOwner)) {
  console.error('usage: node window_paint.test.mjs <path to zembra> <path to cm_owner>')
  process.exit(2)
}
requireDesktopSession()
if (!fs.existsSync(WEBDRIVER)) skip(`${WEBDRIVER} is not installed (package webkit2gtk-driver)`)
deadline(170)

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
const clips = (home) => path.join(home.root, 'clips')
const home = makeHome(null)
fs.mkdirSync(clips(home), { recursive: true })
fs.writeFileSync(path.join(home.roaming, 'settings.json'),
  JSON.stringify({ ...QUIET_SETTINGS, output_dir: clips(home), tray_hint_shown: true }))
// A moving, colourful picture: its thumbnail is anything but the page's background.
execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=30:duration=2',
  '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
  path.join(clips(home), 'Colourful.mp4')])

const driver = await startWebDriver(home)
const wd = driver.call
let session = null
const inPage = (script, ...args) => wd('POST', `/session/${session}/execute/sync`, { script, args })

async function press(selector) {
  const found = await wd('POST', `/session/${session}/elements`, { using: 'css selector', value: selector })
  if (!found.length) return false
  await wd('POST', `/session/${session}/element/${found[0][ELEMENT]}/click`, {})
  return true
}

// Where the window's inside is on the screen.
function windowOrigin() {
  const [id] = visibleWindows('Zembra!')
  assert.ok(id, 'the main window is not on the screen')
  const shell = execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8' })
  const value = (key) => Number(new RegExp(`^${key}=(-?\\d+)$`, 'm').exec(shell)[1])
  return { x: value('X'), y: value('Y') }
}

// The screen's pixels in a rectangle of the window's inside, as the X server shows them: what a person sees. The
// window's place is asked each time: a busy window manager may frame or move it after it first shows.
function grab({ x, y, width, height }) {
  const origin = windowOrigin()
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-f', 'x11grab', '-video_size', `${width}x${height}`,
    '-i', `${process.env.DISPLAY}+${origin.x + x},${origin.y + y}`, '-frames:v', '1', '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', '-'],
  { maxBuffer: 64 * 1024 * 1024 })
  return { raw, width, height }
}

// How far the region's pixels stray from one colour: the largest difference of any channel.
function strayFrom(picture, [r, g, b]) {
  let most = 0
  for (let i = 0; i < picture.raw.length; i += 3) {
    most = Math.max(most, Math.abs(picture.raw[i] - r), Math.abs(picture.raw[i + 1] - g), Math.abs(picture.raw[i + 2] - b))
  }
  return most
}

let spot = null // the clip's picture on the Clips page, inside the window
let ground = null // a corner of the page that is empty on both pages, inside the window

const background = () => {
  const p = grab(ground)
  return [p.raw[0], p.raw[1], p.raw[2]]
}

async function showPage(name, ready) {
  assert.ok(await press(`button[aria-label="${name}"]`), `no ${name} button`)
  await waitFor(`the ${name} page`, () => inPage(`return !!document.querySelector(${JSON.stringify(ready)})`))
}

// The clip's place is empty on the Favorites page: once the page has been drawn it must show the background.
async function clipPlaceIsBackground(why) {
  let last = null
  try {
    await waitFor('the background where the clip was', () => {
      last = strayFrom(grab(spot), background())
      return last <= 6
    }, { timeoutMs: 15000, intervalMs: 200 })
  } catch {
    assert.fail(`${why}: where the clip's picture was the screen still strays ${last} from the background`)
  }
}

const ok = await runSteps([
  ['the app opens its window with the clip on the Clips page', async () => {
    // A session that never comes up fails this step, with the app's log, well before the test's deadline.
    const created = await Promise.race([
      wd('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: zembra, args: ['--automation'] } } },
      }),
      new Promise((_, reject) => setTimeout(() => reject(new Error('no WebDriver session within 90 s')), 90_000).unref()),
    ])
    session = created.sessionId
    await wd('POST', `/session/${session}/url`, { url: 'zembra://app/index.html' })
    await waitFor('the clip\'s card', () => inPage('return !!document.querySelector(".card .thumb img")'), { timeoutMs: 30000 })
    assert.match(readLog(home), /\[window\] no compositing manager runs: the windows are painted opaque/)
  }],
  ['the clip\'s picture is on the screen', async () => {
    const box = JSON.parse(await inPage(`const r = document.querySelector('.card .thumb').getBoundingClientRect()
      return JSON.stringify({ x: r.x, y: r.y, width: r.width, height: r.height, w: innerWidth, h: innerHeight })`))
    spot = {
      x: Math.round(box.x + box.width * 0.1), y: Math.round(box.y + box.height * 0.2),
      width: Math.round(box.width * 0.5), height: Math.round(box.height * 0.6),
    }
    ground = { x: box.w - 40, y: box.h - 40, width: 8, height: 8 }
    // Once the page is drawn there (a busy machine draws it a while after the card is in the page).
    let stray = null
    await waitFor('the page\'s empty corner to be one colour', () => (stray = strayFrom(grab(ground), background())) <= 2,
      { timeoutMs: 20000, intervalMs: 250 }).catch(() => assert.fail(`the page's empty corner strays ${stray} from one colour`))
    await waitFor('the picture drawn', async () => {
      await inPage('return document.querySelector(".card .thumb img").decode().then(() => true)')
      return strayFrom(grab(spot), background()) > 60
    }, { timeoutMs: 20000, intervalMs: 250 })
  }],
  ['switched to Favorites, the clip\'s place shows the background', async () => {
    await showPage('Favorites', '.empty-state')
    await clipPlaceIsBackground('without a compositing manager')
  }],
  ['a compositing manager that starts and stops is followed, and the switch still leaves nothing behind', async () => {
    const owner = spawn(cmOwner, [], { stdio: ['pipe', 'pipe', 'pipe'] })
    const run = track(owner, 'cm_owner')
    // The app hears of the selection's owner from the X server at once; a busy machine may take a while to run it.
    await waitFor('cm_owner to hold the selection', () => run.output().includes('owned'), { timeoutMs: 20000 })
    await waitFor('the app to see it', () => /a compositing manager runs: the windows are see-through/.test(readLog(home)),
      { timeoutMs: 20000 })
    owner.stdin.end()
    await run.exited
    await waitFor('the app to see it go', () =>
      readLog(home).split('\n').filter((l) => l.includes('no compositing manager runs')).length === 2, { timeoutMs: 20000 })
    await showPage('Clips', '.card .thumb img')
    await waitFor('the picture drawn again', () => strayFrom(grab(spot), background()) > 60, { timeoutMs: 20000, intervalMs: 250 })
    await showPage('Favorites', '.empty-state')
    await clipPlaceIsBackground('after a compositing manager came and went')
  }],
], { diagnostics: async () => `--- WebKitWebDriver and app output ---\n${driver.output()}\n--- app log ---\n${readLog(home)}` })

if (session) await wd('DELETE', `/session/${session}`).catch(() => {})
await driver.stop()
process.exit(ok ? 0 : 1)
