// The feedback sounds: the synthesized built-in clip sounds, the user's own file, and the failure sound.
//
// Each sound is computed once per key (id, custom path and volume), kept as a WAV file in memory for the rest of
// the run and played on a stream of its own in the background. The synthesis runs in single precision, in a
// fixed order of operations (this file is compiled without contraction or fast-math), so every build makes the
// same samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zembra {

// Plays a clip sound once in the background at `volume` (0 to 2): a built-in id, "custom" (then `path` is the
// file) or "off". Returns at once and never fails; a sound that cannot be played is only logged.
void play_clip_sound(const std::string& sound, const std::string& path, float volume);
// The same, but the sound is made first, so a custom file that cannot be played fails with why ("Couldn't play
// notes.txt: Invalid data found when processing input"); playback goes on in the background.
Result<void> play_clip_sound_now(const std::string& sound, const std::string& path, float volume);

// Plays the failure sound in the background unless `sound` is "off"; returns at once.
void play_failed_sound(const std::string& sound, float volume);

// ---- The pieces behind them ----

inline constexpr std::uint32_t kSampleRate = 44100;
using Samples = std::vector<float>;

// Mixes one tone into `samples` (extended with silence as needed): `start` and `duration` in seconds, `decay`
// per second, with a 4 ms attack and a 10 ms release.
void add_sine_tone(Samples& samples, float start, float frequency, float duration, float decay);
void add_square_tone(Samples& samples, float start, float frequency, float duration, float decay);

// The built-in recipe of `id`, before levelling; an id that is not one of the ten is the chime.
Samples built_in_sound(std::string_view id);
Samples failed_sound();
// Scales the samples so that the loudest one is 0.32 x volume.
void level_sound(Samples& samples, float volume);

// A 16-bit mono 44.1 kHz PCM WAV file of the samples (each clamped to -1..1).
std::string encode_wav(std::span<const float> samples);

// The volume as the cache keys hold it: clamped to 0..2, in whole percent.
std::uint32_t volume_percent(float volume);
std::string clip_sound_key(std::string_view sound, std::string_view path, float volume);
std::string failed_sound_key(float volume);

// The first 3 s of the user's sound file, mono, at `volume` without levelling; or, when the file is missing, is
// not a regular file, is too large, or FFmpeg gives no sound within a few seconds, why ("Couldn't play {name}:
// {reason}", FFmpeg's own error for a file it cannot read as sound). Each failure is logged.
Result<Samples> decode_custom_sound(const std::filesystem::path& path, float volume);

// The WAV bytes that a play of these settings uses (from the cache, or made and cached now); none when nothing
// plays ("off", or a custom file that failed).
std::optional<std::string> clip_sound_wav(const std::string& sound, const std::string& path, float volume);
// Whether the cache holds `key` (the cache only grows).
bool sound_cached(const std::string& key);

}  // namespace zembra
