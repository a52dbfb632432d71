// Release notes as the update service writes them, in a few Markdown habits: "## " headings, "- " or "1. " list
// items and **bold**. They become headings, list items and bold text, drawn as React elements from the words
// alone: a note's text never becomes markup. Other markers are dropped (a link keeps its words, code its text);
// a line of its own is a list item, as every note line is.
import { Fragment } from 'react'

export interface Span {
  text: string
  bold: boolean
}

export type NoteBlock = { kind: 'heading'; spans: Span[] } | { kind: 'list'; items: Span[][] }

const HEADING = /^\s{0,3}#{1,6}(?:\s+(.*?))?(?:\s+#+)?\s*$/
const ITEM = /^\s*(?:[-*+]|\d+[.)])\s+(.*)$/
const RULE = /^\s*([-*_])(?:\s*\1){2,}\s*$/
const BOLD = /(\*\*|__)(.+?)\1/g

export function inlineSpans(line: string): Span[] {
  const plain = line.replace(/\[([^\]]*)\]\([^)]*\)/g, '$1').replace(/`([^`]*)`/g, '$1')
  const spans: Span[] = []
  let last = 0
  for (const match of plain.matchAll(BOLD)) {
    if (match.index > last) spans.push({ text: plain.slice(last, match.index), bold: false })
    spans.push({ text: match[2], bold: true })
    last = match.index + match[0].length
  }
  if (last < plain.length) spans.push({ text: plain.slice(last), bold: false })
  return spans
}

export function noteBlocks(lines: string[]): NoteBlock[] {
  const blocks: NoteBlock[] = []
  for (const line of lines) {
    if (line.trim() === '' || RULE.test(line)) continue
    const heading = HEADING.exec(line)
    if (heading) {
      if (heading[1]) blocks.push({ kind: 'heading', spans: inlineSpans(heading[1]) })
      continue
    }
    const item = inlineSpans(ITEM.exec(line)?.[1] ?? line.trim())
    const open = blocks.at(-1)
    if (open?.kind === 'list') open.items.push(item)
    else blocks.push({ kind: 'list', items: [item] })
  }
  return blocks
}

function Spans({ spans }: { spans: Span[] }) {
  return spans.map((span, i) => (span.bold ? <strong key={i}>{span.text}</strong> : <Fragment key={i}>{span.text}</Fragment>))
}

export function ReleaseNotes({ lines }: { lines: string[] }) {
  return noteBlocks(lines).map((block, i) =>
    block.kind === 'heading' ? (
      <h4 key={i}>
        <Spans spans={block.spans} />
      </h4>
    ) : (
      <ul key={i}>
        {block.items.map((item, j) => (
          <li key={j}>
            <Spans spans={item} />
          </li>
        ))}
      </ul>
    ),
  )
}
