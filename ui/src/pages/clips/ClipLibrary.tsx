// The Clips and Favorites pages: the clips as cards grouped by day, with search, a game filter, selection,
// a context menu per clip, renaming in place, sharing through an upload queue, and the player.
import { useCallback, useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react'
import {
  Copy, Film, Folder, Image as ImageIcon, Link, Pencil, Play, RefreshCw, Search, Star, StarOff, Trash2, Unlink,
} from 'lucide-react'
import * as api from '../../api'
import { errorText, formatSize, on, type Clip, type SharedLink } from '../../api'
import { useEscape } from '../../lib/hooks'
import { onPageEvent } from '../../lib/pageEvents'
import { CARD_SIZE, readCardSize, readSharedLinks, writeCardSize, writeSharedLinks, type SharedLinks } from '../../lib/storage'
import type { ToastFn } from '../../shell/Toast'
import { Player } from '../player/Player'
import { ClipCard, type CardActions } from './ClipCard'
import { ClipGrid } from './ClipGrid'
import { ContextMenu, keyName, type MenuEntry } from './ContextMenu'
import { LinkNameDialog } from './LinkNameDialog'
import { CLIP_GONE_TOAST, gamesOf, goneToast, groupByDay, isClipGone, plural, rangeBetween, renameNotice, visibleClips } from './library'
import { useShares } from './useShares'
import { useThumbnails } from './useThumbnails'

export interface ClipLibraryProps {
  title: string
  clips: Clip[]
  favoritesOnly: boolean
  setClips: Dispatch<SetStateAction<Clip[]>>
  reload: () => void
  saveKey: string
  toast: ToastFn
  goAccount: () => void
  initialGame: string
}

interface MenuState {
  path: string
  x: number
  y: number
}

function inTextField(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null
  if (!el) return false
  return el.tagName === 'TEXTAREA' || (el.tagName === 'INPUT' && !['checkbox', 'range', 'button'].includes((el as HTMLInputElement).type))
}

export function ClipLibrary(props: ClipLibraryProps) {
  const { clips, setClips, toast } = props
  const [search, setSearch] = useState('')
  const [game, setGame] = useState(props.initialGame)
  const [cardSize, setCardSize] = useState(readCardSize)
  const [micOff, setMicOff] = useState<ReadonlySet<string>>(() => new Set())
  const [selection, setSelection] = useState<ReadonlySet<string>>(() => new Set())
  const [anchor, setAnchor] = useState<string | null>(null)
  const [barDeleteArmed, setBarDeleteArmed] = useState(false)
  const [menuDeleteArmed, setMenuDeleteArmed] = useState(false)
  const [linkDeleteArmed, setLinkDeleteArmed] = useState(false)
  const [busy, setBusy] = useState(false)
  // A bulk delete under way: each deleted clip leaves the selection, which disarms the button, yet the
  // deletion goes on and says so.
  const [deleting, setDeleting] = useState(false)
  const [renaming, setRenaming] = useState<string | null>(null)
  const [menu, setMenu] = useState<MenuState | null>(null)
  const [playerPath, setPlayerPath] = useState<string | null>(null)
  const [links, setLinks] = useState<SharedLinks>(readSharedLinks)
  const [customAllowed, setCustomAllowed] = useState(false)
  const [askLinkName, setAskLinkName] = useState(true)
  const [linkDialog, setLinkDialog] = useState<{ path: string; name: string; link: SharedLink; opener?: HTMLElement | null } | null>(null)

  useEffect(() => writeCardSize(cardSize), [cardSize])
  useThumbnails(clips, setClips)

  const changeLinks = useCallback((change: (links: SharedLinks) => SharedLinks) => {
    setLinks((old) => {
      const next = change(old)
      writeSharedLinks(next)
      return next
    })
  }, [])
  const moveLink = useCallback((from: string, to: string) => {
    changeLinks((old) => {
      if (!old[from] || from === to) return old
      const { [from]: link, ...rest } = old
      return { ...rest, [to]: link }
    })
  }, [changeLinks])
  const dropLink = useCallback((path: string) => {
    changeLinks((old) => {
      if (!old[path]) return old
      const { [path]: _gone, ...rest } = old
      return rest
    })
  }, [changeLinks])
  const removeClip = useCallback((path: string) => {
    setClips((list) => list.filter((c) => c.path !== path))
    dropLink(path)
  }, [setClips, dropLink])

  // A clip whose file was deleted outside the app (in the clips folder, say) leaves the library as soon as a
  // command finds it gone, and the player on it closes; any other failure is told as it came.
  const dropGone = useCallback((path: string) => {
    removeClip(path)
    setPlayerPath((open) => (open === path ? null : open))
  }, [removeClip])
  const clipGone = useCallback((path: string) => {
    dropGone(path)
    toast(CLIP_GONE_TOAST, true)
  }, [dropGone, toast])
  const failedOn = useCallback((path: string, reason: unknown) => {
    if (isClipGone(reason)) clipGone(path)
    else toast(errorText(reason), true)
  }, [clipGone, toast])

  // Account facts for sharing: may this account name its links, and does the user want to be asked.
  useEffect(() => {
    const load = () => {
      api.accountMe().then((me) => setCustomAllowed(!!me && me.custom_banned !== true), () => {})
      api.getSettings().then((s) => setAskLinkName(s.ask_link_name ?? true), () => {})
    }
    load()
    const offs = [on('account-changed', load), onPageEvent('settings-saved', load)]
    return () => offs.forEach((off) => off())
  }, [])

  const micOn = useCallback((path: string) => !micOff.has(path), [micOff])
  const customRef = useRef({ customAllowed, askLinkName })
  customRef.current = { customAllowed, askLinkName }
  const shares = useShares({
    toast,
    goAccount: props.goAccount,
    micOn,
    storeLink: (path, link) => changeLinks((old) => ({ ...old, [path]: link })),
    asksLinkName: () => customRef.current.customAllowed && customRef.current.askLinkName,
    openLinkName: (clip, link, opener) => setLinkDialog({ path: clip.path, name: clip.name, link, opener }),
    failed: failedOn,
  })

  // ---- Derived lists ----

  const games = useMemo(() => gamesOf(clips), [clips])
  useEffect(() => {
    if (game && !games.some((g) => g.game === game)) setGame('')
  }, [game, games])
  const visible = useMemo(() => visibleClips(clips, game, search), [clips, game, search])
  const groups = useMemo(() => groupByDay(visible), [visible])
  const selecting = selection.size > 0

  // The selection holds only visible clips.
  useEffect(() => {
    setSelection((old) => {
      if (old.size === 0) return old
      const paths = new Set(visible.map((c) => c.path))
      const kept = [...old].filter((p) => paths.has(p))
      return kept.length === old.size ? old : new Set(kept)
    })
  }, [visible])
  // Any change of the selection disarms the bar's Delete.
  useEffect(() => setBarDeleteArmed(false), [selection])

  // ---- Actions on one clip ----

  const replaceClip = useCallback((oldPath: string, clip: Clip) => {
    setClips((list) => list.map((c) => (c.path === oldPath ? clip : c)))
  }, [setClips])
  const toggleFavorite = useCallback(async (clip: Clip) => {
    try {
      await api.setFavorite(clip.path, !clip.favorite)
      setClips((list) => list.map((c) => (c.path === clip.path ? { ...c, favorite: !clip.favorite } : c)))
    } catch (e) {
      failedOn(clip.path, e)
    }
  }, [setClips, failedOn])

  // When a rename on a card ends and nothing else took the keyboard, the card has it again, so its keys (Ctrl+C,
  // F2) go on working. A renamed clip gets a new card, which takes it over from the old one.
  const focusCard = useRef<string | null>(null)
  useEffect(() => {
    const path = focusCard.current
    if (path === null) return
    focusCard.current = null
    const card = [...document.querySelectorAll<HTMLElement>('.card[data-path]')].find((c) => c.dataset.path === path)
    card?.querySelector<HTMLElement>('.thumb-btn')?.focus({ preventScroll: true })
  })

  const renameOnCard = useCallback(async (clip: Clip, text: string | null, focusLost: boolean) => {
    setRenaming(null)
    if (focusLost) focusCard.current = clip.path
    if (text === null || text.trim() === '' || text.trim() === clip.name) return
    try {
      const renamed = await api.renameClip(clip.path, text)
      const cardFocused = document.activeElement?.closest('.card[data-path]')?.getAttribute('data-path') === clip.path
      if (cardFocused || focusCard.current === clip.path) focusCard.current = renamed.path
      replaceClip(clip.path, renamed)
      moveLink(clip.path, renamed.path)
      const notice = renameNotice(text, renamed.name)
      if (notice) toast(notice)
    } catch (e) {
      failedOn(clip.path, e)
    }
  }, [replaceClip, moveLink, toast, failedOn])

  // Deleting a clip that is already gone is done.
  const deleteOne = async (clip: Clip) => {
    try {
      await api.deleteClip(clip.path)
    } catch (e) {
      if (!isClipGone(e)) {
        toast(errorText(e), true)
        return
      }
    }
    removeClip(clip.path)
    toast('Clip deleted')
  }

  const copyOne = async (clip: Clip) => {
    const mic = micOn(clip.path)
    try {
      await api.copyClipFile(clip.path, mic)
      toast(mic ? 'Clip copied. Paste it in Discord.' : 'Clip copied without your mic. Paste it in Discord.')
    } catch (e) {
      failedOn(clip.path, e)
    }
  }

  const deleteLink = async (link: SharedLink) => {
    try {
      await api.deleteShare(link.id)
      changeLinks((old) => Object.fromEntries(Object.entries(old).filter(([, l]) => l.id !== link.id)))
      toast('Link deleted')
    } catch (e) {
      toast(errorText(e), true)
    }
  }

  // ---- Selection ----

  const toggleSelected = useCallback((path: string) => {
    setSelection((old) => {
      const next = new Set(old)
      if (!next.delete(path)) next.add(path)
      return next
    })
    setAnchor(path)
  }, [])

  const selectRange = useCallback((clicked: string): boolean => {
    if (!anchor) return false
    const range = rangeBetween(visible, anchor, clicked)
    if (!range) {
      toggleSelected(clicked)
      return true
    }
    setSelection((old) => new Set([...old, ...range]))
    return true
  }, [anchor, visible, toggleSelected])

  const clearSelection = useCallback(() => {
    setSelection(new Set())
    setAnchor(null)
  }, [])

  const selectedVisible = useMemo(() => visible.filter((c) => selection.has(c.path)), [visible, selection])

  const starSelection = async () => {
    if (busy) return
    const goal = !selectedVisible.every((c) => c.favorite)
    setBusy(true)
    let failed = false
    // A clip found gone from disk leaves the list and the selection; the rest still get their star.
    let gone = 0
    for (const clip of selectedVisible) {
      if (clip.favorite === goal) continue
      try {
        await api.setFavorite(clip.path, goal)
        setClips((list) => list.map((c) => (c.path === clip.path ? { ...c, favorite: goal } : c)))
      } catch (e) {
        if (isClipGone(e)) {
          dropGone(clip.path)
          gone++
          continue
        }
        toast(errorText(e), true)
        failed = true
        break
      }
    }
    setBusy(false)
    // A failure keeps its own toast on screen, and so does the news of clips that left: a success message over
    // it would hide that not all went.
    if (failed) return
    if (gone > 0) {
      toast(goneToast(gone), true)
      return
    }
    const n = selectedVisible.length
    toast(goal ? `Starred ${n} clip${plural(n)}` : `Removed the star from ${n} clip${plural(n)}`)
  }

  const deleteSelection = async () => {
    if (busy) return
    if (!barDeleteArmed) {
      setBarDeleteArmed(true)
      return
    }
    setBusy(true)
    setDeleting(true)
    let deleted = 0
    let failed = false
    for (const clip of selectedVisible) {
      try {
        await api.deleteClip(clip.path)
      } catch (e) {
        if (!isClipGone(e)) {
          toast(errorText(e), true)
          failed = true
          break
        }
      }
      removeClip(clip.path)
      deleted++
    }
    setBusy(false)
    setDeleting(false)
    clearSelection()
    if (deleted > 0 && !failed) toast(`Deleted ${deleted} clip${plural(deleted)}`)
  }

  // ---- Cards ----

  const openMenu = useCallback((clip: Clip, e: React.MouseEvent) => {
    e.preventDefault()
    e.stopPropagation()
    setMenuDeleteArmed(false)
    setLinkDeleteArmed(false)
    setMenu({ path: clip.path, x: e.clientX, y: e.clientY })
  }, [])

  const actionsRef = useRef<CardActions>(null as unknown as CardActions)
  actionsRef.current = {
    click(clip, e) {
      if (e.shiftKey && anchor) selectRange(clip.path)
      else if (e.ctrlKey || selecting) toggleSelected(clip.path)
      else setPlayerPath(clip.path)
    },
    mark(clip, e) {
      e.stopPropagation()
      if (e.shiftKey && anchor) selectRange(clip.path)
      else toggleSelected(clip.path)
    },
    menu: openMenu,
    star: toggleFavorite,
    share: (clip) => void shares.request(clip),
    rename: renameOnCard,
  }
  // Cards get one stable object whose methods read the latest state, so a state change redraws only the
  // cards whose own props changed.
  const actions = useMemo<CardActions>(() => ({
    click: (c, e) => actionsRef.current.click(c, e),
    mark: (c, e) => actionsRef.current.mark(c, e),
    menu: (c, e) => actionsRef.current.menu(c, e),
    star: (c) => actionsRef.current.star(c),
    share: (c) => actionsRef.current.share(c),
    rename: (c, t, lost) => actionsRef.current.rename(c, t, lost),
  }), [])

  const upload = shares.upload
  const renderCard = (clip: Clip, width: number) => (
    <ClipCard
      key={clip.path}
      clip={clip}
      width={width}
      selected={selection.has(clip.path)}
      selecting={selecting}
      menuOpen={menu?.path === clip.path}
      renaming={renaming === clip.path}
      share={shares.stateOf(clip.path)}
      percent={upload?.path === clip.path ? upload.percent : null}
      actions={actions}
    />
  )

  // ---- Keys ----

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (playerPath || menu || inTextField(e.target)) return
      // The card's own keys (the ones its menu and tooltips name) act on the card that holds the focus.
      const focused = (e.target as Element | null)?.closest?.('.card[data-path]')?.getAttribute('data-path')
      const card = focused ? clips.find((c) => c.path === focused) : undefined
      const name = keyName(e)
      if (card && !e.altKey && !e.metaKey && ['s', 'f', 'F2', 'Ctrl+c'].includes(name)) {
        e.preventDefault()
        if (name === 's') {
          if (shares.stateOf(card.path) === null) void shares.request(card)
        } else if (name === 'f') void toggleFavorite(card)
        else if (name === 'F2') setRenaming(card.path)
        else void copyOne(card)
        return
      }
      if (e.ctrlKey && e.key.toLowerCase() === 'a') {
        if (visible.length === 0) return
        e.preventDefault()
        setSelection(new Set(visible.map((c) => c.path)))
      } else if (e.key === 'Delete' && selecting) {
        void deleteSelectionRef.current()
      }
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  })
  useEscape((e) => (inTextField(e.target) ? false : clearSelection()), selecting && !playerPath && !menu)
  const deleteSelectionRef = useRef(deleteSelection)
  deleteSelectionRef.current = deleteSelection

  // ---- The context menu ----

  const closeMenu = useCallback(() => setMenu(null), [])
  const menuClip = menu ? clips.find((c) => c.path === menu.path) : undefined
  const menuEntries = (clip: Clip): MenuEntry[] => {
    const state = shares.stateOf(clip.path)
    const link = links[clip.path]
    const entries: MenuEntry[] = [
      { id: 'play', label: 'Play', icon: <Play size={14} />, shortcut: 'Enter', action: () => setPlayerPath(clip.path) },
      { id: 'rename', label: 'Rename', icon: <Pencil size={14} />, shortcut: 'F2', key: 'F2', action: () => setRenaming(clip.path) },
      clip.favorite
        ? { id: 'fav', label: 'Remove from favorites', icon: <StarOff size={14} />, shortcut: 'F', key: 'f', action: () => void toggleFavorite(clip) }
        : { id: 'fav', label: 'Add to favorites', icon: <Star size={14} />, shortcut: 'F', key: 'f', action: () => void toggleFavorite(clip) },
      'separator',
      { id: 'copy', label: 'Copy clip', icon: <Copy size={14} />, shortcut: 'Ctrl+C', key: 'Ctrl+c', action: () => void copyOne(clip) },
    ]
    if (state) {
      entries.push({ id: 'share', label: state === 'uploading' ? 'Uploading...' : 'Waiting to upload', icon: <Link size={14} />, shortcut: 'S', key: 's', inert: true, action: () => {} })
    } else {
      entries.push({ id: 'share', label: 'Share link', icon: <Link size={14} />, shortcut: 'S', key: 's', action: () => void shares.request(clip) })
      if (link) {
        if (customAllowed) {
          entries.push({
            id: 'slug',
            label: link.slug ? `Link name: ${link.slug}` : 'Custom link name...',
            icon: <Pencil size={14} />,
            action: () => setLinkDialog({ path: clip.path, name: clip.name, link }),
          })
        }
        entries.push({
          id: 'unlink',
          label: linkDeleteArmed ? 'Click again to delete the link' : 'Delete share link',
          icon: <Unlink size={14} />,
          danger: linkDeleteArmed,
          keepOpen: !linkDeleteArmed,
          action: () => (linkDeleteArmed ? void deleteLink(link) : setLinkDeleteArmed(true)),
        })
      }
    }
    entries.push(
      { id: 'reveal', label: 'Show in folder', icon: <Folder size={14} />, action: () => void api.revealClip(clip.path).catch((e) => failedOn(clip.path, e)) },
      'separator',
      {
        id: 'delete',
        label: menuDeleteArmed ? 'Click again to delete' : 'Delete',
        icon: <Trash2 size={14} />,
        shortcut: 'Del',
        key: 'Delete',
        danger: true,
        keepOpen: !menuDeleteArmed,
        action: () => (menuDeleteArmed ? void deleteOne(clip) : setMenuDeleteArmed(true)),
      },
    )
    return entries
  }

  // ---- The player ----

  const playerClip = playerPath ? clips.find((c) => c.path === playerPath) : undefined
  useEffect(() => {
    if (playerPath && !playerClip) setPlayerPath(null)
  }, [playerPath, playerClip])

  // ---- Drawing ----

  const totalSize = useMemo(() => clips.reduce((sum, c) => sum + c.size, 0), [clips])
  const selectedSize = selectedVisible.reduce((sum, c) => sum + c.size, 0)
  const allStarred = selectedVisible.length > 0 && selectedVisible.every((c) => c.favorite)

  return (
    <div className="library" data-testid="library">
      <header className="page-header library-header">
        <div>
          <h1>{props.title}</h1>
          {clips.length > 0 ? (
            <p className="subtitle" data-testid="library-subtitle">
              {clips.length} clip{plural(clips.length)} · {formatSize(totalSize)}
            </p>
          ) : null}
        </div>
        <div className="header-tools">
          {clips.length > 0 ? (
            <label className="size-slider" title="Thumbnail size">
              <ImageIcon size={12} aria-hidden />
              <input
                type="range"
                aria-label="Thumbnail size"
                min={CARD_SIZE.min}
                max={CARD_SIZE.max}
                step={CARD_SIZE.step}
                value={cardSize}
                onChange={(e) => setCardSize(Number(e.target.value))}
              />
              <ImageIcon size={18} aria-hidden />
            </label>
          ) : null}
          <label className="search">
            <Search size={14} aria-hidden />
            <input type="search" placeholder="Search" aria-label="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
          </label>
          <button type="button" className="btn" onClick={props.reload}>
            <RefreshCw size={14} aria-hidden /> Refresh
          </button>
          <button type="button" className="btn" onClick={() => void api.openClipsFolder().catch((e) => toast(errorText(e), true))}>
            <Folder size={14} aria-hidden /> Open clips folder
          </button>
        </div>
      </header>

      {games.length > 1 ? (
        <div className="chips" role="tablist" aria-label="Game">
          <button type="button" role="tab" aria-selected={!game} className="chip" onClick={() => setGame('')}>
            All games <span className="chip-count">{clips.length}</span>
          </button>
          {games.map((g) => (
            <button key={g.game} type="button" role="tab" aria-selected={game === g.game} className="chip" onClick={() => setGame(g.game)}>
              {g.game} <span className="chip-count">{g.count}</span>
            </button>
          ))}
        </div>
      ) : null}

      {clips.length === 0 ? (
        props.favoritesOnly ? (
          <div className="empty-state">
            <Star size={36} aria-hidden />
            <h2>No favorites yet</h2>
            <p>Star a clip and it shows up here.</p>
          </div>
        ) : (
          <div className="empty-state">
            <Film size={36} aria-hidden />
            <h2>No clips yet</h2>
            <p>
              Press <kbd className="keycap">{props.saveKey}</kbd> in a game and the last few seconds get saved here.
            </p>
          </div>
        )
      ) : visible.length === 0 ? (
        <div className="empty-state">
          <Search size={36} aria-hidden />
          <h2>No matches</h2>
          {search.trim() ? (
            <p>
              Nothing called <strong>{search.trim()}</strong>
              {game ? <> in {game}</> : null}.
            </p>
          ) : (
            <p>No clips from {game} here.</p>
          )}
        </div>
      ) : (
        <ClipGrid groups={groups} cardSize={cardSize} renderCard={renderCard} />
      )}

      {selecting ? (
        <div className="selection-bar" role="toolbar" aria-label="Selected clips" data-toast-clear>
          <span className="selection-count" data-testid="selection-count">
            {selection.size} selected · {formatSize(selectedSize)}
          </span>
          {selection.size < visible.length ? (
            <button type="button" className="btn btn-small" disabled={busy} onClick={() => setSelection(new Set(visible.map((c) => c.path)))}>
              Select all
            </button>
          ) : null}
          <button type="button" className="btn btn-small" disabled={busy} onClick={() => void starSelection()}>
            <Star size={14} aria-hidden /> {allStarred ? 'Unstar' : 'Star'}
          </button>
          <button
            type="button"
            className={barDeleteArmed ? 'btn btn-small btn-danger' : 'btn btn-small'}
            disabled={busy}
            onClick={() => void deleteSelection()}
            onBlur={() => !busy && setBarDeleteArmed(false)}
          >
            <Trash2 size={14} aria-hidden />{' '}
            {deleting ? 'Deleting...' : barDeleteArmed ? `Delete ${selection.size} clip${plural(selection.size)}?` : 'Delete'}
          </button>
          <button type="button" className="btn btn-small btn-ghost" disabled={busy} onClick={clearSelection}>
            Clear selection (Esc)
          </button>
        </div>
      ) : null}

      {upload ? (
        <div className="upload-panel" role="status" data-testid="upload-panel">
          <div className="upload-line">
            <span className="upload-name">Uploading {upload.name}</span>
            <span className="upload-percent">{Math.floor(upload.percent)}%</span>
          </div>
          <div className="progress">
            <div className="progress-fill" style={{ width: `${upload.percent}%` }} />
          </div>
          {shares.queue.length > 0 ? (
            <div className="upload-next" title={shares.queue.map((q) => q.name).join(', ')}>
              Next: {shares.queue[0].name}
              {shares.queue.length > 1 ? ` and ${shares.queue.length - 1} more` : ''}
            </div>
          ) : null}
        </div>
      ) : null}

      {menu && menuClip ? <ContextMenu x={menu.x} y={menu.y} label={menuClip.name} entries={menuEntries(menuClip)} onClose={closeMenu} /> : null}

      {linkDialog ? (
        <LinkNameDialog
          clipName={linkDialog.name}
          link={linkDialog.link}
          opener={linkDialog.opener}
          onClose={() => setLinkDialog(null)}
          onSaved={(link, named) => {
            changeLinks((old) => ({ ...old, [linkDialog.path]: link }))
            toast(named ? `Link copied: ${link.url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '')}` : 'Link name removed')
            setLinkDialog(null)
          }}
        />
      ) : null}

      {playerClip ? (
        <Player
          clip={playerClip}
          toast={toast}
          micOn={micOn(playerClip.path)}
          share={shares.stateOf(playerClip.path)}
          onClose={() => setPlayerPath(null)}
          onFailed={failedOn}
          onToggleFavorite={() => void toggleFavorite(playerClip)}
          onShare={() => void shares.request(playerClip)}
          onToggleMic={() =>
            setMicOff((old) => {
              const next = new Set(old)
              if (!next.delete(playerClip.path)) next.add(playerClip.path)
              return next
            })
          }
          onDeleted={() => {
            removeClip(playerClip.path)
            setPlayerPath(null)
            toast('Clip deleted')
          }}
          onRenamed={(renamed, from) => {
            replaceClip(from, renamed)
            moveLink(from, renamed.path)
            // The reply may come after the player was closed or moved on to another clip: only a player still
            // on the old name follows it.
            setPlayerPath((open) => (open === from ? renamed.path : open))
          }}
          onTrimmed={(result, replaced) => {
            if (replaced) replaceClip(result.path, result)
            else setClips((list) => [result, ...list.filter((c) => c.path !== result.path)])
            setPlayerPath(result.path)
          }}
        />
      ) : null}
    </div>
  )
}
