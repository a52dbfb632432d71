// Shared pieces of the whole-app tests: a throwaway home for each run of the app, the test bridge's HTTP API,
// and a cleanup that ends every process a test started (by its id), however the test ends.
//
// The tests run under the display and D-Bus session they are given (scripts/test provides both, with a
// notification daemon and PulseAudio); without them they exit 77, which CTest reports as skipped.
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

export const SKIP_CODE = 77
export const APP_ID = 'app.zembra.desktop'
export const TOKEN_HEADER = 'X-Zembra-Test-Token'

// The version the build gives the program: the project's, from the top of CMakeLists.txt.
export const VERSION = projectVersion()

// Settings that keep a run light and quiet: no replay at start, no autostart entry, no sounds; when a test
// starts the replay it records a small picture without sound. They were last saved by this version, so the
// start is not one just after an update: no "What's new" over the page a test clicks, no window for
// --minimized, no "updated" notification.
export const QUIET_SETTINGS = {
  last_version: VERSION,
  auto_start: false,
  launch_on_startup: false,
  play_sound: false,
  fps: 30,
  resolution: '720p',
  record_system_audio: false,
  record_mic: false,
}

function projectVersion() {
  const file = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../CMakeLists.txt')
  const found = /^project\(zembra\s+VERSION\s+([0-9.]+)/m.exec(fs.readFileSync(file, 'utf8'))
  if (!found) throw new Error(`${file} names no project version`)
  return found[1]
}

const children = new Map() // pid -> name
const homes = new Set()

function killEverything() {
  // Ours and whatever they started (the browser that playwright-core launches is a child of this process too).
  for (const pid of descendants(process.pid)) signal(pid, 'SIGKILL')
  for (const [pid] of children) signal(pid, 'SIGKILL')
  children.clear()
  // A killed web process may still be writing its caches for a moment: retry, and never fail a test over it.
  for (const dir of homes) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 })
    } catch (err) {
      console.error(`could not remove ${dir}: ${err.message}`)
    }
  }
  homes.clear()
}

process.on('exit', killEverything)
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(1))

function signal(pid, sig) {
  try {
    process.kill(pid, sig)
  } catch {
    // already gone
  }
}

// Every process below `pid`, deepest first (WebKitWebDriver starts the app, the app starts WebKit's helpers).
export function descendants(pid) {
  const parentOf = new Map()
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      parentOf.set(Number(entry), Number(fields[1]))
    } catch {
      // exited while we looked
    }
  }
  const out = []
  const visit = (p) => {
    for (const [child, parent] of parentOf) {
      if (parent === p) {
        visit(child)
        out.push(child)
      }
    }
  }
  visit(pid)
  return out
}

export function requireDesktopSession() {
  if (!process.env.DISPLAY) skip('no DISPLAY')
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) skip('no D-Bus session (DBUS_SESSION_BUS_ADDRESS)')
}

export function skip(why) {
  console.log(`SKIP: ${why}`)
  process.exit(SKIP_CODE)
}

// Ends the test run with a failure when it takes longer than it ever should.
export function deadline(seconds) {
  setTimeout(() => {
    console.error(`FAIL: the test did not finish within ${seconds} s`)
    process.exit(1)
  }, seconds * 1000).unref()
}

// A fresh home with the XDG folders inside it, settings.json in place, and the environment to run the app in.
// The display, the D-Bus session and the PulseAudio server stay those of the test run.
export function makeHome(settings = QUIET_SETTINGS) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-e2e-'))
  homes.add(root)
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'home/.config'),
    data: path.join(root, 'home/.local/share'),
    cache: path.join(root, 'home/.cache'),
    runtime: path.join(root, 'run'),
  }
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true })
  fs.chmodSync(dirs.runtime, 0o700)
  const roaming = path.join(dirs.config, APP_ID)
  const local = path.join(dirs.data, APP_ID)
  fs.mkdirSync(roaming, { recursive: true })
  if (settings) fs.writeFileSync(path.join(roaming, 'settings.json'), JSON.stringify(settings))

  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: path.join(dirs.home, '.local/state'),
    XDG_RUNTIME_DIR: dirs.runtime,
    NO_AT_BRIDGE: '1',
    ZEMBRA_TEST_BRIDGE: '127.0.0.1:0',
  }
  // PulseAudio is found through the runtime folder, which is now a private one.
  const pulse = process.env.XDG_RUNTIME_DIR && path.join(process.env.XDG_RUNTIME_DIR, 'pulse/native')
  if (!env.PULSE_SERVER && pulse && fs.existsSync(pulse)) env.PULSE_SERVER = `unix:${pulse}`
  return { ...dirs, roaming, local, env }
}

export function track(child, name) {
  children.set(child.pid, name)
  const output = []
  const keep = (chunk) => {
    output.push(chunk)
    if (output.length > 2000) output.shift()
  }
  child.stdout?.on('data', keep)
  child.stderr?.on('data', keep)
  const exited = new Promise((resolve) => {
    child.on('exit', (code, sig) => {
      children.delete(child.pid)
      resolve({ code, signal: sig })
    })
  })
  return { exited, output: () => Buffer.concat(output).toString('utf8') }
}

// Desktop notifications as they go over the session bus, oldest first: {summary, body} as sent (the body as the
// server's markup reads it). The list grows as notifications come.
export function watchNotifications() {
  const notifications = []
  const monitor = spawn('dbus-monitor', ["interface='org.freedesktop.Notifications',member='Notify'"], {
    stdio: ['ignore', 'pipe', 'ignore'],
  })
  track(monitor, 'dbus-monitor')
  let monitorText = ''
  monitor.stdout.on('data', (chunk) => {
    monitorText += chunk.toString('utf8')
    // Notify's strings: app name, icon, summary, body (the fourth to seventh "string" lines of each call).
    notifications.length = 0
    for (const call of monitorText.split('method call').slice(1)) {
      const strings = [...call.matchAll(/^\s+string "((?:[^"\\]|\\.)*)"$/gm)].map((m) => m[1])
      if (strings.length >= 4) notifications.push({ summary: strings[2], body: strings[3] })
    }
  })
  return notifications
}

// Ends a process we started and everything below it.
export async function stopProcess(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return
  const below = descendants(child.pid)
  signal(child.pid, 'SIGTERM')
  const done = await Promise.race([exited.then(() => true), sleep(3000).then(() => false)])
  if (!done) signal(child.pid, 'SIGKILL')
  for (const pid of below) signal(pid, 'SIGKILL')
  await exited
}

// The ids of the mapped windows titled exactly `title`. xdotool exits 1 without output when nothing matches,
// and dies of an X error when a window of another test on the shared screen goes away while it walks the tree:
// that walk is taken again rather than read as "no window".
export function visibleWindows(title) {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`
  for (let attempt = 1; ; attempt++) {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', pattern], { encoding: 'utf8', timeout: 20000 })
        .trim().split('\n').filter(Boolean)
    } catch (error) {
      const xError = String(error.stderr ?? '').includes('X Error')
      if (error.status === 1 && !xError) return []
      if (!xError || attempt === 10) throw error
    }
  }
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

// Polls `probe` until it returns something truthy; the last error or value is in the failure.
export async function waitFor(what, probe, { timeoutMs = 10000, intervalMs = 100 } = {}) {
  const until = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      const value = await probe()
      if (value) return value
      last = value
    } catch (error) {
      last = error
    }
    if (Date.now() > until) {
      throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`)
    }
    await sleep(intervalMs)
  }
}

// Waits until the app's replay holds at least `seconds` of footage (as its status counts it). A save asked for
// before then fails with "the replay buffer is still empty"; a busy machine takes a while to start FFmpeg.
export async function waitForFootage(bridge, seconds, { timeoutMs = 60000 } = {}) {
  await waitFor(`${seconds} s in the buffer`, async () => (await bridge.call('get_status')).buffer_seconds >= seconds,
    { timeoutMs, intervalMs: 250 })
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// The bridge's address and token, once the app has written them.
export async function readBridgeInfo(home, appExited) {
  const file = path.join(home.local, 'test-bridge.json')
  let gone = false
  appExited?.then(() => {
    gone = true
  })
  const info = await waitFor('test-bridge.json', () => {
    if (gone) throw new Error('the app exited before its test bridge came up')
    return fs.existsSync(file) && JSON.parse(fs.readFileSync(file, 'utf8'))
  }, { timeoutMs: 20000, intervalMs: 50 })
  const mode = fs.statSync(file).mode & 0o777
  assert.equal(mode, 0o600, `test-bridge.json has mode ${mode.toString(8)}`)
  assert.ok(Number.isInteger(info.port) && info.port > 0, 'test-bridge.json names a port')
  assert.match(info.token, /^[0-9a-f]{32,}$/, 'test-bridge.json holds a token')
  return info
}

// A client of the test bridge.
export function bridgeClient({ port, token }) {
  const base = `http://127.0.0.1:${port}`
  const request = (method, urlPath, { body, headers = {}, withToken = true, signal } = {}) =>
    fetch(base + urlPath, {
      method,
      headers: { ...(withToken ? { [TOKEN_HEADER]: token } : {}), ...headers },
      body,
      signal,
    })
  return {
    base,
    token,
    request,
    // A command as a page calls it: {status, value} with the reply parsed from JSON. Arguments given as a
    // string go out as they are (JSON text that JavaScript cannot write, such as 30.0).
    async ipc(cmd, args, { window } = {}) {
      const headers = { 'Content-Type': 'application/json' }
      if (window) headers['X-Zembra-Window'] = window
      const res = await request('POST', `/ipc/${encodeURIComponent(cmd)}`, {
        body: args === undefined ? '' : typeof args === 'string' ? args : JSON.stringify(args),
        headers,
      }).catch((e) => {
        // fetch says only "fetch failed"; the cause tells a refused connection from one the app closed.
        throw new Error(`${cmd}: ${e.message}${e.cause ? ` (${e.cause.code ?? ''} ${e.cause.message})` : ''}`)
      })
      const text = await res.text()
      return { status: res.status, value: text ? JSON.parse(text) : undefined, text }
    },
    // A command that must succeed.
    async call(cmd, args) {
      const { status, value, text } = await this.ipc(cmd, args)
      if (status !== 200) throw new Error(`${cmd} answered ${status}: ${text}`)
      return value
    },
    // The event stream: `next(name)` resolves with the payload of the next such event (from subscription on).
    async events() {
      const controller = new AbortController()
      const res = await request('GET', '/events', { headers: { Accept: 'text/event-stream' }, signal: controller.signal })
      assert.equal(res.status, 200)
      assert.match(res.headers.get('content-type') ?? '', /^text\/event-stream/)
      const received = []
      const waiters = []
      const settle = () => {
        for (const waiter of [...waiters]) {
          const found = received.findIndex((e) => e.event === waiter.event)
          if (found >= 0) {
            const [hit] = received.splice(found, 1)
            waiters.splice(waiters.indexOf(waiter), 1)
            waiter.resolve(hit.data)
          }
        }
      }
      const reader = res.body.getReader()
      const decoder = new TextDecoder()
      let buffer = ''
      const pump = (async () => {
        for (;;) {
          const { value, done } = await reader.read()
          if (done) return
          buffer += decoder.decode(value, { stream: true })
          let end
          while ((end = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, end)
            buffer = buffer.slice(end + 2)
            let event = 'message'
            const data = []
            for (const line of block.split('\n')) {
              if (line.startsWith('event: ')) event = line.slice(7)
              else if (line.startsWith('data: ')) data.push(line.slice(6))
            }
            if (data.length) received.push({ event, data: JSON.parse(data.join('\n')) })
          }
          settle()
        }
      })().catch(() => {})
      return {
        next(event, timeoutMs = 10000) {
          return new Promise((resolve, reject) => {
            const waiter = { event, resolve }
            waiters.push(waiter)
            settle()
            setTimeout(() => reject(new Error(`no "${event}" event within ${timeoutMs} ms`)), timeoutMs).unref()
          })
        },
        close() {
          controller.abort()
          return pump
        },
      }
    },
  }
}

// Starts the app with the test bridge on a random port, in a fresh home. `prepare(home)` may put files in the
// home first and return variables to add to the environment; `prefix` names a program that runs the app (such
// as prlimit).
export async function startApp(zembra, { args = [], settings = QUIET_SETTINGS, prepare, prefix = [] } = {}) {
  const home = makeHome(settings)
  const env = { ...home.env, ...((await prepare?.(home)) ?? {}) }
  const [program, ...programArgs] = [...prefix, zembra, ...args]
  const child = spawn(program, programArgs, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  const { exited, output } = track(child, 'zembra')
  let info
  try {
    info = await readBridgeInfo(home, exited)
  } catch (error) {
    console.error(output())
    await stopProcess(child, exited)
    throw error
  }
  return {
    child,
    home,
    exited,
    bridge: bridgeClient(info),
    output,
    log: () => readLog(home),
    stop: () => stopProcess(child, exited),
  }
}

export const WEBDRIVER = '/usr/bin/WebKitWebDriver'

// WebKitWebDriver on a free port, in the home's environment, which the app it starts inherits (the throwaway
// home and the test bridge), once it answers: a busy machine takes seconds to start it listening. `call` sends
// one WebDriver request and gives the reply's value.
export async function startWebDriver(home) {
  const port = await freePort()
  const child = spawn(WEBDRIVER, [`--port=${port}`], { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] })
  const run = track(child, 'WebKitWebDriver')
  const base = `http://127.0.0.1:${port}`
  const driver = {
    output: run.output,
    async call(method, urlPath, body) {
      const res = await fetch(base + urlPath, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      })
      const reply = await res.json()
      if (!res.ok) throw new Error(`${method} ${urlPath} answered ${res.status}: ${JSON.stringify(reply.value)}`)
      return reply.value
    },
    stop: () => stopProcess(child, run.exited),
  }
  let gone = false
  run.exited.then(() => {
    gone = true
  })
  await waitFor('WebKitWebDriver to answer', async () => {
    if (gone) throw new Error(`WebKitWebDriver ended: ${run.output()}`)
    return (await driver.call('GET', '/status')).ready
  }, { timeoutMs: 30000, intervalMs: 100 })
  return driver
}

export function readLog(home) {
  try {
    return fs.readFileSync(path.join(home.local, 'logs/zembra.log'), 'utf8')
  } catch {
    return ''
  }
}

// Runs the named steps in order, printing each with its time; the first failure ends the test with the
// app's log, and every process the test started is ended either way.
export async function runSteps(steps, { diagnostics = () => '' } = {}) {
  const started = Date.now()
  for (const [name, fn] of steps) {
    const t0 = Date.now()
    try {
      await fn()
      console.log(`ok   ${name} (${Date.now() - t0} ms)`)
    } catch (error) {
      console.log(`FAIL ${name} (${Date.now() - t0} ms)`)
      console.error(error?.stack ?? String(error))
      const extra = await diagnostics()
      if (extra) console.error(extra)
      process.exitCode = 1
      return false
    }
  }
  console.log(`all ${steps.length} steps passed in ${Date.now() - started} ms`)
  return true
}

export const CHROMIUM = '/usr/bin/chromium'
const playwrightEntry = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../ui/node_modules/playwright-core/index.mjs')

// playwright-core's Chromium driver, or a skip when Chromium or the package is missing.
export async function loadChromium() {
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is not installed (package chromium)`)
  if (!fs.existsSync(playwrightEntry)) skip('playwright-core is not installed in ui/node_modules (run scripts/setup)')
  return (await import(pathToFileURL(playwrightEntry).href)).chromium
}

// Headless Chromium with a profile in the app's throwaway home; every request it makes carries the test
// bridge's token, so the real front end runs against the app.
export function openChromium(chromium, app, options = {}) {
  return chromium.launchPersistentContext(path.join(app.home.root, 'chromium'), {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required', '--mute-audio'],
    extraHTTPHeaders: { 'X-Zembra-Test-Token': app.bridge.token },
    ...options,
  })
}
