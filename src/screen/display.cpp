/*
 * Keeps the process-wide display configuration and, on each pass, builds a 256-entry gamma ramp
 * per device from gamma, brightness, contrast and colour temperature, then hands it to the
 * backend. A refused ramp is retried at lower intensity. Devices that do not take part get the
 * neutral ramp. A detached thread repeats the pass every 3 s while any entry is on. At exit,
 * `g_closed` is set, the exit waits up to 2 s for passes under way, and then it writes the neutral
 * ramps itself; `t_in_pass` keeps an exit started inside a pass from waiting on that pass.
 */
#include "screen/display.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/log.h"
#include "core/settings_file.h"
#include "games/game_tracker.h"
#include "platform/display_outputs.h"

namespace zembra {

using json::Json;
using namespace std::chrono_literals;

namespace {

constexpr auto kReapplyPeriod = 3s;
constexpr int kIntensitySteps = 10;
// How long the exit waits for a pass that is setting ramps right now.
constexpr auto kExitWait = 2s;

// Once the exit has put the neutral ramps back, no pass may set another: `closed` stops them, and the exit
// waits for passes already under way (counted in `passes_running`) before it writes its own ramps.
std::atomic<bool> g_closed{false};
std::atomic<int> g_passes_running{0};
// Tells `reset_display_gamma` whether its own thread is inside a pass, so that pass is not waited
// for.
thread_local bool t_in_pass = false;

// Counts a pass for its whole lifetime; the destructor undoes the count on any way out of the
// pass.
class PassScope {
 public:
  PassScope() {
    g_passes_running.fetch_add(1);
    t_in_pass = true;
  }
  ~PassScope() {
    t_in_pass = false;
    g_passes_running.fetch_sub(1);
  }
  PassScope(const PassScope&) = delete;
  PassScope& operator=(const PassScope&) = delete;
};

// Values within 0.001 of gamma 1, brightness 0 and contrast 1, with a temperature of exactly 6500,
// count as no adjustment.
bool is_neutral(float gamma, float brightness, float contrast, std::uint32_t temperature) {
  return std::fabs(gamma - 1.0f) < 0.001f && std::fabs(brightness) < 0.001f && std::fabs(contrast - 1.0f) < 0.001f &&
         temperature == 6500;
}

// Sets the neutral ramp on one display; the answer does not matter.
void set_neutral(const DisplayBackend& backend, const std::string& device) {
  // After the exit, nothing may overwrite the ramps it wrote.
  if (g_closed.load()) return;
  backend.set_ramp(device, build_gamma_ramp(neutral_display_settings(), 0.0f));
}

// The adjustment at full intensity, then weaker ones after each refusal; the factor that was accepted, or 0.
float apply_adjustment(const DisplayBackend& backend, const std::string& device, DisplaySettings s) {
  // The values are clamped before the neutral test. The temperature takes part in that test
  // unclamped, so only 6500 itself counts as neutral.
  s.gamma = std::clamp(s.gamma, 0.5f, 2.5f);
  s.brightness = std::clamp(s.brightness, -0.3f, 0.3f);
  s.contrast = std::clamp(s.contrast, 0.6f, 1.6f);
  if (is_neutral(s.gamma, s.brightness, s.contrast, s.temperature)) {
    set_neutral(backend, device);
    return 1.0f;
  }
  s.temperature = std::clamp<std::uint32_t>(s.temperature, 3000, 9000);
  float intensity = 1.0f;
  // Tries about 1.0, 0.9, …, 0.1 in float steps (0.79999995 on the third retry): ten attempts in
  // all. A close in the middle returns the current intensity without setting anything.
  for (int step = 0; step < kIntensitySteps; ++step) {
    if (step > 0) intensity -= 0.1f;
    if (g_closed.load()) return intensity;
    if (backend.set_ramp(device, build_gamma_ramp(s, intensity))) return intensity;
  }
  // Every attempt was refused: the display goes back to neutral and reports 0.
  set_neutral(backend, device);
  return 0.0f;
}

// An empty slot counts as off. Entries count whether or not their display is attached.
bool any_entry_on(const std::optional<DisplayConfig>& config) {
  if (!config) return false;
  return std::any_of(config->monitors.begin(), config->monitors.end(), [](const auto& m) { return m.second.on; });
}

// Normalises a 0–255 channel and divides by a divisor that makes 6500 K come out near 1. For
// example, green at k = 65 gives about 254.1 / 255 ≈ 0.9965, and divided by 0.9965102 that is
// about 1.
float channel_gain(float value, float divisor) {
  return std::min(std::clamp(value, 0.0f, 255.0f) / 255.0f / divisor, 1.0f);
}

// Blends the identity value `x` toward the target `y` by `intensity`, then scales to 16 bits: x
// 0.5, y 0.7, intensity 0.5 give 0.6 × 65535 = 39321.
std::uint16_t level(float x, float y, float intensity) {
  float mixed = std::clamp(x + (y - x) * intensity, 0.0f, 1.0f) * 65535.0f;
  return static_cast<std::uint16_t>(std::lround(mixed));
}

}  // namespace

Guarded<std::optional<DisplayConfig>>& display_slot() {
  // Never deleted, so the slot outlives static destruction and the detached display thread can
  // still reach it.
  static auto* slot = new Guarded<std::optional<DisplayConfig>>();
  return *slot;
}

const DisplayBackend& x11_display_backend() {
  static const DisplayBackend backend{
      [] { return list_display_devices(); },
      set_gamma_ramp,
  };
  return backend;
}

DisplaySettings neutral_display_settings() { return DisplaySettings{}; }

// The temperature divided by 100 chooses the branch of each channel's curve. Each entry raises
// `i`/255 to 1/gamma, scales it around 0.5 by the contrast, adds the brightness, multiplies by the
// channel gain and clamps the result. At intensity 0, `level` returns `x` itself, which is how the
// neutral ramp is made.
GammaRamp build_gamma_ramp(const DisplaySettings& s, float intensity) {
  const float k = static_cast<float>(s.temperature) / 100.0f;
  const float red = k <= 66.0f ? 255.0f : 329.69873f * std::pow(k - 60.0f, -0.13320476f);
  const float green = k <= 66.0f ? 99.4708f * std::log(k) - 161.11957f : 288.12216f * std::pow(k - 60.0f, -0.07551485f);
  const float blue = k >= 66.0f ? 255.0f : k <= 19.0f ? 0.0f : 138.51773f * std::log(k - 10.0f) - 305.0448f;
  const float gains[3] = {channel_gain(red, 1.0f), channel_gain(green, 0.9965102f), channel_gain(blue, 0.9805566f)};
  const float p = 1.0f / s.gamma;

  GammaRamp ramp;
  std::array<std::uint16_t, 256>* channels[3] = {&ramp.red, &ramp.green, &ramp.blue};
  for (int i = 0; i < 256; ++i) {
    const float x = static_cast<float>(i) / 255.0f;
    const float v = (std::pow(x, p) - 0.5f) * s.contrast + 0.5f + s.brightness;
    for (int c = 0; c < 3; ++c) {
      const float y = std::clamp(v * gains[c], 0.0f, 1.0f);
      (*channels[c])[static_cast<std::size_t>(i)] = level(x, y, intensity);
    }
  }
  return ramp;
}

bool set_gamma_ramp(const std::string& device, const GammaRamp& ramp) {
  display::GammaLevels levels{{ramp.red.begin(), ramp.red.end()},
                              {ramp.green.begin(), ramp.green.end()},
                              {ramp.blue.begin(), ramp.blue.end()}};
  return display::set_output_gamma(device, levels);
}

DisplayFactors apply_display_config(const DisplayBackend& backend) {
  PassScope pass;
  // Copies the slot so no lock is held during backend calls. An empty slot acts as an empty
  // configuration, which makes every device neutral.
  const DisplayConfig config = display_slot().copy().value_or(DisplayConfig{});
  // Asked once per pass, so every device sees the same answer.
  const bool game_runs = !running_games(backend.proc).empty();
  DisplayFactors factors;
  for (const auto& device : backend.devices()) {
    auto found = config.monitors.find(device.name);
    // A device without an entry, or with an entry limited to games while no game runs, gets the
    // neutral ramp and factor 1.
    bool takes_part = found != config.monitors.end() && (game_runs || !found->second.only_in_game);
    float factor = 1.0f;
    if (takes_part && found->second.on) {
      factor = apply_adjustment(backend, device.name, found->second);
    } else {
      set_neutral(backend, device.name);
    }
    factors.emplace_back(device.name, factor);
  }
  return factors;
}

DisplayFactors install_display_config(const DisplayConfig& config, const DisplayBackend& backend) {
  display_slot().set(config);
  return apply_display_config(backend);
}

void reapply_display_config(const DisplayBackend& backend) {
  // With no entry on, the pass is skipped entirely and no ramp is written.
  if (any_entry_on(display_slot().copy())) apply_display_config(backend);
}

void start_display_loop() {
  // Detached, and it sleeps before its first pass; `start_display_loop` does not apply anything
  // itself.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(kReapplyPeriod);
      reapply_display_config();
    }
  }).detach();
}

void reset_display_gamma(const DisplayBackend& backend) {
  g_closed.store(true);
  // Called inside a pass on this thread, that pass is already counted and must not be waited for.
  // The wait also ends after `kExitWait` whatever the count.
  const int own = t_in_pass ? 1 : 0;
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  while (g_passes_running.load() > own && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  const GammaRamp identity = build_gamma_ramp(neutral_display_settings(), 0.0f);
  // Calls `backend.set_ramp` directly, because `set_neutral` would skip now that `g_closed` is
  // set.
  for (const auto& device : backend.devices()) backend.set_ramp(device.name, identity);
}

void reopen_display_colour_for_tests() { g_closed.store(false); }

Json display_factors_json(const DisplayFactors& factors) {
  Json out = Json::object();
  for (const auto& [device, factor] : factors) out[device] = json::f32(factor);
  return out;
}

Result<Json> set_display(App app, const DisplayConfig& config) {
  // The configuration is applied and stored before saving, so a failed save leaves it in force and
  // returns only the error.
  DisplayFactors factors = install_display_config(config);
  auto saved = app.state.settings.with_locked([&](Settings& settings) {
    settings.display_config = config;
    return save_settings(app.state.data_dir, settings);
  });
  if (!saved) return fail(saved.error());
  return display_factors_json(factors);
}

}  // namespace zembra
