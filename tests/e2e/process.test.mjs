// The app as a process on the desktop: first start, start-up decisions about the main window, single instance,
// the tray hint (and a notification body escaped for the server's markup; the app's own toast where the desktop
// shows no notifications), global hotkeys (pressed, held, and held by another program), a settings file that
// cannot be used, the tray icon's folder, start at login, a settings file that cannot be written, and the
// diagnostic report.
//
// usage: node process.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import {
  QUIET_SETTINGS, VERSION, deadline, makeHome, readBridgeInfo, bridgeClient, requireDesktopSession, runSteps, sleep,
  track, stopProcess, visibleWindows, waitFor, watchNotifications,
} from './harness.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node process.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(170)

// Desktop notifications as they go over the session bus.
const notifications = watchNotifications()

// Only mapped windows: the tray icon's stand-in window carries the same title but is never shown.
const mainWindows = () => visibleWindows('Zembra!')

async function launch(home, args = []) {
  // A run before this one in the same home left its bridge's address behind.
  fs.rmSync(path.join(home.local, 'test-bridge.json'), { force: true })
  const child = spawn(zembra, args, { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] })
  const { exited, output } = track(child, 'zembra')
  const info = await readBridgeInfo(home, exited).catch(async (error) => {
    console.error(output())
    throw error
  })
  return { child, exited, bridge: bridgeClient(info), log: () => fs.readFileSync(path.join(home.local, 'logs/zembra.log'), 'utf8'),
           stop: () => stopProcess(child, exited) }
}

// The heights of the app's toast windows on the screen now.
function toastHeights() {
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', timeout: 20000 })
  return tree.split('\n').filter((line) => line.includes('("ZembraOverlay" "ZembraOverlay")'))
    .map((line) => Number(/\)\s+(\d+)x(\d+)[+-]/.exec(line)?.[2] ?? 0))
}

const settingsOf = (home) => JSON.parse(fs.readFileSync(path.join(home.roaming, 'settings.json'), 'utf8'))
const current = { ...QUIET_SETTINGS, last_version: VERSION }

const passed = await runSteps([
  ['a first start writes the settings with 42 keys, the counters and the start line; it shows the window', async () => {
    const home = makeHome(null)
    const app = await launch(home)
    try {
      await waitFor('the main window', () => mainWindows().length === 1)
      const settings = settingsOf(home)
      assert.equal(Object.keys(settings).length, 42)
      assert.equal(Object.keys(settings)[0], 'clip_seconds')
      assert.equal(settings.last_version, VERSION)
      assert.equal(fs.readFileSync(path.join(home.roaming, 'stats.json'), 'utf8'), '{"saved":0,"night":0,"early":0}')
      assert.match(app.log().split('\n')[0], new RegExp(`^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Zembra! ${VERSION} starting$`))
      assert.equal((await app.bridge.call('take_just_updated')), null)
      // Start at login is on by default.
      const entry = fs.readFileSync(path.join(home.config, 'autostart/zembra.desktop'), 'utf8')
      assert.match(entry, /^Exec=".*zembra" --minimized$/m)
    } finally {
      await app.stop()
    }
  }],
  ['"--minimized" shows no window; a version change shows it and tells the user once', async () => {
    const home = makeHome(current)
    let app = await launch(home, ['--minimized'])
    await sleep(1500)
    assert.equal(mainWindows().length, 0)
    await app.stop()

    fs.writeFileSync(path.join(home.roaming, 'settings.json'), JSON.stringify({ ...current, last_version: '0.9.1' }))
    app = await launch(home, ['--minimized'])
    try {
      await waitFor('the main window', () => mainWindows().length === 1)
      assert.ok(app.log().includes(`[updates] now running ${VERSION}\n`), app.log())
      assert.equal(await app.bridge.call('take_just_updated'), VERSION)
      assert.equal(await app.bridge.call('take_just_updated'), null)
      await waitFor('the update notice', () => notifications.some((n) => n.summary === 'Zembra! updated' &&
        n.body === `You're on ${VERSION} now. Open the app to see what's new.`))
    } finally {
      await app.stop()
    }

    // After an update the updater installed on its own, the window follows the command line.
    fs.writeFileSync(path.join(home.roaming, 'settings.json'), JSON.stringify({ ...current, last_version: '0.9.1' }))
    fs.writeFileSync(path.join(home.roaming, 'auto-updated'), '')
    app = await launch(home, ['--minimized'])
    await sleep(1500)
    assert.equal(mainWindows().length, 0)
    assert.equal(fs.existsSync(path.join(home.roaming, 'auto-updated')), false)
    await app.stop()
  }],
  ['a second launch only shows the first one\'s window; closing it keeps the app and hints once', async () => {
    const home = makeHome(current)
    const app = await launch(home, ['--minimized'])
    try {
      await sleep(1000)
      assert.equal(mainWindows().length, 0)
      const second = spawn(zembra, ['--minimized'], { env: home.env, stdio: 'ignore' })
      const { exited } = track(second, 'second zembra')
      const result = await exited
      assert.deepEqual(result, { code: 0, signal: null })
      await waitFor('the first instance\'s window', () => mainWindows().length === 1)

      const before = notifications.length
      await app.bridge.request('POST', '/test/close/main', { body: '' })
      await waitFor('the window to close', () => mainWindows().length === 0)
      await waitFor('the tray hint', () => notifications.slice(before).some((n) =>
        n.summary === 'Zembra! is still running' && n.body === 'It keeps recording in the tray. Press F8 to save a clip.'))
      assert.equal(settingsOf(home).tray_hint_shown, true)
      assert.equal(app.child.exitCode, null, 'the app keeps running in the tray')

      await app.bridge.request('POST', '/test/tray/open', { body: '' })
      await waitFor('the window again', () => mainWindows().length === 1)
      const hints = notifications.length
      await app.bridge.request('POST', '/test/close/main', { body: '' })
      await waitFor('the window to close', () => mainWindows().length === 0)
      await sleep(800)
      assert.equal(notifications.slice(hints).filter((n) => n.summary === 'Zembra! is still running').length, 0)
    } finally {
      await app.stop()
    }
  }],
  ['a notification body goes to a server that reads markup escaped, so it shows as written', async () => {
    // dunst, like most servers, reads markup in the body; the hint names the save key as the settings hold it.
    const home = makeHome({ ...current, hotkey: 'Ctrl+<b>&' })
    const app = await launch(home, ['--minimized'])
    try {
      await app.bridge.request('POST', '/test/tray/open', { body: '' })
      await waitFor('the main window', () => mainWindows().length === 1)
      const before = notifications.length
      await app.bridge.request('POST', '/test/close/main', { body: '' })
      await waitFor('the tray hint', () => notifications.slice(before).some((n) => n.summary === 'Zembra! is still running'))
      const hint = notifications.slice(before).find((n) => n.summary === 'Zembra! is still running')
      assert.equal(hint.body, 'It keeps recording in the tray. Press Ctrl+&lt;b&gt;&amp; to save a clip.')
    } finally {
      await app.stop()
    }
  }],
  ['hotkeys: each key starts its action once, also when held; keys another program holds are reported', async () => {
    const home = makeHome(current)
    const app = await launch(home, ['--minimized'])
    try {
      const status = await app.bridge.call('get_status')
      assert.equal(status.error, '')
      const count = (text) => app.log().split('\n').filter((l) => l.includes(text)).length
      const presses = [
        ['F8', '[hotkey] Hotkey pressed'],
        ['F9', '[hotkey] Squad Clip key pressed'],
        ['F7', '[hotkey] Screenshot key pressed'],
        ['Print', '[hotkey] Screenshot area key pressed'],
      ]
      for (const [key, line] of presses) {
        execFileSync('xdotool', ['key', key])
        await waitFor(line, () => count(line) === 1)
      }
      await waitFor('the two save attempts', () => count('[clip] save failed:') === 2)

      // Held for well over the display's auto-repeat delay, the save key still acts once, on the press.
      execFileSync('xdotool', ['keydown', 'F8'])
      await waitFor('the held key\'s save', () => count('[hotkey] Hotkey pressed') === 2)
      await sleep(1500)
      execFileSync('xdotool', ['keyup', 'F8'])
      await sleep(800)
      assert.equal(count('[hotkey] Hotkey pressed'), 2)
      assert.equal(count('[clip] save failed:'), 3)
      for (const [, line] of presses.slice(1)) assert.equal(count(line), 1, line)

      // A second app with a home and runtime folder of its own finds every key taken by the first.
      const other = makeHome(current)
      const rival = await launch(other, ['--minimized'])
      try {
        const error = (await rival.bridge.call('get_status')).error
        assert.equal(error, [
          'Hotkey "F8": another program already uses this key',
          'Squad Clip key "F9": another program already uses this key',
          'Screenshot key "F7": another program already uses this key',
          'Screenshot area key "PrintScreen": another program already uses this key',
        ].join('. '))
        assert.match(rival.log(), /\[hotkey\] Squad Clip key F9: another program already uses this key/)
        // The settings page finds each reason under its key.
        const taken = 'another program already uses this key'
        assert.deepEqual(await rival.bridge.call('hotkey_errors'),
          { hotkey: taken, screenshot_hotkey: taken, snip_hotkey: taken, squad_hotkey: taken })
      } finally {
        await rival.stop()
      }
    } finally {
      await app.stop()
    }
  }],
  ['with nothing on the desktop to show tray icons the user is told once how to reach the app', async () => {
    // The test session has no StatusNotifier watcher and openbox no system tray.
    const watcher = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus',
      '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', 'string:org.kde.StatusNotifierWatcher'], { encoding: 'utf8' })
    assert.match(watcher, /boolean false/)
    const home = makeHome(current)
    const before = notifications.length
    const app = await launch(home, ['--minimized'])
    try {
      const told = (n) => n.summary === 'Zembra! has no tray icon here'
      await waitFor('the notice', () => notifications.slice(before).some(told), { timeoutMs: 20000 })
      assert.deepEqual(notifications.slice(before).filter(told).map((n) => n.body),
        ['It keeps recording in the background. Press F8 to save a clip, and start Zembra! again to open its window.'])
      assert.match(app.log(), /\[tray\] this desktop shows no tray icons \(no StatusNotifier host, no system tray\)/)
      // Once per run: closing the window it was told about says nothing more of the tray.
      await app.bridge.request('POST', '/test/tray/open', { body: '' })
      await waitFor('the main window', () => mainWindows().length === 1)
      await app.bridge.request('POST', '/test/close/main', { body: '' })
      await waitFor('the window to close', () => mainWindows().length === 0)
      await sleep(800)
      assert.equal(notifications.slice(before).filter(told).length, 1)
    } finally {
      await app.stop()
    }
  }],
  ['where the desktop shows no notifications either, the same hint comes in the app\'s own toast, whole', async () => {
    // A session bus of this step's own, with no notification service on it, nor one it could start.
    const home = makeHome(current)
    const config = path.join(home.root, 'session-bus.conf')
    fs.writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${home.root}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`)
    const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'pipe'] })
    const busRun = track(bus, 'dbus-daemon')
    try {
      let printed = ''
      bus.stdout.on('data', (chunk) => { printed += chunk })
      home.env.DBUS_SESSION_BUS_ADDRESS = await waitFor('the bus address', () => printed.includes('\n') && printed.trim())
      const before = notifications.length
      const app = await launch(home, ['--minimized'])
      try {
        // The toast is up for a few seconds: it is looked for often. A one-line toast of another test on the shared
        // screen is 58 pixels high; this hint is longer than a line.
        await waitFor('a toast of more than one line', () => toastHeights().some((h) => h > 58), { timeoutMs: 30000, intervalMs: 50 })
        assert.match(app.log(), /\[notify\] failed \(Zembra! has no tray icon here\): /)
        assert.equal(notifications.slice(before).filter((n) => n.summary === 'Zembra! has no tray icon here').length, 0)
      } finally {
        await app.stop()
      }
    } finally {
      await stopProcess(bus, busRun.exited)
    }
  }],
  ['a settings file that cannot be used: the app starts on the defaults, says why and loses nothing', async () => {
    const home = makeHome(null)
    const file = path.join(home.roaming, 'settings.json')
    // A FIFO with no writer must not hold up the start.
    execFileSync('mkfifo', [file])
    let app = await launch(home, ['--minimized'])
    try {
      assert.match(app.log(), /\[settings\] settings\.json could not be read \(it is not a regular file\); started from the defaults and left the file as it is/)
      assert.ok(fs.statSync(file).isFIFO())
    } finally {
      await app.stop()
    }
    fs.rmSync(file)
    // Each refused file is kept under a name of its own.
    const refused = [['{"fps": 30.0}', 'settings.json.bad'], ['{"fps": "sixty"}', 'settings.json.bad.1']]
    for (const [text, keptAs] of refused) {
      fs.writeFileSync(file, text)
      app = await launch(home, ['--minimized'])
      try {
        assert.ok(app.log().includes(`; kept it as ${keptAs} and started from the defaults`), app.log())
        assert.equal(settingsOf(home).last_version, VERSION)
      } finally {
        await app.stop()
      }
    }
    for (const [text, keptAs] of refused) assert.equal(fs.readFileSync(path.join(home.roaming, keptAs), 'utf8'), text)
  }],
  ['without a runtime folder the tray icon goes to a folder of the app\'s own', async () => {
    const home = makeHome(current)
    const tmp = path.join(home.root, 'tmp')
    fs.mkdirSync(tmp)
    delete home.env.XDG_RUNTIME_DIR
    home.env.TMPDIR = tmp
    const app = await launch(home, ['--minimized'])
    try {
      await waitFor('the icon file', () => fs.existsSync(path.join(home.local, 'icons/zembra.png')))
      assert.deepEqual(fs.readdirSync(tmp).filter((name) => name.includes('zembra.desktop')), [])
    } finally {
      await app.stop()
    }
  }],
  ['settings: start at login follows the setting; a file that cannot be written changes nothing', async () => {
    const home = makeHome({ ...current, launch_on_startup: true })
    const app = await launch(home, ['--minimized'])
    try {
      const entry = path.join(home.config, 'autostart/zembra.desktop')
      await waitFor('the autostart entry', () => fs.existsSync(entry))
      const settings = await app.bridge.call('get_settings')
      assert.equal(await app.bridge.call('set_settings', { settings: { ...settings, launch_on_startup: false } }), null)
      assert.equal(fs.existsSync(entry), false)

      fs.rmSync(path.join(home.roaming, 'settings.json'))
      fs.mkdirSync(path.join(home.roaming, 'settings.json'))
      const before = await app.bridge.call('get_settings')
      const reply = await app.bridge.ipc('set_settings', { settings: { ...before, clip_seconds: 99 } })
      assert.equal(reply.status, 400)
      assert.equal(reply.value, 'Is a directory (os error 21)')
      assert.deepEqual(await app.bridge.call('get_settings'), before)
    } finally {
      await app.stop()
    }
  }],
  ['the diagnostic report with the replay off', async () => {
    const home = makeHome(current)
    const app = await launch(home, ['--minimized'])
    try {
      const report = await app.bridge.call('debug_info')
      const lines = report.split('\n')
      assert.equal(lines[0], `Zembra! ${VERSION}`)
      assert.match(lines[1], /^Linux /)
      assert.equal(lines[2], 'Recording: false | encoder: - | RAM buffer: 0 MB')
      assert.equal(lines[3], 'Last error: -')
      assert.match(report, /\n--- settings ---\n\{\n  "clip_seconds": 30,/)
      assert.match(report, new RegExp(`\\n--- log ---\\n[^\\n]* Zembra! ${VERSION} starting\\n`))
    } finally {
      await app.stop()
    }
  }],
])
process.exit(passed ? 0 : 1)
