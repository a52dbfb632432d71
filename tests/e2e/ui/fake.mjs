// The front end's screens in headless Chromium against a scripted fake bridge: a small server for the built
// pages and the fixture files, the fake window.__ZEMBRA__, and helpers the screen tests share.
//
// A test names, per command, what the fake answers: {value}, {error}, {hold: true} (the call waits until the
// test releases it), or a function (args) => reply, given as source text. Every call lands in window.__calls;
// window.__emit(event, payload) plays a back-end event.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { after, before } from 'node:test'
import { fileURLToPath, pathToFileURL } from 'node:url'

export const SKIP_CODE = 77
export const SHARE_SITE = 'https://share.zembra.test'
export const CHROMIUM = '/usr/bin/chromium'
const here = path.dirname(fileURLToPath(import.meta.url))
const playwrightEntry = path.join(here, '../../../ui/node_modules/playwright-core/index.mjs')

export function skip(why) {
  console.log(`SKIP: ${why}`)
  process.exit(SKIP_CODE)
}

// The built pages: the folder given on the command line (CTest passes the build's copy).
export function distFolder() {
  const dist = process.argv[2] ?? process.env.ZEMBRA_UI_DIST ?? path.join(here, '../../../build/debug/ui-dist')
  if (!fs.existsSync(path.join(dist, 'index.html'))) {
    console.error(`usage: node ${path.basename(process.argv[1])} <built ui folder> (no index.html in ${dist})`)
    process.exit(2)
  }
  return dist
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.mp4': 'video/mp4', '.webm': 'video/webm', '.jpg': 'image/jpeg', '.png': 'image/png' }

// Serves the pages at / and any file under /files/<absolute path>, with its type and byte ranges as a CDN
// serves them (the video element seeks with them). `files` maps the paths a test's clips name to real fixture
// files.
export function startServer(dist, files = new Map()) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    let file
    if (url.pathname.startsWith('/files/')) {
      const wanted = decodeURIComponent(url.pathname.slice('/files'.length))
      file = files.get(wanted) ?? files.get('*')
    } else if (url.pathname.startsWith('/assets/')) {
      file = path.join(dist, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''))
    } else {
      file = path.join(dist, 'index.html')
    }
    if (!file || !fs.existsSync(file)) {
      res.writeHead(404).end()
      return
    }
    const size = fs.statSync(file).size
    const type = TYPES[path.extname(file)] ?? 'application/octet-stream'
    // One range as a CDN takes it: "a-b", "a-" or the last n bytes ("-n"); one past the end is refused, one it
    // cannot read (several, or b before a) is ignored.
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '')
    if (range && (range[1] || range[2]) && !(range[1] && range[2] && Number(range[2]) < Number(range[1]))) {
      const start = range[1] ? Number(range[1]) : Math.max(0, size - Number(range[2]))
      const end = range[1] && range[2] ? Math.min(Number(range[2]), size - 1) : size - 1
      if (start >= size || (!range[1] && Number(range[2]) === 0)) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}`, 'Accept-Ranges': 'bytes' }).end()
        return
      }
      res.writeHead(206, { 'Content-Type': type, 'Content-Range': `bytes ${start}-${end}/${size}`, 'Content-Length': end - start + 1, 'Accept-Ranges': 'bytes' })
      fs.createReadStream(file, { start, end }).pipe(res)
      return
    }
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': size, 'Accept-Ranges': 'bytes', 'Cache-Control': 'no-store' })
    fs.createReadStream(file).pipe(res)
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, base: `http://127.0.0.1:${server.address().port}`, files }))
  })
}

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed (package chromium)`)
  if (!fs.existsSync(playwrightEntry)) skip('playwright-core is not installed in ui/node_modules (run scripts/setup)')
  const { chromium } = await import(pathToFileURL(playwrightEntry).href)
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
      '--mute-audio'],
    // The test run's sound server belongs to the sound tests running beside these: a stream of the browser's
    // would join what they record. The clips play without a sound device.
    env: { ...process.env, PULSE_SERVER: 'unix:/nonexistent/zembra-no-sound' },
  })
}

// One browser and one server for a test file, started before its first test and ended after its last.
// `open(scenario, options)` gives a page with the fake bridge.
export function browserSuite(files = new Map()) {
  const suite = {
    dist: distFolder(),
    browser: null,
    server: null,
    open: (scenario, options) => openPage(suite.browser, suite.server.base, scenario, options),
  }
  before(async () => {
    suite.browser = await launchBrowser()
    suite.server = await startServer(suite.dist, files)
  })
  after(async () => {
    await suite.browser?.close()
    suite.server?.server.close()
  })
  return suite
}

// The fake bridge, installed before any script of the page runs.
function fakeBridge(scenario) {
  const calls = []
  const handlers = new Map()
  const held = {}
  const replies = {}
  for (const [cmd, reply] of Object.entries(scenario.replies ?? {})) replies[cmd] = reply
  for (const [cmd, source] of Object.entries(scenario.functions ?? {})) replies[cmd] = new Function('args', 'calls', source)
  const answer = (cmd, args) => {
    let reply = replies[cmd]
    if (typeof reply === 'function') reply = reply(args, calls)
    if (reply === undefined) return Promise.reject('This is not available in this version of Zembra!')
    if (reply instanceof Promise) return reply
    if (reply.hold) return new Promise((resolve, reject) => (held[cmd] ??= []).push({ resolve, reject, args }))
    if ('error' in reply) return Promise.reject(reply.error)
    return Promise.resolve(reply.value === undefined ? null : structuredClone(reply.value))
  }
  // The raw request bodies, in the order they were sent.
  const raw = []
  window.__calls = calls
  window.__raw = raw
  window.__fake = {
    replies,
    held,
    release(cmd, reply) {
      const waiting = held[cmd]?.shift()
      if (!waiting) throw new Error(`no held ${cmd} call`)
      if ('error' in reply) waiting.reject(reply.error)
      else waiting.resolve(reply.value ?? null)
    },
  }
  window.__emit = (event, payload) => {
    for (const handler of [...(handlers.get(event) ?? [])]) handler(payload)
  }
  window.__ZEMBRA__ = Object.freeze({
    invoke(cmd, args) {
      calls.push({ cmd, args: args ?? null })
      return answer(cmd, args ?? null)
    },
    invokeRaw(cmd, bytes, headers) {
      calls.push({ cmd, args: { size: bytes.length, headers } })
      raw.push(bytes.slice())
      return answer(cmd, { headers })
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set())
      handlers.get(event).add(handler)
      return () => handlers.get(event).delete(handler)
    },
    convertFileSrc(p) {
      return '/files' + String(p).split('/').map(encodeURIComponent).join('/').replace(/^\/*/, '/')
    },
  })
  if (scenario.storage) for (const [k, v] of Object.entries(scenario.storage)) localStorage.setItem(k, v)
}

export const STATUS_OFF = { recording: false, encoder: null, error: '', buffer_mb: 0, paused_for: null, game: null, buffer_seconds: 0 }
export const STATUS_ON = { recording: true, encoder: 'x264', error: '', buffer_mb: 300, paused_for: null, game: 'Valorant', buffer_seconds: 40 }
export const SETTINGS = { clip_seconds: 30, fps: 60, hotkey: 'F8', theme: 'mica', output_dir: '/clips', record_system_audio: true, record_mic: false, ask_link_name: true }

// The replies of a quiet start: nothing recorded, no update, no account.
export function baseReplies(extra = {}) {
  return {
    get_status: { value: STATUS_OFF },
    get_settings: { value: SETTINGS },
    list_clips: { value: [] },
    pending_update: { value: null },
    take_just_updated: { value: null },
    account_me: { value: null },
    check_for_update: { value: null },
    ...extra,
  }
}

export function makeClip(name, created, extra = {}) {
  return { path: `/clips/${name}.mp4`, name, size: 25_000_000, created, duration: 30, favorite: false, thumb: null, game: null, moment: null, squad_from: null, ...extra }
}

// A page with the fake bridge; `clock` (ms) fixes the page's time and hands its timers to the test.
export async function openPage(browser, base, scenario, { clock, query = '', viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport, locale: 'en-GB', timezoneId: 'UTC' })
  // The service's share site (videos are only loaded from https addresses) answers from the fixture files.
  // A video may still be loading when its test closes the page; its fetch then ends with the context, which says
  // nothing of the test.
  await context.route(`${SHARE_SITE}/**`, async (route) => {
    const wanted = new URL(route.request().url())
    try {
      await route.fulfill({ response: await route.fetch({ url: `${base}/files${wanted.pathname}` }) })
    } catch (error) {
      if (!/disposed|closed/i.test(String(error))) throw error
    }
  })
  const page = await context.newPage()
  const problems = []
  page.on('pageerror', (error) => problems.push(String(error)))
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text())
  })
  if (clock !== undefined) await page.clock.install({ time: clock })
  await page.addInitScript(fakeBridge, scenario)
  await page.goto(`${base}/${query}`)
  return { page, context, problems }
}

export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c).map((x) => x.args), cmd)
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload])
export const setReply = (page, cmd, reply) => page.evaluate(([c, r]) => { window.__fake.replies[c] = r }, [cmd, reply])
export const setFunction = (page, cmd, source) =>
  page.evaluate(([c, s]) => { window.__fake.replies[c] = new Function('args', 'calls', s) }, [cmd, source])
export const release = (page, cmd, reply) => page.evaluate(([c, r]) => window.__fake.release(c, r), [cmd, reply])
export const releaseAll = (page, cmd, reply) =>
  page.evaluate(([c, r]) => {
    while (window.__fake.held[c]?.length) window.__fake.release(c, r)
  }, [cmd, reply])
// Waits for the toast that says exactly `text`. A toast shows once the page has handled the answer behind it,
// and until then the one before may still be up, so reading the toast at once can give the earlier text. A toast
// set aside by `setToastAside` never counts.
export async function expectToast(page, text, timeout = 10_000) {
  const exact = new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`)
  try {
    await page.locator('.toast:not([data-seen])').filter({ hasText: exact }).waitFor({ timeout })
  } catch {
    const shown = await page.locator('.toast').textContent({ timeout: 1 }).catch(() => 'no toast')
    assert.fail(`no new toast says ${JSON.stringify(text)} ${timeout} ms on; the toast says ${JSON.stringify(shown)}`)
  }
}

// The controls the toast on screen covers, once it has settled: each one of `selector` that is in sight (a click
// at its centre reaches it, not a dialog's backdrop), and a video's own controls, which Chromium draws along the
// video's foot (play, time, volume, full screen, its menu).
export async function controlsUnderToast(page, selector = 'button, input, select, textarea, a[href], [role="slider"], [role="switch"]') {
  await page.locator('.toast').evaluate((t) => Promise.all(t.getAnimations().map((a) => a.finished)))
  // The toast moves on the frame after the page changed under it.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))))
  return page.evaluate((wanted) => {
    const toast = document.querySelector('.toast').getBoundingClientRect()
    const meets = (b) => b.left < toast.right && toast.left < b.right && b.top < toast.bottom && toast.top < b.bottom
    const inSight = (el) => {
      const r = el.getBoundingClientRect()
      if (r.width === 0 || r.height === 0) return false
      const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)
      return hit !== null && el.contains(hit)
    }
    const covered = [...document.querySelectorAll(wanted)]
      .filter((c) => inSight(c) && meets(c.getBoundingClientRect()))
      .map((c) => c.getAttribute('aria-label') ?? c.textContent.trim())
    for (const video of document.querySelectorAll('video[controls]')) {
      const r = video.getBoundingClientRect()
      if (inSight(video) && meets({ left: r.left, right: r.right, top: r.bottom - 60, bottom: r.bottom })) covered.push('the video\'s own controls')
    }
    return { top: Math.round(toast.top), bottom: Math.round(toast.bottom), covered }
  }, selector)
}

// Sets the toast on screen now aside, so the next expectToast waits for a toast shown after this, even one that
// says the same. Every toast is a new element, so the mark stays with the one that had it.
export async function setToastAside(page) {
  await page.evaluate(() => document.querySelector('.toast')?.setAttribute('data-seen', ''))
}

// Fixture videos made once per run with Debian's FFmpeg: a moving picture with a tone, small and quick unless a
// size is asked for (a clip as large as a real one fills the player).
export function makeVideos(names) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-ui-'))
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }))
  const out = {}
  for (const [name, seconds, colour, size = '320x180'] of names) {
    const file = path.join(dir, `${name}.mp4`)
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=30:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=${colour}:duration=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast',
      '-pix_fmt', 'yuv420p', '-g', '15', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', file])
    out[name] = file
  }
  return out
}
