import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { act, cleanup, configure, fireEvent, render, screen, waitFor, within } from '@testing-library/react'
import { useState } from 'react'
import type { Clip } from '../../api'
import { ClipLibrary } from './ClipLibrary'

// What the fake back end answers, by command; a command it was not told of fails as an old back end would.
type Answer = { value: unknown } | { error: string }
let answers: Record<string, Answer | ((args: Record<string, unknown>) => Answer)>
let calls: { cmd: string; args: Record<string, unknown> }[]

const GONE = 'the clip no longer exists'
const GONE_SHARING = 'The clip no longer exists'

function clip(name: string, extra: Partial<Clip> = {}): Clip {
  return {
    path: `/clips/${name}.mp4`, name, size: 9_000_000, created: Date.now() - 60_000, duration: 10, favorite: false,
    thumb: `/clips/.thumbs/${name}.jpg`, game: null, moment: null, squad_from: null, ...extra,
  }
}
const GONE_CLIP = clip('Gone', { moment: 'm1' })
const KEPT_CLIP = clip('Kept', { created: Date.now() - 120_000 })

// A busy machine draws the whole library slowly; these limits only end a test that would never pass.
vi.setConfig({ testTimeout: 120_000 })
configure({ asyncUtilTimeout: 60_000 })

beforeAll(() => {
  // What jsdom lacks for the grid to lay out its cards and the player to hold a video.
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 1200 })
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => 800 })
  HTMLMediaElement.prototype.play = () => Promise.resolve()
  HTMLMediaElement.prototype.pause = () => {}
  HTMLMediaElement.prototype.load = () => {}
  window.__ZEMBRA__ = {
    invoke(cmd, args = {}) {
      calls.push({ cmd, args })
      const given = answers[cmd]
      const answer = typeof given === 'function' ? given(args) : given
      if (!answer) return Promise.reject('This is not available in this version of Zembra!')
      return 'error' in answer ? Promise.reject(answer.error) : Promise.resolve(answer.value)
    },
    listen: () => () => {},
    convertFileSrc: (path) => `/files${path}`,
  }
})

beforeEach(() => {
  calls = []
  localStorage.clear()
  answers = {
    account_me: { value: { id: 'u1', name: 'Ace' } },
    get_settings: { value: { ask_link_name: false } },
    clip_has_mic: { value: false },
    'plugin:window|set_fullscreen': { value: null },
  }
})
afterEach(cleanup)

function showLibrary(start: Clip[] = [GONE_CLIP, KEPT_CLIP]) {
  const toasts: string[] = []
  function Library() {
    const [clips, setClips] = useState(start)
    return (
      <ClipLibrary
        title="Clips" clips={clips} favoritesOnly={false} setClips={setClips} reload={() => {}} saveKey="F8"
        toast={(text) => toasts.push(text)} goAccount={() => {}} initialGame=""
      />
    )
  }
  render(<Library />)
  return toasts
}

const card = (name: string) => document.querySelector<HTMLElement>(`.card[data-path="/clips/${name}.mp4"]`)
const press = (name: string | RegExp, within_: HTMLElement = document.body) =>
  fireEvent.click(within(within_).getByRole('button', { name }))
// An item's name runs on into the shortcut it shows ("RenameF2").
const item = (name: string) => new RegExp(`^${name}(?![ a-z])`)
const menuItem = async (name: string) => {
  fireEvent.contextMenu(card('Gone')!)
  fireEvent.click(await screen.findByRole('menuitem', { name: item(name) }))
}
const player = () => screen.getByRole('dialog', { name: 'Gone' })
const openPlayer = async () => {
  press('Play Gone')
  return screen.findByRole('dialog', { name: 'Gone' })
}
const renameIn = (field: HTMLInputElement) => {
  fireEvent.change(field, { target: { value: 'Renamed' } })
  fireEvent.blur(field)
}

interface Action {
  name: string
  command: string
  answer: string
  act: () => Promise<void> | void
  // The toasts that follow: the clip's card leaves either way.
  toasts: string[]
}

const GONE_TOASTS = ['That clip is no longer on disk']
const actions: Action[] = [
  { name: 'the star on the card', command: 'set_favorite', answer: GONE, act: () => press('Add to favorites', card('Gone')!), toasts: GONE_TOASTS },
  { name: 'the menu\'s favourite', command: 'set_favorite', answer: GONE, act: () => menuItem('Add to favorites'), toasts: GONE_TOASTS },
  {
    name: 'the selection bar\'s star', command: 'set_favorite', answer: GONE, toasts: GONE_TOASTS,
    act: () => {
      fireEvent.click(screen.getByRole('checkbox', { name: 'Select Gone' }))
      press(/Star/, screen.getByRole('toolbar', { name: 'Selected clips' }))
    },
  },
  {
    name: 'a rename on the card', command: 'rename_clip', answer: GONE, toasts: GONE_TOASTS,
    act: async () => {
      await menuItem('Rename')
      renameIn(await screen.findByRole('textbox', { name: 'New name' }))
    },
  },
  { name: 'the menu\'s copy', command: 'copy_clip_file', answer: GONE, act: () => menuItem('Copy clip'), toasts: GONE_TOASTS },
  { name: 'the share on the card', command: 'share_clip', answer: GONE_SHARING, act: () => press('Share link', card('Gone')!), toasts: GONE_TOASTS },
  {
    name: 'a share whose upload lost the file', command: 'share_clip', toasts: GONE_TOASTS,
    answer: 'the clip no longer exists: No such file or directory (os error 2)', act: () => menuItem('Share link'),
  },
  { name: 'the menu\'s Show in folder', command: 'reveal_clip', answer: GONE, act: () => menuItem('Show in folder'), toasts: GONE_TOASTS },
  {
    name: 'a rename in the player', command: 'rename_clip', answer: GONE, toasts: GONE_TOASTS,
    act: async () => renameIn(within(await openPlayer()).getByRole('textbox', { name: 'Clip name' }) as HTMLInputElement),
  },
  { name: 'the player\'s star', command: 'set_favorite', answer: GONE, act: async () => press('Favorite', await openPlayer()), toasts: GONE_TOASTS },
  { name: 'the player\'s share', command: 'share_clip', answer: GONE_SHARING, act: async () => press('Share link', await openPlayer()), toasts: GONE_TOASTS },
  { name: 'the player\'s Show in folder', command: 'reveal_clip', answer: GONE, act: async () => press('Show in folder', await openPlayer()), toasts: GONE_TOASTS },
  {
    name: 'a trim', command: 'trim_clip', answer: GONE, toasts: GONE_TOASTS,
    act: async () => {
      press('Trim', await openPlayer())
      press('Save as new clip', player())
    },
  },
  { name: 'split-screen', command: 'split_screen_clip', answer: GONE, act: async () => press('Split-screen', await openPlayer()), toasts: GONE_TOASTS },
  {
    name: 'turning the mic off', command: 'clip_without_mic', answer: GONE, toasts: GONE_TOASTS,
    act: async () => {
      answers.clip_has_mic = { value: true }
      fireEvent.click(await within(await openPlayer()).findByRole('button', { name: /Mic on/ }))
    },
  },
  // Deleting a clip that is gone is done: the card leaves as after any delete.
  {
    name: 'the menu\'s delete', command: 'delete_clip', answer: GONE, toasts: ['Clip deleted'],
    act: async () => {
      await menuItem('Delete')
      fireEvent.click(await screen.findByRole('menuitem', { name: item('Click again to delete') }))
    },
  },
  {
    name: 'the selection bar\'s delete', command: 'delete_clip', answer: GONE, toasts: ['Deleted 1 clip'],
    act: () => {
      fireEvent.click(screen.getByRole('checkbox', { name: 'Select Gone' }))
      press('Delete', screen.getByRole('toolbar', { name: 'Selected clips' }))
      press('Delete 1 clip?', screen.getByRole('toolbar', { name: 'Selected clips' }))
    },
  },
  {
    name: 'the player\'s delete', command: 'delete_clip', answer: GONE, toasts: ['Clip deleted'],
    act: async () => {
      press('Delete', await openPlayer())
      press('Delete clip', player())
    },
  },
]

describe('a clip deleted outside the app', () => {
  it.each(actions)('$name ($command answering that it is gone) takes the card off the list', async (action) => {
    answers[action.command] = { error: action.answer }
    const toasts = showLibrary()
    expect(card('Gone')).not.toBeNull()
    await action.act()
    await waitFor(() => expect(card('Gone')).toBeNull())
    // Once, and nothing else: no toast of the raw answer beside it.
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)))
    expect(toasts).toEqual(action.toasts)
    expect(calls.filter((c) => c.cmd === action.command).map((c) => c.args.path)).toEqual(['/clips/Gone.mp4'])
    expect(screen.queryByRole('dialog')).toBeNull()
    expect(card('Kept')).not.toBeNull()
  })

  it('another failure of the star is told, and the card stays', async () => {
    answers.set_favorite = { error: 'This file is not in the clips folder.' }
    const toasts = showLibrary()
    press('Add to favorites', card('Gone')!)
    await waitFor(() => expect(toasts).toEqual(['This file is not in the clips folder.']))
    expect(card('Gone')).not.toBeNull()
  })
})

describe('the player of a clip whose file is gone', () => {
  const GONE_TEXT = 'This clip is no longer on disk'

  it('says so instead of showing an empty video when the back end finds the clip gone', async () => {
    answers.clip_has_mic = { error: GONE }
    const toasts = showLibrary()
    const dialog = await openPlayer()
    expect((await within(dialog).findByRole('status')).textContent).toBe(GONE_TEXT)
    expect(dialog.querySelector('video')).toBeNull()
    expect(toasts).toEqual([])
  })

  it('says so when the video cannot load a file deleted while the player was open', async () => {
    const toasts = showLibrary()
    const dialog = await openPlayer()
    await waitFor(() => expect(calls.filter((c) => c.cmd === 'clip_has_mic')).toHaveLength(1))
    answers.clip_has_mic = { error: GONE }
    fireEvent.error(dialog.querySelector('video')!)
    expect((await within(dialog).findByRole('status')).textContent).toBe(GONE_TEXT)
    expect(dialog.querySelector('video')).toBeNull()
    expect(toasts).toEqual([])
  })

  it('keeps the video for a file that is there but will not play', async () => {
    showLibrary()
    const dialog = await openPlayer()
    fireEvent.error(dialog.querySelector('video')!)
    await waitFor(() => expect(calls.filter((c) => c.cmd === 'clip_has_mic')).toHaveLength(2))
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)))
    expect(dialog.querySelector('video')).not.toBeNull()
    expect(within(dialog).queryByText(GONE_TEXT)).toBeNull()
  })
})

describe('a bulk action over a selection where some clips are gone', () => {
  const ALSO_GONE = clip('Also gone', { created: Date.now() - 90_000 })
  const gone = new Set([GONE_CLIP.path, ALSO_GONE.path])
  const bar = () => screen.getByRole('toolbar', { name: 'Selected clips' })
  const rows = [
    {
      name: 'Star', command: 'set_favorite', toasts: ['2 clips are no longer on disk'], left: ['Kept'],
      act: () => press(/Star/, bar()),
    },
    {
      name: 'Delete', command: 'delete_clip', toasts: ['Deleted 3 clips'], left: [],
      act: () => {
        press('Delete', bar())
        press('Delete 3 clips?', bar())
      },
    },
  ]

  it.each(rows)('$name goes on past the gone clips and acts on the one still on disk', async (row) => {
    answers[row.command] = (args) => (gone.has(args.path as string) ? { error: GONE } : { value: null })
    const toasts = showLibrary([GONE_CLIP, ALSO_GONE, KEPT_CLIP])
    for (const name of ['Gone', 'Also gone', 'Kept']) fireEvent.click(screen.getByRole('checkbox', { name: `Select ${name}` }))
    await row.act()
    await waitFor(() => expect(card('Gone')).toBeNull())
    await waitFor(() => expect(card('Also gone')).toBeNull())
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)))
    // Every clip was asked, and the one on disk got the action.
    expect(calls.filter((c) => c.cmd === row.command).map((c) => c.args.path).sort()).toEqual(
      ['/clips/Also gone.mp4', '/clips/Gone.mp4', '/clips/Kept.mp4'])
    expect(toasts).toEqual(row.toasts)
    expect([...document.querySelectorAll<HTMLElement>('.card[data-path]')].map((c) => c.dataset.path)).toEqual(
      row.left.map((name) => `/clips/${name}.mp4`))
    if (row.left.length > 0) {
      within(card('Kept')!).getByRole('button', { name: 'Remove from favorites' })
      expect(screen.getByTestId('selection-count').textContent).toMatch(/^1 selected/)
    }
  })

  it('a real failure still stops the action with its own toast', async () => {
    answers.set_favorite = (args) =>
      args.path === GONE_CLIP.path ? { error: GONE } : { error: 'This file is not in the clips folder.' }
    const toasts = showLibrary([GONE_CLIP, ALSO_GONE, KEPT_CLIP])
    for (const name of ['Gone', 'Also gone', 'Kept']) fireEvent.click(screen.getByRole('checkbox', { name: `Select ${name}` }))
    press(/Star/, bar())
    await waitFor(() => expect(toasts).toEqual(['This file is not in the clips folder.']))
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)))
    expect(calls.filter((c) => c.cmd === 'set_favorite')).toHaveLength(2)
    expect(card('Gone')).toBeNull()
    expect(card('Also gone')).not.toBeNull()
    expect(card('Kept')).not.toBeNull()
  })
})
