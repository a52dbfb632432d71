// Updates end to end: the real app, pointed at the contract service, which serves the manifest and a package
// signed with the tests' update key. Driven through the test bridge.
//
// First the app runs from an install that can update itself (<home>/install/versions/0.9.2/bin/zembra, a link to
// the built program, and `current`): no newer version gives null, a newer one is announced with
// "update-available", a package with one byte changed is refused before anything is unpacked (and asked again,
// refused without a second download), and the signed package is installed: its program passes the check run,
// `current` moves and the app is replaced by the new version. Then the app runs from the build folder, which
// cannot update itself: the update is offered as one this copy cannot install (why, with its paths, goes to the
// log), and an install asked for all the same fails at once without downloading.
//
// usage: node updater.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { deadline, readLog, runSteps, skip, startApp } from './harness.mjs'
import { startOnlineService } from './online_service.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node updater.test.mjs <path to zembra>')
  process.exit(2)
}
deadline(170)
const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/updater')
const packageBytes = fs.readFileSync(path.join(fixtures, 'zembra-0.9.3.tar.gz'))
const signature = fs.readFileSync(path.join(fixtures, 'zembra-0.9.3.tar.gz.minisig'), 'utf8')
const NOTES = 'Squads <b>now</b> & more'

const service = await startOnlineService()
const serve = async (name, bytes) => {
  const res = await fetch(`${service.base}/_fake/files/${name}`, { method: 'PUT', body: bytes })
  assert.ok(res.ok, `the contract service refused ${name}: ${res.status}`)
}
const offer = (version, file, notes = null) =>
  serve('updates/latest.json', JSON.stringify({
    version,
    notes,
    pub_date: '2026-03-01T10:00:00Z',
    platforms: { 'linux-x86_64': { url: `${service.base}/${file}`, signature: Buffer.from(signature).toString('base64') } },
  }))
const packageRequests = async () => (await service.requests('/zembra-0.9.3.tar.gz')).length

// The built program placed in an install of its own: a hard link where the file system allows (the program is
// large), a copy elsewhere. The app finds its install from the path it was started by.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-install-'))
const installedProgram = path.join(root, 'versions', '0.9.2', 'bin', 'zembra')
fs.mkdirSync(path.dirname(installedProgram), { recursive: true })
try {
  fs.linkSync(zembra, installedProgram)
} catch {
  fs.copyFileSync(zembra, installedProgram)
  fs.chmodSync(installedProgram, 0o755)
}
fs.symlinkSync('versions/0.9.2', path.join(root, 'current'))

const app = await startApp(installedProgram, { prepare: () => ({ ZEMBRA_SERVICE_URL: service.base }) })
const { bridge } = app
const versions = () => fs.readdirSync(path.join(root, 'versions')).sort()

const probe = await bridge.ipc('check_for_update')
if (probe.status !== 200 && String(probe.value).includes('not available')) skip('this build carries no update key')

let ok = await runSteps(
  [
    ['the running version offered again: no update, nothing pending', async () => {
      await offer('0.9.2', 'zembra-0.9.3.tar.gz')
      assert.equal(await bridge.call('check_for_update'), null)
      assert.equal(await bridge.call('pending_update'), null)
      const [manifest] = (await service.requests('/updates/latest.json')).slice(-1)
      assert.match(manifest.headers['user-agent'], /^Zembra!?\//i)
      assert.equal(manifest.headers.authorization, undefined)
    }],

    ['a newer version is announced and pending', async () => {
      await offer('0.9.3', 'zembra-0.9.3.tar.gz', NOTES)
      const events = await bridge.events()
      const found = await bridge.call('check_for_update')
      assert.deepEqual(found, { version: '0.9.3', notes: NOTES, can_install: true })
      assert.deepEqual(await events.next('update-available'), found)
      await events.close()
      assert.deepEqual(await bridge.call('pending_update'), found)
    }],

    ['a package with one byte changed is refused before anything is unpacked, and not fetched again', async () => {
      const flipped = Buffer.from(packageBytes)
      flipped[flipped.length >> 1] ^= 0x01
      await serve('zembra-0.9.3.tar.gz', flipped)
      const before = await packageRequests()
      for (let click = 0; click < 2; click++) {
        const reply = await bridge.ipc('install_update')
        assert.equal(reply.status, 400, reply.text)
        assert.match(reply.value, /^Download failed: /)
      }
      assert.equal(await packageRequests(), before + 1)
      assert.deepEqual(versions(), ['0.9.2'])
      assert.equal(fs.readlinkSync(path.join(root, 'current')), 'versions/0.9.2')
      assert.deepEqual(await bridge.call('pending_update'), { version: '0.9.3', notes: NOTES, can_install: true })
    }],

    ['an offer withdrawn clears the pending update', async () => {
      await offer('0.9.1', 'zembra-0.9.3.tar.gz')
      assert.equal(await bridge.call('check_for_update'), null)
      assert.equal(await bridge.call('pending_update'), null)
    }],

    ['the signed package is installed and the new version takes the app over', async () => {
      await serve('zembra-0.9.3.tar.gz', packageBytes)
      // Another manifest (the notes changed), so the failure above no longer stands.
      await offer('0.9.3', 'zembra-0.9.3.tar.gz', 'Fixed')
      assert.deepEqual(await bridge.call('check_for_update'), { version: '0.9.3', notes: 'Fixed', can_install: true })
      // The app is replaced before it can answer.
      await bridge.ipc('install_update').catch(() => null)
      const ended = await app.exited
      assert.deepEqual(ended, { code: 0, signal: null })
      assert.match(app.output(), /Zembra! 0\.9\.3/)
      assert.equal(fs.readlinkSync(path.join(root, 'current')), 'versions/0.9.3')
      assert.deepEqual(versions(), ['0.9.2', '0.9.3'])
      assert.equal(fs.readFileSync(path.join(root, 'current', 'bin', 'zembra'), 'utf8'), '#!/bin/sh\necho "Zembra! 0.9.3"\n')
    }],
  ],
  {
    diagnostics: async () => {
      const requests = await service.requests().catch(() => [])
      const seen = requests.map((r) => `${r.method} ${r.target}`).join('\n')
      return `--- service requests ---\n${seen}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(app.home)}`
    },
  },
)
await app.stop()

// The same app run from where it was built: it cannot update itself.
const built = await startApp(zembra, { prepare: () => ({ ZEMBRA_SERVICE_URL: service.base }) })
ok = (await runSteps(
  [
    ['from the build folder the update is offered, and installing it fails at once without a download', async () => {
      await offer('0.9.3', 'zembra-0.9.3.tar.gz', NOTES)
      const events = await built.bridge.events()
      const offered = { version: '0.9.3', notes: NOTES, can_install: false }
      assert.deepEqual(await built.bridge.call('check_for_update'), offered)
      assert.deepEqual(await events.next('update-available'), offered)
      await events.close()
      assert.deepEqual(await built.bridge.call('pending_update'), offered)
      const why = readLog(built.home).split('\n').filter((l) => l.includes('[updates] 0.9.3 available; this copy of Zembra! cannot update itself'))
      assert.equal(why.length, 1, 'why, once, in the log')
      assert.ok(why[0].includes(fs.realpathSync(zembra)), `the log names where the app runs from: ${why[0]}`)
      const before = await packageRequests()
      const reply = await built.bridge.ipc('install_update')
      assert.equal(reply.status, 400, reply.text)
      assert.match(reply.value, /^Install failed: this copy of Zembra! cannot update itself; /)
      assert.equal(await packageRequests(), before)
      assert.equal((await built.bridge.ipc('get_status')).status, 200)
    }],
  ],
  {
    diagnostics: async () => `--- app output ---\n${built.output()}\n--- app log ---\n${readLog(built.home)}`,
  },
)) && ok

await service.stop()
await built.stop()
fs.rmSync(root, { recursive: true, force: true })
process.exit(ok ? 0 : 1)
