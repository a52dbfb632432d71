// The settings page against the fake bridge: the page before and after the settings arrive (and when they
// cannot be read), the save bar and its copies (a change made elsewhere survives Save, a refused save keeps the
// edits and shows the back end's sentence, edits left unsaved wait for the page's return), the theme preview,
// and key capture with the hotkeys paused and resumed however it ends.
//
// usage: node settings.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import { describe, test } from 'node:test'
import { browserSuite, calls, emit, releaseAll, setReply, expectToast } from './fake.mjs'
import { FULL, keyButton, lastSaved, openSettings as openOn, replies, saveBar } from './settings_fixture.mjs'

const suite = browserSuite()
const openSettings = (answers, options) => openOn(suite, answers, options)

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
    // 1280 px wide: every tab alike shows its icon only, the current one marked.
    assert.equal(await page.locator('.settings-tab-label:visible').count(), 0)
    assert.match(await page.getByTestId('buffer-in-ram').textContent(), /about 7 GB per hour of play/)
    await page.getByRole('switch', { name: 'Keep replay buffer in RAM' }).click()
    assert.match(await page.getByTestId('buffer-in-ram').textContent(), /Uses about 60 MB of RAM at these settings\./)
    await page.getByRole('tab', { name: 'About' }).click()
    assert.equal(await page.evaluate(() => sessionStorage.getItem('settings-tab')), 'about')
    await page.getByText('Version 0.9.2').waitFor()
    await context.close()
  })

  test('settings that cannot be read: the heading, the reason and Retry, which loads them', async () => {
    const { page, context } = await suite.open({ replies: replies() })
    await page.getByTestId('record-state').waitFor()
    await setReply(page, 'get_settings', { error: 'settings.json could not be read' })
    await page.getByRole('button', { name: 'Settings' }).click()
    const problem = page.getByRole('alert').filter({ hasText: 'settings.json could not be read' })
    await problem.waitFor()
    assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Settings')
    assert.equal(await problem.getByRole('heading').textContent(), "Couldn't load your settings")
    await setReply(page, 'get_settings', { value: FULL })
    await problem.getByRole('button', { name: 'Retry' }).click()
    await page.getByRole('tabpanel').waitFor()
    assert.equal(await page.getByRole('alert').count(), 0)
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
    await expectToast(page, 'Settings saved')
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
    await expectToast(page, refusal)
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

describe('leaving with unsaved changes', () => {
  test('the edits wait for the page\'s return, with the save bar; Save then sends them', async () => {
    const { page, context } = await openSettings(replies(), { tab: 'keybinds' })
    await keyButton(page, 'squad_hotkey').click()
    await page.keyboard.press('F10')
    assert.equal(await keyButton(page, 'squad_hotkey').textContent(), 'F10')
    await saveBar(page).waitFor()
    await page.getByRole('button', { name: 'Clips' }).click()
    await page.getByRole('tabpanel').waitFor({ state: 'detached' })
    // Meanwhile the mic was turned on elsewhere: the settings read again carry it, and the edit stays on top.
    await setReply(page, 'get_settings', { value: { ...FULL, record_mic: true } })
    await page.getByRole('button', { name: 'Settings' }).click()
    await saveBar(page).waitFor()
    assert.equal(await keyButton(page, 'squad_hotkey').textContent(), 'F10')
    await saveBar(page).getByRole('button', { name: 'Save' }).click()
    await saveBar(page).waitFor({ state: 'detached' })
    assert.deepEqual(await lastSaved(page), { ...FULL, record_mic: true, squad_hotkey: 'F10' })
    // Saved, nothing is left over for the next visit.
    await page.getByRole('button', { name: 'Clips' }).click()
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.getByRole('tabpanel').waitFor()
    assert.equal(await saveBar(page).count(), 0)
    await context.close()
  })

  test('discarded edits, and edits undone by hand, do not come back', async () => {
    const { page, context } = await openSettings(replies())
    const toggle = page.getByRole('switch', { name: 'Name clips after the game' })
    for (const undo of [
      () => saveBar(page).getByRole('button', { name: 'Discard' }).click(),
      () => toggle.click(),
    ]) {
      await toggle.click()
      await saveBar(page).waitFor()
      await undo()
      await saveBar(page).waitFor({ state: 'detached' })
      await page.getByRole('button', { name: 'Clips' }).click()
      await page.getByRole('button', { name: 'Settings' }).click()
      await page.getByRole('tabpanel').waitFor()
      assert.equal(await toggle.getAttribute('aria-checked'), 'true')
      assert.equal(await saveBar(page).count(), 0)
    }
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

  test('a saved key the desktop would not give shows why beside it, asked again after a capture', async () => {
    const held = { snip_hotkey: 'another program already uses this key' }
    const { page, context } = await openSettings(replies({ hotkey_errors: { value: held } }), { tab: 'keybinds' })
    const snip = page.getByTestId('keybind-snip_hotkey')
    await snip.getByText("PrtSc isn't working: another program already uses this key").waitFor()
    assert.equal(await page.getByTestId('keybind-hotkey').getByRole('alert').count(), 0)
    // A new key has not been tried yet: the reason goes with the old one.
    await keyButton(page, 'snip_hotkey').click()
    await page.keyboard.press('F6')
    await snip.getByRole('alert').waitFor({ state: 'detached' })
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'hotkey_errors').length === 2)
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
