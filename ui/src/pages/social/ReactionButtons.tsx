// The reaction buttons of a shared clip (in the viewer and on every feed card), and the optimistic toggle behind
// them: the expected record shows at once, the service's answer replaces it, a failure puts back what was shown.
import { useRef, useState } from 'react'
import * as api from '../../api'
import { errorText, REACTION_KINDS } from '../../api'
import type { ToastFn } from '../../shell/Toast'
import { REACTION_LABELS, ReactionPicture } from '../account/shared'
import { countOf, mineOf, reactionTooltip, toggledReactions, type Reactions } from './reactions'

// Toggles the user's reaction of `kind` on a share. `show` replaces the reactions the page shows for it.
export async function toggleReaction(
  id: string,
  kind: string,
  shown: Reactions | null | undefined,
  show: (reactions: Reactions | null | undefined) => void,
  toast: ToastFn,
): Promise<void> {
  show(toggledReactions(shown, kind))
  try {
    show((await api.reactShare(id, kind)) as Reactions | null)
  } catch (e) {
    show(shown)
    toast(errorText(e), true)
  }
}

interface ReactionButtonsProps {
  reactions: Reactions | null | undefined
  onToggle: (kind: string) => void
}

export function ReactionButtons({ reactions, onToggle }: ReactionButtonsProps) {
  const mine = mineOf(reactions)
  // The pop restarts on a quick second click: each click gives the picture a new key.
  const [pops, setPops] = useState<Record<string, number>>({})
  const serial = useRef(0)
  return (
    <div className="reactions" role="group" aria-label="Reactions" onClick={(e) => e.stopPropagation()}>
      {REACTION_KINDS.map((kind) => {
        const label = REACTION_LABELS[kind]
        const count = countOf(reactions, kind)
        const marked = mine.includes(kind)
        return (
          <button
            key={kind}
            type="button"
            className={marked ? 'reaction reaction-marked' : 'reaction'}
            aria-label={label}
            aria-pressed={marked}
            title={reactionTooltip(reactions, kind, label)}
            onClick={(e) => {
              e.stopPropagation()
              if (!marked) setPops((p) => ({ ...p, [kind]: ++serial.current }))
              onToggle(kind)
            }}
          >
            <span key={pops[kind] ?? 0} className={pops[kind] ? 'reaction-picture reaction-pop' : 'reaction-picture'}>
              <ReactionPicture kind={kind} size={18} />
            </span>
            {count > 0 ? <span className="reaction-number">{count}</span> : null}
          </button>
        )
      })}
    </div>
  )
}
