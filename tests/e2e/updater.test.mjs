// Updates end to end: the real app, pointed at the contract service, which serves the manifest and a package
// signed with the tests' update key. Driven through the test bridge: no newer version gives null, a newer one
// is announced with "update-available", a package with one byte changed is refused before anything is unpacked,
// and the signed package reaches the install, which refuses a program that does not run from a version folder.
//
// usage: node updater.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { deadline, readLog, runSteps, skip, startApp } from './harness.mjs'
import { startOnlineService } from './online_service.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node updater.test.mjs <path to zembra>')
  process.exit(2)
}
deadline(120)
const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), '../fixtures/updater')
const packageBytes = fs.readFileSync(path.join(fixtures, 'zembra-0.9.3.tar.gz'))
const signature = fs.readFileSync(path.join(fixtures, 'zembra-0.9.3.tar.gz.minisig'), 'utf8')

const service = await startOnlineService()
const app = await startApp(zembra, { prepare: () => ({ ZEMBRA_SERVICE_URL: service.base }) })
const { bridge, home } = app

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
// Everything below the app's home that an install could have written.
const versionFolders = () => fs.readdirSync(home.root, { recursive: true }).filter((name) => /versions|0\.9\.3/.test(name))

const probe = await bridge.ipc('check_for_update')
if (probe.status !== 200 && String(probe.value).includes('not available')) skip('this build carries no update key')

const ok = await runSteps(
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
      await offer('0.9.3', 'zembra-0.9.3.tar.gz', 'Squads <b>now</b> & more')
      const events = await bridge.events()
      const found = await bridge.call('check_for_update')
      assert.deepEqual(found, { version: '0.9.3', notes: 'Squads <b>now</b> & more' })
      assert.deepEqual(await events.next('update-available'), found)
      await events.close()
      assert.deepEqual(await bridge.call('pending_update'), found)
    }],

    ['a package with one byte changed is refused before anything is unpacked', async () => {
      const flipped = Buffer.from(packageBytes)
      flipped[flipped.length >> 1] ^= 0x01
      await serve('zembra-0.9.3.tar.gz', flipped)
      const reply = await bridge.ipc('install_update')
      assert.equal(reply.status, 400, reply.text)
      assert.match(reply.value, /^Download failed: /)
      assert.deepEqual(versionFolders(), [])
      assert.deepEqual(await bridge.call('pending_update'), { version: '0.9.3', notes: 'Squads <b>now</b> & more' })
    }],

    ['the signed package reaches the install, which needs the app to run from a version folder', async () => {
      await serve('zembra-0.9.3.tar.gz', packageBytes)
      const events = await bridge.events()
      const reply = await bridge.ipc('install_update')
      assert.equal(reply.status, 400, reply.text)
      assert.match(reply.value, /^Install failed: Zembra! runs from /)
      assert.equal(await events.next('update-progress'), 'downloading')
      assert.equal(await events.next('update-progress'), 'installing')
      await events.close()
      assert.deepEqual(versionFolders(), [])
      // The app goes on as it was.
      assert.equal((await bridge.ipc('get_status')).status, 200)
    }],

    ['an offer withdrawn clears the pending update', async () => {
      await offer('0.9.1', 'zembra-0.9.3.tar.gz')
      assert.equal(await bridge.call('check_for_update'), null)
      assert.equal(await bridge.call('pending_update'), null)
    }],
  ],
  {
    diagnostics: async () => {
      const requests = await service.requests().catch(() => [])
      const seen = requests.map((r) => `${r.method} ${r.target}`).join('\n')
      return `--- service requests ---\n${seen}\n--- app output ---\n${app.output()}\n--- app log ---\n${readLog(home)}`
    },
  },
)

await service.stop()
await app.stop()
process.exit(ok ? 0 : 1)
