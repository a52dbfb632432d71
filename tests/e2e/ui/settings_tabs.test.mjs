// The settings tabs against the fake bridge: the debounced app volumes, the clip sound and its file dialog, the
// monitor and microphone lists, the games tab, the Stream Deck wait and the update check.
//
// usage: node settings_tabs.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, makeClip, setReply, expectToast } from './fake.mjs'
import { FULL, lastSaved, openSettings as openOn, replies, saveBar } from './settings_fixture.mjs'

const suite = browserSuite()
const NOW = Date.UTC(2026, 2, 11, 15, 30)
const openSettings = (answers, options) => openOn(suite, answers, options)

describe('app volumes', () => {
  const apps = [{ exe: 'game.exe', name: 'Game', active: true }, { exe: 'chat.exe', name: 'Chat', active: false }]

  test('a drag sends one set_app_volume 120 ms after the last movement; the levels are no unsaved change', async () => {
    const { page, context } = await openSettings(replies({
      list_audio_apps: { value: apps }, set_app_volume: { value: null }, reset_app_volume: { value: null },
      get_settings: { value: { ...FULL, app_volumes: { 'game.exe': 1 } } },
    }), { tab: 'audio', clock: NOW })
    const slider = page.getByRole('slider', { name: 'Game volume' })
    await slider.waitFor()
    // Time moves only when the test moves it.
    await page.clock.pauseAt(NOW + 60_000)
    assert.equal(await page.getByTestId('volume-chat.exe').getByText('Follows Other apps').count(), 1)
    await slider.focus()
    // A one-second drag: a step every 50 ms.
    for (let i = 0; i < 20; i++) {
      await page.keyboard.press(i < 10 ? 'ArrowRight' : 'ArrowLeft')
      await page.clock.runFor(50)
    }
    await page.keyboard.press('ArrowLeft')
    assert.equal((await calls(page, 'set_app_volume')).length, 0)
    await page.clock.runFor(119)
    assert.deepEqual(await calls(page, 'set_app_volume'), [])
    await page.clock.runFor(2)
    assert.deepEqual(await calls(page, 'set_app_volume'), [{ exe: 'game.exe', volume: 0.95 }])
    assert.equal(await saveBar(page).count(), 0)

    // Mute, then unmute to the level it had.
    await page.getByTestId('volume-game.exe').getByRole('button', { name: "Don't record this app" }).click()
    await page.getByTestId('volume-game.exe').getByText('Off').waitFor()
    await page.getByTestId('volume-game.exe').getByRole('button', { name: 'Unmute' }).click()
    await page.clock.runFor(150)
    assert.deepEqual((await calls(page, 'set_app_volume')).at(-1), { exe: 'game.exe', volume: 0.95 })
    // A row that follows Other apps, moved, gets its own level; reset takes it away at once.
    const chat = page.getByTestId('volume-chat.exe')
    await chat.getByRole('slider').focus()
    await page.keyboard.press('ArrowLeft')
    await chat.getByRole('button', { name: 'Use the Other apps level' }).click()
    assert.deepEqual(await calls(page, 'reset_app_volume'), [{ exe: 'chat.exe' }])
    await page.clock.runFor(150)
    assert.equal((await calls(page, 'set_app_volume')).filter((c) => c.exe === 'chat.exe').length, 0, 'the reset cancels the waiting send')
    await chat.getByText('Follows Other apps').waitFor()
    // Other apps is sent with no exe.
    await page.getByRole('slider', { name: 'Other apps volume' }).focus()
    await page.keyboard.press('ArrowLeft')
    await page.clock.runFor(150)
    assert.deepEqual((await calls(page, 'set_app_volume')).at(-1), { exe: null, volume: 0.95 })
    await context.close()
  })

  test('a change within 120 ms of leaving the screen is still sent; the list refreshes every 2 s', async () => {
    const { page, context } = await openSettings(replies({ list_audio_apps: { value: apps }, set_app_volume: { value: null } }), { tab: 'audio', clock: NOW })
    await page.getByRole('slider', { name: 'Game volume' }).focus()
    await page.clock.pauseAt(NOW + 60_000)
    const listed = (await calls(page, 'list_audio_apps')).length
    await page.clock.runFor(2000)
    assert.equal((await calls(page, 'list_audio_apps')).length, listed + 1)
    await page.keyboard.press('ArrowLeft')
    await page.getByRole('tab', { name: 'Video' }).click()
    assert.deepEqual(await calls(page, 'set_app_volume'), [{ exe: 'game.exe', volume: 0.95 }])
    await page.clock.runFor(4000)
    assert.equal((await calls(page, 'list_audio_apps')).length, listed + 1, 'the listing stops with the panel')
    await context.close()
  })
})

describe('sounds, monitors and microphones', () => {
  test('the custom sound: the file dialog, a cancel, and the play button', async () => {
    const { page, context } = await openSettings(replies({ 'plugin:dialog|open': { value: '/home/ace/Music/gg.ogg' } }))
    const sound = page.getByRole('combobox', { name: 'Sound' })
    await sound.selectOption('pop')
    assert.deepEqual((await calls(page, 'play_test_sound')).at(-1), { sound: 'pop', path: '', volume: 1 })
    await sound.selectOption('custom')
    await page.getByRole('textbox', { name: 'Sound file' }).waitFor()
    await page.waitForFunction(() => document.querySelector('input[aria-label="Sound file"]').value === '/home/ace/Music/gg.ogg')
    assert.deepEqual(await calls(page, 'plugin:dialog|open'), [{
      options: { title: 'Choose a clip saved sound', multiple: false, directory: false,
        filters: [{ name: 'Audio', extensions: ['wav', 'mp3', 'ogg', 'm4a', 'flac', 'opus'] }] },
    }])
    assert.deepEqual((await calls(page, 'play_test_sound')).at(-1), { sound: 'custom', path: '/home/ace/Music/gg.ogg', volume: 1 })
    // With a file chosen, a cancelled Browse keeps it.
    await setReply(page, 'plugin:dialog|open', { value: null })
    await page.getByRole('button', { name: 'Browse' }).click()
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'plugin:dialog|open').length === 2)
    assert.equal(await sound.inputValue(), 'custom')
    await page.getByRole('button', { name: 'Play this sound' }).click()
    assert.deepEqual((await calls(page, 'play_test_sound')).at(-1), { sound: 'custom', path: '/home/ace/Music/gg.ogg', volume: 1 })
    // A file that is not sound: the decoder's answer is shown instead of silence.
    await setReply(page, 'play_test_sound', { error: "Couldn't play gg.ogg: Invalid data found when processing input" })
    await page.getByRole('button', { name: 'Play this sound' }).click()
    await page.locator('.toast', { hasText: "Couldn't play gg.ogg: Invalid data found when processing input" }).waitFor()
    await context.close()
  })

  test('the sound volume plays its sound when a key moved it, not when Tab reaches it', async () => {
    const { page, context } = await openSettings(replies())
    const volume = page.getByRole('slider', { name: 'Sound volume' })
    await volume.waitFor()
    await page.getByRole('combobox', { name: 'Sound' }).focus()
    await page.keyboard.press('Tab')
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Sound volume')
    await page.keyboard.press('Shift+Tab')
    await page.keyboard.press('Tab')
    assert.equal((await calls(page, 'play_test_sound')).length, 0)
    await page.keyboard.press('ArrowRight')
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'play_test_sound'))
    assert.deepEqual(await calls(page, 'play_test_sound'), [{ sound: 'chime', path: '', volume: 1.05 }])
    await context.close()
  })

  test('custom cancelled without a file goes back to the saved sound; Off hides the volume', async () => {
    const { page, context } = await openSettings(replies({ 'plugin:dialog|open': { value: null } }))
    const sound = page.getByRole('combobox', { name: 'Sound' })
    assert.deepEqual(await sound.locator('option').allTextContents(), ['Off', 'Chime', 'Pop', 'Ding', 'Custom file...'])
    await sound.selectOption('custom')
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'plugin:dialog|open'))
    await page.waitForFunction(() => document.querySelector('select[aria-label="Sound"]').value === 'chime')
    await saveBar(page).waitFor({ state: 'detached' })
    await sound.selectOption('off')
    assert.equal(await page.getByRole('slider', { name: 'Sound volume' }).count(), 0)
    assert.equal(await page.getByRole('button', { name: 'Play this sound' }).isDisabled(), true)
    await context.close()
  })

  test('a stored monitor that is not connected is listed; the refresh button lists again', async () => {
    const two = [
      { index: 0, name: 'DP-1', width: 2560, height: 1440, primary: true },
      { index: 1, name: 'HDMI-1', width: 1920, height: 1080, primary: false },
    ]
    const { page, context } = await openSettings(replies({
      get_settings: { value: { ...FULL, monitor: 3 } }, list_monitors: { value: two },
    }), { tab: 'video' })
    const monitor = page.getByRole('combobox', { name: 'Monitor' })
    await page.waitForFunction(() => document.querySelectorAll('select[aria-label="Monitor"] option').length === 3)
    assert.deepEqual(await monitor.locator('option').allTextContents(), ['DP-1 · 2560×1440 · Main', 'HDMI-1 · 1920×1080', 'Display 4 (not connected)'])
    assert.equal(await monitor.inputValue(), '3')
    await setReply(page, 'list_monitors', { hold: true })
    await page.getByRole('button', { name: 'Look for monitors again' }).click()
    assert.deepEqual(await monitor.locator('option').allTextContents(), ['Finding monitors...'])
    assert.equal(await monitor.isDisabled(), true)
    assert.deepEqual((await calls(page, 'list_monitors')).at(-1), { refresh: true })
    await context.close()
  })

  test('a microphone that is not plugged in, and the default\'s name', async () => {
    const { page, context } = await openSettings(replies({
      get_settings: { value: { ...FULL, record_mic: true, mic_device: 'usb-mic' } },
      list_mics: { value: [{ id: 'builtin', name: 'Built-in Audio', default: true }] },
      list_audio_apps: { value: [] },
    }), { tab: 'audio' })
    const device = page.getByRole('combobox', { name: 'Microphone device' })
    await page.waitForFunction(() => document.querySelectorAll('select[aria-label="Microphone device"] option').length === 3)
    assert.deepEqual(await device.locator('option').allTextContents(), ['System default (Built-in Audio)', 'Built-in Audio', 'Not plugged in'])
    await page.getByText("That microphone isn't plugged in. The system default is used until it is").waitFor()
    await page.getByText('Nothing is playing sound right now.').waitFor()
    await page.getByRole('switch', { name: 'Mic on its own track' }).waitFor()
    await page.getByRole('switch', { name: 'Record app sounds' }).click()
    assert.equal(await page.getByRole('switch', { name: 'Mic on its own track' }).count(), 0)
    await context.close()
  })
})

describe('games', () => {
  test('known games and per-game settings, hide and add again, then Save', async () => {
    const clips = [makeClip('A', NOW, { game: 'valorant', size: 2_000_000 }), makeClip('B', NOW, { game: 'Valorant', size: 3_000_000 })]
    const { page, context } = await openSettings(replies({
      known_games: { value: ['Valorant', 'Apex Legends'] },
      list_clips: { value: clips },
      get_settings: { value: { ...FULL, game_settings: { 'Dota 2': { clip_seconds: 120, dont_record: false, popup: null, sound: null } } } },
    }), { tab: 'games' })
    await page.getByTestId('game-Valorant').waitFor()
    const names = await page.locator('[data-testid^="game-"] .settings-row-label').allTextContents()
    assert.deepEqual(names, ['Apex Legends', 'Dota 2', 'Valorant'])
    assert.match(await page.getByTestId('game-Valorant').textContent(), /2 clips · 5 MB · Show clips/)
    assert.match(await page.getByTestId('game-Dota 2').textContent(), /No clips yet · clips are 2 minutes/)

    // Popup on while popups are on stores nothing; off stores false.
    const valorant = page.getByTestId('game-Valorant')
    await valorant.getByRole('button', { name: 'Popup when saved' }).click()
    // The pointer, still on the button, has the app's tooltip holding its title.
    await page.mouse.move(0, 0)
    assert.equal(await valorant.getByRole('button', { name: 'Popup when saved' }).getAttribute('title'), 'Popup when saved: off')
    await valorant.getByRole('switch', { name: 'Record Valorant' }).click()
    assert.match(await valorant.textContent(), /not recorded/)
    assert.equal(await valorant.getByRole('combobox').isDisabled(), true)
    // Back to normal: the game stays listed while the tab is open.
    await page.getByTestId('game-Dota 2').getByRole('button', { name: 'Use normal settings' }).click()
    await page.getByTestId('game-Dota 2').waitFor()
    // Hidden, then added again by name.
    await page.getByRole('button', { name: 'Remove Apex Legends' }).click()
    await page.getByTestId('game-Apex Legends').waitFor({ state: 'detached' })
    await page.getByRole('textbox', { name: 'Game name' }).fill('  apex legends ')
    await page.keyboard.press('Enter')
    await page.getByTestId('game-Apex Legends').waitFor()
    assert.equal(await page.getByRole('textbox', { name: 'Game name' }).inputValue(), '')

    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    await page.locator('.toast', { hasText: 'Settings saved' }).waitFor()
    const sent = await lastSaved(page)
    assert.deepEqual(sent.game_settings, { Valorant: { clip_seconds: null, dont_record: true, popup: false, sound: null } })
    assert.deepEqual(sent.hidden_games, [])

    // Show clips hands the game to the shell.
    await page.getByTestId('game-Valorant').getByRole('button', { name: 'Show clips' }).click()
    await page.getByRole('button', { name: 'Play B' }).waitFor()
    await context.close()
  })
})

describe('games: controls that stay where the pointer is', () => {
  test('the Record switch never moves when the reset button comes and goes, so a second click lands on it again', async () => {
    const { page, context } = await openSettings(replies({ known_games: { value: ['Valorant'] } }), { tab: 'games' })
    const row = page.getByTestId('game-Valorant')
    const toggle = row.getByRole('switch', { name: 'Record Valorant' })
    await toggle.waitFor()
    const reset = row.getByRole('button', { name: 'Use normal settings for Valorant' })
    const place = async () => Object.values(await toggle.boundingBox()).map(Math.round).join(',')
    const first = await place()
    assert.equal(await reset.count(), 0)
    // Off: the game gets its own settings and the reset button shows beside the switch.
    await toggle.click()
    await reset.waitFor()
    assert.equal(await place(), first)
    // The same place clicked again turns it back on; it is still the switch there, not the reset.
    const box = await toggle.boundingBox()
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
    assert.equal(await toggle.getAttribute('aria-checked'), 'true')
    assert.equal(await place(), first)
    await toggle.click()
    await reset.click()
    await reset.waitFor({ state: 'detached' })
    assert.equal(await toggle.getAttribute('aria-checked'), 'true')
    assert.equal(await place(), first)
    // Absent means absent for the keyboard too: Tab goes from the switch to Remove.
    await toggle.focus()
    await page.keyboard.press('Tab')
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Remove Valorant')
    await context.close()
  })
})

describe('integrations and about', () => {
  test('Stream Deck: install, then wait for the confirmation', async () => {
    const { page, context } = await openSettings(replies({
      streamdeck_info: { value: { app_found: true, installed: null, bundled: '1.2.0' } },
      streamdeck_install: { value: null },
    }), { tab: 'integrations', clock: NOW })
    await page.getByText('Keys for Save replay, Squad Clip, screenshots and mic/sound on or off').waitFor()
    await page.getByRole('button', { name: 'Install plugin' }).click()
    const waiting = page.getByRole('button', { name: 'Confirm in Stream Deck...' })
    await waiting.waitFor()
    assert.equal(await waiting.isDisabled(), true)
    await setReply(page, 'streamdeck_info', { value: { app_found: true, installed: '1.2.0', bundled: '1.2.0' } })
    await page.clock.runFor(2000)
    await expectToast(page, 'Stream Deck plugin installed')
    await page.getByText('v1.2.0').waitFor()
    await page.getByText('Installed. Find Zembra! in the Stream Deck actions list').waitFor()
    await context.close()
  })

  test('Stream Deck: not found says it is not available here, and a failing command shows nothing', async () => {
    const { page, context } = await openSettings(replies({ streamdeck_info: { value: { app_found: false, installed: null, bundled: '1.2.0' } } }), { tab: 'integrations' })
    await page.getByText('Not available here').waitFor()
    await page.getByText("The Stream Deck app isn't made for Linux, so the plugin can't be installed here").waitFor()
    assert.equal(await page.getByText(/install the Stream Deck app/i).count(), 0)
    await context.close()
    const other = await openSettings(replies(), { tab: 'integrations' })
    await other.page.getByRole('switch', { name: 'Show in my Discord activity' }).waitFor()
    assert.equal(await other.page.getByText('Zembra! plugin').count(), 0)
    await other.context.close()
  })

  test('update check: an update goes to the sidebar and is named here, none says so', async () => {
    const { page, context } = await openSettings(replies({ check_for_update: { value: { version: '0.9.3', notes: 'Faster' } } }), { tab: 'about' })
    await page.getByRole('button', { name: 'Check for updates' }).click()
    await page.locator('.update-card').getByText('Version 0.9.3 installs by itself when you\'re not playing.').waitFor()
    await expectToast(page, 'Update 0.9.3 available')
    await setReply(page, 'check_for_update', { value: null })
    await page.getByRole('button', { name: 'Check for updates' }).click()
    await expectToast(page, "You're up to date")
    // What failed (a status, an address) is the log's business; the user is told to try later.
    await setReply(page, 'check_for_update', { error: 'Could not check for updates: the update server answered with status 401 Unauthorized' })
    await page.getByRole('button', { name: 'Check for updates' }).click()
    await expectToast(page, "Couldn't check for updates. Try again later.")
    assert.equal(await page.locator('.toast-error').count(), 1)
    await page.getByRole('button', { name: 'Terms' }).click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_url'))
    assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://zembra.app/terms' }])
    await context.close()
  })
})
