/*
 * Lists the X screen's lit RandR outputs and reads or writes their CRTC gamma ramps over XCB.
 * randr_outputs does the shared work: it checks for RandR 1.3, fetches the current screen
 * resources and the primary output, and keeps connected outputs that have a CRTC. It then keeps
 * only those whose CRTC has a mode, filling in geometry and, when asked, EDID bytes. list_outputs
 * returns these facts, while set_output_gamma and get_output_gamma find the CRTC by output name
 * through crtc_of and then talk to that CRTC directly. resample_levels stretches or shrinks a
 * caller's ramp to the length the CRTC reports, so every channel matches the size passed to the
 * set request.
 */
#include "platform/display_outputs.h"

#include <xcb/randr.h>

#include <algorithm>
#include <cmath>

#include "platform/linux/xcb_connection.h"

namespace zembra::display {

namespace {

// Pairs the public facts with the CRTC id that crtc_of needs, keeping the CRTC out of Output.
struct RandrOutput {
  Output facts;
  xcb_randr_crtc_t crtc = XCB_NONE;
};

// The screen-resources-current and output-primary requests used below belong to RandR 1.3, so
// anything older counts as absent. A null reply counts as false.
bool has_randr_1_3(xcb_connection_t* c) {
  XcbReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr));
  return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 3));
}

// only_if_exists is 1, so the server never creates the atom. An unknown name and a failed reply
// both give XCB_ATOM_NONE.
xcb_atom_t existing_atom(xcb_connection_t* c, std::string_view name) {
  XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Returns an empty string when the atom is unknown, the reply fails, or the property is not 8-bit.
// The read starts at offset 0 and does not delete the property.
std::string edid_of(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edid_atom) {
  if (edid_atom == XCB_ATOM_NONE) return "";
  // 256 bytes hold the base block and one extension, which is as far as a monitor name is ever kept.
  XcbReply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
      c, xcb_randr_get_output_property(c, output, edid_atom, XCB_ATOM_ANY, 0, 64, 0, 0), nullptr));
  // Only 8-bit data can be copied byte for byte as a string, so any other format is treated as no
  // EDID.
  if (!reply || reply->format != 8) return "";
  const auto* data = reinterpret_cast<const char*>(xcb_randr_get_output_property_data(reply.get()));
  return std::string(data, static_cast<std::size_t>(xcb_randr_get_output_property_data_length(reply.get())));
}

// The connected outputs that drive a CRTC. Replies are asked for all at once and collected afterwards, so the
// whole list costs a few round trips, however many outputs there are.
std::vector<RandrOutput> randr_outputs(xcb_connection_t* c, xcb_window_t root, bool with_edid) {
  if (!has_randr_1_3(c)) return {};
  // Both requests go out before either reply is awaited, so the two cost one round trip.
  auto resources_cookie = xcb_randr_get_screen_resources_current(c, root);
  auto primary_cookie = xcb_randr_get_output_primary(c, root);
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(c, resources_cookie, nullptr));
  XcbReply<xcb_randr_get_output_primary_reply_t> primary(xcb_randr_get_output_primary_reply(c, primary_cookie, nullptr));
  // A missing primary reply is tolerated because it only leaves randr_primary false, but without
  // resources there are no output ids.
  if (!resources) return {};
  // Each later info request carries this timestamp, which ties the answers to the configuration
  // these ids came from.
  const xcb_timestamp_t stamp = resources->config_timestamp;
  const xcb_randr_output_t* ids = xcb_randr_get_screen_resources_current_outputs(resources.get());
  const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());

  std::vector<xcb_randr_get_output_info_cookie_t> info_cookies;
  // This loop only sends requests. The next loop collects the replies in the same order.
  for (int i = 0; i < count; ++i) info_cookies.push_back(xcb_randr_get_output_info(c, ids[i], stamp));
  std::vector<RandrOutput> outputs;
  std::vector<xcb_randr_get_crtc_info_cookie_t> crtc_cookies;
  std::vector<xcb_randr_output_t> output_ids;
  for (int i = 0; i < count; ++i) {
    XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(c, info_cookies[i], nullptr));
    // Disconnected outputs, outputs in an unknown state and outputs without a CRTC are dropped
    // here.
    if (!info || info->connection != XCB_RANDR_CONNECTION_CONNECTED || info->crtc == XCB_NONE) continue;
    RandrOutput out;
    out.facts.name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                          static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info.get())));
    // A failed primary reply is null, which gives false.
    out.facts.randr_primary = primary && primary->output == ids[i];
    out.crtc = info->crtc;
    outputs.push_back(std::move(out));
    // outputs, crtc_cookies and output_ids grow together, so index i in the next loop names the
    // same output in all three.
    crtc_cookies.push_back(xcb_randr_get_crtc_info(c, info->crtc, stamp));
    output_ids.push_back(ids[i]);
  }
  // The EDID atom is looked up only when EDID is wanted, which saves that round trip for crtc_of.
  xcb_atom_t edid_atom = with_edid ? existing_atom(c, "EDID") : xcb_atom_t{XCB_ATOM_NONE};
  std::vector<RandrOutput> lit;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(c, crtc_cookies[i], nullptr));
    // A CRTC with no mode is switched off, so its output is not lit and is left out. Every CRTC
    // cookie still gets its reply taken.
    if (!crtc || crtc->mode == XCB_NONE) continue;
    RandrOutput& out = outputs[i];
    out.facts.x = crtc->x;
    out.facts.y = crtc->y;
    out.facts.width = crtc->width;
    out.facts.height = crtc->height;
    if (with_edid) out.facts.edid = edid_of(c, output_ids[i], edid_atom);
    lit.push_back(std::move(out));
  }
  return lit;
}

// Lists the outputs afresh on each call, without EDID, and returns the CRTC of the first exact
// name match. Nothing is returned when that output is not lit.
std::optional<xcb_randr_crtc_t> crtc_of(xcb_connection_t* c, xcb_window_t root, std::string_view name) {
  for (const auto& out : randr_outputs(c, root, false)) {
    if (out.facts.name == name) return out.crtc;
  }
  return std::nullopt;
}

}  // namespace

// Empty when there is no screen connection, RandR is older than 1.3, or no output is lit. Only the
// facts are kept, not the CRTC ids.
std::vector<Output> list_outputs() {
  auto screen = connect_screen();
  if (!screen) return {};
  std::vector<Output> out;
  for (auto& o : randr_outputs(screen->connection.get(), screen->screen->root, true)) out.push_back(std::move(o.facts));
  return out;
}

// Linear interpolation over evenly spread positions. For example, levels {0,100,200} with size 5
// give step 0.5, and positions 0, 0.5, 1, 1.5, 2 give {0,50,100,150,200}.
std::vector<std::uint16_t> resample_levels(std::span<const std::uint16_t> levels, std::size_t size) {
  std::vector<std::uint16_t> out(size);
  // Empty input or zero size gives size zeros, or an empty vector.
  if (levels.empty() || size == 0) return out;
  // With one output slot or one input level, step would divide by zero or have no neighbour to
  // blend, so the single value fills everything.
  if (size == 1 || levels.size() == 1) {
    std::fill(out.begin(), out.end(), levels.front());
    return out;
  }
  const double step = static_cast<double>(levels.size() - 1) / static_cast<double>(size - 1);
  for (std::size_t i = 0; i < size; ++i) {
    double position = static_cast<double>(i) * step;
    auto low = static_cast<std::size_t>(position);
    // The last position lands exactly on the final level. low+1 would then run past the end, so
    // that level is copied.
    if (low >= levels.size() - 1) {
      out[i] = levels.back();
      continue;
    }
    double fraction = position - static_cast<double>(low);
    double value = levels[low] + (static_cast<double>(levels[low + 1]) - levels[low]) * fraction;
    // value always lies between two uint16 levels, so rounding cannot overflow.
    out[i] = static_cast<std::uint16_t>(std::lround(value));
  }
  return out;
}

// Returns false when there is no connection, the output is not lit, the size query fails or
// reports zero, or the server rejects the ramps. Each channel is resampled on its own, so channels
// of different lengths are accepted.
bool set_output_gamma(std::string_view output, const GammaLevels& levels) {
  auto screen = connect_screen();
  if (!screen) return false;
  xcb_connection_t* c = screen->connection.get();
  auto crtc = crtc_of(c, screen->screen->root, output);
  if (!crtc) return false;
  XcbReply<xcb_randr_get_crtc_gamma_size_reply_t> size_reply(
      xcb_randr_get_crtc_gamma_size_reply(c, xcb_randr_get_crtc_gamma_size(c, *crtc), nullptr));
  if (!size_reply || size_reply->size == 0) return false;
  const std::size_t size = size_reply->size;
  auto red = resample_levels(levels.red, size);
  auto green = resample_levels(levels.green, size);
  auto blue = resample_levels(levels.blue, size);
  // The checked request with xcb_request_check waits for the server's answer, so the result
  // reflects whether the ramps were taken.
  auto cookie = xcb_randr_set_crtc_gamma_checked(c, *crtc, size_reply->size, red.data(), green.data(), blue.data());
  XcbReply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
  return !error;
}

// Returns the ramps at the CRTC's own length, without resampling. Nothing is returned on any
// lookup or reply failure.
std::optional<GammaLevels> get_output_gamma(std::string_view output) {
  auto screen = connect_screen();
  if (!screen) return std::nullopt;
  xcb_connection_t* c = screen->connection.get();
  auto crtc = crtc_of(c, screen->screen->root, output);
  if (!crtc) return std::nullopt;
  XcbReply<xcb_randr_get_crtc_gamma_reply_t> reply(
      xcb_randr_get_crtc_gamma_reply(c, xcb_randr_get_crtc_gamma(c, *crtc), nullptr));
  if (!reply) return std::nullopt;
  auto channel = [](const std::uint16_t* data, int length) {
    return std::vector<std::uint16_t>(data, data + length);
  };
  return GammaLevels{channel(xcb_randr_get_crtc_gamma_red(reply.get()), xcb_randr_get_crtc_gamma_red_length(reply.get())),
                     channel(xcb_randr_get_crtc_gamma_green(reply.get()), xcb_randr_get_crtc_gamma_green_length(reply.get())),
                     channel(xcb_randr_get_crtc_gamma_blue(reply.get()), xcb_randr_get_crtc_gamma_blue_length(reply.get()))};
}

}  // namespace zembra::display
