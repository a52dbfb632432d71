// The control endpoint of the running app as a Stream Deck plugin meets it (control.json, the token, the
// routes, many idle connections, a save while the app records, the toggles, Quit), the Stream Deck commands of
// the settings page, and the Discord presence while a game window is in front.
//
// usage: node integrations.test.mjs <path to zembra> <path to fake_window> <path to discord_peer>
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import {
  deadline, requireDesktopSession, runSteps, sleep, startApp, track, visibleWindows, waitFor, waitForFootage,
} from './harness.mjs'

const [zembra, fakeWindow, discordPeer] = process.argv.slice(2)
if (![zembra, fakeWindow, discordPeer].every((p) => p && fs.existsSync(p))) {
  console.error('usage: node integrations.test.mjs <path to zembra> <path to fake_window> <path to discord_peer>')
  process.exit(2)
}
requireDesktopSession()
deadline(150)

const PLUGIN = 'app.zembra.streamdeck'

// One request as raw bytes; the reply as the server sent it before it closed the connection.
function rawRequest(port, text, { timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1')
    const chunks = []
    const timer = setTimeout(() => {
      socket.destroy()
      reject(new Error(`no reply within ${timeoutMs} ms to ${JSON.stringify(text.slice(0, 40))}`))
    }, timeoutMs)
    socket.on('connect', () => socket.write(text))
    socket.on('data', (chunk) => chunks.push(chunk))
    socket.on('error', () => {})
    socket.on('close', () => {
      clearTimeout(timer)
      const reply = Buffer.concat(chunks).toString('utf8')
      const [headText, ...rest] = reply.split('\r\n\r\n')
      const body = rest.join('\r\n\r\n')
      const status = Number(/^HTTP\/1\.1 (\d+) /.exec(headText)?.[1] ?? 0)
      const length = Number(/\r\nContent-Length: (\d+)/.exec(headText)?.[1] ?? -1)
      resolve({ status, headText, body, json: body ? JSON.parse(body) : undefined, length, raw: reply })
    })
  })
}

const request = (port, line, headers = []) => rawRequest(port, `${line}\r\n${headers.map((h) => `${h}\r\n`).join('')}\r\n`)

const threadsOf = (pid) => fs.readdirSync(`/proc/${pid}/task`).length

const snipWindows = () => visibleWindows('Zembra! screenshot')

// The fake Discord client in the app's runtime folder; what it received, line by line.
const discord = { frames: [], closed: 0 }
function startDiscord(folder) {
  const peer = spawn(discordPeer, [folder, '0'], { stdio: ['ignore', 'pipe', 'inherit'] })
  track(peer, 'discord_peer')
  let buffer = ''
  peer.stdout.on('data', (chunk) => {
    buffer += chunk.toString('utf8')
    let end
    while ((end = buffer.indexOf('\n')) >= 0) {
      const line = JSON.parse(buffer.slice(0, end))
      buffer = buffer.slice(end + 1)
      if (line.payload !== undefined) discord.frames.push({ ...line, message: JSON.parse(line.payload) })
      if (line.closed !== undefined) discord.closed = line.closed
    }
  })
}

const app = await startApp(zembra, {
  args: ['--minimized'],
  prepare: (home) => {
    startDiscord(home.runtime)
    // A fake file manager, so that nothing real is opened.
    const bin = path.join(home.root, 'bin')
    fs.mkdirSync(bin, { recursive: true })
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 })
    return { PATH: `${bin}:${process.env.PATH}` }
  },
})
const { bridge, home } = app
const controlFile = path.join(home.roaming, 'control.json')
let port, token
const withToken = () => [`X-Zembra-Token: ${token}`]
// A build without the clip library cannot save; the save routes are then checked only for their failure.
const hasClipLibrary = async () => (await bridge.ipc('list_clips', {})).status === 200

const passed = await runSteps([
  ['control.json is private and names this run\'s port and token', async () => {
    await waitFor('control.json', () => fs.existsSync(controlFile))
    assert.equal(fs.statSync(controlFile).mode & 0o777, 0o600)
    const text = fs.readFileSync(controlFile, 'utf8')
    const info = JSON.parse(text)
    assert.deepEqual(Object.keys(info), ['pid', 'port', 'token', 'version'])
    assert.equal(text, JSON.stringify(info), 'compact, without a line end')
    assert.equal(info.pid, app.child.pid)
    assert.match(info.token, /^[0-9a-f]{48}$/)
    assert.equal(info.version, '0.9.2')
    ;({ port, token } = info)
    assert.match(app.log(), new RegExp(`\\[control\\] Stream Deck link on 127\\.0\\.0\\.1:${port}\\n`))
  }],

  ['/state with the token gives the five keys; the header name in any case, its value trimmed', async () => {
    const reply = await request(port, 'GET /state HTTP/1.1', [`x-ZEMBRA-token:   ${token}  `])
    assert.equal(reply.status, 200, reply.raw)
    assert.deepEqual(Object.keys(reply.json), ['game', 'mic', 'paused', 'recording', 'sound'])
    assert.deepEqual(reply.json, { game: null, mic: false, paused: false, recording: false, sound: false })
    assert.match(reply.headText, /\r\nContent-Type: application\/json\r\n/)
    assert.match(reply.headText, /\r\nConnection: close$/)
    assert.equal(reply.length, Buffer.byteLength(reply.body))
  }],

  ['a wrong token is 401, an Origin header 403, anything else 404', async () => {
    const cases = [
      ['GET /state HTTP/1.1', ['X-Zembra-Token: nope'], 401, 'Wrong token'],
      ['GET /state HTTP/1.1', [`X-Zembra-Token: ${token.toUpperCase()}`], 401, 'Wrong token'],
      ['GET /state HTTP/1.1', [], 401, 'Wrong token'],
      ['GET /state HTTP/1.1', [...withToken(), 'Origin: http://localhost'], 403, 'Not from a web page'],
      ['GET /state HTTP/1.1', ['X-Zembra-Token: nope', 'Origin: null'], 403, 'Not from a web page'],
      ['GET /nowhere HTTP/1.1', withToken(), 404, 'Not found'],
      ['GET /state?x HTTP/1.1', withToken(), 404, 'Not found'],
      ['POST /state HTTP/1.1', withToken(), 404, 'Not found'],
    ]
    for (const [line, headers, status, error] of cases) {
      const reply = await request(port, line, headers)
      assert.equal(reply.status, status, `${line} ${headers}: ${reply.raw}`)
      assert.deepEqual(reply.json, { error }, line)
    }
  }],

  ['300 idle connections take no threads, and /state still answers within 6 s', async () => {
    const before = threadsOf(app.child.pid)
    const idle = []
    for (let i = 0; i < 300; i++) {
      const socket = net.connect(port, '127.0.0.1')
      socket.on('error', () => {})
      idle.push(socket)
    }
    await Promise.all(idle.map((s) => new Promise((resolve) => {
      s.once('connect', resolve)
      s.once('close', resolve)
    })))
    await sleep(200)
    const during = threadsOf(app.child.pid)
    // The app's own threads come and go a little; a thread per connection would add 300.
    assert.ok(during < before + 20, `threads went from ${before} to ${during}`)
    const asked = Date.now()
    const reply = await request(port, 'GET /state HTTP/1.1', withToken())
    assert.equal(reply.status, 200)
    assert.ok(Date.now() - asked < 6000, `/state took ${Date.now() - asked} ms`)
    for (const s of idle) s.destroy()
  }],

  ['a head that grows past 16 KiB gets no reply', async () => {
    const reply = await rawRequest(port, `GET /state HTTP/1.1\r\nX-Zembra-Token: ${token}\r\nX-Pad: ${'a'.repeat(20000)}`)
    assert.equal(reply.raw, '')
  }],

  ['two toggles return alternating values and /state follows them', async () => {
    const events = await bridge.events()
    try {
      const first = await request(port, 'POST /toggle/mic HTTP/1.1', withToken())
      assert.deepEqual(first.json, { ok: true, on: true }, first.raw)
      assert.equal((await events.next('settings-changed')).record_mic, true)
      const second = await request(port, 'POST /toggle/mic HTTP/1.1', withToken())
      assert.deepEqual(second.json, { ok: true, on: false })
      assert.equal((await request(port, 'GET /state HTTP/1.1', withToken())).json.mic, false)
      const sound = await request(port, 'POST /toggle/sound HTTP/1.1', withToken())
      assert.deepEqual(sound.json, { ok: true, on: true })
      assert.equal((await request(port, 'GET /state HTTP/1.1', withToken())).json.sound, true)
      assert.equal((await bridge.call('get_settings')).record_system_audio, true)
      await request(port, 'POST /toggle/sound HTTP/1.1', withToken())
    } finally {
      await events.close()
    }
  }],

  ['/snip opens the area screenshot and answers at once', async () => {
    const reply = await request(port, 'POST /snip HTTP/1.1', withToken())
    assert.deepEqual(reply.json, { ok: true }, reply.raw)
    await waitFor('the screenshot window', () => snipWindows().length === 1, { timeoutMs: 15000 })
    await bridge.call('snip_close')
    await waitFor('the window to close', () => snipWindows().length === 0)
  }],

  ['/screenshot answers once the picture is saved', async () => {
    const reply = await request(port, 'POST /screenshot HTTP/1.1', withToken())
    assert.deepEqual(reply.json, { ok: true }, reply.raw)
    const folder = path.join((await bridge.call('get_settings')).output_dir, 'Screenshots')
    const shots = fs.readdirSync(folder).filter((name) => name.endsWith('.png'))
    assert.equal(shots.length, 1, `${shots}`)
    assert.equal(fs.readFileSync(path.join(folder, shots[0])).subarray(1, 4).toString('latin1'), 'PNG')
  }],

  ['with a game in front and the replay on, Discord shows "Clipping" the game', async () => {
    // A window run from a Steam library is a game.
    const exe = path.join(home.root, 'library/steamapps/common/Foo/Foo-Win64-Shipping.exe')
    fs.mkdirSync(path.dirname(exe), { recursive: true })
    fs.copyFileSync(fakeWindow, exe)
    fs.chmodSync(exe, 0o755)
    track(spawn(exe, ['--title', 'Foo Bar - Chapter 2', '--size', '320x200'], { stdio: 'ignore' }), 'game window')
    await bridge.call('start_recording')
    // The presence looks every 15 s.
    await waitFor('the activity', () => discord.frames.length >= 2, { timeoutMs: 40000, intervalMs: 200 })
    const [handshake, activity] = discord.frames
    assert.equal(handshake.op, 0)
    assert.deepEqual(Object.keys(handshake.message), ['client_id', 'v'])
    assert.match(handshake.message.client_id, /^\d{19}$/)
    assert.equal(activity.op, 1)
    assert.equal(activity.message.nonce, '1')
    assert.equal(activity.message.cmd, 'SET_ACTIVITY')
    assert.equal(activity.message.args.pid, app.child.pid)
    const shown = activity.message.args.activity
    assert.equal(shown.details, 'Clipping Foo Bar')
    assert.ok(Math.abs(shown.timestamps.start - Date.now() / 1000) < 60, `started ${shown.timestamps.start}`)
    assert.deepEqual(shown.assets, { large_image: 'logo', large_text: 'Zembra!' })
  }],

  ['stopping the replay clears the activity and closes the connection', async () => {
    await bridge.call('stop_recording')
    await waitFor('the clearing message', () => discord.frames.length >= 3, { timeoutMs: 25000, intervalMs: 200 })
    const clear = discord.frames[2].message
    assert.equal(clear.nonce, '2')
    assert.equal(clear.args.activity, null)
    await waitFor('the connection to close', () => discord.closed === 1)
  }],

  ['/save while the replay is off answers 500 with the save\'s sentence', async () => {
    const reply = await request(port, 'POST /save HTTP/1.1', withToken())
    assert.equal(reply.status, 500, reply.raw)
    assert.match(reply.headText, /^HTTP\/1\.1 500 Error\r\n/)
    if (await hasClipLibrary()) assert.deepEqual(reply.json, { error: 'Instant replay is off. Turn it on first.' })
    else assert.equal(typeof reply.json.error, 'string')
  }],

  ['/save while the app records saves a clip', async () => {
    if (!(await hasClipLibrary())) {
      console.log('skip /save while the app records: this build has no clip library')
      return
    }
    await bridge.call('start_recording')
    await waitFor('the replay to record', async () => (await request(port, 'GET /state HTTP/1.1', withToken())).json.recording)
    await waitForFootage(bridge, 3)
    const reply = await request(port, 'POST /save HTTP/1.1', withToken())
    assert.equal(reply.status, 200, reply.raw)
    assert.deepEqual(Object.keys(reply.json), ['name', 'ok'])
    assert.equal(reply.json.ok, true)
    const settings = await bridge.call('get_settings')
    // The game in front gives the clip its game's folder.
    const found = fs.readdirSync(settings.output_dir, { recursive: true }).map(String)
    const clip = found.find((file) => path.basename(file) === `${reply.json.name}.mp4`)
    assert.ok(clip, `${reply.json.name}.mp4 among ${found}`)
    assert.ok(fs.statSync(path.join(settings.output_dir, clip)).size > 10000)
  }],

  ['streamdeck_info reads the Stream Deck folder, a manifest with a byte-order mark included', async () => {
    assert.deepEqual(await bridge.call('streamdeck_info'), { app_found: false, installed: null, bundled: '1.0.0.0' })
    const plugin = path.join(home.config, 'Elgato/StreamDeck/Plugins', `${PLUGIN}.sdPlugin`)
    fs.mkdirSync(plugin, { recursive: true })
    fs.writeFileSync(path.join(plugin, 'manifest.json'), '\uFEFF{"Version":"1.0.0.0","Name":"Zembra!"}')
    const info = await bridge.call('streamdeck_info')
    assert.deepEqual(Object.keys(info), ['app_found', 'installed', 'bundled'])
    assert.deepEqual(info, { app_found: true, installed: '1.0.0.0', bundled: '1.0.0.0' })
  }],

  ['streamdeck_install says the plugin is missing from this install', async () => {
    const { status, value } = await bridge.ipc('streamdeck_install', {})
    assert.equal(status, 400)
    assert.equal(value, 'The Stream Deck plugin is missing from this install')
    assert.doesNotMatch(app.log(), /\[streamdeck\]/)
  }],

  ['Quit removes control.json and closes the endpoint', async () => {
    await bridge.request('POST', '/test/tray/quit', { body: '' }).then((res) => res.arrayBuffer(), () => {})
    const exit = await Promise.race([app.exited, sleep(15000).then(() => null)])
    assert.deepEqual(exit, { code: 0, signal: null })
    assert.equal(fs.existsSync(controlFile), false)
    await assert.rejects(rawRequest(port, 'GET /state HTTP/1.1\r\n\r\n', { timeoutMs: 2000 }).then((r) => {
      if (r.raw === '') throw new Error('refused')
      return r
    }))
  }],
], { diagnostics: () => app.log() })

await app.stop()
process.exit(passed ? 0 : 1)
