// The page entry and the shell against the fake bridge: theme before the settings, the status poll and its
// stale-reply guard, events, update checks, the record panel's buttons, toasts, the announcement and the
// error boundary.
//
// usage: node shell.test.mjs <built ui folder>
import assert from 'node:assert/strict'
import fs from 'node:fs'
import path from 'node:path'
import { describe, test } from 'node:test'
import {
  SETTINGS, STATUS_OFF, STATUS_ON, baseReplies, browserSuite, calls, emit, makeClip, release, releaseAll, setReply, expectToast,
} from './fake.mjs'

const suite = browserSuite()
const { dist } = suite
const open = (scenario, options) => suite.open(scenario, options)
const NOW = Date.UTC(2026, 2, 11, 15, 30)

const panelState = (page) => page.getByTestId('record-state').textContent()

describe('entry', () => {
  for (const [stored, theme] of [['midnight', 'midnight'], ['Mica', 'mica'], ['blue', 'mica'], [null, 'mica']]) {
    test(`a stored theme ${stored} gives ${theme} before the settings arrive`, async () => {
      const { page, context } = await open({
        replies: baseReplies({ get_settings: { hold: true } }),
        storage: stored ? { theme: stored } : {},
      })
      await page.getByTestId('record-state').waitFor()
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme)
      // Then the settings' theme is applied and stored.
      await releaseAll(page, 'get_settings', { value: { ...SETTINGS, theme: 'sakura' } })
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'sakura')
      assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'sakura')
      await context.close()
    })
  }

  test('a "snip" query of any value opens the area-screenshot page, not the shell', async () => {
    // No area screenshot is open: the page closes its window at once.
    const { page, context } = await open({ replies: baseReplies({ snip_info: { value: null }, snip_close: { value: null } }) }, { query: '?snip=0' })
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'snip_close'))
    const commands = await page.evaluate(() => window.__calls.map((c) => c.cmd))
    assert.deepEqual(commands, ['snip_info', 'snip_close'])
    await context.close()
  })

  test('the web view\'s context menu is suppressed except in text fields', async () => {
    const { page, context } = await open({ replies: baseReplies() })
    await page.getByTestId('record-state').waitFor()
    const prevented = await page.evaluate(() => {
      const fire = (el) => {
        const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
        el.dispatchEvent(e)
        return e.defaultPrevented
      }
      const field = document.body.appendChild(document.createElement('input'))
      const area = document.body.appendChild(document.createElement('textarea'))
      return [fire(document.querySelector('.sidebar')), fire(field), fire(area)]
    })
    assert.deepEqual(prevented, [true, false, false])
    await context.close()
  })
})

describe('build and layout', () => {
  test('the build is index.html and seven assets: the entry, both pages\' scripts and styles, the api and the code both pages share', () => {
    const assets = fs.readdirSync(path.join(dist, 'assets')).map((f) => f.replace(/-[\w-]{8}\./, '-X.')).sort()
    assert.deepEqual(assets, ['App-X.css', 'App-X.js', 'Snip-X.css', 'Snip-X.js', 'api-X.js', 'index-X.js', 'shared-X.js'])
    assert.deepEqual(fs.readdirSync(dist).sort(), ['assets', 'index.html'])
  })

  test('at 960 px or less the sidebar keeps its icons; the update card becomes a small button', async () => {
    const update = { version: '0.9.3', notes: 'Faster' }
    const { page, context } = await open({ replies: baseReplies({ pending_update: { value: update } }) }, { viewport: { width: 960, height: 700 } })
    const mini = page.getByRole('button', { name: 'Update 0.9.3 available' })
    await mini.waitFor()
    assert.equal(await page.locator('.update-card').isVisible(), false)
    assert.equal(await page.locator('.nav-item[aria-label="Clips"] .nav-label').isVisible(), false)
    assert.equal(Math.round((await page.locator('.sidebar').boundingBox()).width), 60)
    await mini.click()
    await page.getByRole('dialog', { name: 'What\'s new in 0.9.3' }).waitFor()
    await page.setViewportSize({ width: 1200, height: 700 })
    assert.equal(await page.locator('.update-card').isVisible(), true)
    await context.close()
  })
})

describe('the sidebar at the default window', () => {
  test('with the Admin item and an update card the record panel stays whole in sight, its first line uncut, and the navigation scrolls', async () => {
    const { page, context } = await open({
      replies: baseReplies({
        get_status: { value: { ...STATUS_ON, buffer_seconds: 19 } },
        account_me: { value: { id: 'u1', name: 'Ace', admin: true, open_reports: 3 } },
        pending_update: { value: { version: '0.9.3', notes: 'Faster saves' } },
      }),
    }, { viewport: { width: 1100, height: 720 } })
    const meta = page.getByTestId('record-meta')
    await meta.filter({ hasText: 'Valorant · 19 s of 30 s recorded' }).waitFor()
    await page.getByRole('button', { name: 'Admin', exact: true }).waitFor()
    await page.locator('.update-card').waitFor()
    const look = () => page.evaluate(() => {
      const panel = document.querySelector('.record-panel').getBoundingClientRect()
      const meta = document.querySelector('[data-testid="record-meta"]')
      const clipped = [meta, ...meta.querySelectorAll('*')].filter((e) => e.scrollWidth > e.clientWidth).length
      return { top: Math.round(panel.top), bottom: Math.round(panel.bottom), clipped }
    })
    const first = await look()
    assert.ok(first.top >= 0 && first.bottom <= 720, `the record panel lies inside the window: ${JSON.stringify(first)}`)
    assert.equal(first.clipped, 0, 'no part of the first line is cut')
    // The navigation above it is what scrolls; the panel stays where it is.
    const scroller = page.locator('.sidebar-scroll')
    assert.ok(await scroller.evaluate((e) => e.scrollHeight > e.clientHeight), 'the navigation is taller than its room here')
    const install = page.locator('.update-card').getByRole('button', { name: 'Install now' })
    const hidden = () => install.evaluate((b) => b.getBoundingClientRect().bottom > b.closest('.sidebar-scroll').getBoundingClientRect().bottom)
    assert.ok(await hidden(), 'the card\'s foot is below the navigation\'s room')
    await install.scrollIntoViewIfNeeded()
    assert.equal(await hidden(), false)
    assert.ok(await scroller.evaluate((e) => e.scrollTop > 0))
    assert.deepEqual(await look(), first)
    await context.close()
  })
})

// The lines of the record panel's meta line as they are seen: each character that shows, by the line it is on.
const metaLines = (page) => page.evaluate(() => {
  const meta = document.querySelector('[data-testid="record-meta"]')
  const box = meta.getBoundingClientRect()
  const lines = new Map()
  const walker = document.createTreeWalker(meta, NodeFilter.SHOW_TEXT)
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange()
      range.setStart(node, i)
      range.setEnd(node, i + 1)
      const r = range.getBoundingClientRect()
      if (r.width === 0 || r.right <= box.left + 0.5 || r.left >= box.right - 0.5) continue
      const top = Math.round(r.top)
      lines.set(top, (lines.get(top) ?? '') + node.data[i])
    }
  }
  return [...lines.entries()].sort((a, b) => a[0] - b[0]).map(([, text]) => text.trim())
})

describe('the record panel at the sidebar\'s width', () => {
  // However its parts wrap, no line ends or begins with the separator: it shows only between parts on one line.
  for (const [game, held, lines] of [
    [null, 10, ['Desktop', '10 s of 30 s recorded']],
    ['Counter-Strike 2', 12, ['Counter-Strike 2', '12 s of 30 s recorded']],
    ['Valorant', 30, ['Valorant · last 30 s']],
  ]) {
    test(`${game ?? 'the desktop'} with ${held} s held reads ${JSON.stringify(lines)}`, async () => {
      const { page, context } = await open({ replies: baseReplies() }, { viewport: { width: 1100, height: 720 } })
      await page.getByTestId('record-state').filter({ hasText: 'Replay off' }).waitFor()
      await emit(page, 'status', { ...STATUS_ON, game, buffer_seconds: held })
      await page.getByTestId('record-state').filter({ hasText: 'Recording' }).waitFor()
      assert.equal(Math.round((await page.locator('.sidebar').boundingBox()).width), 232)
      const seen = await metaLines(page)
      assert.deepEqual(seen, lines)
      for (const line of seen) assert.doesNotMatch(line, /^·|·$/, `a line with the separator at its edge: ${JSON.stringify(seen)}`)
      await context.close()
    })
  }
})

describe('the record panel\'s place', () => {
  test('the switch and everything above it stay put whatever the panel says: off, recording, paused, failed', async () => {
    const { page, context } = await open({ replies: baseReplies() }, { viewport: { width: 1100, height: 720 } })
    await page.getByTestId('record-state').filter({ hasText: 'Replay off' }).waitFor()
    assert.equal(Math.round((await page.locator('.sidebar').boundingBox()).width), 232)
    const places = () => page.evaluate(() => {
      const box = (e) => {
        const r = e.getBoundingClientRect()
        return [r.left, r.top, r.width, r.height].map(Math.round).join(',')
      }
      const items = [...document.querySelectorAll('.sidebar-scroll, .nav-item, .record-panel, .record-head > *')]
      return Object.fromEntries(items.map((e) => [`${e.classList[0]} ${e.getAttribute('aria-label') ?? ''}`, box(e)]))
    })
    const first = await places()
    const skyrim = 'The Elder Scrolls V: Skyrim Special Edition'
    const error = 'Couldn\'t start the replay: the encoder stopped at once. FFmpeg said: Invalid argument (x264 could not open)'
    for (const [status, testId, text] of [
      [{ ...STATUS_ON, game: null, buffer_seconds: 10 }, 'record-meta', 'Desktop · 10 s of 30 s recorded'],
      [{ ...STATUS_ON, game: skyrim, buffer_seconds: 12 }, 'record-meta', `${skyrim} · 12 s of 30 s recorded`],
      [{ ...STATUS_ON, buffer_seconds: 30 }, 'record-meta', 'Valorant · last 30 s'],
      [{ ...STATUS_OFF, paused_for: skyrim }, 'record-meta', `While you play ${skyrim}`],
      [{ ...STATUS_OFF, error }, 'record-error', error],
      [STATUS_OFF, 'record-meta', 'Nothing is being saved'],
    ]) {
      await emit(page, 'status', status)
      const line = page.getByTestId(testId).filter({ hasText: text })
      await line.waitFor()
      assert.deepEqual(await places(), first, text)
      // What does not fit is cut, and the tooltip has it whole.
      if (status.paused_for || status.error) assert.equal(await line.getAttribute('title'), text)
    }
    await context.close()
  })
})

describe('status', () => {
  test('"status" events and the 5 s poll drive the record panel', async () => {
    const { page, context } = await open({ replies: baseReplies() }, { clock: NOW })
    await page.getByTestId('record-state').filter({ hasText: 'Replay off' }).waitFor()
    assert.equal(await page.getByTestId('record-meta').textContent(), 'Nothing is being saved')
    await emit(page, 'status', STATUS_ON)
    await page.getByTestId('record-state').filter({ hasText: 'Recording' }).waitFor()
    assert.equal(await page.getByTestId('record-meta').textContent(), 'Valorant · last 30 s')
    assert.equal(await page.getByTestId('record-meta').getAttribute('title'), 'CPU x264 · 300 MB RAM · 60 fps')
    // Just started, or started again: the panel says what a clip would hold now.
    await emit(page, 'status', { ...STATUS_ON, buffer_seconds: 12 })
    await page.getByTestId('record-meta').filter({ hasText: 'Valorant · 12 s of 30 s recorded' }).waitFor()
    await emit(page, 'status', STATUS_ON)

    const before = (await calls(page, 'get_status')).length
    await setReply(page, 'get_status', { value: { ...STATUS_OFF, paused_for: 'Valorant' } })
    await page.clock.runFor(5000)
    await page.getByTestId('record-state').filter({ hasText: 'Paused' }).waitFor()
    assert.equal((await calls(page, 'get_status')).length, before + 1)
    assert.equal(await page.getByTestId('record-meta').textContent(), 'While you play Valorant')
    await context.close()
  })

  test('a poll reply older than a "status" event does not put the old state back', async () => {
    const { page, context } = await open({ replies: baseReplies({ get_status: { hold: true } }) }, { clock: NOW })
    await page.getByTestId('record-state').waitFor()
    // The first poll is on its way when the recorder reports that it started.
    await emit(page, 'status', STATUS_ON)
    await page.getByTestId('record-state').filter({ hasText: 'Recording' }).waitFor()
    await release(page, 'get_status', { value: STATUS_OFF })
    // A later poll that started after the event does count.
    await page.clock.runFor(5000)
    await page.waitForFunction(() => window.__fake.held.get_status?.length === 1)
    assert.equal(await panelState(page), 'Recording')
    await release(page, 'get_status', { value: { ...STATUS_OFF, error: 'FFmpeg stopped' } })
    await page.getByTestId('record-state').filter({ hasText: 'Replay off' }).waitFor()
    assert.equal(await page.getByTestId('record-error').textContent(), 'FFmpeg stopped')
    await context.close()
  })

  test('the switch while paused stops the replay; while off it starts it', async () => {
    const { page, context } = await open({
      replies: baseReplies({ get_status: { value: { ...STATUS_OFF, paused_for: 'Valorant' } }, stop_recording: { value: null }, start_recording: { value: null } }),
    })
    await page.getByTestId('record-state').filter({ hasText: 'Paused' }).waitFor()
    const toggle = page.getByRole('switch', { name: 'Instant replay' })
    assert.equal(await toggle.getAttribute('aria-checked'), 'true')
    assert.equal(await toggle.getAttribute('title'), 'Turn instant replay off')
    await toggle.click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'stop_recording'))
    assert.equal((await calls(page, 'start_recording')).length, 0)
    await emit(page, 'status', STATUS_OFF)
    await page.getByTestId('record-state').filter({ hasText: 'Replay off' }).waitFor()
    await toggle.click()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'start_recording'))
    await context.close()
  })
})

describe('record panel buttons', () => {
  test('Mic sends the settings as the back end has them now, with only the mic flipped', async () => {
    const fresh = { ...SETTINGS, app_volumes: { 'game.exe': 0.4 }, display: { monitors: { a: { on: true } } } }
    const { page, context } = await open({ replies: baseReplies({ set_settings: { value: null } }) })
    const mic = page.getByRole('button', { name: 'Mic' })
    await page.waitForFunction(() => document.querySelector('button[aria-label="Mic"]')?.disabled === false)
    // Elsewhere, an app volume and the display colours were stored since the shell read the settings.
    await setReply(page, 'get_settings', { value: fresh })
    await mic.click()
    await expectToast(page, 'Your mic is in your replays again')
    assert.deepEqual(await calls(page, 'set_settings'), [{ settings: { ...fresh, record_mic: true } }])
    assert.equal(await mic.getAttribute('aria-pressed'), 'true')
    await page.getByRole('button', { name: 'Sound' }).click()
    await page.locator('.toast', { hasText: 'Replays are recorded without sound' }).waitFor()
    const sent = await calls(page, 'set_settings')
    assert.equal(sent[1].settings.record_system_audio, false)
    await context.close()
  })

  test('each toast gets its own full time', async () => {
    const { page, context } = await open({
      replies: baseReplies({ get_status: { value: STATUS_ON }, save_clip: { value: makeClip('First', NOW) } }),
    }, { clock: NOW })
    const save = page.getByRole('button', { name: 'Save replay' })
    await page.getByTestId('record-state').filter({ hasText: 'Recording' }).waitFor()
    assert.equal(await save.locator('kbd').textContent(), 'F8')
    await save.click()
    await page.locator('.toast', { hasText: 'Saved First' }).waitFor()
    await page.clock.runFor(3000)
    await setReply(page, 'save_clip', { value: makeClip('Second', NOW) })
    await save.click()
    await page.locator('.toast', { hasText: 'Saved Second' }).waitFor()
    // The first toast's time ends now; the second keeps its own 3.2 s.
    await page.clock.runFor(500)
    assert.equal(await page.locator('.toast').textContent(), 'Saved Second')
    await page.clock.runFor(2800)
    await page.locator('.toast').waitFor({ state: 'detached' })
    await context.close()
  })

  test('a save key longer than four characters has no key cap', async () => {
    const { page, context } = await open({ replies: baseReplies({ get_settings: { value: { ...SETTINGS, hotkey: 'Ctrl+Shift+S' } } }) })
    const save = page.getByRole('button', { name: 'Save replay' })
    await page.waitForFunction(() => document.querySelector('button[aria-label="Save replay"]')?.title === 'Save replay (Ctrl+Shift+S)')
    assert.equal(await save.locator('kbd').count(), 0)
    assert.equal(await save.isDisabled(), true, 'Save is off while nothing records')
    await context.close()
  })
})

describe('clips and updates', () => {
  test('"clip-saved" for a known path moves it up with its new contents; the list does not grow', async () => {
    const a = makeClip('Alpha', NOW - 3000)
    const b = makeClip('Bravo', NOW - 2000)
    const { page, context } = await open({ replies: baseReplies({ list_clips: { value: [b, a] }, ensure_thumb: { error: 'no' } }) }, { clock: NOW })
    await page.getByRole('button', { name: 'Play Bravo' }).waitFor()
    await emit(page, 'clip-saved', { ...a, size: 31_000_000 })
    await page.waitForFunction(() => document.querySelector('[data-path]')?.dataset.path === '/clips/Alpha.mp4')
    assert.equal(await page.getByTestId('library-subtitle').textContent(), '2 clips · 56 MB')
    assert.equal(await page.locator('.nav-item[aria-label="Clips"] .nav-count').textContent(), '2')
    await setReply(page, 'list_clips', { value: [a] })
    await emit(page, 'clips-moved', null)
    await page.getByTestId('library-subtitle').filter({ hasText: '1 clip · 25 MB' }).waitFor()
    await context.close()
  })

  test('two focus events within ten minutes give one update check; a null reply removes the card', async () => {
    const update = { version: '0.9.3', notes: 'Faster saves\n\nFewer crashes' }
    const { page, context } = await open({ replies: baseReplies({ pending_update: { value: update }, check_for_update: { value: null } }) }, { clock: NOW })
    await page.getByText('Version 0.9.3 installs by itself when you\'re not playing.').waitFor()
    await page.getByRole('button', { name: 'What\'s new' }).click()
    const dialog = page.getByRole('dialog', { name: 'What\'s new in 0.9.3' })
    assert.deepEqual(await dialog.locator('li').allTextContents(), ['Faster saves', 'Fewer crashes'])
    assert.equal(await dialog.getByRole('button', { name: 'Install and restart' }).count(), 1)
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })

    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await page.getByText('Update available').waitFor({ state: 'detached' })
    await page.clock.runFor(9 * 60_000)
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    assert.equal((await calls(page, 'check_for_update')).length, 1)
    await page.clock.runFor(60_000)
    await page.evaluate(() => window.dispatchEvent(new Event('focus')))
    assert.equal((await calls(page, 'check_for_update')).length, 2)
    await context.close()
  })

  test('an update version without notes of its own: "No notes for this version." and one Close', async () => {
    const { page, context } = await open({ replies: baseReplies({ take_just_updated: { value: '0.0.9' } }) })
    const dialog = page.getByRole('dialog', { name: 'What\'s new in 0.0.9' })
    await dialog.getByText('No notes for this version.').waitFor()
    assert.deepEqual(await dialog.locator('.dialog-actions button').allTextContents(), ['Close'])
    await context.close()
  })

  test('"update-available" brings the card; an update without notes opens its dialog all the same', async () => {
    const { page, context } = await open({ replies: baseReplies() })
    await page.getByTestId('record-state').waitFor()
    await emit(page, 'update-available', { version: '0.9.3', notes: null })
    await page.getByText('Version 0.9.3 installs by itself when you\'re not playing.').waitFor()
    await page.getByRole('button', { name: 'What\'s new' }).click()
    const dialog = page.getByRole('dialog', { name: 'What\'s new in 0.9.3' })
    await dialog.getByRole('button', { name: 'Install and restart' }).waitFor()
    assert.equal(await dialog.locator('li').count(), 0)
    await context.close()
  })

  test('a copy that cannot update itself is told how to update, with nothing to install', async () => {
    const update = { version: '0.9.3', notes: 'Faster saves', can_install: false }
    const { page, context } = await open({ replies: baseReplies({ pending_update: { value: update }, install_update: { value: null } }) })
    const card = page.locator('.update-card')
    await card.getByText('Version 0.9.3 is out. Update Zembra! the way you installed it.').waitFor()
    assert.deepEqual(await card.getByRole('button').allTextContents(), ['What\'s new'])
    await card.getByRole('button', { name: 'What\'s new' }).click()
    const dialog = page.getByRole('dialog', { name: 'What\'s new in 0.9.3' })
    assert.deepEqual(await dialog.locator('.dialog-actions button').allTextContents(), ['Close'])
    assert.deepEqual(await dialog.locator('li').allTextContents(), ['Faster saves'])
    assert.equal((await calls(page, 'install_update')).length, 0)
    await context.close()
  })

  test('What\'s new shows the notes\' headings, lists and bold, without their markers, as text', async () => {
    const notes = '## New\n- Squads **save** together\n- Faster saves\n\n## Fixed\n* A crash at **start**\n1. <b>tags</b> stay text'
    const { page, context } = await open({ replies: baseReplies({ pending_update: { value: { version: '0.9.3', notes } } }) })
    await page.getByRole('button', { name: 'What\'s new' }).click()
    const dialog = page.getByRole('dialog', { name: 'What\'s new in 0.9.3' })
    await dialog.locator('li').first().waitFor()
    assert.deepEqual(await dialog.locator('.dialog-body h4').allTextContents(), ['New', 'Fixed'])
    assert.deepEqual(await dialog.locator('.dialog-body ul').evaluateAll((lists) => lists.map((l) => [...l.children].map((li) => li.textContent))),
      [['Squads save together', 'Faster saves'], ['A crash at start', '<b>tags</b> stay text']])
    assert.deepEqual(await dialog.locator('strong').allTextContents(), ['save', 'start'])
    assert.equal(await dialog.locator('b').count(), 0)
    assert.doesNotMatch(await dialog.locator('.dialog-body').textContent(), /##|\*\*|^\s*[-*] /m)
    await context.close()
  })

  test('a failed install shows its text and the button works again', async () => {
    const update = { version: '0.9.3', notes: '' }
    const { page, context } = await open({ replies: baseReplies({ pending_update: { value: update }, install_update: { error: 'The download failed' } }) })
    await page.getByRole('button', { name: 'Install now' }).click()
    await expectToast(page, 'The download failed')
    await page.getByRole('button', { name: 'Install now' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Install now' }).isEnabled(), true)
    await context.close()
  })
})

describe('tooltips and tabs at the default window', () => {
  const DEFAULT = { width: 1100, height: 720 }
  test('a sidebar item whose label shows has no tooltip; in a narrow window the icon gets the app\'s', async () => {
    const wide = await open({ replies: baseReplies() }, { viewport: DEFAULT })
    const clips = wide.page.getByRole('button', { name: 'Clips', exact: true })
    await clips.hover()
    await wide.page.waitForTimeout(900)
    assert.equal(await wide.page.getByRole('tooltip').count(), 0)
    await wide.context.close()
    const narrow = await open({ replies: baseReplies() }, { viewport: { width: 900, height: 720 } })
    await narrow.page.getByRole('button', { name: 'Clips', exact: true }).hover()
    await narrow.page.getByRole('tooltip').filter({ hasText: 'Clips' }).waitFor()
    await narrow.page.getByRole('button', { name: 'Clips', exact: true }).click()
    await narrow.page.getByRole('tooltip').waitFor({ state: 'detached' })
    await narrow.context.close()
  })

  test('a user link\'s tooltip goes with the click that opens the profile', async () => {
    const me = { id: 'u1', name: 'Ace', admin: false }
    const feed = { squad: true, playing: [{ user: { id: 'u2', name: 'Bo', avatar: null }, game: 'Valorant', since: NOW }], clips: [] }
    const { page, context } = await open({ replies: baseReplies({ account_me: { value: me }, feed_get: { value: feed }, squad_leaderboard: { error: 'x' },
      user_profile: { value: { id: 'u2', name: 'Bo', avatar: null, banner: 'https://zembra.app/b.png', clips: [], games: [] } } }) }, { viewport: DEFAULT, clock: NOW })
    await page.getByRole('button', { name: 'Feed', exact: true }).click()
    const link = page.getByTestId('playing').getByRole('link', { name: 'Bo' }).last()
    await link.hover()
    await page.getByRole('tooltip').filter({ hasText: 'Open Bo\'s profile' }).waitFor()
    await link.click()
    await page.getByRole('button', { name: /Feed/ }).last().waitFor()
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'user_profile'))
    await page.getByRole('tooltip').waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => [...document.querySelectorAll(':hover')].filter((e) => e.hasAttribute('title')).length), 0)
    await context.close()
  })

  // Choosing a tab moves none of the others.
  const pages = [
    ['Settings', 'settings-tab', 'general', 'Audio', baseReplies()],
    ['Account', 'account-tab', 'profile', 'Shared links', baseReplies({ account_me: { value: { id: 'u1', name: 'Ace', discord: true } }, account_shares: { value: [] } })],
    ['Admin', 'admin-tab', 'reports', 'Log', baseReplies({ account_me: { value: { id: 'u1', name: 'Ace', admin: true, open_reports: 2 } }, admin_reports: { value: [] }, account_api: { value: [] } })],
  ]
  for (const [name, key, first, other, replies] of pages) {
    test(`the ${name} tabs keep their places when one is chosen`, async () => {
      const { page, context } = await open({ replies }, { viewport: DEFAULT })
      await page.evaluate(([k, v]) => sessionStorage.setItem(k, v), [key, first])
      await page.getByRole('button', { name: new RegExp(`^${name}`) }).first().click()
      const tabs = page.getByRole('tablist', { name }).getByRole('tab')
      await tabs.first().waitFor()
      const places = () => tabs.evaluateAll((all) => all.map((t) => { const r = t.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.width)] }))
      const before = await places()
      await page.getByRole('tab', { name: other }).click()
      await page.getByRole('tab', { name: other, selected: true }).waitFor()
      assert.deepEqual(await places(), before)
      await context.close()
    })
  }
})

describe('a failed install from What\'s new', () => {
  const failures = [
    'Download failed: the update could not be downloaded. Check your internet connection and try again.',
    'Install failed: the update did not pass its signature check, so nothing was changed.',
  ]
  for (const failure of failures) {
    test(`"${failure.split(':')[0]}" is said inside the dialog, and the button works again`, async () => {
      const update = { version: '0.9.3', notes: 'Faster saves' }
      const { page, context } = await open({ replies: baseReplies({ pending_update: { value: update }, install_update: { error: failure } }) })
      await page.getByRole('button', { name: 'What\'s new' }).click()
      const dialog = page.getByRole('dialog', { name: 'What\'s new in 0.9.3' })
      await dialog.getByRole('button', { name: 'Install and restart' }).click()
      assert.equal(await dialog.getByRole('alert').textContent(), failure)
      assert.equal(await dialog.getByRole('button', { name: 'Install and restart' }).isEnabled(), true)
      assert.equal(await page.locator('.toast').count(), 0)
      // Closed and opened again, the dialog starts without the old failure.
      await dialog.getByRole('button', { name: 'Later' }).click()
      await page.getByRole('button', { name: 'What\'s new' }).click()
      await dialog.getByRole('button', { name: 'Install and restart' }).waitFor()
      assert.equal(await dialog.getByRole('alert').count(), 0)
      await context.close()
    })
  }
})

describe('account facts', () => {
  test('the announcement is text, closes for good, and a new one shows again', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">Maintenance tonight'
    const me = { name: 'Ace', admin: true, open_reports: 3, announcement: hostile }
    const { page, context } = await open({ replies: baseReplies({ account_me: { value: me } }) }, { clock: NOW })
    const bar = page.locator('.announcement-text')
    assert.equal(await bar.textContent(), hostile)
    assert.equal(await page.locator('.announcement img').count(), 0)
    assert.equal(await page.locator('.nav-item[aria-label="Admin"] .nav-badge').getAttribute('title'), '3 reported')
    await page.getByRole('button', { name: 'Close', exact: true }).click()
    await bar.waitFor({ state: 'detached' })
    assert.equal(await page.evaluate(() => localStorage.getItem('announcement-closed')), hostile)

    // The admin page is left when the flag goes, and a changed announcement shows again.
    await page.getByRole('button', { name: 'Admin' }).click()
    await setReply(page, 'account_me', { value: { name: 'Ace', admin: false, announcement: 'New text' } })
    await emit(page, 'account-changed', null)
    await page.locator('.announcement-text', { hasText: 'New text' }).waitFor()
    await page.locator('h1', { hasText: 'Account' }).waitFor()
    assert.equal(await page.getByRole('button', { name: 'Admin' }).count(), 0)
    assert.equal(await page.evaluate(() => window.__pwned), undefined)
    await context.close()
  })

  test('pages whose service is missing say so: Account shows the failure on its logged-out page', async () => {
    const { page, context } = await open({ replies: baseReplies({ account_me: { error: 'This is not available in this version of Zembra!' } }) })
    await page.getByRole('button', { name: 'Account' }).click()
    await page.getByRole('heading', { name: 'Share clips with a link' }).waitFor()
    assert.equal(await page.locator('.error-text').textContent(), 'This is not available in this version of Zembra!')
    await page.getByRole('button', { name: 'Badges' }).click()
    await page.getByRole('heading', { name: 'Badges aren\'t available right now' }).waitFor()
    await context.close()
  })
})

describe('error boundary', () => {
  test('a screen that fails while drawn shows "This page hit a problem"; another page works', async () => {
    // A record the library cannot draw: a name that is not text.
    const broken = { ...makeClip('x', NOW), name: { bad: true } }
    const { page, context, problems } = await open({ replies: baseReplies({ list_clips: { value: [broken] }, ensure_thumb: { error: 'no' } }) })
    await page.getByRole('heading', { name: 'This page hit a problem' }).waitFor()
    assert.ok((await page.locator('.page-problem-text').textContent()).length > 0)
    assert.equal(await page.getByRole('button', { name: 'Reload' }).count(), 1)
    await page.getByRole('button', { name: 'Settings' }).click()
    await page.locator('h1', { hasText: 'Settings' }).waitFor()
    assert.equal(await page.getByRole('heading', { name: 'This page hit a problem' }).count(), 0)
    assert.ok(problems.length > 0, 'React reported the failure')
    await context.close()
  })
})
