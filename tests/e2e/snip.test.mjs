// The area screenshot and the display colour in the running app: the screenshot key opens the frozen screen in
// an undecorated, always-on-top window over the whole screen; the page's commands read and finish it (copy puts
// the PNG and a bitmap on the clipboard, save writes the PNG unchanged, an upload the contract service refuses
// keeps the picture in the screenshots folder); the display colour reaches the X server's gamma and every way
// out of the app puts the neutral ramps back.
//
// usage: node snip.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import zlib from 'node:zlib'
import {
  QUIET_SETTINGS, deadline, requireDesktopSession, runSteps, sleep, startApp, visibleWindows, waitFor, watchNotifications,
} from './harness.mjs'
import { startOnlineService } from './online_service.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node snip.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(150)

const SETTINGS = { ...QUIET_SETTINGS, save_popup: false }
// A tool that hangs (an X server held by a client, a clipboard owner that never answers) fails its step by
// name instead of blocking the event loop past the test's own deadline.
const x = (program, args, options = {}) => execFileSync(program, args, { encoding: 'utf8', timeout: 20000, ...options })

const snipWindows = () => visibleWindows('Zembra! screenshot')
// Between a drag and a key, as a hand takes at least (see the upload step).
const HAND_PAUSE_MS = 300

// Desktop notifications as they go over the session bus.
const notifications = watchNotifications()
// A notification's body as the user reads it: the server's markup escapes undone.
const unescape = (t) => t.replace(/\\(.)/g, '$1').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
  .replace(/&apos;/g, "'").replace(/&#39;/g, "'").replace(/&amp;/g, '&')
// The service the upload goes to, and the system browser for the login: it follows the login address and the
// service's redirect back to the app.
const service = await startOnlineService()
const withService = (home) => {
  const bin = path.join(home.root, 'bin')
  fs.mkdirSync(bin, { recursive: true })
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n', { mode: 0o755 })
  return { PATH: `${bin}:${process.env.PATH}`, ZEMBRA_SERVICE_URL: service.base }
}

function screenSize() {
  const [, width, height] = x('xwininfo', ['-root']).match(/Width: (\d+)[\s\S]*Height: (\d+)/)
  return { width: Number(width), height: Number(height) }
}

const gamma = () => x('xrandr', ['--verbose']).match(/Gamma:\s+(\S+)/)[1]

// A PNG of 8-bit RGBA pixels, with a transparent corner.
function rgbaPng(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (buf) => {
    let c = 0xffffffff
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const head = Buffer.alloc(8)
    head.writeUInt32BE(data.length, 0)
    head.write(type, 4, 'latin1')
    const tail = Buffer.alloc(4)
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0)
    return Buffer.concat([head, data, tail])
  }
  const ihdr = Buffer.alloc(13)
  ihdr.writeUInt32BE(width, 0)
  ihdr.writeUInt32BE(height, 4)
  ihdr.set([8, 6, 0, 0, 0], 8)
  const rows = []
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 4)
    for (let i = 0; i < width; i++) row.set([(i * 40) & 255, (y * 60) & 255, 200, i + y === 0 ? 0 : 255], 1 + i * 4)
    rows.push(row)
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// The RGBA pixels of an 8-bit RGB or RGBA PNG, as the page's canvas writes them.
function decodePng(bytes) {
  let at = 8
  let width = 0
  let height = 0
  let channels = 0
  const data = []
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at)
    const type = bytes.toString('latin1', at + 4, at + 8)
    const body = bytes.subarray(at + 8, at + 8 + length)
    if (type === 'IHDR') {
      width = body.readUInt32BE(0)
      height = body.readUInt32BE(4)
      assert.equal(body[8], 8, '8 bits per channel')
      channels = { 2: 3, 6: 4 }[body[9]]
      assert.ok(channels, `colour type ${body[9]}`)
    } else if (type === 'IDAT') {
      data.push(body)
    }
    at += 12 + length
  }
  const raw = zlib.inflateSync(Buffer.concat(data))
  const stride = width * channels
  const rows = Buffer.alloc(height * stride)
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1))
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? rows[y * stride + i - channels] : 0
      const b = y > 0 ? rows[(y - 1) * stride + i] : 0
      const c = i >= channels && y > 0 ? rows[(y - 1) * stride + i - channels] : 0
      const p = a + b - c
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter]
      rows[y * stride + i] = (line[i] + predicted) & 255
    }
  }
  const rgba = Buffer.alloc(width * height * 4, 255)
  for (let i = 0; i < width * height; i++) rows.copy(rgba, i * 4, i * channels, i * channels + 3)
  return { width, height, rgba }
}

// A root window tiled with a pattern whose period (17 x 13) no small offset of the cut-out could hide.
function patternRoot(dir) {
  const [w, h] = [17, 13]
  const bits = []
  for (let y = 0; y < h; y++) {
    for (let byte = 0; byte < Math.ceil(w / 8); byte++) {
      let v = 0
      for (let b = 0; b < 8; b++) if ((byte * 8 + b) < w && ((byte * 8 + b) * 7 + y * 5) % 11 < 4) v |= 1 << b
      bits.push(`0x${v.toString(16).padStart(2, '0')}`)
    }
  }
  const file = path.join(dir, 'tile.xbm')
  fs.writeFileSync(file, `#define tile_width ${w}\n#define tile_height ${h}\nstatic unsigned char tile_bits[] = {\n${bits.join(',')}};\n`)
  x('xsetroot', ['-bitmap', file, '-fg', '#c83c14', '-bg', '#1e64b4'])
}

const screenshots = async (bridge) => {
  const folder = path.join((await bridge.call('get_settings')).output_dir, 'Screenshots')
  return fs.existsSync(folder) ? fs.readdirSync(folder).map((f) => path.join(folder, f)) : []
}

async function finish(bridge, png, action) {
  const res = await bridge.request('POST', '/ipc/snip_finish', {
    body: png,
    headers: { 'Content-Type': 'application/octet-stream', 'X-Action': action, 'X-Zembra-Window': 'snip' },
  })
  assert.equal(res.status, 200)
  assert.equal(await res.text(), 'null')
}

// The app's page processes (WebKit's web processes are its children).
function pageProcesses() {
  try {
    return x('ps', ['--ppid', String(app.child.pid), '-o', 'pid=,comm=']).split('\n')
      .filter((line) => line.includes('WebKitWebProces')).map((line) => line.trim().split(/\s+/)[0])
  } catch {
    return []
  }
}

// The screenshot window's id, once it shows.
async function openSnip() {
  x('xdotool', ['key', 'Print'])
  let windows = []
  await waitFor('the screenshot window', () => (windows = snipWindows()).length === 1, { timeoutMs: 15000 })
  return windows[0]
}

const png = rgbaPng(5, 4)
let app

const passed = await runSteps([
  ['the key opens the frozen screen in a frameless window on top of the whole screen', async () => {
    app = await startApp(zembra, { args: ['--minimized'], settings: SETTINGS, prepare: withService })
    // Without an id xwininfo would wait for a click on the window to describe.
    const id = await openSnip()
    const geometry = x('xwininfo', ['-id', id])
    const { width, height } = screenSize()
    assert.match(geometry, /Absolute upper-left X:\s+0\n/)
    assert.match(geometry, /Absolute upper-left Y:\s+0\n/)
    assert.match(geometry, new RegExp(`Width: ${width}\\n`))
    assert.match(geometry, new RegExp(`Height: ${height}\\n`))
    const props = x('xprop', ['-id', id, '_NET_WM_STATE', '_MOTIF_WM_HINTS', 'WM_NAME'])
    assert.match(props, /_NET_WM_STATE_ABOVE/)
    assert.match(props, /_NET_WM_STATE_SKIP_TASKBAR/)
    assert.match(props, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/, 'the window has no frame')

    const info = await app.bridge.ipc('snip_info', {}, { window: 'snip' })
    assert.equal(info.status, 200)
    assert.deepEqual(Object.keys(info.value), ['width', 'height', 'game', 'can_upload', 'focus'])
    assert.equal(info.value.width, width)
    assert.equal(info.value.height, height)
    assert.equal(info.value.can_upload, false)
    assert.deepEqual(info.value.focus, [0, 0, width, height])

    const res = await app.bridge.request('POST', '/ipc/snip_image', { headers: { 'X-Zembra-Window': 'snip' }, body: '' })
    const bmp = Buffer.from(await res.arrayBuffer())
    assert.equal(bmp.length, 54 + width * height * 4)
    assert.equal(bmp.toString('latin1', 0, 2), 'BM')
    assert.equal(bmp.readUInt32LE(2), bmp.length)
    assert.equal(bmp.readInt32LE(22), -height)
  }],
  ['a second press only brings the open window forward', async () => {
    const before = snipWindows()
    x('xdotool', ['key', 'Print'])
    await new Promise((resolve) => setTimeout(resolve, 800))
    assert.deepEqual(snipWindows(), before)
  }],
  ['copy closes the window and offers the PNG unchanged and a bitmap on the clipboard', async () => {
    await finish(app.bridge, png, 'copy')
    await waitFor('the window to close', () => snipWindows().length === 0)
    const targets = x('xclip', ['-selection', 'clipboard', '-t', 'TARGETS', '-o']).split('\n')
    assert.ok(targets.includes('image/png') && targets.includes('image/bmp'), targets.join(' '))
    const pasted = execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/png', '-o'], { timeout: 20000 })
    assert.ok(pasted.equals(png), 'the PNG changed on the clipboard')
    const bitmap = execFileSync('xclip', ['-selection', 'clipboard', '-t', 'image/bmp', '-o'], { timeout: 20000 })
    assert.equal(bitmap.toString('latin1', 0, 2), 'BM')
    assert.equal(bitmap.length, 14 + 40 + 5 * 4 * 4)
    assert.equal(bitmap.readInt32LE(22), 4, 'rows bottom first')
    assert.deepEqual([...bitmap.subarray(54 + 3 * 5 * 4, 54 + 3 * 5 * 4 + 4)], [200, 0, 0, 255], 'the transparent corner is opaque')

    const image = await app.bridge.ipc('snip_image', {}, { window: 'snip' })
    assert.equal(image.status, 400)
    assert.equal(image.value, 'no screenshot')
    assert.equal((await app.bridge.ipc('snip_info', {}, { window: 'snip' })).value, null)
  }],
  ['save writes the PNG byte for byte into the screenshots folder', async () => {
    await openSnip()
    await finish(app.bridge, png, 'save')
    await waitFor('the window to close', () => snipWindows().length === 0)
    const settings = await app.bridge.call('get_settings')
    const folder = path.join(settings.output_dir, 'Screenshots')
    const files = fs.readdirSync(folder)
    assert.equal(files.length, 1, files.join(', '))
    // Named after the application in front, which on the test run's shared screen may be another test's.
    assert.match(files[0], /^.+ \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.png$/)
    assert.ok(fs.readFileSync(path.join(folder, files[0])).equals(png))
  }],
  ['an upload the service refuses keeps the picture, drawings and all, in the screenshots folder; the notice names it', async () => {
    assert.equal((await app.bridge.call('account_login', { provider: 'discord' })).name, 'Ace')
    await service.script({ method: 'POST', path: '/api/shots', status: 413, json: { error: 'Your storage is full' } })
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-snip-'))
    try {
      patternRoot(dir)
      const drag = (from, to) => {
        x('xdotool', ['mousemove', String(from[0]), String(from[1]), 'mousedown', '1'])
        for (const f of [0.3, 0.7, 1]) {
          x('xdotool', ['mousemove', String(Math.round(from[0] + (to[0] - from[0]) * f)), String(Math.round(from[1] + (to[1] - from[1]) * f))])
        }
        x('xdotool', ['mouseup', '1'])
      }
      // The web view hands a key to the page as soon as it comes, while mouse events wait their turn: a key
      // that follows a drag at once can overtake it, and no box is drawn. A hand always pauses between the two,
      // and so does the test. Should a try still say nothing, it is made again; a page that drops the drawings
      // from the saved picture fails every try.
      for (let attempt = 1; ; attempt++) {
        const before = await screenshots(app.bridge)
        const told = notifications.length
        await openSnip()
        // An area, a box drawn in it, then Ctrl+D: upload.
        drag([200, 150], [330, 250])
        await sleep(HAND_PAUSE_MS)
        x('xdotool', ['key', 'r'])
        await sleep(HAND_PAUSE_MS)
        drag([220, 170], [300, 230])
        await sleep(HAND_PAUSE_MS)
        x('xdotool', ['key', 'ctrl+d'])
        await waitFor('the window to close', () => snipWindows().length === 0)
        await waitFor('the notice', () => notifications.slice(told).some((n) => n.summary === 'Screenshot failed'), { timeoutMs: 30000 })
        assert.equal((await service.requests('/api/shots')).length, attempt, 'the upload was asked for')
        const saved = (await screenshots(app.bridge)).filter((f) => !before.includes(f))
        assert.equal(saved.length, 1, saved.join(', '))
        const png = decodePng(fs.readFileSync(saved[0]))
        assert.deepEqual([png.width, png.height], [130, 100])
        const notices = notifications.slice(told).filter((n) => n.summary === 'Screenshot failed')
        assert.equal(notices.length, 1)
        const start = `Your storage is full. Saved as ${path.basename(saved[0])} in `
        const body = unescape(notices[0].body)
        assert.ok(body.startsWith(start), body)
        assert.ok(body.endsWith('/Screenshots'), body)
        const colours = new Set()
        for (let i = 0; i < png.rgba.length; i += 4) colours.add(png.rgba.readUInt32BE(i))
        if (colours.size > 2) break
        assert.ok(attempt < 3, 'the box drawn on the pattern is in the picture')
      }
    } finally {
      x('xsetroot', ['-solid', 'black'])
      fs.rmSync(dir, { recursive: true, force: true })
      await service.clearScripts()
    }
  }],
  ['after one area screenshot, the next opens in a window prepared meanwhile, without a new page process', async () => {
    // The window is prepared once the last one closed; a press before its page has loaded opens a new one.
    for (let attempt = 1; ; attempt++) {
      await sleep(500)
      const before = pageProcesses()
      await openSnip()
      const during = pageProcesses()
      x('xdotool', ['key', 'Escape'])
      await waitFor('the window to close', () => snipWindows().length === 0)
      if (before.length === 1 && during.length === 1 && before[0] === during[0]) break
      assert.ok(attempt < 20, `page processes before ${before}, while open ${during}`)
    }
  }],
  ['in the window itself, a dragged area saved with Ctrl+S holds the grab\'s own pixels', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-snip-'))
    try {
      patternRoot(dir)
      const before = await screenshots(app.bridge)
      await openSnip()
      const res = await app.bridge.request('POST', '/ipc/snip_image', { headers: { 'X-Zembra-Window': 'snip' }, body: '' })
      const grab = Buffer.from(await res.arrayBuffer())
      const width = grab.readInt32LE(18)
      // The page shows the window once the picture is drawn; a drag from (200, 150) to (330, 250).
      x('xdotool', ['mousemove', '200', '150', 'mousedown', '1'])
      for (const [px, py] of [[240, 180], [300, 220], [330, 250]]) x('xdotool', ['mousemove', String(px), String(py)])
      x('xdotool', ['mouseup', '1'])
      await sleep(HAND_PAUSE_MS)
      x('xdotool', ['key', 'ctrl+s'])
      await waitFor('the window to close', () => snipWindows().length === 0)
      const saved = (await screenshots(app.bridge)).filter((f) => !before.includes(f))
      assert.equal(saved.length, 1, saved.join(', '))
      const png = decodePng(fs.readFileSync(saved[0]))
      assert.deepEqual([png.width, png.height], [130, 100])
      let wrong = 0
      for (let y = 0; y < png.height; y++) {
        for (let i = 0; i < png.width; i++) {
          const at = 54 + ((150 + y) * width + 200 + i) * 4
          const expected = [grab[at + 2], grab[at + 1], grab[at], 255]
          if (!expected.every((v, k) => png.rgba[(y * png.width + i) * 4 + k] === v)) wrong++
        }
      }
      assert.equal(wrong, 0, 'pixels that differ from the grab')
      const colours = new Set()
      for (let i = 0; i < png.rgba.length; i += 4) colours.add(png.rgba.readUInt32BE(i))
      assert.equal(colours.size, 2, 'the cut-out shows the pattern')
    } finally {
      x('xsetroot', ['-solid', 'black'])
      fs.rmSync(dir, { recursive: true, force: true })
    }
  }],
  ['with the main window open, the window shares its page process and still shows and closes itself', async () => {
    await app.bridge.request('POST', '/test/tray/open', { body: '' })
    const mainWindow = () => {
      try {
        return x('xdotool', ['search', '--onlyvisible', '--name', '^Zembra!$']).trim() !== ''
      } catch {
        return false
      }
    }
    await waitFor('the main window', mainWindow, { timeoutMs: 15000 })
    await openSnip()
    x('xdotool', ['key', 'Escape'])
    await waitFor('the window to close', () => snipWindows().length === 0)
    assert.equal((await app.bridge.ipc('snip_info', {}, { window: 'snip' })).value, null)
    assert.ok(mainWindow(), 'the main window stays')
  }],
  ['the monitor lists name the test display', async () => {
    const { width, height } = screenSize()
    assert.deepEqual(await app.bridge.call('list_monitors', { refresh: true }),
      [{ index: 0, name: 'Display 1', width, height, primary: true }])
    assert.deepEqual(await app.bridge.call('display_monitors'), [{ id: 'screen', name: 'Monitor 1', primary: true }])
  }],
  ['display colour reaches the gamma, and SIGTERM puts the neutral ramp back', async () => {
    const config = { monitors: { screen: { on: true, gamma: 2.2, temperature: 3000 } } }
    const reply = await app.bridge.ipc('set_display', `{"config":${JSON.stringify(config)}}`)
    assert.equal(reply.text, '{"screen":1.0}')
    assert.notEqual(gamma(), '1.0:1.0:1.0')
    app.child.kill('SIGTERM')
    const ended = await app.exited
    assert.deepEqual(ended, { code: 0, signal: null })
    assert.equal(gamma(), '1.0:1.0:1.0')
  }],
  ['and so does Quit, on a configuration restored at start-up', async () => {
    // The settings saved by the last run hold the adjustment; the start applies it again.
    app = await startApp(zembra, { args: ['--minimized'], settings: {
      ...SETTINGS, display_config: { monitors: { screen: { on: true, gamma: 1.6, brightness: 0.1 } }, presets: [] } } })
    await waitFor('the adjustment', () => gamma() !== '1.0:1.0:1.0')
    await app.bridge.request('POST', '/test/tray/quit', { body: '' })
    assert.deepEqual(await app.exited, { code: 0, signal: null })
    assert.equal(gamma(), '1.0:1.0:1.0')
  }],
], {
  diagnostics: () => app?.log() ?? '',
})

if (app) await app.stop()
await service.stop()
process.exit(passed ? 0 : 1)
