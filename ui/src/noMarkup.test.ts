// Every text from a file name or the online service reaches the page as text. Markup is never built from
// strings anywhere in the front end, so no such text can turn into elements or scripts.
import { describe, expect, it } from 'vitest'

const sources = import.meta.glob(['./**/*.ts', './**/*.tsx', '!./**/*.test.ts', '!./**/*.test.tsx'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>
const FORBIDDEN = /innerHTML|outerHTML|dangerouslySetInnerHTML|insertAdjacentHTML|document\.write|createContextualFragment|srcdoc/

describe('the front end builds no markup from strings', () => {
  it('no source file uses an HTML-from-string API', () => {
    expect(Object.keys(sources).length).toBeGreaterThan(20)
    const offenders = Object.entries(sources).filter(([, text]) => FORBIDDEN.test(text)).map(([file]) => file)
    expect(offenders).toEqual([])
  })
})
