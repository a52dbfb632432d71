// The Admin page's rules that need no screen: version comparison, storage figures, the GB field, and the
// word lists of the service's settings.

// The first three dot-separated numbers of a version text; a missing or non-numeric part counts as 0.
function versionParts(version: string): [number, number, number] {
  const parts = version.split('.')
  const at = (i: number) => {
    const n = Number.parseInt(parts[i] ?? '', 10)
    return Number.isFinite(n) ? n : 0
  }
  return [at(0), at(1), at(2)]
}

// Whether `version` is older than `than`: the first unequal part decides. Nothing is older than an empty version.
export function olderThan(version: string, than: string): boolean {
  if (than.trim() === '') return false
  const a = versionParts(version)
  const b = versionParts(than)
  for (let i = 0; i < 3; i++) {
    if (a[i] !== b[i]) return a[i] < b[i]
  }
  return false
}

// The oldest app that takes a forced update.
export const FORCED_UPDATE_MIN = '0.7.3'

// A quota in bytes as the GB field shows it: one decimal at most.
export const quotaGb = (bytes: number): number => Math.round(bytes / 1e8) / 10

// The GB field's text as the number to send, or null when it is no number of 0 or more. A field that was
// never edited, or one that was emptied, is no number: an empty field would otherwise wipe the user's storage.
export function typedGb(text: string | undefined): number | null {
  if (text === undefined || text.trim() === '') return null
  const gb = Number(text)
  return Number.isFinite(gb) && gb >= 0 ? gb : null
}

// The service's settings as far as the page edits them; every other key is kept and sent back as it came.
export interface ServerSettings {
  announcement_on?: boolean
  announcement?: string
  signups_open?: boolean
  sharing_open?: boolean
  blocked_anywhere?: string[]
  blocked_whole?: string[]
  reserved_names?: string[]
  blocked_defaults?: { anywhere?: unknown; whole?: unknown; reserved?: unknown } | null
  [key: string]: unknown
}

export const WORD_LISTS = ['blocked_anywhere', 'blocked_whole', 'reserved_names'] as const
export type WordList = (typeof WORD_LISTS)[number]
export type WordTexts = Record<WordList, string>

// The built-in list behind each word list, by its key in `blocked_defaults`.
export const DEFAULT_KEYS: Record<WordList, 'anywhere' | 'whole' | 'reserved'> = {
  blocked_anywhere: 'anywhere',
  blocked_whole: 'whole',
  reserved_names: 'reserved',
}

const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((w): w is string => typeof w === 'string') : [])

// A list's text as its words: split at blanks and commas, trimmed, in lower case, empty ones dropped.
export const listWords = (text: string): string[] =>
  text.split(/[\s,]+/).map((w) => w.trim().toLowerCase()).filter((w) => w !== '')

export const wordsText = (words: unknown): string => strings(words).join(', ')

export function wordTexts(settings: ServerSettings): WordTexts {
  return {
    blocked_anywhere: wordsText(settings.blocked_anywhere),
    blocked_whole: wordsText(settings.blocked_whole),
    reserved_names: wordsText(settings.reserved_names),
  }
}

// The built-in words of a list, or null when the service sent none.
export function builtIn(settings: ServerSettings, list: WordList): string[] | null {
  const value = settings.blocked_defaults?.[DEFAULT_KEYS[list]]
  return Array.isArray(value) ? strings(value) : null
}

// The record a save would send: the working copy with the three lists taken from their texts.
export function editedSettings(working: ServerSettings, texts: WordTexts): ServerSettings {
  return {
    ...working,
    blocked_anywhere: listWords(texts.blocked_anywhere),
    blocked_whole: listWords(texts.blocked_whole),
    reserved_names: listWords(texts.reserved_names),
  }
}

// Changed when the JSON texts differ: key order and word order count. The saved record goes through the same
// lists-from-texts step as the edits, so lists the service left out or wrote in capitals count as unchanged
// until someone edits them.
export const settingsChanged = (edited: ServerSettings, saved: ServerSettings): boolean =>
  JSON.stringify(edited) !== JSON.stringify(editedSettings(saved, wordTexts(saved)))
