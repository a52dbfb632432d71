import { describe, expect, it } from 'vitest'
import { inlineSpans, noteBlocks } from './notes'

const plain = (text: string) => ({ text, bold: false })
const bold = (text: string) => ({ text, bold: true })

describe('release notes', () => {
  it.each([
    ['Faster saves', [plain('Faster saves')]],
    ['Squads **now** save **together**', [plain('Squads '), bold('now'), plain(' save '), bold('together')]],
    ['__All__ of it', [bold('All'), plain(' of it')]],
    ['See [the page](https://zembra.app/x) and `--minimized`', [plain('See the page and --minimized')]],
    ['a ** alone', [plain('a ** alone')]],
    ['<b>tags</b> & more', [plain('<b>tags</b> & more')]],
  ])('%j reads as %j', (line, spans) => expect(inlineSpans(line)).toEqual(spans))

  it('headings, list items and plain lines become headings and lists; rules and empty headings go', () => {
    const lines = ['## New', '- Squads **save** together', '* Faster saves', '1. Fewer crashes', '---', '### Fixed ##', 'A crash at start', '#', '+ Last']
    expect(noteBlocks(lines)).toEqual([
      { kind: 'heading', spans: [plain('New')] },
      { kind: 'list', items: [[plain('Squads '), bold('save'), plain(' together')], [plain('Faster saves')], [plain('Fewer crashes')]] },
      { kind: 'heading', spans: [plain('Fixed')] },
      { kind: 'list', items: [[plain('A crash at start')], [plain('Last')]] },
    ])
  })

  it('a "#hashtag" is no heading', () => {
    expect(noteBlocks(['#1 in the charts'])).toEqual([{ kind: 'list', items: [[plain('#1 in the charts')]] }])
  })
})
