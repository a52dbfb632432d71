// A squad moment across two users' apps: two real apps (two homes), both pointed at the contract service and
// both recording, with one game window in front of both. Ace's app saves a squad clip (the control endpoint's
// squad request, as the Squad Clip key does); Bob's app hears of it through its squad feed and saves the same
// moment, tagged with it and with Ace's name.
//
// usage: node squads.test.mjs <path to zembra> <path to fake_window>
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { deadline, requireDesktopSession, runSteps, startApp, track, waitFor, waitForFootage } from './harness.mjs'
import { startOnlineService } from './online_service.mjs'

const [zembra, fakeWindow] = process.argv.slice(2)
if (![zembra, fakeWindow].every((p) => p && fs.existsSync(p))) {
  console.error('usage: node squads.test.mjs <path to zembra> <path to fake_window>')
  process.exit(2)
}
requireDesktopSession()
deadline(170)
const service = await startOnlineService()
await service.control('users', { id: 'u2', name: 'Bob' })

// One user's app: a browser script for the login, the service's address, the feed's pauses at a hundredth.
async function userApp() {
  return startApp(zembra, {
    prepare: (home) => {
      const bin = path.join(home.root, 'bin')
      fs.mkdirSync(bin, { recursive: true })
      fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexec curl -s -L -o /dev/null "$1"\n', { mode: 0o755 })
      return { PATH: `${bin}:${process.env.PATH}`, ZEMBRA_SERVICE_URL: service.base, ZEMBRA_TIME_SCALE: '0.01' }
    },
  })
}

// One request to the app's control endpoint; the reply's JSON.
function control(home, requestLine) {
  const { port, token } = JSON.parse(fs.readFileSync(path.join(home.roaming, 'control.json'), 'utf8'))
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1')
    let raw = ''
    socket.on('connect', () => socket.write(`${requestLine}\r\nX-Zembra-Token: ${token}\r\n\r\n`))
    socket.on('data', (chunk) => (raw += chunk))
    socket.on('end', () => resolve(JSON.parse(raw.slice(raw.indexOf('\r\n\r\n') + 4))))
    socket.on('error', reject)
  })
}

const ace = await userApp()
const bob = await userApp()
const aceEvents = await ace.bridge.events()
const bobEvents = await bob.bridge.events()
let code, aceClip

const ok = await runSteps(
  [
    ['Ace and Bob log in and form a squad', async () => {
      await service.control('login', { user: 'u1' })
      assert.equal((await ace.bridge.call('account_login', { provider: 'discord' })).name, 'Ace')
      await service.control('login', { user: 'u2' })
      assert.equal((await bob.bridge.call('account_login', { provider: 'discord' })).name, 'Bob')
      const squad = await ace.bridge.call('squad_create')
      assert.equal(squad.owner, true)
      code = squad.code
      const joined = await bob.bridge.call('squad_join', { code })
      assert.deepEqual(joined.members.map((m) => m.name), ['Ace', 'Bob'])
      assert.equal((await ace.bridge.call('squad_get')).members.length, 2)
    }],

    ['both play the same game with the replay on', async () => {
      const exe = path.join(ace.home.root, 'library/steamapps/common/Foo/Foo-Win64-Shipping.exe')
      fs.mkdirSync(path.dirname(exe), { recursive: true })
      fs.copyFileSync(fakeWindow, exe)
      fs.chmodSync(exe, 0o755)
      track(spawn(exe, ['--title', 'Foo Bar - Chapter 2', '--size', '320x200'], { stdio: 'ignore' }), 'game window')
      await ace.bridge.call('start_recording')
      await bob.bridge.call('start_recording')
      for (const app of [ace, bob]) {
        await waitFor('the replay to record', async () => (await control(app.home, 'GET /state HTTP/1.1')).recording,
          { timeoutMs: 30000, intervalMs: 200 })
        await waitFor('the game in front', async () => (await control(app.home, 'GET /state HTTP/1.1')).game === 'Foo Bar',
          { timeoutMs: 30000, intervalMs: 200 })
      }
      // A few seconds of footage in both, so both saves have something to cut.
      for (const app of [ace, bob]) await waitForFootage(app.bridge, 3)
      // Both feeds have had their first answer in the squad, so the next moment is news to them.
      await waitFor('both feeds to follow the squad', async () => {
        const following = (await service.requests('/api/squad/events')).filter((r) => /after=/.test(r.query))
        return new Set(following.map((r) => r.headers.authorization)).size === 2
      }, { timeoutMs: 20000, intervalMs: 200 })
    }],

    ['Ace\'s squad clip is told to the squad and tagged with its moment', async () => {
      const reply = await control(ace.home, 'POST /squad HTTP/1.1')
      assert.equal(reply.ok, true, JSON.stringify(reply))
      let saved = await aceEvents.next('clip-saved', 30000)
      if (!saved.moment) saved = await aceEvents.next('clip-saved', 30000)
      assert.equal(saved.name, reply.name)
      assert.match(saved.moment, /^moment-\d+$/)
      assert.equal(saved.squad_from, null)
      aceClip = saved
      const told = await service.requests('/api/squad/clip')
      assert.equal(told.length, 1)
      assert.equal(told[0].json.game, 'Foo Bar')
    }],

    ['Bob\'s app saves the same moment, from Ace', async () => {
      const saved = await bobEvents.next('clip-saved', 30000)
      assert.equal(saved.moment, aceClip.moment)
      assert.equal(saved.squad_from, 'Ace')
      assert.equal(saved.game, 'Foo Bar')
      assert.ok(fs.statSync(saved.path).size > 1000)
      assert.match(bob.log(), /\[clip\] saved .*Foo Bar/)
    }],
  ],
  { diagnostics: () => `--- Ace\n${ace.log()}\n--- Bob\n${bob.log()}` },
)

await aceEvents.close()
await bobEvents.close()
await ace.stop()
await bob.stop()
await service.stop()
process.exit(ok ? 0 : 1)
