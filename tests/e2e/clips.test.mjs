// Saving and browsing clips in the real app: it records a moving picture with a flash and a beep (the sync
// marker on a private 640x360 X display, its sound through PulseAudio), save_clip cuts a clip from the RAM buffer, the
// "clip-saved" event and list_clips describe it with its thumbnail, the clip plays in the app's own WebKit view
// (driven by WebKitWebDriver), and a new name and a favourite mark reach the store's files.
//
// usage: ZEMBRA_AV_MARKER=<path to av_marker> node clips.test.mjs <path to zembra>
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import {
  QUIET_SETTINGS,
  bridgeClient,
  WEBDRIVER,
  deadline,
  makeHome,
  readBridgeInfo,
  readLog,
  requireDesktopSession,
  runSteps,
  skip,
  sleep,
  startWebDriver,
  stopProcess,
  track,
  waitFor,
  waitForFootage,
} from './harness.mjs'

const zembra = process.argv[2]
if (!zembra || !fs.existsSync(zembra)) {
  console.error('usage: node clips.test.mjs <path to zembra>')
  process.exit(2)
}
requireDesktopSession()
const marker = process.env.ZEMBRA_AV_MARKER
if (!marker || !fs.existsSync(marker)) skip('ZEMBRA_AV_MARKER does not name the sync marker program')
for (const program of [WEBDRIVER, '/usr/bin/Xvfb', '/usr/bin/ffprobe']) {
  if (!fs.existsSync(program)) skip(`${program} is not installed`)
}
deadline(150)

const settings = {
  ...QUIET_SETTINGS,
  encoder: 'x264',
  quality: 'low',
  resolution: 'native',
  record_system_audio: true,
  record_mic: true,
  separate_mic_track: true,
  buffer_in_ram: true,
  clip_seconds: 5,
}
const home = makeHome(settings)
const clipsDir = path.join(home.home, 'Clips')
fs.writeFileSync(path.join(home.roaming, 'settings.json'), JSON.stringify({ ...settings, output_dir: clipsDir }))

// A display of our own, so the recording is small and nothing else draws on it.
const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '640x360x24', '-nolisten', 'tcp'],
  { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] })
const xvfbRun = track(xvfb, 'Xvfb')
const displayNumber = await new Promise((resolve, reject) => {
  let text = ''
  xvfb.stdio[3].on('data', (chunk) => {
    text += chunk
    if (text.includes('\n')) resolve(text.trim())
  })
  xvfb.on('exit', () => reject(new Error('Xvfb ended before it named its display')))
})
home.env.DISPLAY = `:${displayNumber}`

// The marker flashes the screen white at the instant its beep plays, twice a second; it allows for its own
// sound latency, so a recording out of step shows the app's fault, not a player's.
let player = null
let playerRun = null

const driver = await startWebDriver(home)
const wd = driver.call
let session = null
let bridge = null
let clip = null

const inPage = (script, ...args) => wd('POST', `/session/${session}/execute/sync`, { script, args })

function probe(file, args) {
  return JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-of', 'json', ...args, file], { encoding: 'utf8' }))
}

// The moments the picture turns white after being dark, and the moments the first track sounds after silence.
// A clip that starts inside a flash or a beep has no edge for it.
function flashesAndBeeps(file) {
  const video = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', file, '-map', '0:v:0', '-vf',
    'signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-', '-f', 'null', '-'], { encoding: 'utf8' })
  const flashes = []
  let time = null
  let darkBefore = false
  for (const line of video.split('\n')) {
    const t = line.match(/pts_time:([\d.]+)/)
    if (t) time = Number(t[1])
    const y = line.match(/YAVG=([\d.]+)/)
    if (!y) continue
    const white = Number(y[1]) > 200
    if (white && darkBefore) flashes.push(time)
    darkBefore = !white
  }
  const audio = execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', file, '-map', '0:a:0', '-af',
    'silencedetect=n=-30dB:d=0.05,ametadata=print:key=lavfi.silence_end:file=-', '-f', 'null', '-'], { encoding: 'utf8' })
  const beeps = [...audio.matchAll(/silence_end=([\d.]+)/g)].map((m) => Number(m[1]))
  return { flashes, beeps }
}

const ok = await runSteps(
  [
    ['the app starts under WebKitWebDriver and shows its page', async () => {
      await waitFor('WebKitWebDriver', async () => (await wd('GET', '/status')).ready, { timeoutMs: 10000 })
      const created = await wd('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: zembra, args: ['--automation'] } } },
      })
      session = created.sessionId
      bridge = bridgeClient(await readBridgeInfo(home))
      await wd('POST', `/session/${session}/url`, { url: 'zembra://app/index.html' })
    }],
    ['the replay records the moving picture with its sound', async () => {
      // Started after the app's window, so that it lies above it on a display without a window manager.
      player = spawn(marker, ['--period-ms', '1000', '--flash-ms', '100', '--latency-ms', '50'],
        { env: home.env, stdio: ['ignore', 'pipe', 'pipe'] })
      playerRun = track(player, 'av_marker')
      await sleep(500)
      assert.equal(await bridge.call('start_recording'), null)
      await waitFor('the recording', async () => (await bridge.call('get_status')).recording)
      // Enough buffer for a 5 s clip and the chunk being filled; a busy machine takes a while to start FFmpeg.
      await waitForFootage(bridge, 6)
    }],
    ['save_clip returns the clip and "clip-saved" carries the same one', async () => {
      const events = await bridge.events()
      clip = await bridge.call('save_clip')
      assert.deepEqual(Object.keys(clip),
        ['path', 'name', 'size', 'created', 'duration', 'favorite', 'thumb', 'game', 'moment', 'squad_from'])
      assert.equal(path.dirname(clip.path), clipsDir)
      assert.match(clip.name, /^Clip \d{4}-\d\d-\d\d \d\d-\d\d-\d\d$/)
      assert.ok(clip.size > 0 && clip.duration >= 4 && clip.duration <= 6.5, `duration ${clip.duration}`)
      assert.equal(clip.thumb, path.join(clipsDir, '.thumbs', `${clip.name}.jpg`))
      assert.deepEqual(await events.next('clip-saved'), clip)
      events.close()
      assert.match(readLog(home), /\[clip\] saved .*Clip .*\.mp4 \(game: -\)/)
    }],
    ['the clip starts on a keyframe and names its three sound tracks', async () => {
      const first = probe(clip.path, ['-select_streams', 'v:0', '-read_intervals', '%+#1', '-show_entries', 'packet=flags'])
      assert.match(first.packets[0].flags, /^K/)
      const tracks = probe(clip.path, ['-select_streams', 'a', '-show_entries', 'stream_tags=handler_name'])
      assert.deepEqual(tracks.streams.map((s) => s.tags.handler_name), ['Everything', 'Game and apps', 'Microphone'])
      const { flashes, beeps } = flashesAndBeeps(clip.path)
      // Each flash with its nearest beep within half a second (one a second: the last flash's beep may lie past
      // the clip's end), so a sound up to half a second early or late shows.
      const offsets = flashes.map((flash) =>
        beeps.reduce((best, b) => (Math.abs(b - flash) < Math.abs(best) ? b - flash : best), Infinity))
        .filter((o) => Math.abs(o) < 0.5)
      console.log(`     flashes at ${flashes.join(', ')} s; beep minus flash ${offsets.map((o) => o.toFixed(3)).join(', ')} s`)
      assert.ok(offsets.length >= 3, 'the clip shows at least three flashes with their beeps')
      // A busy display may show one flash a frame late; a recording out of step is off at every flash.
      const sorted = offsets.map(Math.abs).sort((x, y) => x - y)
      const median = sorted[Math.floor(sorted.length / 2)]
      assert.ok(median <= 0.05, `the picture and the sound are ${median} s apart`)
    }],
    ['list_clips shows the clip with its thumbnail', async () => {
      const list = await bridge.call('list_clips')
      assert.equal(list.length, 1)
      assert.deepEqual(list[0], clip)
      const thumb = probe(clip.thumb, ['-show_entries', 'stream=width'])
      assert.equal(thumb.streams[0].width, 640)
    }],
    ['the clip plays in the app\'s own web view', async () => {
      await inPage(`
        const video = document.createElement('video')
        video.id = 'clip-under-test'
        video.muted = true
        video.src = window.__ZEMBRA__.convertFileSrc(arguments[0])
        document.body.appendChild(video)
        video.play().catch((e) => { window.__playError = String(e) })
        return true`, clip.path)
      const state = () => inPage(`const v = document.getElementById('clip-under-test')
        return { ready: v.readyState, time: v.currentTime, error: v.error && v.error.code, play: window.__playError || null }`)
      const ready = await waitFor('the video to be ready', async () => {
        const s = await state()
        if (s.error) throw new Error(`media error ${s.error}`)
        return s.ready === 4 && s
      }, { timeoutMs: 20000 })
      await waitFor('the video to advance', async () => (await state()).time > ready.time + 0.2, { timeoutMs: 10000 })
    }],
    ['a new name and a favourite mark reach the files', async () => {
      const renamed = await bridge.call('rename_clip', { path: clip.path, name: ' Match 1: win? ' })
      assert.equal(renamed.name, 'Match 1 win')
      assert.equal(renamed.path, path.join(clipsDir, 'Match 1 win.mp4'))
      assert.ok(fs.existsSync(renamed.path) && !fs.existsSync(clip.path))
      assert.equal(renamed.thumb, path.join(clipsDir, '.thumbs', 'Match 1 win.jpg'))
      assert.equal(await bridge.call('set_favorite', { path: renamed.path, favorite: true }), null)
      assert.deepEqual(JSON.parse(fs.readFileSync(path.join(home.roaming, 'favorites.json'), 'utf8')), ['Match 1 win.mp4'])
      const list = await bridge.call('list_clips')
      assert.equal(list[0].favorite, true)
      const outside = await bridge.ipc('delete_clip', { path: path.join(home.roaming, 'settings.json') })
      assert.deepEqual([outside.status, outside.value], [400, 'This file is not in the clips folder.'])
      assert.ok(fs.existsSync(path.join(home.roaming, 'settings.json')))
    }],
    ['stopping the replay', async () => {
      assert.equal(await bridge.call('stop_recording'), null)
    }],
  ],
  {
    diagnostics: async () => `--- WebKitWebDriver and app output ---\n${driver.output()}\n--- av_marker ---\n` +
      `${playerRun?.output()}\n--- app log ---\n${readLog(home)}`,
  },
)

if (session) await wd('DELETE', `/session/${session}`).catch(() => {})
await driver.stop()
if (player) await stopProcess(player, playerRun.exited)
await stopProcess(xvfb, xvfbRun.exited)
process.exit(ok ? 0 : 1)
