#include "clips/game_folders.h"

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include "clips/clip_metadata.h"
#include "clips/library.h"
#include "clips/thumbnail.h"
#include "common/files.h"
#include "common/text.h"
#include "core/log.h"
#include "core/settings_file.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// A game folder's name leaves room for the clip's own name within the 255 bytes of a file-name component.
constexpr std::size_t kMaxFolderNameBytes = 120;

bool is_forbidden(gunichar c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Unicode's White_Space property (the control characters among them are already dropped by then).
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

template <class Fn>
void for_each_char(std::string_view valid, Fn fn) {
  const char* p = valid.data();
  const char* end = valid.data() + valid.size();
  while (p < end) {
    const char* next = g_utf8_next_char(p);
    fn(g_utf8_get_char(p), std::string_view(p, static_cast<std::size_t>(next - p)));
    p = next;
  }
}

std::string collapse_white_space(std::string_view valid) {
  std::string out;
  bool pending_space = false;
  for_each_char(valid, [&](gunichar c, std::string_view bytes) {
    if (is_white_space(c)) {
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += bytes;
  });
  return out;
}

std::string trim_dots_and_spaces(std::string s) {
  std::size_t first = s.find_first_not_of(". ");
  if (first == std::string::npos) return "";
  std::size_t last = s.find_last_not_of(". ");
  return s.substr(first, last - first + 1);
}

// At most `limit` bytes, never inside a character.
std::string cut_on_character(std::string s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  s.resize(cut);
  return s;
}

bool is_reserved(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2",
                                                   "com3", "com4", "lpt1", "lpt2", "lpt3", "screenshots"};
  for (auto reserved : kReserved) {
    if (text::ascii_iequals(name, reserved)) return true;
  }
  return false;
}

// One character of a name that may hold invalid UTF-8; an ill-formed sequence stands alone as U+FFFD.
struct NameChar {
  char32_t code = 0;
  std::string_view bytes;
};

std::vector<NameChar> split_chars(std::string_view s) {
  std::vector<NameChar> chars;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < length;) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    chars.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), s.substr(start, i - start)});
  }
  return chars;
}

bool has_property(char32_t c, UProperty property) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

bool is_invisible(char32_t c) {
  return has_property(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_tag(char32_t c) {
  return c >= 0xE0020 && c <= 0xE007F;
}

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kBlackFlag = 0x1F3F4;
constexpr char32_t kCancelTag = 0xE007F;

// What may stand between an emoji and a joiner that ties it to the next: its presentation selector, a skin
// tone, the tags of a subdivision flag.
bool trails_emoji(char32_t c) {
  return c == 0xFE0E || c == 0xFE0F || has_property(c, UCHAR_EMOJI_MODIFIER) || is_tag(c);
}

bool ends_in_emoji(const std::vector<char32_t>& kept) {
  auto last = std::find_if_not(kept.rbegin(), kept.rend(), trails_emoji);
  return last != kept.rend() && has_property(*last, UCHAR_EXTENDED_PICTOGRAPHIC);
}

// The invisible characters that emoji are made of stay: a joiner between two pictographs ("👨‍👩‍👧"), a
// presentation selector on a character that has an emoji form ("❤️", the "1" of "1️⃣"; after a letter it
// changes nothing that shows, and "abc" with one inside would be a second file that reads "abc"), and the tags
// that spell a subdivision flag after the black flag. `kept` holds the characters kept so far, `next` is the one
// that follows (0 at the end).
bool belongs_to_emoji(char32_t c, const std::vector<char32_t>& kept, char32_t next) {
  if (c == kZeroWidthJoiner) return ends_in_emoji(kept) && has_property(next, UCHAR_EXTENDED_PICTOGRAPHIC);
  if (kept.empty()) return false;
  char32_t before = kept.back();
  if (c == 0xFE0E || c == 0xFE0F) return has_property(before, UCHAR_EMOJI);
  if (is_tag(c) && c != kCancelTag) return before == kBlackFlag || (is_tag(before) && before != kCancelTag);
  if (c == kCancelTag) return is_tag(before) && before != kCancelTag;
  return false;
}

constexpr char32_t kZeroWidthNonJoiner = 0x200C;
constexpr std::uint8_t kViramaCombiningClass = 9;

int joining_type(char32_t c) {
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_JOINING_TYPE);
}

// The joiners that scripts need stay too, where the IDNA rules allow them (RFC 5892, CONTEXTJ): either after a
// virama, where they choose a conjunct's form (Devanagari, Malayalam), or a non-joiner between two letters that
// would otherwise join (Persian "می‌خواهم"). Without them the name is
// spelled differently.
bool shapes_letters(const std::vector<NameChar>& chars, std::size_t i) {
  const char32_t c = chars[i].code;
  if (c != kZeroWidthJoiner && c != kZeroWidthNonJoiner) return false;
  if (i > 0 && u_getCombiningClass(static_cast<UChar32>(chars[i - 1].code)) == kViramaCombiningClass) return true;
  if (c != kZeroWidthNonJoiner) return false;
  std::size_t before = i;
  while (before > 0 && joining_type(chars[before - 1].code) == U_JT_TRANSPARENT) --before;
  std::size_t after = i + 1;
  while (after < chars.size() && joining_type(chars[after].code) == U_JT_TRANSPARENT) ++after;
  if (before == 0 || after == chars.size()) return false;
  const int left = joining_type(chars[before - 1].code);
  const int right = joining_type(chars[after].code);
  return (left == U_JT_LEFT_JOINING || left == U_JT_DUAL_JOINING) &&
         (right == U_JT_RIGHT_JOINING || right == U_JT_DUAL_JOINING);
}

struct FilingSettings {
  bool due = false;
  fs::path clips_folder;
};

std::vector<fs::path> top_level_clips(const fs::path& folder) {
  std::vector<fs::path> clips;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_ec;
    if (has_clip_extension(it->path()) && fs::is_regular_file(fs::status(it->path(), status_ec))) {
      clips.push_back(it->path());
    }
  }
  return clips;
}

// Moves one clip into its game's folder; false when it stays where it is.
bool file_clip(const fs::path& clips_folder, const fs::path& clip, const ClipStore& store) {
  auto game = clip_game(store, clip);
  if (!game) return false;
  fs::path folder = clips_folder / game_folder_name(*game);
  fs::path destination = folder / clip.filename();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return false;
  if (files::rename_no_replace(clip, destination) != 0) return false;
  fs::path old_thumb = thumbnail_path(clip);
  if (fs::exists(old_thumb, ec)) {
    fs::path new_thumb = thumbnail_path(destination);
    fs::create_directories(new_thumb.parent_path(), ec);
    fs::rename(old_thumb, new_thumb, ec);
  }
  return true;
}

}  // namespace

std::string drop_forbidden_characters(std::string_view name) {
  // NUL is a control character like the others; the UTF-8 check would count it as invalid instead.
  std::string without_nul(name);
  std::erase(without_nul, '\0');
  std::string valid = text::lossy_utf8(without_nul);
  std::string out;
  out.reserve(valid.size());
  for_each_char(valid, [&](gunichar c, std::string_view bytes) {
    if (!is_forbidden(c)) out += bytes;
  });
  return out;
}

std::string drop_invisible_characters(std::string_view name) {
  std::vector<NameChar> chars = split_chars(name);
  std::string out;
  out.reserve(name.size());
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const NameChar& c = chars[i];
    const char32_t next = i + 1 < chars.size() ? chars[i + 1].code : 0;
    if (is_invisible(c.code) && !belongs_to_emoji(c.code, kept, next) && !shapes_letters(chars, i)) continue;
    kept.push_back(c.code);
    out += c.bytes;
  }
  return out;
}

bool shows_as_space(char32_t c) {
  // Both are visible symbols to Unicode, but their glyph is empty: the braille cell with no dots, the notehead
  // that only holds a stem. The Hangul fillers, which draw nothing either, are default-ignorable and already go.
  return text::is_white_space(c) || c == 0x2800 || c == 0x1D159;
}

std::string trim_blanks(std::string_view name) {
  std::vector<NameChar> chars = split_chars(name);
  auto blank = [](const NameChar& c) { return shows_as_space(c.code); };
  auto first = std::find_if_not(chars.begin(), chars.end(), blank);
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), blank).base();
  std::string out;
  for (auto it = first; it != last; ++it) out += it->bytes;
  return out;
}

std::string game_folder_name(std::string_view game) {
  std::string name = trim_dots_and_spaces(collapse_white_space(drop_forbidden_characters(game)));
  name = trim_dots_and_spaces(cut_on_character(std::move(name), kMaxFolderNameBytes));
  if (name.empty()) return "(game)";
  if (is_reserved(name)) return name + " (game)";
  return name;
}

void move_clips_to_game_folders(App app) {
  FilingSettings filing = app.state.settings.with_locked([](const Settings& s) {
    return FilingSettings{s.game_folders && !s.game_folders_sorted, s.output_dir};
  });
  if (!filing.due) return;

  std::size_t moved = 0;
  app.state.clips.with_locked([&](ClipStore& store) {
    for (const auto& clip : top_level_clips(filing.clips_folder)) {
      if (file_clip(filing.clips_folder, clip, store)) ++moved;
    }
  });
  log_fmt("[clips] moved {} clip(s) into game folders", moved);

  app.state.settings.with_locked([&](Settings& s) {
    s.game_folders_sorted = true;
    (void)save_settings(app.state.data_dir, s);
  });
}

}  // namespace zembra
