/*
 * Checks the built-in clip sounds end to end. Each id is made into samples, levelled and encoded
 * as a mono 16-bit 44.1 kHz WAV with a 44-byte header, and the tests read those bytes back with
 * the small little-endian helpers below. The cache tests go through clip_sound_wav,
 * play_clip_sound and play_failed_sound, then query sound_cached with the keys that clip_sound_key
 * and failed_sound_key build, so the key format and the cache are checked together. Custom sounds
 * are made as real files with ffmpeg. The speaker test records a private PulseAudio server's
 * monitor with parec while play_test_sound runs.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "capture/capture_test_env.h"
#include "common/json.h"
#include "fakes/private_sound_server.h"
#include "fakes/temp_dir.h"
#include "platform/sound.h"
#include "screen/sound.h"
#include "screen/sound_commands.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogWatch;
using testing::TempDir;

// Each byte is cast to unsigned char before widening, so bytes above 0x7F are not sign-extended
// into the high bits. There is no bounds check: `at + 3` must lie inside `b`.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Everything after the fixed 44-byte header is taken as samples, and an odd trailing byte is
// dropped by the division. Precondition: wav.size() >= 44.
std::vector<std::int16_t> pcm_of(const std::string& wav) {
  std::vector<std::int16_t> out((wav.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The low byte comes first. The int16 cast turns values of 0x8000 and up negative, e.g. bytes
    // 0x00, 0x80 give -32768.
    out[i] = static_cast<std::int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                       static_cast<unsigned char>(wav[45 + 2 * i]) << 8);
  }
  return out;
}

int peak_of(const std::vector<std::int16_t>& pcm) {
  int peak = 0;
  // The int cast before abs lets -32768 become 32768 without overflow. An empty vector gives 0.
  for (auto s : pcm) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak;
}

std::string wav_at(std::string_view id, float volume) {
  // "failed" has its own generator, and every other id goes through built_in_sound. level_sound
  // then scales the samples in place before they are encoded.
  Samples samples = id == "failed" ? failed_sound() : built_in_sound(id);
  level_sound(samples, volume);
  return encode_wav(samples);
}

TEST(ClipSounds, are_the_ten_built_in_pairs_in_order) {
  // The whole list is compared as one compact JSON string, so adding, renaming or reordering a
  // sound breaks this check.
  EXPECT_EQ(json::dump_compact(list_clip_sounds()),
            R"([["chime","Chime"],["pop","Pop"],["ding","Ding"],["shutter","Shutter"],["arcade","Arcade"],)"
            R"(["soft","Soft"],["laser","Laser"],["marimba","Marimba"],["powerup","Power-up"],["blip","Blip"]])");
}

TEST(ClipSounds, have_their_exact_lengths_headers_and_peak) {
  // Each count is samples at 44.1 kHz, and the file is 44 header bytes plus 2 bytes per sample.
  // E.g. pop: 3969 samples give 44 + 7938 = 7982 bytes.
  const std::pair<std::string_view, std::size_t> sounds[] = {
      {"chime", 8379},   {"blip", 7497},    {"arcade", 12789}, {"soft", 18522},    {"ding", 26460}, {"marimba", 18081},
      {"laser", 9702},   {"pop", 3969},     {"powerup", 18522}, {"shutter", 7056}, {"failed", 11025},
      {"unheard-of", 8379},  // any other id is the chime
  };
  for (const auto& [id, count] : sounds) {
    SCOPED_TRACE(std::string(id));
    std::string wav = wav_at(id, 1.0f);
    // ASSERT rather than EXPECT, so the fixed-offset header reads below never run past a short
    // string.
    ASSERT_EQ(wav.size(), 44 + 2 * count);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size is the file size minus 8, i.e. 36 + data bytes. For pop that is 36 + 7938 =
    // 7974, as checked after the loop.
    EXPECT_EQ(le32(wav, 4), 36 + 2 * count);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le32(wav, 20), 1u | 1u << 16);  // PCM, one channel
    EXPECT_EQ(le32(wav, 24), 44100u);
    // The byte rate is 44100 samples × 1 channel × 2 bytes = 88200.
    EXPECT_EQ(le32(wav, 28), 88200u);
    EXPECT_EQ(le32(wav, 32), 2u | 16u << 16);  // block align 2, 16 bits
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), 2 * count);
    // Every id, including failed and the fallback, is levelled to the same peak at volume 1: 0.32
    // × 32767 ≈ 10485.
    EXPECT_EQ(peak_of(pcm_of(wav)), 10485);  // 0.32 of full scale
    // At volume 0, levelling must leave each sample exactly zero, not merely small.
    auto silent = pcm_of(wav_at(id, 0.0f));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](auto s) { return s == 0; }));
  }
  // Pop's data and RIFF sizes are spot-checked as literal numbers, so the table and the header
  // arithmetic cannot drift together unnoticed.
  EXPECT_EQ(le32(wav_at("pop", 1.0f), 40), 7938u);
  EXPECT_EQ(le32(wav_at("pop", 1.0f), 4), 7974u);
  // The fallback happens at the sample level, before any levelling or encoding.
  EXPECT_EQ(built_in_sound("unheard-of"), built_in_sound("chime"));
}

TEST(ClipSounds, tone_starts_and_lengths_are_counted_in_single_precision) {
  // 0.12 s is 5292 samples in single precision; in double precision it would truncate to 5291.
  const std::pair<float, std::size_t> cases[] = {{0.05f, 2205}, {0.06f, 2646}, {0.07f, 3087}, {0.09f, 3969},
                                                 {0.12f, 5292}, {0.16f, 7056}, {0.18f, 7938}, {0.22f, 9702},
                                                 {0.24f, 10584}, {0.3f, 13230}};
  for (const auto& [seconds, count] : cases) {
    Samples s;
    // The same value is passed as the tone's start and its length, so the buffer ends at start
    // plus length: twice the count. Both roundings are checked at once, e.g. 0.3 s gives 2 × 13230
    // samples.
    add_sine_tone(s, seconds, 440.0f, seconds, 1.0f);
    EXPECT_EQ(s.size(), 2 * count) << seconds;
  }
}

// The ten built-ins and the failed sound are written into a temporary folder. An external Python
// script then checks them with --check, and the test passes only if it exits successfully.
TEST(ClipSounds, match_an_independent_reference_within_two_steps) {
  TempDir dir;
  const char* ids[] = {"chime", "pop", "ding", "shutter", "arcade", "soft", "laser", "marimba", "powerup", "blip"};
  for (const char* id : ids) {
    // An empty path selects the built-in sound. failed has no clip id, so it is written through
    // wav_at below.
    auto wav = clip_sound_wav(id, "", 1.0f);
    ASSERT_TRUE(wav) << id;
    std::ofstream(dir / (std::string(id) + ".wav"), std::ios::binary) << *wav;
  }
  std::ofstream(dir / "failed.wav", std::ios::binary) << wav_at("failed", 1.0f);
  // The script gets up to 120 s, and its stdout and stderr are shown on failure.
  auto out = proc::run({.program = "python3",
                        .args = {std::string(ZEMBRA_SOURCE) + "/tests/tools/synth_ref.py", "--check",
                                 dir.path().string()}},
                       120s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->out << out->err;
}

TEST(ClipSounds, cache_keys_hold_the_volume_in_whole_percent) {
  struct Case {
    std::string_view sound;
    std::string_view path;
    float volume;
    std::string_view key;
  };
  // A key is id, path and the volume as a rounded whole percent, joined by '|'. The percent is
  // held to 0..200 and NaN counts as 0: 1.004 gives 100.4 → 100, and 2.5 gives 250 → 200.
  const Case cases[] = {
      {"chime", "", 1.0f, "chime||100"},
      {"chime", "", 1.004f, "chime||100"},
      {"chime", "", 2.5f, "chime||200"},
      {"pop", "", 0.05f, "pop||5"},
      {"pop", "", 0.125f, "pop||13"},  // halves away from zero
      {"pop", "", -1.0f, "pop||0"},
      {"pop", "", std::nanf(""), "pop||0"},
      {"custom", "/home/me/a.ogg", 0.5f, "custom|/home/me/a.ogg|50"},
      {"ding", "/home/me/a.ogg", 1.0f, "ding|/home/me/a.ogg|100"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip_sound_key(c.sound, c.path, c.volume), c.key) << c.volume;
  // The failed key has no path field; its percent is held the same way, so 3.0 gives 200.
  EXPECT_EQ(failed_sound_key(1.0f), "failed|100");
  EXPECT_EQ(failed_sound_key(3.0f), "failed|200");
}

TEST(ClipSounds, are_cached_per_key_and_off_caches_nothing) {
  play_clip_sound("off", "", 0.37f);
  play_failed_sound("off", 0.37f);
  // Gives any background work from the two plays time to finish before the cache is looked at.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(sound_cached("off||37"));
  EXPECT_FALSE(sound_cached("failed|37"));

  // An unknown id is cached under its own key even though its bytes are the chime's, as the
  // comparison below shows.
  auto other = clip_sound_wav("no-such-id", "", 0.41f);
  ASSERT_TRUE(other);
  EXPECT_TRUE(sound_cached("no-such-id||41"));
  EXPECT_EQ(*other, *clip_sound_wav("chime", "", 0.41f));

  // The same built-in id with two custom paths: two entries.
  ASSERT_TRUE(clip_sound_wav("pop", "/a.wav", 0.42f));
  // Neither path exists, yet both calls succeed: for a built-in id the path only tells the cache
  // entries apart.
  ASSERT_TRUE(clip_sound_wav("pop", "/b.wav", 0.42f));
  EXPECT_TRUE(sound_cached("pop|/a.wav|42"));
  EXPECT_TRUE(sound_cached("pop|/b.wav|42"));
}

TEST(CustomSound, plays_the_first_three_seconds_unlevelled) {
  TempDir dir;
  fs::path file = dir / "ten seconds %d.wav";
  auto made = proc::run({.program = "ffmpeg",
                         .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=10", "-af", "volume=0.5",
                                  file.string()}},
                        60s);
  ASSERT_TRUE(made && made->status.success());
  auto wav = clip_sound_wav("custom", file.string(), 1.0f);
  ASSERT_TRUE(wav);
  auto pcm = pcm_of(*wav);
  // 3 s × 44100 = 132300 samples, whatever the 10 s length and 48 kHz rate of the source.
  EXPECT_EQ(pcm.size(), 3u * 44100u);
  // FFmpeg's sine is at 1/8 of full scale, then halved: no levelling to 0.32 happens.
  EXPECT_NEAR(peak_of(pcm), 32767 / 16, 300);
  auto louder = clip_sound_wav("custom", file.string(), 2.0f);
  ASSERT_TRUE(louder);
  // For custom sounds the volume is a plain gain: 2.0 doubles the peak, within 4 steps.
  EXPECT_NEAR(peak_of(pcm_of(*louder)), 2 * peak_of(pcm), 4);
}

TEST(CustomSound, that_fails_is_logged_and_not_cached) {
  TempDir dir;
  fs::path text = dir / "notes.wav";
  std::ofstream(text) << "this is not a sound";
  fs::path fifo = dir / "pipe.wav";
  // A FIFO with no writer would block a reader. The time limit below shows it is turned away
  // without being opened for decoding.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string_view log;
  };
  const Case cases[] = {
      {dir / "missing.wav", "[sound] custom sound not found: "},
      {dir.path(), "[sound] custom sound not found: "},
      {fifo, "[sound] custom sound not found: "},  // a named pipe would never end
      {text, "[sound] could not decode "},
  };
  // Every failure must return nothing within 6 s, log its message followed by the full path, and
  // leave no cache entry under the key the call would have used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    LogWatch log;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(clip_sound_wav("custom", c.path.string(), 1.0f));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
    EXPECT_TRUE(log.contains(std::string(c.log) + c.path.string())) << log.text();
    EXPECT_FALSE(sound_cached(clip_sound_key("custom", c.path.string(), 1.0f)));
  }
}

// The settings' Play button hears why nothing plays: a file that is not sound gets the decoder's own error.
TEST(CustomSound, a_test_play_of_a_file_that_cannot_play_says_why) {
  TempDir dir;
  fs::path text = dir / "notes.wav";
  std::ofstream(text) << "this is not a sound";
  fs::path silent = dir / "silent.mp4";
  auto made = proc::run({.program = "ffmpeg",
                         .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=64x64:d=1",
                                  silent.string()}},
                        60s);
  ASSERT_TRUE(made && made->status.success());
  fs::path tone = dir / "tone.wav";
  made = proc::run({.program = "ffmpeg",
                    .args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=1", tone.string()}},
                   60s);
  ASSERT_TRUE(made && made->status.success());
  struct Case {
    fs::path path;
    std::string error;  // empty: it plays
  };
  // Messages name only the file's last component. A file that exists gets the decoder's own text
  // after the colon, and a missing file gets its own wording. silent.mp4 is a video with no audio
  // stream.
  const Case cases[] = {
      {"/etc/passwd", "Couldn't play passwd: Invalid data found when processing input"},
      {text, "Couldn't play notes.wav: Invalid data found when processing input"},
      {silent, "Couldn't play silent.mp4: Output file #0 does not contain any stream"},
      {dir / "missing.wav", "Couldn't play missing.wav: the file was not found"},
      {tone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // The result carries error() text when it fails, and a file that plays gives a value with no
    // error.
    auto played = play_test_sound("custom", c.path.string(), 0.37f);
    if (c.error.empty()) {
      EXPECT_TRUE(played) << played.error();
    } else {
      ASSERT_FALSE(played);
      EXPECT_EQ(played.error(), c.error);
    }
  }
}

TEST(SoundOutput, reads_back_the_wav_it_is_given) {
  std::string wav = wav_at("pop", 1.0f);
  auto pcm = sound_output::parse_wav(wav);
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->rate, 44100u);
  EXPECT_EQ(pcm->channels, 1);
  // 7938 is pop's data size in bytes (3969 samples × 2), not a sample count.
  EXPECT_EQ(pcm->data.size(), 7938u);
  // A header cut at 30 bytes and a 16-byte string with only the chunk tags must both be rejected.
  EXPECT_FALSE(sound_output::parse_wav(wav.substr(0, 30)));
  EXPECT_FALSE(sound_output::parse_wav("RIFF....WAVEfmt "));
  std::string eight_bit = wav;
  // Offset 34 is the low byte of bits-per-sample. Setting it to 8 must make parse_wav refuse
  // anything but 16-bit.
  eight_bit[34] = 8;
  EXPECT_FALSE(sound_output::parse_wav(eight_bit));
}

// The loudest sample of `monitor` while `during` runs and for `listen` in all; `first_loud` is when a sample
// reached `loud`.
std::optional<int> speaker_peak(const std::vector<std::string>& env, const std::string& monitor,
                                const std::function<void()>& during,
                                std::chrono::milliseconds listen, std::chrono::milliseconds* first_loud, int loud) {
  // parec records raw s16le mono 44.1 kHz from `monitor`. The given environment points it at the
  // private server rather than the user's.
  auto recorder = proc::spawn({.program = "parec",
                               .args = {"--device=" + monitor, "--format=s16le", "--channels=1", "--rate=44100",
                                        "--latency-msec=20", "--raw"},
                               .stdout_mode = proc::Stdio::Pipe,
                               .extra_env = env});
  // A failed spawn returns nullopt, just as a monitor that never delivers does; the caller reports
  // both as "could not record".
  if (!recorder) return std::nullopt;
  // A null output renders nothing until its first long block has passed; start once its monitor delivers, and
  // drop what arrived before the sound was asked for.
  int fd = recorder->stdout_pipe.get();
  char drain[65536];
  pollfd p{fd, POLLIN, 0};
  bool delivering = false;
  auto until = std::chrono::steady_clock::now() + 5s;
  // Waits up to 5 s, in 50 ms polls, for the first bytes.
  while (!delivering && std::chrono::steady_clock::now() < until) {
    delivering = ::poll(&p, 1, 50) > 0 && ::read(fd, drain, sizeof drain) > 0;
  }
  if (!delivering) return std::nullopt;
  // Drains the backlog with zero-timeout polls, so only audio from after the request is measured.
  while (::poll(&p, 1, 0) > 0 && ::read(fd, drain, sizeof drain) > 0) {
  }
  auto asked = std::chrono::steady_clock::now();
  during();
  int peak = 0;
  std::string carry;
  // The listen window is counted from just before during() runs, so the play call's own time is
  // part of it.
  while (std::chrono::steady_clock::now() - asked < listen) {
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, drain, sizeof drain);
    // End of stream or a read error stops early with the peak found so far.
    if (n <= 0) break;
    carry.append(drain, static_cast<std::size_t>(n));
    // carry can start with one odd byte left from the previous read, so a sample split across two
    // reads is still decoded whole.
    for (std::size_t i = 0; i + 1 < carry.size(); i += 2) {
      int s = std::abs(static_cast<int>(static_cast<std::int16_t>(static_cast<unsigned char>(carry[i]) |
                                                                   static_cast<unsigned char>(carry[i + 1]) << 8)));
      // Set only at the first crossing, because afterwards peak is already at least `loud`. The
      // time is when the read returned, not the sample's exact position.
      if (s >= loud && peak < loud && first_loud) {
        *first_loud = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
      }
      peak = std::max(peak, s);
    }
    // Removes the even-length part that was just decoded and keeps a trailing odd byte. E.g. a
    // 5-byte carry decodes two samples, erases 4 and keeps 1.
    carry.erase(0, carry.size() & ~std::size_t{1});
  }
  return peak;
}

TEST(ClipSounds, play_test_sound_is_heard_on_the_speakers) {
  if (!proc::find_program("pulseaudio") || !proc::find_program("parec")) GTEST_SKIP() << "no PulseAudio";
  testing::PrivateSoundServer server;
  ASSERT_TRUE(server.ready());
  // Starts at -1, so the check below fails if no sample ever reached 8000.
  std::chrono::milliseconds first_loud{-1};
  auto peak = speaker_peak(server.env(), "speakers.monitor", [] { EXPECT_TRUE(play_test_sound("chime", "", 1.0f)); }, 1500ms,
                           &first_loud, 8000);
  ASSERT_TRUE(peak) << "parec could not record";
  // 0.32 of full scale, through the server's resampling.
  EXPECT_GE(*peak, 8000);
  // The chime must be loud within 1 s of being asked for.
  EXPECT_GE(first_loud.count(), 0);
  EXPECT_LE(first_loud.count(), 1000);

  auto quiet =
      speaker_peak(server.env(), "speakers.monitor", [] { EXPECT_TRUE(play_test_sound("off", "", 1.0f)); }, 600ms, nullptr, 8000);
  ASSERT_TRUE(quiet);
  EXPECT_LT(*quiet, 100);
}

}  // namespace
}  // namespace zembra
