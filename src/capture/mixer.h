// The mixer: the one thread that writes the recording's sound into FFmpeg's standard input.
//
// The sound shares the picture's timeline: frame 0 of the pipe holds what was played at the recorder's
// timeline origin, the instant from which FFmpeg also stamps the screen grabs (see recorder.h). Each source's
// samples are placed on that timeline by when they were captured (played, for an application), as the sound
// server's own timing tells, so neither its fragment sizes nor a busy machine's delays shift them. The mixer
// writes each moment a while after it was played (its wait, see MixPace), waking every kMixPeriod on one timer.
// It adds the sources up with their gains on two buses
// (applications, microphone) and writes 48 kHz little-endian float frames: 2 channels (the mix), or 6 (mix,
// applications, microphone; each left, right).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "capture/audio_source.h"
#include "common/spawn.h"

namespace zembra {

// How long after a sound was played it is written at the least: room for the sound server's fragments to arrive.
inline constexpr std::chrono::milliseconds kMixDelay{300};
// How long the mixer waits at the most, for sources that deliver late (a busy machine leaves the capture threads
// and the sound server without the processor for a while, and their sound then comes in a burst). Sound that comes
// later than this is dropped, and counted as too late.
inline constexpr std::chrono::milliseconds kMixWaitMost{2000};
// Room the wait keeps above the latest a source delivered lately, and how long it stays up after it was last
// needed before it shrinks back, by kMixWaitShrink a second, towards kMixDelay.
inline constexpr std::chrono::milliseconds kMixWaitMargin{100};
inline constexpr std::chrono::seconds kMixWaitCalm{20};
inline constexpr std::chrono::milliseconds kMixWaitShrink{50};
// The mixer's one timer: it wakes this often and writes everything that fell due meanwhile.
inline constexpr std::chrono::milliseconds kMixPeriod{200};
// A placed source whose queue drifts further than this from its place (a device clock that runs fast or slow,
// a burst, a gap) is placed again; the drift is judged on the worst lag over kPlacementPasses passes, since a
// late fragment only ever makes a queue look early.
inline constexpr std::chrono::milliseconds kPlacementTolerance{20};
inline constexpr int kPlacementPasses = 5;
// A source that delivers only sound too old to play (by its stamps) through this long of windows is placed by its
// arrival instead: a little out of step is better than silent for good.
inline constexpr std::chrono::milliseconds kLateGiveUp{1000};
// The most sound the mixer holds for an FFmpeg that does not read its input yet (a slow start on a busy machine);
// past it, the mixer waits for FFmpeg and the sources' queues overflow.
inline constexpr std::size_t kBacklogSeconds = 30;
// While recording, the frames each source pushed and lost are logged this often.
inline constexpr std::chrono::seconds kSourceLogEvery{60};

// The frames of a window that a source filled: [first, first + count).
struct FilledFrames {
  std::size_t first = 0;
  std::size_t count = 0;
};

// What one pass works in; kept between passes so a steady pass allocates nothing.
struct MixScratch {
  std::vector<float> apps;    // applications bus, interleaved stereo
  std::vector<float> mic;     // microphone bus, interleaved stereo
  std::vector<float> frames;  // the pass's output frames
  std::span<const std::byte> out;  // the same as the pipe's bytes
  std::vector<FilledFrames> filled;  // the stretches of the pass the applications filled
};

// The frames of one pass: `frames` frames, the first of which holds the sound played at `first`.
struct MixWindow {
  AudioClock::time_point first;
  std::uint64_t frames = 0;
  // Sound played before this is not the recording's (it was played before the recording's sound began, or while
  // its first frames were written before any source could deliver them): dropped without counting it as lost.
  AudioClock::time_point sound_from{};
};

// How long after a moment was played the mixer writes it. The wait follows how late the sources deliver: it grows
// at once to the latest a source delivered (plus a margin), up to kMixWaitMost, and shrinks back slowly once
// nothing needed it for kMixWaitCalm. On top of it, a source that is playing steadily (placed, see
// SourcePlacement, and not idle) and stalls holds the mixer at what it delivered, up to kMixWaitMost after the
// moment: a capture thread that lost the processor for a second is heard in place when its burst comes, not
// dropped. A stall longer than that makes the wait its most.
struct MixPace {
  AudioClock::duration wait = kMixDelay;
  AudioClock::time_point needed_at{};  // when the wait was last grown or needed at its size
  AudioClock::time_point passed_at{};  // the pass before
  AudioClock::duration logged = kMixDelay;  // the wait last told in the log
};

// How many frames the pass at `now` writes, `written` having been written since the origin: those played more
// than the wait ago, fewer where a steadily playing source has not delivered them yet (but never fewer than those
// played kMixWaitMost ago), and the first kHead at once. Reads and resets what the sources tell of their lateness,
// under the list's lock. 0: nothing is due.
std::uint64_t frames_to_mix(MixPace& pace, SourceList& sources, AudioClock::time_point origin, std::uint64_t written,
                            AudioClock::time_point now);

// One pass without the clock and the pipe: places and takes each source's share of the window (with its gain)
// and leaves the interleaved output in scratch.out.
void mix_pass(SourceList& sources, const MixWindow& window, bool six_channels, MixScratch& scratch);

// "[audio] the last minute's sound: mic 2880000 frames pushed, 0 lost; ..." with each source's counts (lost
// split into too late and overflowed when any), and resets them; "... sound: no source" without sources. Takes
// the list's lock.
std::string source_counts_line(SourceList& sources);

// "[audio] the recording's sound: game.exe 480000 frames pushed, 470400 mixed, 0 lost; ...; 480000 frames mixed
// for ffmpeg, 470400 with an application's sound": every source of the recording since its start, those whose
// capture ended too, and what the mixer made of them. Logged when the recorder stops; takes the list's lock.
std::string recording_counts_line(SourceList& sources);

// Frames due `elapsed_seconds` after the start: truncated, 0 for a negative time, saturating.
std::uint64_t frames_due(double elapsed_seconds);

// The thread body. Frame 0 holds the sound played at `origin`. Owns `ffmpeg_stdin` and closes it when it
// returns: when `stop` is requested (seen within one period, also while a write is pending) or when a write
// fails (FFmpeg gone; nothing is logged).
void mix_audio_loop(std::stop_token stop, std::shared_ptr<SourceList> sources, proc::UniqueFd ffmpeg_stdin,
                    bool six_channels, AudioClock::time_point origin);

}  // namespace zembra
