// The change log the app carries, newest first: one record for every released version.
export interface Release {
  version: string
  notes: string[]
}

interface ReleaseRecord extends Release {
  date: string
}

const RECORDS: ReleaseRecord[] = [
  { version: '0.9.2', date: '2026-03-02T10:00:00Z', notes: ['Trimming a clip in place now always plays the new cut.', 'Toasts no longer vanish early when two arrive together.'] },
  { version: '0.9.1', date: '2026-02-16T10:00:00Z', notes: ['The clip library stays smooth with thousands of clips.', 'Thumbnails that cannot be made are no longer retried over and over.'] },
  { version: '0.9.0', date: '2026-02-02T10:00:00Z', notes: ['Split-screen: all angles of a squad moment side by side in one clip.', 'Leave your mic out of a clip when playing, trimming and sharing.'] },
  { version: '0.8.3', date: '2026-01-19T10:00:00Z', notes: ['Display colour: presets of your own, per monitor.'] },
  { version: '0.8.2', date: '2026-01-05T10:00:00Z', notes: ['Give a shared link a name of its own.', 'Shared links can be pinned on your profile.'] },
  { version: '0.8.1', date: '2025-12-15T10:00:00Z', notes: ['Badges for what you and your squad get up to.'] },
  { version: '0.8.0', date: '2025-12-01T10:00:00Z', notes: ['Squad leaderboards: clips shared, reactions and play time.', 'Profiles with your most played games.'] },
  { version: '0.7.3', date: '2025-11-17T10:00:00Z', notes: ['Updates can be pushed to your PC and install when you are not playing.'] },
  { version: '0.7.2', date: '2025-11-03T10:00:00Z', notes: ['Report a shared clip that breaks the rules.'] },
  { version: '0.7.1', date: '2025-10-20T10:00:00Z', notes: ['React to your squad\'s clips with fire, lol and skull.'] },
  { version: '0.7.0', date: '2025-10-06T10:00:00Z', notes: ['The squad feed: who is playing now and the clips they shared.'] },
  { version: '0.6.3', date: '2025-09-22T10:00:00Z', notes: ['Stream Deck: save a replay from a key.'] },
  { version: '0.6.2', date: '2025-09-08T10:00:00Z', notes: ['Area screenshots with boxes, arrows and text.'] },
  { version: '0.6.1', date: '2025-08-25T10:00:00Z', notes: ['Discord shows the game you are clipping.'] },
  { version: '0.6.0', date: '2025-08-11T10:00:00Z', notes: ['Squads: when a friend clips, your side of the moment is saved too.'] },
  { version: '0.5.3', date: '2025-07-28T10:00:00Z', notes: ['Copy a clip and paste it straight into Discord.'] },
  { version: '0.5.2', date: '2025-07-14T10:00:00Z', notes: ['Share a clip as a link with one click.'] },
  { version: '0.5.1', date: '2025-06-30T10:00:00Z', notes: ['Log in with Discord or Google.'] },
  { version: '0.5.0', date: '2025-06-16T10:00:00Z', notes: ['Per-game settings: skip recording, popups and sounds for a game.'] },
  { version: '0.4.2', date: '2025-06-02T10:00:00Z', notes: ['Clips are filed into a folder per game.'] },
  { version: '0.4.1', date: '2025-05-19T10:00:00Z', notes: ['Play time is counted for every game.'] },
  { version: '0.4.0', date: '2025-05-05T10:00:00Z', notes: ['Trim a clip, replacing it or saving a new one.'] },
  { version: '0.3.2', date: '2025-04-21T10:00:00Z', notes: ['Each app\'s sound at its own volume in your replays.'] },
  { version: '0.3.1', date: '2025-04-07T10:00:00Z', notes: ['A sound and a small popup when a clip is saved.'] },
  { version: '0.3.0', date: '2025-03-24T10:00:00Z', notes: ['Record your microphone on a track of its own.'] },
  { version: '0.2.2', date: '2025-03-10T10:00:00Z', notes: ['Themes: Mica, solid black, midnight, crimson and sakura.'] },
  { version: '0.2.1', date: '2025-02-24T10:00:00Z', notes: ['Star your best clips and find them under Favorites.'] },
  { version: '0.2.0', date: '2025-02-10T10:00:00Z', notes: ['The clip library: search, rename, delete and play your clips.'] },
  { version: '0.1.2', date: '2025-01-27T10:00:00Z', notes: ['Keep the replay in memory or on disk.'] },
  { version: '0.1.1', date: '2025-01-13T10:00:00Z', notes: ['Choose the hotkey that saves a clip.'] },
  { version: '0.1.0', date: '2024-12-30T10:00:00Z', notes: ['Instant replay: press F8 and the last 30 seconds are saved.'] },
]

export const RELEASES: Release[] = RECORDS.map(({ version, notes }) => ({ version, notes }))
