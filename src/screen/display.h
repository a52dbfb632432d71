// Display colour: gamma, brightness, contrast and colour temperature of each display, set through its gamma
// ramp, optionally only while a game runs. The configuration in force lives in one process-wide slot; it is
// applied at start-up, on every change, and again every 3 s while any display's adjustment is on, so that
// adjustments limited to games follow games starting and ending. Every way out of the program puts the
// neutral ramps back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"
#include "core/app_state.h"
#include "core/settings.h"
#include "platform/processes.h"
#include "screen/monitors.h"

namespace zembra {

// Three tables of 256 levels: red, green, blue.
struct GammaRamp {
  std::array<std::uint16_t, 256> red{};
  std::array<std::uint16_t, 256> green{};
  std::array<std::uint16_t, 256> blue{};
  bool operator==(const GammaRamp&) const = default;
};

// The intensity each attached display got, in device order: 1 in full (or neutral), less after refusals, 0
// when every attempt was refused.
using DisplayFactors = std::vector<std::pair<std::string, float>>;

// The displays and how a ramp reaches them: the X server's by default; tests give their own. Whether a game runs
// is the game tracker's `running_games`, read from `proc`.
struct DisplayBackend {
  std::function<std::vector<DisplayDevice>()> devices;
  std::function<bool(const std::string& device, const GammaRamp& ramp)> set_ramp;
  processes::ProcFs proc = {};
};
const DisplayBackend& x11_display_backend();

// DISPLAY: the configuration in force; empty until the first install.
Guarded<std::optional<DisplayConfig>>& display_slot();

// Replaces the configuration in force and applies it to every display at once.
DisplayFactors install_display_config(const DisplayConfig& config,
                                      const DisplayBackend& backend = x11_display_backend());
// Applies the configuration in force to every attached display. Never fails.
DisplayFactors apply_display_config(const DisplayBackend& backend = x11_display_backend());

DisplaySettings neutral_display_settings();
GammaRamp build_gamma_ramp(const DisplaySettings& settings, float intensity);
// Whether the server took the ramp for that display.
bool set_gamma_ramp(const std::string& device, const GammaRamp& ramp);

// Applies the configuration again when any of its entries is on (attached or not); what the display thread
// does every 3 s.
void reapply_display_config(const DisplayBackend& backend = x11_display_backend());
// Starts the display colour thread; it runs until the process ends.
void start_display_loop();

// Puts the neutral ramp on every display and stops all later changes: the last colour work of the process.
void reset_display_gamma(const DisplayBackend& backend = x11_display_backend());

// Lets a test that ran the exit go on setting ramps.
void reopen_display_colour_for_tests();

// {"DP-1":1.0,"HDMI-1":0.79999995}
json::Json display_factors_json(const DisplayFactors& factors);

// `set_display`: applies, stores and saves the configuration; the factors, or the save's error text (the
// configuration then stays applied and in memory).
Result<json::Json> set_display(App app, const DisplayConfig& config);

}  // namespace zembra
