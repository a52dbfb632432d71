// The Stream Deck plugin as the settings page sees it: whether the Stream Deck application is there, which
// version of our plugin it has installed and which one the app carries, and handing the plugin's installer to
// the desktop. The plugin itself is a separate program that reaches the app through the control endpoint.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace zembra {

// Names the plugin's folder (<id>.sdPlugin), its installer (<id>.streamDeckPlugin) and its actions (<id>.save …).
inline constexpr std::string_view kStreamDeckPluginId = "app.zembra.streamdeck";
inline constexpr std::string_view kStreamDeckPluginMissing = "The Stream Deck plugin is missing from this install";

// The plugin's manifest as the app carries it.
std::string_view embedded_streamdeck_manifest();

// "Version" of a manifest (byte-order marks at its start skipped); none when it is not JSON, not an object or
// its "Version" is not a string.
std::optional<std::string> read_manifest_version(std::string_view text);

struct StreamDeckInfo {
  bool app_found = false;                // the Stream Deck application's plugin folder exists
  std::optional<std::string> installed;  // the installed plugin's version
  std::string bundled;                   // the carried plugin's version, "" when it has none
  bool operator==(const StreamDeckInfo&) const = default;
};

// The Stream Deck folder is <config home>/Elgato/StreamDeck; without a config home nothing is found.
StreamDeckInfo read_streamdeck_info(const Result<std::filesystem::path>& config_home);
// {"app_found":…,"installed":…,"bundled":…}
json::Json streamdeck_info_json(const StreamDeckInfo& info);

// Hands <resources>/resources/<id>.streamDeckPlugin to `open` and logs it; the failure of the resource folder,
// or the missing-plugin text when the file is not there (then nothing is logged).
Result<void> install_streamdeck_plugin(const Result<std::filesystem::path>& resource_folder,
                                       const std::function<void(const std::filesystem::path&)>& open);

// The folder the program was started from, where its resources lie.
Result<std::filesystem::path> app_resource_folder();

// Commands: `streamdeck_info` (never fails) and `streamdeck_install` (opens the installer with the desktop's
// program for it and does not wait).
json::Json streamdeck_info();
Result<void> streamdeck_install();

}  // namespace zembra
