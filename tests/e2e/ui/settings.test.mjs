// The settings page against the fake bridge: the save bar and its copies (a change made elsewhere survives
// Save, a refused save keeps the edits and shows the back end's sentence), the theme preview, key capture with
// the hotkeys paused and resumed however it ends, the debounced app volumes, the custom sound's file dialog,
// the monitor list, the games tab and the Stream Deck wait.
//
// usage: node settings.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { baseReplies, browserSuite, calls, emit, makeClip, releaseAll, setReply, toastText } from './fake.mjs'

const suite = browserSuite()
const NOW = Date.UTC(2026, 2, 11, 15, 30)

// A record as the back end sends it: every key present.
const FULL = {
  clip_seconds: 30, fps: 60, resolution: 'native', quality: 'medium', monitor: 0, hotkey: 'F8', squad_hotkey: 'F9',
  output_dir: '/home/ace/Videos/Zembra!', record_system_audio: true, record_mic: false, mic_volume: 1, mic_device: '',
  separate_mic_track: true, auto_start: true, launch_on_startup: true, tray_hint_shown: true, buffer_in_ram: false,
  play_sound: true, clip_sound: 'chime', clip_sound_path: '', clip_sound_volume: 1, app_volumes: {},
  other_apps_volume: 1, last_version: '0.9.2', theme: 'mica', encoder: 'auto', save_popup: true, name_by_game: true,
  discord_activity: true, squad_clips: true, share_activity: true, share_notify: true, ask_link_name: true,
  game_settings: {}, hidden_games: [], game_folders: true, game_folders_sorted: false, screenshot_hotkey: 'F7',
  snip_hotkey: 'PrintScreen', keep_shots_forever: false, shot_raw_link: false,
  display_config: { monitors: {}, presets: [] },
}

const SOUNDS = [['chime', 'Chime'], ['pop', 'Pop'], ['ding', 'Ding']]

function replies(extra = {}) {
  return baseReplies({
    get_settings: { value: FULL },
    set_settings: { value: null },
    app_version: { value: '0.9.2' },
    list_clip_sounds: { value: SOUNDS },
    list_monitors: { value: [{ index: 0, name: 'DP-1', width: 2560, height: 1440, primary: true }] },
    play_test_sound: { value: null },
    pause_hotkeys: { value: null },
    resume_hotkeys: { value: null },
    ...extra,
  })
}

// Opens the app with these replies on the settings page at `tab`.
async function openSettings(answers, { tab = 'general', clock } = {}) {
  const opened = await suite.open({ replies: answers }, { clock })
  const { page } = opened
  await page.evaluate((t) => sessionStorage.setItem('settings-tab', t), tab)
  await page.getByRole('button', { name: 'Settings' }).click()
  await page.getByRole('tabpanel').waitFor()
  return opened
}

const saveBar = (page) => page.getByRole('region', { name: 'Unsaved changes' })
const lastSaved = async (page) => (await calls(page, 'set_settings')).at(-1).settings
const keyButton = (page, field) => page.getByTestId(`keybind-${field}`).getByRole('button')

describe('tabs and the save bar', () => {
  test('the stored tab opens; a tab click is stored; the page shows nothing until the settings arrive', async () => {
    const { page, context } = await suite.open({ replies: replies({ get_settings: { hold: true } }) })
    await page.evaluate(() => sessionStorage.setItem('settings-tab', 'storage'))
    await page.getByTestId('record-state').waitFor()
    const asked = (await calls(page, 'get_settings')).length
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.waitForFunction((n) => window.__calls.filter((c) => c.cmd === 'get_settings').length === n + 1, asked)
    assert.equal(await page.getByRole('tablist', { name: 'Settings' }).count(), 0)
    await releaseAll(page, 'get_settings', { value: FULL })
    const tabs = page.getByRole('tab')
    assert.deepEqual(await tabs.evaluateAll((all) => all.map((t) => t.title)),
      ['General', 'Keybinds', 'Games', 'Video', 'Audio', 'Storage', 'Integrations', 'About'])
    assert.equal(await page.getByRole('tab', { selected: true }).getAttribute('title'), 'Storage')
    // 1280 px wide: only the current tab shows its label.
    assert.equal(await page.locator('.settings-tab-label:visible').count(), 1)
    assert.match(await page.getByTestId('buffer-in-ram').textContent(), /about 7 GB per hour of play/)
    await page.getByRole('switch', { name: 'Keep replay buffer in RAM' }).click()
    assert.match(await page.getByTestId('buffer-in-ram').textContent(), /Uses about 60 MB of RAM at these settings\./)
    await page.getByRole('tab', { name: 'About' }).click()
    assert.equal(await page.evaluate(() => sessionStorage.getItem('settings-tab')), 'about')
    await page.getByText('Version 0.9.2').waitFor()
    await context.close()
  })

  test('toggling a switch twice hides the save bar; Discard puts the saved copy back', async () => {
    const { page, context } = await openSettings(replies())
    const toggle = page.getByRole('switch', { name: 'Name clips after the game' })
    await toggle.click()
    await saveBar(page).waitFor()
    await toggle.click()
    await saveBar(page).waitFor({ state: 'detached' })
    // A key the record lacks behaves the same.
    await page.getByRole('switch', { name: 'Popup when saved' }).click()
    await saveBar(page).getByRole('button', { name: 'Discard' }).click()
    await saveBar(page).waitFor({ state: 'detached' })
    assert.equal(await page.getByRole('switch', { name: 'Popup when saved' }).getAttribute('aria-checked'), 'true')
    assert.equal((await calls(page, 'set_settings')).length, 0)
    await context.close()
  })

  test('Save sends the whole working copy and tells the shell', async () => {
    const { page, context } = await openSettings(replies())
    await page.getByRole('combobox', { name: 'Clip length' }).selectOption('90')
    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    assert.equal(await toastText(page), 'Settings saved')
    assert.deepEqual(await lastSaved(page), { ...FULL, clip_seconds: 90 })
    await saveBar(page).waitFor({ state: 'detached' })
    await context.close()
  })

  test('a refused save shows the back end\'s sentence by the bar and keeps the edits', async () => {
    const refusal = 'The clips folder must be a full path, starting with "/".'
    const { page, context } = await openSettings(replies({ set_settings: { error: refusal } }), { tab: 'storage' })
    await page.getByRole('textbox', { name: 'Clips folder' }).fill('clips')
    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    await saveBar(page).getByRole('alert').filter({ hasText: refusal }).waitFor()
    assert.equal(await toastText(page), refusal)
    assert.equal(await page.getByRole('textbox', { name: 'Clips folder' }).inputValue(), 'clips')
    // Editing again clears the sentence; the bar stays until the edit is saved.
    await page.getByRole('textbox', { name: 'Clips folder' }).fill('/clips')
    assert.equal(await saveBar(page).getByRole('alert').count(), 0)
    await setReply(page, 'set_settings', { value: null })
    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    await saveBar(page).waitFor({ state: 'detached' })
    assert.equal((await lastSaved(page)).output_dir, '/clips')
    await context.close()
  })

  test('a "settings-changed" event and the sidebar\'s Mic while the page is open survive Save', async () => {
    const { page, context } = await openSettings(replies())
    await page.getByRole('combobox', { name: 'Theme' }).selectOption('black')
    // The local control endpoint turned the sound off meanwhile.
    await emit(page, 'settings-changed', { ...FULL, record_system_audio: false })
    // And the user flips the mic in the sidebar (the shell reads the settings first).
    await setReply(page, 'get_settings', { value: { ...FULL, record_system_audio: false } })
    await page.getByRole('button', { name: 'Mic' }).click()
    await page.locator('.toast', { hasText: 'Your mic is in your replays again' }).waitFor()
    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    await page.locator('.toast', { hasText: 'Settings saved' }).waitFor()
    const sent = await lastSaved(page)
    assert.equal(sent.theme, 'black')
    assert.equal(sent.record_system_audio, false)
    assert.equal(sent.record_mic, true)
    await context.close()
  })
})

describe('theme preview', () => {
  test('a chosen theme shows at once; leaving unsaved puts the saved one back', async () => {
    const { page, context } = await openSettings(replies())
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme)
    await page.getByRole('combobox', { name: 'Theme' }).selectOption('sakura')
    assert.equal(await theme(), 'sakura')
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'mica')
    await page.getByRole('button', { name: 'Clips' }).click()
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'mica')
    // Saved, it stays.
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByRole('combobox', { name: 'Theme' }).selectOption('midnight')
    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    await saveBar(page).waitFor({ state: 'detached' })
    await page.getByRole('button', { name: 'Clips' }).click()
    assert.equal(await theme(), 'midnight')
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'midnight')
    await context.close()
  })
})

describe('hotkey capture', () => {
  test('the capture rules, with the hotkeys paused and resumed', async () => {
    const { page, context } = await openSettings(replies(), { tab: 'keybinds' })
    const squad = keyButton(page, 'squad_hotkey')
    await squad.click()
    assert.equal(await squad.textContent(), 'Press keys...')
    assert.equal((await calls(page, 'pause_hotkeys')).length, 1)
    // A modifier alone keeps waiting.
    await page.keyboard.press('Shift')
    await page.keyboard.press('Control')
    assert.equal(await squad.textContent(), 'Press keys...')
    assert.equal((await calls(page, 'resume_hotkeys')).length, 0)
    // Backspace turns Squad Clip off.
    await page.keyboard.press('Backspace')
    assert.equal(await squad.textContent(), 'Off')
    assert.equal((await calls(page, 'resume_hotkeys')).length, 1)

    // For Save clip, Backspace is a key.
    const save = keyButton(page, 'hotkey')
    await save.click()
    await page.keyboard.press('Backspace')
    assert.equal(await save.textContent(), 'Backspace')
    await save.click()
    await page.keyboard.press('Control+Shift+KeyK')
    assert.equal(await save.textContent(), 'Ctrl+Shift+K')
    await save.click()
    await page.keyboard.press('Digit7')
    assert.equal(await save.textContent(), '7')
    // Escape changes nothing.
    await save.click()
    await page.keyboard.press('Escape')
    assert.equal(await save.textContent(), '7')

    // The clash hint, and "PrtSc" for the area key.
    await squad.click()
    await page.keyboard.press('Digit7')
    await page.getByTestId('keybind-squad_hotkey').getByText('Pick another key than Save clip').waitFor()
    assert.equal(await keyButton(page, 'snip_hotkey').textContent(), 'PrtSc')
    assert.equal((await calls(page, 'pause_hotkeys')).length, (await calls(page, 'resume_hotkeys')).length)
    // New keys take effect with Save.
    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    await saveBar(page).waitFor({ state: 'detached' })
    const sent = await lastSaved(page)
    assert.deepEqual([sent.hotkey, sent.squad_hotkey], ['7', '7'])
    await context.close()
  })

  test('moving to another key button resumes, then pauses again', async () => {
    const { page, context } = await openSettings(replies(), { tab: 'keybinds' })
    await keyButton(page, 'hotkey').click()
    await keyButton(page, 'screenshot_hotkey').click()
    const order = await page.evaluate(() => window.__calls.map((c) => c.cmd).filter((c) => c.endsWith('_hotkeys')))
    assert.deepEqual(order, ['pause_hotkeys', 'resume_hotkeys', 'pause_hotkeys'])
    assert.equal(await keyButton(page, 'hotkey').textContent(), 'F8')
    await page.keyboard.press('F10')
    assert.equal(await keyButton(page, 'screenshot_hotkey').textContent(), 'F10')
    await context.close()
  })

  for (const [how, leave] of [
    ['leaving the page', (page) => page.getByRole('button', { name: 'Clips' }).click()],
    ['another tab', (page) => page.getByRole('tab', { name: 'Video' }).click()],
    ['the window losing the focus', (page) => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['the page being hidden', (page) => page.evaluate(() => window.dispatchEvent(new Event('pagehide')))],
  ]) {
    test(`${how} mid-capture resumes the hotkeys`, async () => {
      const { page, context } = await openSettings(replies(), { tab: 'keybinds' })
      await keyButton(page, 'hotkey').click()
      await leave(page)
      await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'resume_hotkeys'))
      assert.equal((await calls(page, 'resume_hotkeys')).length, 1)
      // Keys pressed afterwards are not taken.
      await page.keyboard.press('F11')
      const button = page.getByTestId('keybind-hotkey').getByRole('button')
      if (await button.count()) assert.equal(await button.textContent(), 'F8')
      await context.close()
    })
  }
})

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
    assert.equal(await toastText(page), 'Stream Deck plugin installed')
    await page.getByText('v1.2.0').waitFor()
    await page.getByText('Installed. Find Zembra! in the Stream Deck actions list').waitFor()
    await context.close()
  })

  test('Stream Deck: not found, and a failing command shows nothing', async () => {
    const { page, context } = await openSettings(replies({ streamdeck_info: { value: { app_found: false, installed: null, bundled: '1.2.0' } } }), { tab: 'integrations' })
    await page.getByText('Not found').waitFor()
    await page.getByText("Stream Deck isn't installed on this PC. Install the Stream Deck app, then come back here").waitFor()
    await context.close()
    const other = await openSettings(replies(), { tab: 'integrations' })
    await other.page.getByRole('switch', { name: 'Show in my Discord activity' }).waitFor()
    assert.equal(await other.page.getByText('Zembra! plugin').count(), 0)
    await other.context.close()
  })

  test('update check: an update goes to the sidebar, none says so', async () => {
    const { page, context } = await openSettings(replies({ check_for_update: { value: { version: '0.9.3', notes: 'Faster' } } }), { tab: 'about' })
    await page.getByRole('button', { name: 'Check for updates' }).click()
    await page.locator('.update-card').getByText('Version 0.9.3 installs by itself when you\'re not playing.').waitFor()
    await setReply(page, 'check_for_update', { value: null })
    await page.getByRole('button', { name: 'Check for updates' }).click()
    assert.equal(await toastText(page), "You're up to date")
    await page.getByRole('button', { name: 'Terms' }).click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_url'))
    assert.deepEqual(await calls(page, 'open_url'), [{ url: 'https://zembra.app/terms' }])
    await context.close()
  })
})
