// The area-screenshot page against the fake bridge in Chromium, over a generated 1920x1080 grab in a 960x540
// window (two image pixels per page unit): starting and showing, the selection's geometry, drawings that travel
// with it, the keys and their layering, and the cut-out's pixels as PNG.
//
// usage: node snip.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, emit, setReply } from './fake.mjs'

const suite = browserSuite()
const INFO = { width: 1920, height: 1080, game: null, can_upload: false, focus: [0, 0, 1920, 1080] }
const VIEWPORT = { width: 960, height: 540 }
const RED = [0xef, 0x44, 0x44, 255]

// The grab: pixel (x, y) is R = x mod 256, G = y mod 256, B = the high bits of both, so every pixel differs.
const MAKE_BMP = `
  const w = 1920, h = 1080
  const bytes = new Uint8Array(54 + w * h * 4)
  const v = new DataView(bytes.buffer)
  bytes[0] = 66; bytes[1] = 77
  v.setUint32(2, bytes.length, true); v.setUint32(10, 54, true); v.setUint32(14, 40, true)
  v.setInt32(18, w, true); v.setInt32(22, -h, true); v.setUint16(26, 1, true); v.setUint16(28, 32, true)
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
    const i = 54 + (y * w + x) * 4
    bytes[i] = ((x >> 8) << 4) | (y >> 8); bytes[i + 1] = y & 255; bytes[i + 2] = x & 255; bytes[i + 3] = 255
  }
  return Promise.resolve({ bytes })`
const source = (x, y) => [x & 255, y & 255, ((x >> 8) << 4) | (y >> 8), 255]

async function openSnip({ info = INFO, replies = {}, query = '?snip' } = {}) {
  const opened = await suite.open({
    replies: { snip_info: { value: info }, snip_show: { value: null }, snip_close: { value: null }, snip_finish: { value: null }, ...replies },
    functions: { snip_image: MAKE_BMP },
  }, { query, viewport: VIEWPORT })
  if (info && query === '?snip') await opened.page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'snip_show'))
  return opened
}

async function drag(page, from, to) {
  await page.mouse.move(from[0], from[1])
  await page.mouse.down()
  await page.mouse.move(to[0], to[1], { steps: 4 })
  await page.mouse.up()
}

const sizeLabel = (page) => page.getByTestId('snip-size').textContent()
const commands = (page) => page.evaluate(() => window.__calls.map((c) => c.cmd))

// Finishing composes the PNG first; the call follows a moment later.
const finishes = async (page, count) => {
  await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'snip_finish').length >= n, count)
  return (await calls(page, 'snip_finish')).map((c) => c.headers['x-action'])
}

// The PNG the page sent with its finish, decoded by the browser: its size and the pixels asked for.
async function sentPng(page, index, points) {
  await finishes(page, index + 1)
  return page.evaluate(async ([i, pts]) => {
    const bitmap = await createImageBitmap(new Blob([window.__raw[i]], { type: 'image/png' }))
    const canvas = document.createElement('canvas')
    canvas.width = bitmap.width
    canvas.height = bitmap.height
    const ctx = canvas.getContext('2d')
    ctx.drawImage(bitmap, 0, 0)
    return { width: bitmap.width, height: bitmap.height, pixels: pts.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data]) }
  }, [index, points])
}

describe('starting', () => {
  test('the facts, then the picture, then the window is shown; the picture lies under the veil', async () => {
    const { page, context, problems } = await openSnip()
    assert.deepEqual(await commands(page), ['snip_info', 'snip_image', 'snip_show'])
    const pixels = await page.evaluate(() => {
      const ctx = document.querySelector('canvas').getContext('2d')
      return [[...ctx.getImageData(0, 0, 1, 1).data], [...ctx.getImageData(1500, 700, 1, 1).data]]
    })
    assert.deepEqual(pixels, [source(0, 0), source(1500, 700)])
    await page.getByText('Drag to select an area · Esc to cancel').waitFor()
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('a window prepared ahead of time waits until the screen is grabbed for it, and starts when told', async () => {
    const { page, context, problems } = await openSnip({ query: '?snip=ready', info: null })
    await page.waitForFunction(() => window.__calls.length > 0)
    await new Promise((resolve) => setTimeout(resolve, 150))
    assert.deepEqual(await commands(page), ['snip_info'], 'it only looks whether a grab is there')
    await setReply(page, 'snip_info', { value: INFO })
    await emit(page, 'snip-start', null)
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'snip_show'))
    assert.deepEqual(await commands(page), ['snip_info', 'snip_info', 'snip_image', 'snip_show'])
    const pixel = await page.evaluate(() => [...document.querySelector('canvas').getContext('2d').getImageData(1500, 700, 1, 1).data])
    assert.deepEqual(pixel, source(1500, 700))
    await emit(page, 'snip-start', null)
    await new Promise((resolve) => setTimeout(resolve, 50))
    assert.equal((await commands(page)).length, 4, 'a second signal starts nothing')
    assert.deepEqual(problems, [])
    await context.close()
  })

  test('a prepared window whose grab came before its page listened starts on the facts it finds', async () => {
    const { page, context } = await openSnip({ query: '?snip=ready' })
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'snip_show'))
    assert.deepEqual(await commands(page), ['snip_info', 'snip_info', 'snip_image', 'snip_show'])
    await context.close()
  })

  test('no area screenshot open: the window is closed without asking for a picture', async () => {
    const { page, context } = await openSnip({ info: null })
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'snip_close'))
    assert.deepEqual(await commands(page), ['snip_info', 'snip_close'])
    await context.close()
  })
})

describe('selecting', () => {
  test('a 2 px drag and a click leave no selection; the hint shows again', async () => {
    const { page, context } = await openSnip()
    // 1 page unit is 2 image pixels: from (100, 100) to (101, 101) is a 2 x 2 rectangle.
    await drag(page, [100, 100], [101, 101])
    await page.getByText('Drag to select an area · Esc to cancel').waitFor()
    assert.equal(await page.getByTestId('snip-size').count(), 0)
    await page.mouse.click(300, 300)
    assert.equal(await page.getByRole('toolbar', { name: 'Actions' }).count(), 0)
    await page.keyboard.press('Control+s')
    assert.equal((await calls(page, 'snip_finish')).length, 0, 'nothing to save')
    await context.close()
  })

  test('a 100 x 80 drag at scale 2 saves the 200 x 160 source pixels with the box drawn on them', async () => {
    const { page, context } = await openSnip()
    await drag(page, [100, 100], [200, 180])
    assert.equal(await sizeLabel(page), '200 × 160')
    await page.keyboard.press('r')
    assert.equal(await page.getByRole('button', { name: 'Box' }).getAttribute('aria-pressed'), 'true')
    // The box from image (240, 240) to (320, 300): (40, 40) to (120, 100) in the cut-out, 6 pixels wide.
    await drag(page, [120, 120], [160, 150])
    await page.keyboard.press('Control+s')
    assert.deepEqual(await finishes(page, 1), ['save'])
    const png = await sentPng(page, 0, [[0, 0], [199, 159], [10, 150], [80, 70], [40, 70], [80, 100]])
    assert.equal(png.width, 200)
    assert.equal(png.height, 160)
    assert.deepEqual(png.pixels, [source(200, 200), source(399, 359), source(210, 350), source(280, 270), RED, RED])
    assert.equal(await page.getByRole('button', { name: 'Save' }).isDisabled(), true, 'busy until the window closes')
    await context.close()
  })

  test('moving carries the drawings; dragging an edge over the other turns the selection over', async () => {
    const { page, context } = await openSnip()
    await drag(page, [100, 100], [200, 180])
    await page.keyboard.press('r')
    await drag(page, [120, 120], [160, 150])
    await page.keyboard.press('Escape')
    assert.equal(await commands(page).then((c) => c.includes('snip_close')), false, 'the first Escape only drops the tool')
    // Move by (50, 30) page units: (100, 60) image pixels.
    await drag(page, [150, 140], [200, 170])
    assert.equal(await sizeLabel(page), '200 × 160')
    await page.keyboard.press('Control+c')
    const png = await sentPng(page, 0, [[40, 70], [80, 70], [0, 0]])
    assert.deepEqual(png.pixels, [RED, source(380, 330), source(300, 260)])
    assert.deepEqual(await finishes(page, 1), ['copy'])
    await context.close()

    const again = await openSnip()
    await drag(again.page, [100, 100], [200, 180])
    // The left edge (page x 100) dragged to x 250: the rectangle now runs from the old right edge (400) to 500.
    await drag(again.page, [100, 140], [250, 140])
    assert.equal(await sizeLabel(again.page), '100 × 160')
    await again.page.keyboard.press('Enter')
    const flipped = await sentPng(again.page, 0, [[0, 0]])
    assert.deepEqual([flipped.width, flipped.height, flipped.pixels[0]], [100, 160, source(400, 200)])
    await again.context.close()
  })
})

describe('keys and finishing', () => {
  test('Escape drops the text being typed, then the tool, then closes', async () => {
    const { page, context } = await openSnip()
    await drag(page, [100, 100], [300, 250])
    await page.keyboard.press('t')
    await page.mouse.click(150, 150)
    const field = page.getByRole('textbox', { name: 'Text' })
    await field.waitFor()
    await field.pressSequentially('Hi there')
    await page.keyboard.press('Control+z')
    await page.keyboard.press('Escape')
    await field.waitFor({ state: 'detached' })
    assert.equal(await page.getByRole('button', { name: 'Undo' }).isDisabled(), true, 'the text was dropped, not drawn')
    await page.keyboard.press('Escape')
    assert.equal(await page.getByRole('button', { name: 'Text' }).getAttribute('aria-pressed'), 'false')
    assert.equal((await calls(page, 'snip_close')).length, 0)
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'snip_close'))
    await context.close()
  })

  test('Ctrl+D is inert without uploads; a failed finish shows its text and can be tried again; a double click copies', async () => {
    const { page, context } = await openSnip({ replies: { snip_finish: { error: 'The screenshots folder is full' } } })
    await drag(page, [100, 100], [300, 250])
    assert.equal(await page.getByRole('button', { name: 'Upload' }).count(), 0)
    await page.keyboard.press('Control+d')
    await page.keyboard.press('Control+s')
    await page.getByRole('alert').filter({ hasText: 'The screenshots folder is full' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Save' }).isDisabled(), false)
    // The failure belonged to that selection: a new one starts without it.
    await drag(page, [400, 300], [600, 450])
    assert.equal(await page.getByRole('alert').count(), 0)
    await setReply(page, 'snip_finish', { value: null })
    await page.mouse.dblclick(500, 400)
    assert.deepEqual(await finishes(page, 2), ['save', 'copy'])
    await context.close()
  })

  test('with uploads, the Upload button and Ctrl+D upload', async () => {
    const { page, context } = await openSnip({ info: { ...INFO, can_upload: true } })
    await drag(page, [100, 100], [300, 250])
    await page.getByRole('button', { name: 'Upload' }).waitFor()
    await page.keyboard.press('Control+d')
    assert.deepEqual(await finishes(page, 1), ['upload'])
    await context.close()
  })
})
