// The display colour screen against the fake bridge: one set_display 40 ms after the last change (also when
// the page is left sooner), presets, the user's own presets, the monitor chips and how values read.
//
// usage: node display.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { SETTINGS, baseReplies, browserSuite, calls, expectToast } from './fake.mjs'

const suite = browserSuite()
const NOW = Date.UTC(2026, 2, 11, 15, 30)
// The page's clock stands still from this moment on; the test moves it.
const PAUSED = NOW + 60_000
const ONE = [{ id: 'screen', name: 'Monitor 1', primary: true }]
const TWO = [{ id: 'DP-1', name: 'Monitor 1', primary: false }, { id: 'HDMI-1', name: 'Monitor 2', primary: true }]
const NIGHT = { on: true, gamma: 1, brightness: -0.08, contrast: 0.95, temperature: 3600, preset: 'night', only_in_game: false }

async function openDisplay({ monitors = ONE, config, factors = {}, replies = {} } = {}) {
  const settings = config === undefined ? SETTINGS : { ...SETTINGS, display_config: config }
  const opened = await suite.open({
    replies: baseReplies({
      get_settings: { value: settings },
      display_monitors: { value: monitors },
      set_display: { value: factors },
      ...replies,
    }),
  }, { clock: NOW })
  await opened.page.getByRole('button', { name: 'Display', exact: true }).click()
  await opened.page.getByRole('heading', { name: 'Display', exact: true }).waitFor()
  await opened.page.clock.pauseAt(PAUSED)
  return opened
}

const sends = (page) => calls(page, 'set_display')
const slider = (page, label) => page.getByRole('slider', { name: label })

describe('sending', () => {
  test('a slider drag sends one set_display 40 ms after it stops, with the whole configuration', async () => {
    const { page, context } = await openDisplay({ config: { monitors: { screen: NIGHT }, presets: [] } })
    const gamma = slider(page, 'Gamma')
    const box = await gamma.boundingBox()
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2)
    await page.mouse.down()
    for (let i = 1; i <= 10; i++) await page.mouse.move(box.x + box.width * (0.25 + i * 0.03), box.y + box.height / 2)
    await page.mouse.up()
    const shown = Number(await gamma.inputValue())
    assert.ok(shown > 1.3 && shown < 1.9, `gamma ${shown}`)
    await page.clock.runFor(39)
    assert.equal((await sends(page)).length, 0)
    await page.clock.runFor(2)
    assert.deepEqual(await sends(page), [{ config: { monitors: { screen: { ...NIGHT, gamma: shown, preset: 'custom' } }, presets: [] } }])
    assert.equal(await page.getByText(`${shown.toFixed(2)}`, { exact: true }).count(), 1)
    await context.close()
  })

  test('leaving the page within 40 ms still sends the change', async () => {
    const { page, context } = await openDisplay()
    await page.getByRole('switch', { name: 'Screen colors' }).click()
    await page.getByRole('button', { name: 'Clips', exact: true }).click()
    await page.getByRole('heading', { name: 'Clips', exact: true }).waitFor()
    const sent = await sends(page)
    assert.equal(sent.length, 1)
    assert.equal(sent[0].config.monitors.screen.on, true)
    await page.clock.runFor(100)
    assert.equal((await sends(page)).length, 1, 'sent once')
    await context.close()
  })

  test('a failed send shows its text and keeps what the page shows', async () => {
    const { page, context } = await openDisplay({ replies: { set_display: { error: 'The settings could not be saved' } } })
    await page.getByRole('switch', { name: 'Screen colors' }).click()
    await page.clock.runFor(50)
    await expectToast(page, 'The settings could not be saved')
    assert.equal(await page.getByRole('switch', { name: 'Screen colors' }).getAttribute('aria-checked'), 'true')
    await context.close()
  })
})

describe('presets', () => {
  test('a preset while off turns the monitor on; a 40-character name is saved as 30; blank names cannot be saved', async () => {
    const { page, context } = await openDisplay({ factors: { screen: 0.9 } })
    assert.equal(await slider(page, 'Gamma').isDisabled(), true)
    await page.getByRole('button', { name: /^Warm/ }).click()
    assert.equal(await page.getByRole('switch', { name: 'Screen colors' }).getAttribute('aria-checked'), 'true')
    assert.equal(await page.getByRole('button', { name: /^Warm/ }).getAttribute('aria-pressed'), 'true')
    assert.equal(await slider(page, 'Color temperature').inputValue(), '5200')
    await page.clock.runFor(50)
    await page.getByText('The system limits how far colors can go, so this is a bit softer than the sliders say.').waitFor()

    // Escape closes the name editor without a preset.
    await page.getByRole('button', { name: 'Save as preset' }).click()
    await page.getByRole('textbox', { name: 'Preset name' }).fill('Never mind')
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: 'Save as preset' }).click()
    const name = page.getByRole('textbox', { name: 'Preset name' })
    assert.equal(await name.inputValue(), '')
    await name.fill('   ')
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).isDisabled(), true)
    await name.press('Enter')
    await name.fill('Warm evening for the late night games ok')
    const id = `my-${(await page.evaluate(() => Date.now())).toString(36)}`
    await name.press('Enter')
    await expectToast(page, 'Preset saved')
    await page.clock.runFor(50)
    const { config } = (await sends(page)).at(-1)
    assert.deepEqual(config.presets, [{ id, name: 'Warm evening for the late nigh', gamma: 1, brightness: 0, contrast: 1, temperature: 5200 }])
    assert.equal(config.monitors.screen.preset, id)

    // Deleting the preset in use keeps the monitor's values and marks no preset.
    await page.getByRole('button', { name: 'Delete preset' }).click()
    await page.clock.runFor(50)
    const after = (await sends(page)).at(-1).config
    assert.deepEqual(after.presets, [])
    assert.equal(after.monitors.screen.temperature, 5200)
    assert.equal(await page.getByRole('region', { name: 'Presets' }).locator('[aria-pressed="true"]').count(), 0)
    await context.close()
  })
})

describe('monitors and values', () => {
  test('chips for two monitors, the primary selected; values read as the screen shows them', async () => {
    const { page, context } = await openDisplay({ monitors: TWO, config: { monitors: { 'HDMI-1': NIGHT }, presets: [] } })
    const chips = page.getByRole('tablist', { name: 'Monitor' }).getByRole('tab')
    assert.deepEqual(await chips.allTextContents(), ['Monitor 1', 'Monitor 2Main'])
    assert.equal(await chips.nth(1).getAttribute('aria-selected'), 'true')
    assert.equal(await chips.nth(1).getByRole('img', { name: 'On' }).count(), 1)
    await page.getByText('Screen colors on Monitor 2', { exact: true }).waitFor()
    const values = await page.locator('.settings-slider-value').allTextContents()
    assert.deepEqual(values, ['1.00', '-8', '95%', '3600 K'])
    await page.getByRole('button', { name: 'Reset to normal' }).waitFor()

    // The other monitor has no entry: off with the defaults, nothing to reset.
    await chips.nth(0).click()
    await page.getByText('Screen colors on Monitor 1', { exact: true }).waitFor()
    assert.equal(await page.getByRole('switch', { name: 'Screen colors on Monitor 1' }).getAttribute('aria-checked'), 'false')
    assert.deepEqual(await page.locator('.settings-slider-value').allTextContents(), ['1.00', '0', '100%', '6500 K'])
    assert.equal(await page.getByRole('button', { name: 'Reset to normal' }).count(), 0)
    await page.getByRole('button', { name: /^See in the dark/ }).click()
    assert.deepEqual(await page.locator('.settings-slider-value').allTextContents(), ['1.50', '+2', '100%', '6500 K'])
    await context.close()
  })

  test('no monitor found: the page says so and offers nothing to change', async () => {
    const { page, context } = await openDisplay({ monitors: [] })
    await page.getByRole('heading', { name: 'No monitor found' }).waitFor()
    const host = page.locator('.page-host')
    assert.equal(await host.getByRole('switch').count(), 0)
    assert.equal(await host.getByRole('slider').count(), 0)
    assert.equal((await sends(page)).length, 0)
    await context.close()
  })

  test('one monitor: no chips, and the first row reads "Screen colors"', async () => {
    const { page, context } = await openDisplay()
    assert.equal(await page.getByRole('tablist', { name: 'Monitor' }).count(), 0)
    await page.getByText('Screen colors', { exact: true }).waitFor()
    assert.equal(await page.getByRole('switch', { name: 'Only while a game runs' }).isDisabled(), true)
    await context.close()
  })
})
