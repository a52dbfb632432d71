// Dialogs that hold the keyboard. While one is open the focus is inside it: it goes in when the dialog opens,
// Tab and Shift+Tab go round its controls without leaving it, and when it closes the focus goes back to what had
// it before (the card or button that opened it). A dialog opened over another (the link-name form over the
// player) holds the keyboard until it closes; then the one below has it again.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react'

const FOCUSABLE = [
  'a[href]', 'button:not([disabled])', 'input:not([disabled])', 'select:not([disabled])', 'textarea:not([disabled])',
  'video[controls]', '[tabindex]:not([tabindex="-1"])',
].join(', ')

// The dialogs holding the keyboard, the newest last: only that one keeps the focus.
const held: HTMLElement[] = []

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !el.hasAttribute('data-focus-guard') && el.getClientRects().length > 0,
  )
}

// Whether the focus went with `root` (it was inside and is now nowhere) or is still inside it.
export function focusLostWith(root: HTMLElement): boolean {
  const now = document.activeElement
  return !now || now === document.body || root.contains(now)
}

function focusEdge(root: HTMLElement, last: boolean) {
  const list = focusables(root)
  const target = (last ? list[list.length - 1] : list[0]) ?? root
  target.focus({ preventScroll: true })
}

// Keeps the focus in `ref` while the caller is shown. `first` focuses the first control on opening (unless the
// dialog already put the focus on one of its own, an autofocused field say); otherwise the dialog itself takes
// it, so its keys work at once. `opener` names the control the focus goes back to, for a dialog that opens
// a while after it was asked for, when the focus may have left that control. Returns the two guards to place
// first and last inside the dialog: Tab onto either goes round to the other end.
export function useHeldFocus(
  ref: RefObject<HTMLElement | null>,
  { first = false, opener: given = null }: { first?: boolean; opener?: HTMLElement | null } = {},
): [ReactNode, ReactNode] {
  const firstRef = useRef(first)
  // Taken while the dialog is first drawn, before a field of its own takes the focus.
  const [opener] = useState(() => given ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null))
  useEffect(() => {
    const root = ref.current
    if (!root) return
    held.push(root)
    if (!root.contains(document.activeElement)) {
      if (firstRef.current) focusEdge(root, false)
      else root.focus({ preventScroll: true })
    }
    // Whatever else takes the focus while this dialog is on top (a click on a toast, a script) gives it back.
    const onFocusIn = (e: FocusEvent) => {
      if (held[held.length - 1] !== root || root.contains(e.target as Node)) return
      focusEdge(root, false)
    }
    document.addEventListener('focusin', onFocusIn)
    return () => {
      document.removeEventListener('focusin', onFocusIn)
      held.splice(held.indexOf(root), 1)
      // Only focus the dialog took along: a field that took it as the dialog went (a rename on a card) keeps it.
      if (!focusLostWith(root)) return
      const below = held[held.length - 1]
      if (opener?.isConnected && (!below || below.contains(opener))) opener.focus({ preventScroll: true })
      // A disabled opener cannot take it.
      if (below && document.activeElement !== opener) focusEdge(below, false)
    }
  }, [ref, opener])

  // Reached from a control of the dialog, a guard sends the focus round to the other end; reached from the
  // dialog itself or from outside, it hands it to the nearest control.
  const guard = (atStart: boolean) => (
    <span
      tabIndex={0}
      data-focus-guard=""
      aria-hidden
      className="focus-guard"
      onFocus={(e) => {
        const root = ref.current
        if (!root) return
        const from = e.relatedTarget as Node | null
        const fromInside = !!from && from !== root && root.contains(from)
        focusEdge(root, atStart === fromInside)
      }}
    />
  )
  return [guard(true), guard(false)]
}
