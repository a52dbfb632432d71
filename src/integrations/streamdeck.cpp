/*
 * Reports the Stream Deck plugin's state for the settings page and hands its installer to the
 * desktop. read_streamdeck_info looks under the config home for the installed plugin's manifest
 * and checks that the Stream Deck plugin folder exists. It pairs that with the version of the
 * manifest carried here, and streamdeck_info_json shapes the result for the front end.
 * install_streamdeck_plugin checks that the installer file lies beside the program before passing
 * it to an opener. The two commands at the end supply the real config folder, the program's folder
 * and the desktop opener.
 */
#include "integrations/streamdeck.h"

#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "core/log.h"
#include "platform/explorer.h"
#include "platform/folders.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Six keys, one per acting route of the control endpoint, in the routes' order; switching a sound source on
// or off is not offered inside a multi-action, where the key could not show which way it went.
constexpr std::string_view kManifest = R"({
  "Actions": [
    {"Name": "Save clip", "Tooltip": "Saves the instant replay as a clip", "UUID": "app.zembra.streamdeck.save"},
    {"Name": "Squad clip", "Tooltip": "Saves the instant replay as a squad clip", "UUID": "app.zembra.streamdeck.squad"},
    {"Name": "Area screenshot", "Tooltip": "Starts an area screenshot", "UUID": "app.zembra.streamdeck.area"},
    {"Name": "Screenshot", "Tooltip": "Takes a screenshot of the whole screen", "UUID": "app.zembra.streamdeck.screen"},
    {"Name": "Microphone", "SupportedInMultiActions": false, "Tooltip": "Records the microphone or stops recording it",
     "UUID": "app.zembra.streamdeck.mic"},
    {"Name": "App sound", "SupportedInMultiActions": false,
     "Tooltip": "Records the sound of the applications or stops recording it", "UUID": "app.zembra.streamdeck.sound"}
  ],
  "Author": "Zembra!",
  "Description": "Save clips and take screenshots with Zembra! from your Stream Deck",
  "Name": "Zembra!",
  "UUID": "app.zembra.streamdeck",
  "Version": "1.0.0.0"
}
)";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string_view embedded_streamdeck_manifest() { return kManifest; }

std::optional<std::string> read_manifest_version(std::string_view text) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto value = json::parse_text(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto version = value->find("Version");
  if (version == value->end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

StreamDeckInfo read_streamdeck_info(const Result<fs::path>& config_home) {
  StreamDeckInfo info;
  if (config_home) {
    fs::path plugins = *config_home / "Elgato" / "StreamDeck" / "Plugins";
    fs::path manifest = plugins / fmt::format("{}.sdPlugin", kStreamDeckPluginId) / "manifest.json";
    // A manifest that cannot be read, is larger than the JSON limit or is not valid UTF-8 leaves
    // `installed` empty, as though no plugin were installed.
    if (auto text = files::read_file(manifest, json::kMaxFileBytes); text && text::is_valid_utf8(*text)) {
      info.installed = read_manifest_version(*text);
    }
    std::error_code ec;
    // An error while checking the folder counts as not found rather than failing the command.
    info.app_found = fs::is_directory(plugins, ec);
  }
  info.bundled = read_manifest_version(embedded_streamdeck_manifest()).value_or("");
  return info;
}

Json streamdeck_info_json(const StreamDeckInfo& info) {
  Json out = Json::object();
  out["app_found"] = info.app_found;
  // A missing installed version is written as JSON null, not an empty string, so the front end can
  // tell it apart.
  out["installed"] = info.installed ? Json(*info.installed) : Json(nullptr);
  out["bundled"] = info.bundled;
  return out;
}

Result<void> install_streamdeck_plugin(const Result<fs::path>& resource_folder,
                                       const std::function<void(const fs::path&)>& open) {
  if (!resource_folder) return fail(resource_folder.error());
  fs::path installer = *resource_folder / "resources" / fmt::format("{}.streamDeckPlugin", kStreamDeckPluginId);
  std::error_code ec;
  fs::file_status status = fs::status(installer, ec);
  // A path that cannot be examined counts as missing, so `open` only ever receives a file that was
  // seen to exist.
  if (ec || !fs::exists(status)) return fail(std::string(kStreamDeckPluginMissing));
  log_fmt("[streamdeck] installing {}", installer.string());
  open(installer);
  return {};
}

Result<fs::path> app_resource_folder() {
  std::error_code ec;
  // The link names the running program's own file, so its parent folder is where the installer is
  // looked up under resources/.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("The app's folder could not be found: {}", files::os_error(ec)));
  return program.parent_path();
}

Json streamdeck_info() { return streamdeck_info_json(read_streamdeck_info(folders::config_home())); }

Result<void> streamdeck_install() {
  return install_streamdeck_plugin(app_resource_folder(), [](const fs::path& file) { explorer::open_file(file); });
}

}  // namespace zembra
