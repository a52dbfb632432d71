// Inputs that once ended or misled the running app, sent to the real program: nesting and stores that cannot
// be read, paths from outside the clips folder or that name no clip, a clips folder that is not a full path or
// not a folder of its own, the tray menu's own items, the recorder restart when settings change, and writes
// past a file-size limit.
//
// usage: node hardening.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import {
  QUIET_SETTINGS, deadline, descendants, readLog, requireDesktopSession, runSteps, sleep, startApp, waitFor,
} from './harness.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node hardening.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
deadline(150)

const deep = (levels, open, close) => open.repeat(levels) + close.repeat(levels)
const DEEP_ARRAY = deep(10000, '[', ']')
const NOT_IN_CLIPS = 'This file is not in the clips folder.'

// A fake file manager and browser that write down what they were asked to open.
function fakeOpeners(root) {
  const bin = path.join(root, 'bin')
  const record = path.join(root, 'opened')
  fs.mkdirSync(bin, { recursive: true })
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${record}'\n`, { mode: 0o755 })
  return {
    env: { PATH: `${bin}:${process.env.PATH}` },
    opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []),
  }
}

// The recorder's FFmpeg (the one that grabs the screen; probes come and go).
function ffmpegOf(app) {
  return descendants(app.child.pid).filter((pid) => {
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')
      return path.basename(args[0]) === 'ffmpeg' && args.includes('x11grab')
    } catch {
      return false
    }
  })
}

let openers = null
const app = await startApp(zembra, {
  args: ['--minimized'],
  settings: { ...QUIET_SETTINGS, output_dir: '' },
  prepare: (home) => {
    openers = fakeOpeners(home.root)
    fs.mkdirSync(home.local, { recursive: true })
    fs.writeFileSync(path.join(home.local, 'registry.json'), DEEP_ARRAY)
    return openers.env
  },
})
const { bridge, home } = app
const alive = async () => {
  assert.equal(app.child.exitCode, null, 'the app is still running')
  assert.equal((await bridge.ipc('get_status')).status, 200)
}
const refused = async (cmd, args, text) => {
  const reply = await bridge.ipc(cmd, args)
  assert.equal(reply.status, 400, `${cmd}: ${reply.text.slice(0, 200)}`)
  assert.equal(reply.value, text)
}

let clips = null
const ok = await runSteps(
  [
    ['a registry file nested 10,000 levels deep is kept as .bad and the app starts without it', async () => {
      assert.equal(fs.readFileSync(path.join(home.local, 'registry.json.bad'), 'utf8'), DEEP_ARRAY)
      // The start-up wrote its one value into a fresh store.
      const fresh = path.join(home.local, 'registry.json')
      assert.deepEqual(Object.keys(JSON.parse(fs.readFileSync(fresh, 'utf8'))), ['Control Panel\\Keyboard'])
      await alive()
    }],
    ['a stored empty clips folder gives way to the default, with one log line', async () => {
      clips = (await bridge.call('get_settings')).output_dir
      assert.ok(path.isAbsolute(clips) && clips.endsWith('Zembra!'), clips)
      assert.match(readLog(home), /\[settings\] the stored clips folder was refused \(The clips folder cannot be empty\.\); using \//)
      assert.equal(await bridge.call('open_clips_folder'), null)
      await waitFor('the clips folder opened', () => openers.opened().includes(clips))
    }],
    ['nested arguments through the test bridge are refused and the app lives on', async () => {
      for (const [cmd, body] of [
        ['get_status', DEEP_ARRAY],
        ['get_status', deep(100000, '{"a":', '}')],
        ['set_settings', `{"settings":${DEEP_ARRAY}}`],
        ['reveal_clip', `{"path":${deep(600, '[', ']')}}`],
      ]) {
        await refused(cmd, body, 'the call could not be read')
      }
      // 512 levels are still arguments; the command judges them as usual.
      await refused('reveal_clip', `{"path":${deep(511, '[', ']')}}`,
        'invalid args `path` for command `reveal_clip`: invalid type: sequence, expected path string')
      await alive()
    }],
    ['reveal_clip takes only files in the clips folder, and a refused one opens nothing', async () => {
      const before = openers.opened().length
      for (const bad of ['', 'clip.mp4', '/usr/bin/env', path.join(clips, '..', '..', '.bashrc'), '/']) {
        await refused('reveal_clip', { path: bad }, NOT_IN_CLIPS)
      }
      fs.mkdirSync(path.join(clips, 'Doom'), { recursive: true })
      fs.writeFileSync(path.join(clips, 'Doom', 'a.mp4'), 'clip')
      assert.equal(await bridge.call('reveal_clip', { path: path.join(clips, 'Doom', 'a.mp4') }), null)
      await waitFor('the clip\'s folder opened', () => openers.opened().length > before)
      await sleep(300)
      assert.deepEqual(openers.opened().slice(before), [path.join(clips, 'Doom')])
      await alive()
    }],
    ['clip commands take only clip files: folders, other files and NUL in a path are refused, and nothing moves', async () => {
      fs.writeFileSync(path.join(clips, 'notes.txt'), 'my notes')
      const clip = path.join(clips, 'Doom', 'a.mp4')
      for (const [cmd, extra] of [['delete_clip', {}], ['rename_clip', { name: 'moved' }], ['set_favorite', { favorite: true }]]) {
        await refused(cmd, { path: clips, ...extra }, NOT_IN_CLIPS)
        await refused(cmd, { path: path.join(clips, 'Doom'), ...extra }, 'This file is not a clip.')
        await refused(cmd, { path: path.join(clips, 'notes.txt'), ...extra }, 'This file is not a clip.')
        await refused(cmd, { path: `${clip}\u0000/../../notes.txt`, ...extra },
          `invalid args \`path\` for command \`${cmd}\`: a path cannot hold a NUL character`)
      }
      await refused('set_favorite', { path: path.join(clips, 'Doom', 'gone.mp4'), favorite: true }, 'the clip no longer exists')
      assert.equal(fs.readFileSync(path.join(clips, 'notes.txt'), 'utf8'), 'my notes')
      assert.ok(fs.statSync(clip).isFile())
      assert.ok(fs.statSync(path.join(clips, 'Doom')).isDirectory())
      await alive()
    }],
    ['a clips folder that is not a full path, or not a folder of its own, is refused by set_settings', async () => {
      const settings = await bridge.call('get_settings')
      await refused('set_settings', { settings: { ...settings, output_dir: '' } }, 'The clips folder cannot be empty.')
      await refused('set_settings', { settings: { ...settings, output_dir: '.' } },
        'The clips folder must be a full path, starting with "/".')
      await refused('set_settings', { settings: { ...settings, output_dir: '/' } },
        'The clips folder cannot be the root of the file system ("/").')
      await refused('set_settings', { settings: { ...settings, output_dir: home.home } },
        'The clips folder cannot be your home folder itself. Choose a folder inside it.')
      await refused('set_settings', { settings: { ...settings, output_dir: '/etc' } },
        'The clips folder cannot be in the system folder /etc.')
      assert.equal((await bridge.call('get_settings')).output_dir, clips)
      assert.equal(await bridge.call('open_screenshots_folder'), null)
      await alive()
    }],
    ['the tray menu\'s own "Open clips folder" item opens the folder; an id the menu lacks is no item', async () => {
      const before = openers.opened().length
      assert.equal((await bridge.request('POST', '/test/tray/folder', { body: '' })).status, 200)
      await waitFor('the folder opened from the tray', () => openers.opened().slice(before).includes(clips))
      const none = await bridge.request('POST', '/test/tray/open-folder', { body: '' })
      assert.equal(none.status, 404)
      await none.arrayBuffer()
      await alive()
    }],
    ['a recording key restarts the recorder, another key does not; a failed start\'s error is the reply', async () => {
      const settings = await bridge.call('get_settings')
      assert.equal(await bridge.call('start_recording'), null)
      const [first] = await waitFor('ffmpeg', () => ffmpegOf(app).length === 1 && ffmpegOf(app))
      assert.equal(await bridge.call('set_settings', { settings: { ...settings, clip_seconds: 20 } }), null)
      await sleep(1500)
      assert.deepEqual(ffmpegOf(app), [first], 'the same recorder runs on')
      assert.equal(await bridge.call('set_settings', { settings: { ...settings, clip_seconds: 20, fps: 25 } }), null)
      const [second] = await waitFor('a new ffmpeg', () => {
        const now = ffmpegOf(app)
        return now.length === 1 && now[0] !== first && now
      })
      assert.ok(second)
      assert.equal((await bridge.call('get_status')).recording, true)
      // A key no keyboard has and a monitor that does not exist: the start's failure is what the user sees.
      const reply = await bridge.ipc('set_settings', { settings: { ...settings, fps: 30, hotkey: 'Hyperspace', monitor: 99 } })
      assert.equal(reply.status, 400)
      const status = await bridge.call('get_status')
      assert.equal(status.recording, false)
      assert.equal(reply.value, status.error)
      assert.doesNotMatch(reply.value, /Hyperspace/)
      assert.equal(await bridge.call('set_settings', { settings }), null)
      assert.equal(await bridge.call('stop_recording'), null)
    }],
  ],
  { diagnostics: () => `--- app output ---\n${app.output()}\n--- app log ---\n${readLog(home)}` },
)
await app.stop()
if (!ok) process.exit(1)

// Under a file-size limit (ulimit -f) the kernel ends a process whose write goes past it, unless it ignores
// the signal: then the write fails like any other and the command says so.
const limited = await startApp(zembra, { args: ['--minimized'], prefix: ['prlimit', '--fsize=262144', '--'] })
const passed = await runSteps(
  [
    ['a settings file past the file-size limit is not written and the app lives on', async () => {
      const settings = await limited.bridge.call('get_settings')
      const games = {}
      for (let i = 0; i < 5000; i++) games[`Game number ${i}`] = { clip_seconds: 60, dont_record: false, popup: null, sound: null }
      const reply = await limited.bridge.ipc('set_settings', { settings: { ...settings, game_settings: games } })
      assert.equal(reply.status, 400, reply.text)
      assert.equal(reply.value, 'File too large (os error 27)')
      assert.equal(limited.child.exitCode, null, 'the app is still running')
      assert.deepEqual(await limited.bridge.call('get_settings'), settings)
    }],
  ],
  { diagnostics: () => `--- app output ---\n${limited.output()}\n--- app log ---\n${readLog(limited.home)}` },
)
await limited.stop()
process.exit(passed ? 0 : 1)
