// The display outputs of the X screen (the "display devices" the colour settings are kept for) and their gamma
// ramps. Decisions on these facts (names, the primary display, which ramp) live in screen/; this layer only asks
// and tells the X server.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::display {

// A connected output that drives a CRTC.
struct Output {
  std::string name;  // the RandR output name ("DP-1"), the key of the per-display colour settings
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;  // of its CRTC on the screen
  std::uint32_t height = 0;
  bool randr_primary = false;  // the server's primary output
  std::string edid;            // the monitor's EDID bytes; empty when the output has none
  bool operator==(const Output&) const = default;
};

// In the server's output order; empty when the display cannot be opened or has no RandR 1.3.
std::vector<Output> list_outputs();

// Levels of the three channels, each of the CRTC's gamma size.
struct GammaLevels {
  std::vector<std::uint16_t> red;
  std::vector<std::uint16_t> green;
  std::vector<std::uint16_t> blue;
  bool operator==(const GammaLevels&) const = default;
};

// Sets the gamma of the output's CRTC, each channel resampled to the CRTC's gamma size. False when there is
// no such output, it drives no CRTC, or the server refused the ramp.
bool set_output_gamma(std::string_view output, const GammaLevels& levels);

// The gamma of the output's CRTC as the server holds it; none when there is no such output.
std::optional<GammaLevels> get_output_gamma(std::string_view output);

// `levels` stretched or shrunk to `size` entries by linear interpolation; the first and last entries stay.
std::vector<std::uint16_t> resample_levels(std::span<const std::uint16_t> levels, std::size_t size);

}  // namespace zembra::display
