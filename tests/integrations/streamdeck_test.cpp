#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "fakes/temp_dir.h"
#include "integrations/streamdeck.h"
#include "integrations/test_log.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(StreamDeck, the_manifest_version_survives_byte_order_marks_and_nothing_else) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    std::optional<std::string> version;
  };
  // Any number of byte order marks at the very start are skipped. The version must be a string in
  // a top-level object of complete JSON; otherwise the result is empty.
  const Case cases[] = {
      {R"({"Version":"1.0.0.0"})", "1.0.0.0"},
      {bom + R"({"Name":"x","Version":"2.1"})", "2.1"},
      {bom + bom + bom + R"({"Version":"3"})", "3"},
      {R"({"Version":1})", std::nullopt},
      {R"(["Version","1.0"])", std::nullopt},
      {R"({"Name":"x"})", std::nullopt},
      {R"({"Version":"1.0",)", std::nullopt},
      {"", std::nullopt},
      {" " + bom + R"({"Version":"1"})", std::nullopt},  // a mark after a blank is not at the start
  };
  for (const Case& c : cases) EXPECT_EQ(read_manifest_version(c.text), c.version) << c.text;
}

TEST(StreamDeck, the_carried_manifest_names_the_plugin_and_the_six_routes) {
  auto manifest = json::parse_text(embedded_streamdeck_manifest());
  ASSERT_TRUE(manifest);
  EXPECT_EQ((*manifest)["UUID"], std::string(kStreamDeckPluginId));
  EXPECT_EQ(read_manifest_version(embedded_streamdeck_manifest()), "1.0.0.0");
  std::vector<std::string> suffixes;
  std::vector<std::string> single;  // not offered in multi-actions
  for (const auto& action : (*manifest)["Actions"]) {
    std::string uuid = action["UUID"];
    ASSERT_TRUE(uuid.starts_with(std::string(kStreamDeckPluginId) + ".")) << uuid;
    // Skips the plugin id and its dot, so "<id>.mic" gives "mic".
    suffixes.push_back(uuid.substr(kStreamDeckPluginId.size() + 1));
    // An action without SupportedInMultiActions counts as offered; only an explicit false puts it
    // in single.
    if (action.contains("SupportedInMultiActions") && !action["SupportedInMultiActions"]) single.push_back(suffixes.back());
  }
  EXPECT_EQ(suffixes, (std::vector<std::string>{"save", "squad", "area", "screen", "mic", "sound"}));
  EXPECT_EQ(single, (std::vector<std::string>{"mic", "sound"}));
}

TEST(StreamDeck, info_reads_the_stream_deck_folder_afresh) {
  TempDir home;
  fs::path deck = home / "Elgato" / "StreamDeck";
  fs::path plugin = deck / "Plugins" / (std::string(kStreamDeckPluginId) + ".sdPlugin");
  // Each call reads the folder again, so each check sees the change made just before it.
  auto info = [&] { return read_streamdeck_info(home.path()); };

  EXPECT_EQ(info(), (StreamDeckInfo{false, std::nullopt, "1.0.0.0"}));
  fs::create_directories(deck);
  EXPECT_EQ(info(), (StreamDeckInfo{false, std::nullopt, "1.0.0.0"}));  // no Plugins folder
  fs::create_directories(plugin);
  // app_found turns true once the plugin's folder exists, even with no manifest in it.
  EXPECT_EQ(info(), (StreamDeckInfo{true, std::nullopt, "1.0.0.0"}));   // no manifest
  std::ofstream(plugin / "manifest.json") << "\xEF\xBB\xBF{\"Version\":\"1.0.0.0\"}";
  EXPECT_EQ(info(), (StreamDeckInfo{true, "1.0.0.0", "1.0.0.0"}));
  // Opening the stream truncates the earlier manifest, so only this new text is read.
  std::ofstream(plugin / "manifest.json") << "{\"Version\":\"0.9\xff\"}";  // not UTF-8
  EXPECT_EQ(info(), (StreamDeckInfo{true, std::nullopt, "1.0.0.0"}));

  // An error in place of the home folder gives the same answer as an empty home, not an error.
  EXPECT_EQ(read_streamdeck_info(fail("no home")), (StreamDeckInfo{false, std::nullopt, "1.0.0.0"}));
  // A missing installed version is written as JSON null.
  EXPECT_EQ(json::dump_compact(streamdeck_info_json({true, std::nullopt, "1.0.0.0"})),
            R"({"app_found":true,"installed":null,"bundled":"1.0.0.0"})");
}

TEST(StreamDeck, install_opens_the_installer_or_says_it_is_missing) {
  (void)testing::test_log_folder();
  // The log folder is opened first so that the install's log lines land in the file that test_log
  // reads.
  TempDir app;
  std::vector<fs::path> opened;
  auto open = [&](const fs::path& file) { opened.push_back(file); };

  // With no installer under resources, the install fails with this message, opens nothing and logs
  // nothing.
  auto missing = install_streamdeck_plugin(app.path(), open);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The Stream Deck plugin is missing from this install");
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(testing::test_log().find("[streamdeck]"), std::string::npos);

  fs::path installer = app / "resources" / (std::string(kStreamDeckPluginId) + ".streamDeckPlugin");
  fs::create_directories(installer.parent_path());
  // A few bytes are enough here: the file only has to exist for open to be called with its path.
  std::ofstream(installer) << "zip";
  EXPECT_TRUE(install_streamdeck_plugin(app.path(), open));
  EXPECT_EQ(opened, std::vector<fs::path>{installer});
  EXPECT_NE(testing::test_log().find("[streamdeck] installing " + installer.string()), std::string::npos);

  // The error of the app-folder lookup is passed on word for word.
  auto no_folder = install_streamdeck_plugin(fail("The app's folder could not be found"), open);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "The app's folder could not be found");
}

}  // namespace
}  // namespace zembra
