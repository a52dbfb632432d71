// The clip library with a thousand clips, in headless Chromium against the scripted fake bridge: time to the
// first screen of cards, the frames while scrolling from top to bottom, and the JavaScript heap.
//
// usage: node bench/ui_library_bench.mjs <built ui folder> [--clips N] [--step PX] [--runs N]
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { baseReplies, launchBrowser, makeClip, openPage, startServer } from '../tests/e2e/ui/fake.mjs'

const args = process.argv.slice(2)
const option = (name, fallback) => {
  const i = args.indexOf(name)
  return i >= 0 ? Number(args[i + 1]) : fallback
}
const dist = args.find((a, i) => !a.startsWith('--') && !args[i - 1]?.startsWith('--')) ?? 'build/release/ui-dist'
const CLIPS = option('--clips', 1000)
const STEP_PX = option('--step', 120)
const RUNS = option('--runs', 3)
const GOALS = { firstScreenMs: 500, longFrameMs: 50, heapMb: 60 }

// One small JPEG serves every thumbnail address; each address is its own request, as in the app.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zembra-bench-'))
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }))
const jpeg = path.join(dir, 'thumb.jpg')
execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:duration=1', '-frames:v', '1', jpeg])

const now = Date.now()
const games = ['Valorant', 'Counter-Strike 2', 'Rocket League', 'Apex Legends', 'Fortnite', null]
const clips = Array.from({ length: CLIPS }, (_, i) =>
  makeClip(`Clip ${String(i).padStart(4, '0')}`, now - i * 37 * 60_000, {
    thumb: `/clips/.thumbs/${i}.jpg`,
    game: games[i % games.length],
    favorite: i % 7 === 0,
    duration: 30 + (i % 90),
    size: 10_000_000 + (i % 50) * 1_000_000,
  }))

const server = await startServer(dist, new Map([['*', jpeg]]))
const browser = await launchBrowser()

// Marks the moment the first card is in the page, measured from the start of navigation.
function markFirstCard() {
  new MutationObserver((_m, observer) => {
    if (document.querySelector('.card img')) {
      window.__firstCard = performance.now()
      observer.disconnect()
    }
  }).observe(document, { childList: true, subtree: true })
}

// Scrolls the element down one step per frame and returns every frame's length.
function scrollFrames(page, selector) {
  return page.evaluate(([sel, step]) => new Promise((resolve) => {
    const grid = document.querySelector(sel)
    const times = []
    let last = 0
    const tick = (t) => {
      if (last) times.push(t - last)
      last = t
      if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1) {
        resolve(times)
        return
      }
      grid.scrollTop += step
      requestAnimationFrame(tick)
    }
    requestAnimationFrame(tick)
  }), [selector, STEP_PX])
}

// The same scroll over a plain page of the same height: the frames this machine drops whatever the page.
async function floorRun(height) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 900 } })
  const page = await context.newPage()
  await page.setContent(`<div id="g" style="height:900px;overflow:auto"><div style="height:${height}px;background:linear-gradient(#123,#456)"></div></div>`)
  const frames = await scrollFrames(page, '#g')
  await context.close()
  return frames.filter((f) => f > GOALS.longFrameMs).length
}

async function oneRun() {
  const { page, context } = await openPage(browser, server.base, { replies: baseReplies({ list_clips: { value: clips } }) },
    { viewport: { width: 1600, height: 900 } })
  await page.addInitScript(markFirstCard)
  await page.reload()
  await page.waitForFunction(() => window.__firstCard !== undefined, null, { timeout: 30000 })
  const firstScreenMs = await page.evaluate(() => window.__firstCard)

  const frames = await scrollFrames(page, '[data-testid="clip-grid"]')

  const cdp = await context.newCDPSession(page)
  await cdp.send('HeapProfiler.collectGarbage')
  const { usedSize } = await cdp.send('Runtime.getHeapUsage')
  const cards = await page.locator('.card').count()
  const height = await page.locator('.grid-canvas').evaluate((el) => el.scrollHeight)
  await context.close()
  const floor = await floorRun(height)
  const sorted = [...frames].sort((a, b) => a - b)
  return {
    firstScreenMs,
    frames: frames.length,
    longFrames: frames.filter((f) => f > GOALS.longFrameMs).length,
    worstFrameMs: sorted.at(-1),
    p95FrameMs: sorted[Math.floor(sorted.length * 0.95)],
    heapMb: usedSize / 1e6,
    cards,
    floor,
  }
}

const results = []
for (let i = 0; i < RUNS; i++) results.push(await oneRun())
await browser.close()
server.server.close()

const fmt = (n) => n.toFixed(1)
console.log(`clip library, ${CLIPS} clips, ${STEP_PX} px per frame, ${RUNS} runs (headless Chromium, 1600x900)`)
console.log(`load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')} on ${os.cpus().length} CPUs`)
console.log('run  first screen  frames  >50 ms  worst frame  p95 frame  heap     cards at the end  >50 ms on a plain page')
results.forEach((r, i) => console.log(
  `${String(i + 1).padEnd(4)} ${fmt(r.firstScreenMs).padStart(8)} ms  ${String(r.frames).padStart(6)}  ${String(r.longFrames).padStart(6)}  ${fmt(r.worstFrameMs).padStart(8)} ms  ${fmt(r.p95FrameMs).padStart(6)} ms  ${fmt(r.heapMb).padStart(5)} MB  ${String(r.cards).padStart(16)}  ${String(r.floor).padStart(6)}`))
const worst = {
  firstScreenMs: Math.max(...results.map((r) => r.firstScreenMs)),
  longFrames: Math.max(...results.map((r) => r.longFrames)),
  heapMb: Math.max(...results.map((r) => r.heapMb)),
}
console.log(`goal: first screen < ${GOALS.firstScreenMs} ms: ${worst.firstScreenMs < GOALS.firstScreenMs ? 'met' : 'MISSED'} (worst ${fmt(worst.firstScreenMs)} ms)`)
console.log(`goal: no frame over ${GOALS.longFrameMs} ms while scrolling: ${worst.longFrames === 0 ? 'met' : 'MISSED'} (worst run ${worst.longFrames})`)
console.log(`goal: JS heap < ${GOALS.heapMb} MB: ${worst.heapMb < GOALS.heapMb ? 'met' : 'MISSED'} (worst ${fmt(worst.heapMb)} MB)`)
