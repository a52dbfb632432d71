#include "screen/sound.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "common/guarded.h"
#include "common/text.h"
#include "core/log.h"
#include "platform/sound.h"

namespace zembra {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr float kRate = 44100.0f;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
constexpr float kLevel = 0.32f;
constexpr float kMaxVolume = 2.0f;
// The custom sound: the first seconds of the file, decoded within a bounded time, from a file of bounded size
// (a named pipe or a stalled network folder must not hold the saver up). Three seconds decode in tens of
// milliseconds; the limit leaves room for a machine so busy that FFmpeg itself takes seconds to start.
constexpr const char* kCustomSeconds = "3";
constexpr auto kDecodeLimit = 15s;
constexpr std::uintmax_t kMaxCustomSoundBytes = 512ull * 1024 * 1024;

float seconds_at(std::size_t i) { return static_cast<float>(i) / kRate; }
float fract(float x) { return x - std::floor(x); }
float attack(float t, float seconds) { return std::min(t / seconds, 1.0f); }
// The linear fade over the last 441 samples (10 ms) of an n-sample piece.
float release(std::size_t i, std::size_t n) { return std::min(static_cast<float>(n - i) / 441.0f, 1.0f); }
std::size_t sample_count(float seconds) { return static_cast<std::size_t>(seconds * kRate); }

float clamp_volume(float volume) { return std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, kMaxVolume); }

// FFmpeg's last error line about `input` ("file:/x/notes.wav: Invalid data found when processing input"), without
// the name it already gives; a generic reason when it wrote none.
std::string decoder_error(std::string_view err, std::string_view input) {
  std::string line = text::trim(text::tail_lines(text::trim(err), 1));
  const std::string named = std::string(input) + ": ";
  if (line.starts_with(named)) line.erase(0, named.size());
  return line.empty() ? "it holds no sound" : line;
}

enum class Wave { Sine, Square };

void add_tone(Samples& samples, float start, float frequency, float duration, float decay, Wave wave) {
  std::size_t first = sample_count(start);
  std::size_t n = sample_count(duration);
  if (samples.size() < first + n) samples.resize(first + n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    float t = seconds_at(i);
    float p = fract(frequency * t);
    float value = wave == Wave::Sine ? std::sin(kTwoPi * p) : (p < 0.5f ? 0.6f : -0.6f);
    float envelope = std::exp(-decay * t) * attack(t, 0.004f) * release(i, n);
    samples[first + i] += envelope * value;
  }
}

Samples ding() {
  constexpr std::size_t n = 26460;
  struct Partial {
    float gain;
    float frequency;
    float decay;
  };
  constexpr std::array<Partial, 3> partials = {
      {{1.0f, 1046.5f, 5.0f}, {0.5f, 2888.34f, 8.0f}, {0.25f, 5651.1f, 12.0f}}};
  Samples samples(n, 0.0f);
  for (const Partial& partial : partials) {
    for (std::size_t i = 0; i < n; ++i) {
      float t = seconds_at(i);
      float envelope = partial.gain * attack(t, 0.004f) * release(i, n);
      samples[i] += envelope * std::sin(kTwoPi * fract(partial.frequency * t)) * std::exp(-partial.decay * t);
    }
  }
  return samples;
}

Samples marimba() {
  constexpr std::size_t n = 11025;
  constexpr std::array<std::pair<std::size_t, float>, 3> notes = {{{0, 784.0f}, {3528, 987.8f}, {7056, 1174.7f}}};
  Samples samples;
  for (const auto& [offset, fundamental] : notes) {
    samples.resize(offset + n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      float t = seconds_at(i);
      float q = fract(fundamental * t);
      float envelope = std::exp(-16.0f * t) * attack(t, 0.004f) * release(i, n);
      samples[offset + i] += envelope * (std::sin(kTwoPi * q) + 0.25f * std::sin(kTwoPi * fract(4.0f * q)));
    }
  }
  return samples;
}

// A falling chirp: the phase accumulates the running frequency, so the pitch glides without jumps.
Samples chirp(std::size_t n, const std::function<float(float t)>& frequency,
              const std::function<float(float t, float phase)>& sample) {
  Samples samples;
  samples.reserve(n);
  float phase = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float t = seconds_at(i);
    phase = fract(phase + frequency(t) / kRate);
    samples.push_back(sample(t, phase));
  }
  return samples;
}

Samples laser() {
  return chirp(
      9702, [](float t) { return 1800.0f * std::exp(-9.0f * t) + 220.0f; },
      [](float t, float p) {
        return std::exp(-11.0f * t) * attack(t, 0.002f) *
               (0.5f * std::sin(kTwoPi * p) + 0.5f * (2.0f * p - 1.0f));
      });
}

Samples pop() {
  return chirp(
      3969, [](float t) { return 700.0f * std::exp(-45.0f * t) + 300.0f; },
      [](float t, float p) { return std::exp(-38.0f * t) * attack(t, 0.002f) * std::sin(kTwoPi * p); });
}

Samples powerup() {
  Samples samples = chirp(
      13230, [](float t) { return (1.0f + 7.0f * t) * 330.0f; },
      [](float t, float p) {
        return std::max(1.0f - t / 0.3f, 0.0f) * attack(t, 0.005f) * (p < 0.5f ? 0.36f : -0.36f);
      });
  add_sine_tone(samples, 0.24f, 2093.0f, 0.18f, 10.0f);
  return samples;
}

// xorshift32 from a fixed seed, so the shutter sounds the same every time.
class Noise {
 public:
  float next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 2.0f * static_cast<float>(state_) / 4294967296.0f - 1.0f;
  }

 private:
  std::uint32_t state_ = 0x2545F491u;
};

Samples shutter() {
  constexpr std::size_t n = 7056;
  constexpr std::size_t burst = 2646;
  Samples samples(n, 0.0f);
  Noise noise;
  // Each burst is differenced noise (brighter than the noise itself), the second one quieter and later.
  auto add_burst = [&](std::size_t offset, float gain, float decay) {
    float previous = 0.0f;
    for (std::size_t i = 0; i < burst; ++i) {
      float v = noise.next();
      float d = v - previous;
      previous = v;
      samples[offset + i] += gain * std::exp(-decay * seconds_at(i)) * d;
    }
  };
  add_burst(0, 1.0f, 120.0f);
  add_burst(3307, 0.7f, 90.0f);
  return samples;
}

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::int16_t to_pcm16(float s) {
  if (std::isnan(s)) return 0;
  return static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * 32767.0f);
}

// ---- The cache: entries are never replaced or freed, so a sound still playing always has its bytes. ----

using Wav = std::shared_ptr<const std::string>;
using SoundCache = Guarded<std::unordered_map<std::string, Wav>>;

SoundCache& sound_cache() {
  static auto* cache = new SoundCache();
  return *cache;
}

Wav cached(const std::string& key) {
  return sound_cache().with_locked([&](auto& cache) -> Wav {
    auto found = cache.find(key);
    return found == cache.end() ? nullptr : found->second;
  });
}

// Inserts unless an entry came first (two first plays of one key may both compute it; the first one stays).
Wav cache_sound(const std::string& key, std::string wav) {
  auto bytes = std::make_shared<const std::string>(std::move(wav));
  return sound_cache().with_locked([&](auto& cache) { return cache.try_emplace(key, bytes).first->second; });
}

// The sound is computed outside the cache's lock: a custom file may take seconds to decode, and neither the
// saver's next sound nor another caller should wait for it.
Result<Wav> cached_or_made(const std::string& key, const std::function<Result<Samples>()>& make) {
  if (Wav hit = cached(key)) return hit;
  Samples samples = TRY(make());
  return cache_sound(key, encode_wav(samples));
}

Samples levelled(Samples samples, float volume) {
  level_sound(samples, volume);
  return samples;
}

// The WAV of a clip sound; none for "off".
Result<Wav> clip_sound_bytes(const std::string& sound, const std::string& path, float volume) {
  if (sound == "off") return nullptr;
  return cached_or_made(clip_sound_key(sound, path, volume), [&]() -> Result<Samples> {
    if (sound == "custom") return decode_custom_sound(path, volume);
    return levelled(built_in_sound(sound), volume);
  });
}

// Making the sound (a custom file may take seconds to decode) and playing it both happen on a thread of its
// own, so the saver and the screenshot never wait for either.
void play_in_background(std::function<Wav()> make) {
  try {
    std::thread([make = std::move(make)] {
      // Without a sound server the sound is simply absent, as a failed playback is.
      if (Wav wav = make()) (void)sound_output::play_wav(*wav);
    }).detach();
  } catch (const std::system_error& e) {
    log_fmt("[sound] could not start the sound thread: {}", e.what());
  }
}

}  // namespace

void add_sine_tone(Samples& samples, float start, float frequency, float duration, float decay) {
  add_tone(samples, start, frequency, duration, decay, Wave::Sine);
}

void add_square_tone(Samples& samples, float start, float frequency, float duration, float decay) {
  add_tone(samples, start, frequency, duration, decay, Wave::Square);
}

Samples built_in_sound(std::string_view id) {
  Samples s;
  if (id == "blip") {
    add_square_tone(s, 0.0f, 1046.5f, 0.05f, 20.0f);
    add_square_tone(s, 0.06f, 1046.5f, 0.05f, 20.0f);
    add_square_tone(s, 0.12f, 1568.0f, 0.05f, 20.0f);
  } else if (id == "arcade") {
    add_square_tone(s, 0.0f, 987.8f, 0.07f, 6.0f);
    add_square_tone(s, 0.07f, 1318.5f, 0.22f, 7.0f);
  } else if (id == "soft") {
    add_sine_tone(s, 0.0f, 523.3f, 0.18f, 7.0f);
    add_sine_tone(s, 0.12f, 659.3f, 0.3f, 6.0f);
  } else if (id == "ding") {
    s = ding();
  } else if (id == "marimba") {
    s = marimba();
  } else if (id == "laser") {
    s = laser();
  } else if (id == "pop") {
    s = pop();
  } else if (id == "powerup") {
    s = powerup();
  } else if (id == "shutter") {
    s = shutter();
  } else {
    add_sine_tone(s, 0.0f, 880.0f, 0.07f, 9.0f);
    add_sine_tone(s, 0.07f, 1318.5f, 0.12f, 9.0f);
  }
  return s;
}

Samples failed_sound() {
  Samples s;
  add_sine_tone(s, 0.0f, 330.0f, 0.09f, 9.0f);
  add_sine_tone(s, 0.09f, 262.0f, 0.16f, 9.0f);
  return s;
}

void level_sound(Samples& samples, float volume) {
  float peak = 0.000001f;
  for (float s : samples) {
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  }
  // The key holds the volume clamped to 0..2, so the sound is made at that volume too: one key, one sound.
  float gain = clamp_volume(volume);
  for (float& s : samples) s = std::clamp(s / peak * gain * kLevel, -1.0f, 1.0f);
}

std::string encode_wav(std::span<const float> samples) {
  auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_size);
  out += "RIFF";
  put_u32(out, 36 + data_size);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, kSampleRate);
  put_u32(out, kSampleRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  for (float s : samples) put_u16(out, static_cast<std::uint16_t>(to_pcm16(s)));
  return out;
}

std::uint32_t volume_percent(float volume) {
  return static_cast<std::uint32_t>(std::round(clamp_volume(volume) * 100.0f));
}

std::string clip_sound_key(std::string_view sound, std::string_view path, float volume) {
  return fmt::format("{}|{}|{}", sound, path, volume_percent(volume));
}

std::string failed_sound_key(float volume) { return fmt::format("failed|{}", volume_percent(volume)); }

Result<Samples> decode_custom_sound(const fs::path& path, float volume) {
  auto cannot_play = [&path](std::string_view reason) {
    return fail(fmt::format("Couldn't play {}: {}", path.filename().string(), reason));
  };
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_fmt("[sound] custom sound not found: {}", path.string());
    return cannot_play("the file was not found");
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxCustomSoundBytes) {
    log_fmt("[sound] custom sound is too large: {}", path.string());
    return cannot_play("the file is too large");
  }
  proc::SpawnRequest request = ffmpeg_command();
  // "file:" keeps a name such as "pipe:0" or "http://..." a plain file of that name.
  const std::string input = "file:" + fs::absolute(path).string();
  request.args.insert(request.args.end(),
                      {"-i", input, "-t", kCustomSeconds, "-ac", "1", "-ar", "44100", "-f", "s16le", "-"});
  auto output = proc::run(std::move(request), kDecodeLimit);
  if (!output && output.error() != "timed out") return cannot_play("FFmpeg could not be started: " + output.error());
  if (!output || output->out.size() < 2) {
    log_fmt("[sound] could not decode {}", path.string());
    if (!output) return cannot_play(fmt::format("it did not decode within {} s", kDecodeLimit.count()));
    return cannot_play(decoder_error(output->err, input));
  }
  const std::string& pcm = output->out;
  float gain = clamp_volume(volume);
  Samples samples;
  samples.reserve(pcm.size() / 2);
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    auto raw = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                         static_cast<std::uint8_t>(pcm[i + 1]) << 8);
    samples.push_back(std::clamp(static_cast<float>(raw) / 32768.0f * gain, -1.0f, 1.0f));
  }
  return samples;
}

std::optional<std::string> clip_sound_wav(const std::string& sound, const std::string& path, float volume) {
  auto wav = clip_sound_bytes(sound, path, volume);
  if (!wav || !*wav) return std::nullopt;
  return **wav;
}

bool sound_cached(const std::string& key) { return cached(key) != nullptr; }

void play_clip_sound(const std::string& sound, const std::string& path, float volume) {
  if (sound == "off") return;
  play_in_background([sound, path, volume] { return clip_sound_bytes(sound, path, volume).value_or(nullptr); });
}

Result<void> play_clip_sound_now(const std::string& sound, const std::string& path, float volume) {
  Wav wav = TRY(clip_sound_bytes(sound, path, volume));
  if (wav) play_in_background([wav] { return wav; });
  return {};
}

void play_failed_sound(const std::string& sound, float volume) {
  if (sound == "off") return;
  play_in_background([volume] {
    return cached_or_made(failed_sound_key(volume), [&]() -> Result<Samples> { return levelled(failed_sound(), volume); })
        .value_or(nullptr);
  });
}

}  // namespace zembra
