/*
 * Names the application that owns a foreground window and judges whether it is a game. detect_game
 * first rejects windows with no usable owner. It then takes the name from the executable's file
 * description, else from the window title, else from the executable stem with engine suffixes cut,
 * and passes the choice through clean_name. The game verdict comes from the path rules in
 * game_by_path when they decide, and otherwise from whether the window covers its whole monitor.
 * The constant tables below feed each of these steps.
 */
#include "games/detect_game.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "common/text.h"

namespace zembra {

namespace {

using std::string_view_literals::operator""sv;

// The desktop's own processes: their windows name no application.
constexpr std::array kShellHosts = {
    "dwm.exe"sv,           "lockapp.exe"sv,          "explorer.exe"sv,       "searchapp.exe"sv,
    "shellhost.exe"sv,     "searchhost.exe"sv,       "textinputhost.exe"sv,  "shellexperiencehost.exe"sv,
    "applicationframehost.exe"sv, "startmenuexperiencehost.exe"sv,
};

// Engine and platform endings of executable names, cut in this order.
constexpr std::array kStemSuffixes = {"-Win64-Shipping"sv, "-WinGDK-Shipping"sv, "-Shipping"sv, "_x64"sv, "64"sv,
                                      "Client"sv};

// A description holding one of these names the engine or the launcher, not the game.
constexpr std::array kDescriptionWords = {"unreal"sv, "bootstrap"sv, "platform se binary"sv, "java"sv,
                                          "unity"sv,  "game"sv,      "launcher"sv,           "client"sv};

// The title is cut at the earliest of these separators, so "Foo Bar - Level 3" gives "Foo Bar".
// The " (" entry also drops a parenthesised tail.
constexpr std::array kTitleSeparators = {" - "sv, " \u2014 "sv, " | "sv, ": "sv, " ("sv};

constexpr std::array<char32_t, 12> kRemovedChars = {U'<', U'>', U':', U'"', U'/', U'\\', U'|', U'?', U'*',
                                                    U'\u2122', U'\u00AE', U'\u00A9'};

constexpr std::array kLauncherPaths = {"\\epic games\\launcher\\"sv, "\\riot client\\"sv,
                                       "\\rockstar games\\launcher\\"sv, "\\roblox\\versions\\robloxstudio"sv};

constexpr std::array kLibraryPaths = {
    "\\steamapps\\common\\"sv,  "\\epic games\\"sv,      "\\riot games\\"sv,
    "\\xboxgames\\"sv,          "\\ea games\\"sv,        "\\electronic arts\\"sv,
    "\\ubisoft game launcher\\games\\"sv, "\\gog games\\"sv, "\\gog galaxy\\games\\"sv,
    "\\rockstar games\\"sv,     "\\roblox\\versions\\"sv, "\\.minecraft\\"sv,
    "\\minecraft launcher\\runtime\\"sv, "\\call of duty\\"sv, "\\overwatch\\"sv,
    "\\battle.net\\games\\"sv,
};

constexpr std::array kNeverGames = {
    "chrome.exe"sv,        "msedge.exe"sv,         "firefox.exe"sv,       "opera.exe"sv,
    "opera_gx.exe"sv,      "brave.exe"sv,          "vivaldi.exe"sv,       "arc.exe"sv,
    "discord.exe"sv,       "discordptb.exe"sv,     "discordcanary.exe"sv, "spotify.exe"sv,
    "vlc.exe"sv,           "mpc-hc64.exe"sv,       "mpc-be64.exe"sv,      "potplayermini64.exe"sv,
    "wmplayer.exe"sv,      "video.ui.exe"sv,       "microsoft.media.player.exe"sv, "photos.exe"sv,
    "obs64.exe"sv,         "steam.exe"sv,          "steamwebhelper.exe"sv, "epicgameslauncher.exe"sv,
    "battle.net.exe"sv,    "code.exe"sv,           "devenv.exe"sv,        "powerpnt.exe"sv,
    "excel.exe"sv,         "winword.exe"sv,        "ms-teams.exe"sv,      "teams.exe"sv,
    "slack.exe"sv,         "zoom.exe"sv,           "msedgewebview2.exe"sv, "netflix.exe"sv,
    "taskmgr.exe"sv,       "mstsc.exe"sv,
};

// The same kinds of programs under the names their Linux builds run as, where those differ from the Windows
// names less ".exe".
constexpr std::array kLinuxNeverGames = {"firefox-esr"sv,   "firefox-bin"sv, "chromium"sv,    "chromium-browser"sv,
                                         "google-chrome"sv, "vivaldi-bin"sv, "obs"sv,         "mpv"sv,
                                         "soffice.bin"sv,   "teams-for-linux"sv};

// Counted in code points (char32_t), not bytes, so 40 accented letters fit even though their UTF-8
// is longer.
constexpr std::size_t kMaxNameChars = 40;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& table) {
  // Tests for a substring, so an entry matches anywhere. For example, "game" also rejects a
  // description such as "Endgame Studio".
  return std::any_of(table.begin(), table.end(), [&](std::string_view entry) { return s.find(entry) != s.npos; });
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view raw_stem_of(std::string_view file_name) {
  // Only ".exe" or ".EXE" is removed, so "Foo.Exe" keeps its ending.
  if (file_name.ends_with(".exe") || file_name.ends_with(".EXE")) file_name.remove_suffix(4);
  return file_name;
}

// Split at runs of white space; no empty pieces.
std::vector<std::u32string> words_of(std::u32string_view s) {
  std::vector<std::u32string> words;
  std::u32string word;
  for (char32_t c : s) {
    if (text::is_white_space(c)) {
      // std::exchange moves the finished word out and leaves an empty one for the next.
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::u32string joined(const std::vector<std::u32string>& words) {
  std::u32string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(U' ');
    out += w;
  }
  return out;
}

std::u32string trimmed(std::u32string_view s) {
  while (!s.empty() && text::is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && text::is_white_space(s.back())) s.remove_suffix(1);
  return std::u32string(s);
}

// "1.2.3", "v1.0" and "V2.1" are version words; "V2" (no dot) and "v" are not.
bool is_version_word(std::u32string_view w) {
  if (!w.empty() && (w.front() == U'v' || w.front() == U'V')) w.remove_prefix(1);
  if (w.empty() || w.find(U'.') == w.npos) return false;
  return std::all_of(w.begin(), w.end(), [](char32_t c) { return c == U'.' || (c >= U'0' && c <= U'9'); });
}

// The description names the application when it is neither an engine's or launcher's word nor the file stem.
std::optional<std::string> description_candidate(const std::string& description, std::string_view raw_stem,
                                                 std::string_view clean_stem) {
  // A blank description yields nothing, so the title gets its turn.
  if (text::trim(description).empty()) return std::nullopt;
  std::string lowered = text::to_lower(description);
  if (contains_any(lowered, kDescriptionWords)) return std::nullopt;
  // A description equal to the stem, ignoring case, adds nothing over the stem, so it is rejected
  // and the title is tried instead.
  if (lowered == text::to_lower(raw_stem) || lowered == text::to_lower(clean_stem)) return std::nullopt;
  return description;
}

}  // namespace

std::string cleaned_stem(std::string_view raw_stem) {
  std::string stem(raw_stem);
  for (std::string_view suffix : kStemSuffixes) {
    // Each suffix is tried once, in table order. "FooClient_x64" loses "_x64" and then "Client",
    // giving "Foo". The size check keeps a stem that is only a suffix, so "Client" stays "Client".
    // Trailing spaces, dashes and underscores left behind are then stripped, so
    // "Game-Win64-Shipping" gives "Game".
    if (stem.size() > suffix.size() && ascii_iends_with(stem, suffix)) stem.resize(stem.size() - suffix.size());
  }
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '-' || stem.back() == '_')) stem.pop_back();
  return stem;
}

std::optional<std::string> title_candidate(std::string_view title) {
  std::size_t cut = title.size();
  // find gives npos for a separator that is absent, so min keeps the earliest separator found, or
  // the whole title when there is none.
  for (std::string_view separator : kTitleSeparators) cut = std::min(cut, title.find(separator));
  std::u32string head = text::to_utf32(title.substr(0, cut));

  auto words = words_of(head);
  while (!words.empty() && is_version_word(words.back())) words.pop_back();
  // When every word is a version word, the trimmed head is kept, so a title of only "1.0.2" stays
  // "1.0.2". A candidate longer than 40 code points is rejected here rather than cut.
  std::u32string candidate = words.empty() ? trimmed(head) : joined(words);
  if (candidate.empty() || candidate.size() > kMaxNameChars) return std::nullopt;
  return text::to_utf8(candidate);
}

std::optional<std::string> clean_name(std::string_view candidate) {
  std::u32string kept;
  for (char32_t c : text::to_utf32(candidate)) {
    // Control characters are dropped as well. Runs of white space then collapse to single spaces
    // through words_of and joined.
    bool removed = text::is_control(c) || std::find(kRemovedChars.begin(), kRemovedChars.end(), c) != kRemovedChars.end();
    if (!removed) kept.push_back(c);
  }
  std::u32string name = joined(words_of(kept));
  // The name is cut to 40 before trimming, so a cut that leaves a trailing space or dot is tidied
  // below. For example, "Game ..." becomes "Game".
  if (name.size() > kMaxNameChars) name.resize(kMaxNameChars);
  name = trimmed(name);
  while (!name.empty() && name.back() == U'.') name.pop_back();
  name = trimmed(name);
  if (name.empty()) return std::nullopt;
  return text::to_utf8(name);
}

std::optional<bool> game_by_path(std::string_view exe_path) {
  std::string path = text::to_lower(exe_path);
  // Lowering the path and turning "/" into "\" lets the same tables match Linux paths. For
  // example, "/home/u/.steam/steam/steamapps/common/X/x" contains "\steamapps\common\".
  std::replace(path.begin(), path.end(), '/', '\\');
  if (contains_any(path, kLauncherPaths)) return false;
  if (contains_any(path, kLibraryPaths)) return true;
  std::string file(processes::path_file_name(path));
  if (listed(kNeverGames, file) || listed(kLinuxNeverGames, file)) return false;
  // Linux programs have no ".exe": "firefox" is compared as "firefox.exe".
  if (!file.ends_with(".exe") && listed(kNeverGames, file + ".exe")) return false;
  return std::nullopt;
}

bool covers_its_monitor(const std::optional<display::Rect>& frame,
                        const std::vector<display::Rect>& monitors) {
  if (!frame) return false;
  auto monitor = foreground::best_monitor(*frame, monitors);
  if (!monitor) return false;
  // The edges are summed in 64 bits so that x plus width cannot overflow.
  auto right = [](const display::Rect& r) { return std::int64_t{r.x} + r.width; };
  auto bottom = [](const display::Rect& r) { return std::int64_t{r.y} + r.height; };
  // The frame may reach past the monitor on any side, and a frame exactly the monitor's size also
  // counts.
  return frame->x <= monitor->x && frame->y <= monitor->y && right(*frame) >= right(*monitor) &&
         bottom(*frame) >= bottom(*monitor);
}

std::optional<DetectedApp> detect_game(const std::optional<foreground::ForegroundWindow>& window,
                                       const DetectSources& sources) {
  // A pid of 0 means the owner is unknown, and own_pid stops this program's own windows from being
  // named.
  if (!window || window->pid == 0 || window->pid == sources.own_pid) return std::nullopt;
  auto exe_path = processes::image_path(window->pid, sources.proc);
  if (!exe_path) return std::nullopt;
  std::string_view file_name = processes::path_file_name(*exe_path);
  // The file name is lowered only for this check, so the names built later keep their case.
  if (listed(kShellHosts, text::to_lower(file_name))) return std::nullopt;

  std::string title = text::trim(window->title);
  std::string_view raw_stem = raw_stem_of(file_name);
  std::string clean_stem = cleaned_stem(raw_stem);
  std::string description = processes::file_description(*exe_path);

  // The description is preferred, then the title, then the cleaned stem. For example, a
  // description containing "Unity" is rejected, so a title "My Game - v1.2" gives "My Game".
  std::optional<std::string> candidate = description_candidate(description, raw_stem, clean_stem);
  if (!candidate) candidate = title_candidate(title);
  // If the chosen candidate cleans to nothing, there is no further fallback to the stem and the
  // call returns none.
  auto name = clean_name(candidate.value_or(clean_stem));
  if (!name) return std::nullopt;

  auto by_path = game_by_path(*exe_path);
  // A path rule wins over the full-screen test, so a full-screen browser stays not a game and a
  // windowed game under steamapps\common stays a game.
  bool is_game = by_path ? *by_path : covers_its_monitor(window->frame, window->monitors);
  return DetectedApp{std::move(*name), std::move(*exe_path), window->pid, is_game};
}

std::optional<DetectedApp> detect_foreground_game() {
  return detect_game(foreground::active_window(), DetectSources{{}, static_cast<std::uint32_t>(::getpid())});
}

}  // namespace zembra
