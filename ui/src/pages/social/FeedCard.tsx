// A shared clip as a card of a feed or a profile: its picture, title, author and line, and the reaction buttons.
// The picture, the title and the line open the viewer; user links and reactions do not.
import { dayLabel, formatDuration, formatTime } from '../../api'
import { num, safeImage } from '../account/account'
import { Avatar, UserLink } from '../account/shared'
import { ReactionButtons } from './ReactionButtons'
import { text, type FeedItem } from './reactions'

interface FeedCardProps {
  item: FeedItem
  showAuthor: boolean
  onOpen: () => void
  onToggleReaction: (kind: string) => void
}

export function FeedCard({ item, showAuthor, onOpen, onToggleReaction }: FeedCardProps) {
  const thumb = safeImage(item.thumb)
  const duration = formatDuration(num(item.duration))
  const author = showAuthor ? (item.user ?? null) : null
  const name = text(author?.name)
  const created = num(item.created)
  const parts = [text(item.game), created > 0 ? `${dayLabel(created)} ${formatTime(created)}` : ''].filter(Boolean)
  return (
    <div className="feed-card" data-testid="feed-card">
      <button type="button" className="feed-card-picture" title="Watch" aria-label={`Watch ${text(item.title)}`} onClick={onOpen}>
        {thumb ? <img src={thumb} alt="" loading="lazy" referrerPolicy="no-referrer" /> : <span className="feed-card-blank" />}
        {duration ? <span className="feed-card-duration">{duration}</span> : null}
      </button>
      <div className="feed-card-text">
        {author ? (
          <UserLink id={text(author.id) || null} name={name} color={author.color}>
            <Avatar url={author.avatar} size={24} />
          </UserLink>
        ) : null}
        <div className="feed-card-words" onClick={onOpen}>
          <div className="feed-card-title" title={text(item.title) || undefined}>
            {text(item.title)}
          </div>
          <div className="feed-card-line">
            {author ? <UserLink id={text(author.id) || null} name={name} color={author.color} /> : null}
            {author && parts.length > 0 ? ' · ' : null}
            {parts.join(' · ')}
          </div>
          <ReactionButtons reactions={item.reactions} onToggle={onToggleReaction} />
        </div>
      </div>
    </div>
  )
}
