/*
 * UTF-8 text helpers built on GLib's character functions. Most functions first pass their input
 * through lossy_utf8, so GLib's character walking only ever sees valid UTF-8. The UTF-32 and
 * UTF-16 conversions replace anything that is not a Unicode scalar value with U+FFFD, and
 * utf16_to_utf8 joins surrogate pairs before handing the result to to_utf8. split_lines feeds
 * tail_lines. The percent helpers wrap GLib's URI escaping and copy its allocated results into
 * std::string before freeing them.
 */
#include "common/text.h"

#include <glib.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zembra::text {

bool is_valid_utf8(std::string_view s) { return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr); }

std::string lossy_utf8(std::string_view s) {
  // Valid input is copied as it is, which skips GLib's allocation.
  if (is_valid_utf8(s)) return std::string(s);
  gchar* valid = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

std::string trim(std::string_view s) {
  std::string valid = lossy_utf8(s);
  const char* begin = valid.data();
  const char* end = valid.data() + valid.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    // GLib returns null when no character starts between begin and end, and the loop then stops.
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::vector<std::string> split_words(std::string_view s) {
  std::string valid = lossy_utf8(s);
  std::vector<std::string> words;
  const char* p = valid.data();
  const char* end = valid.data() + valid.size();
  while (p < end) {
    while (p < end && g_unichar_isspace(g_utf8_get_char(p))) p = g_utf8_next_char(p);
    const char* start = p;
    while (p < end && !g_unichar_isspace(g_utf8_get_char(p))) p = g_utf8_next_char(p);
    // Trailing white space leaves an empty run after the last word; without this check, "a b "
    // would add "".
    if (p > start) words.emplace_back(start, p);
  }
  return words;
}

std::string to_lower(std::string_view s) {
  std::string valid = lossy_utf8(s);
  gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Lowering ASCII maps one byte to one byte, so strings of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Only one "+" is stripped. "+" alone becomes empty and gives none, and "++1" fails the digit
  // check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // "4294967295" parses, while "4294967296" gives result_out_of_range and so none.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    // A "\r" is removed only when a "\n" follows it, so "a\r\nb\r" gives "a" and "b\r".
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // After a final "\n" the view is empty and the loop ends, so "a\n" gives just "a" and "" gives
    // no lines.
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

std::string tail_lines(std::string_view s, std::size_t count) {
  auto lines = split_lines(s);
  // With 5 lines and count 2, first is 3. A count of at least the number of lines keeps them all.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::u32string to_utf32(std::string_view s) {
  std::string valid = lossy_utf8(s);
  std::u32string out;
  // The byte count is an upper bound on the number of characters.
  out.reserve(valid.size());
  for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p)) {
    out.push_back(static_cast<char32_t>(g_utf8_get_char(p)));
  }
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    // Surrogate code points and values above U+10FFFF are not scalars and are written as U+FFFD.
    bool scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    char bytes[6];
    gint n = g_unichar_to_utf8(scalar ? static_cast<gunichar>(c) : 0xFFFD, bytes);
    out.append(bytes, static_cast<std::size_t>(n));
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::u32string chars;
  chars.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t unit = s[i];
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low_next = i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF;
    if (high && low_next) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      chars.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      chars.push_back(0xFFFD);
    } else {
      chars.push_back(unit);
    }
  }
  return to_utf8(chars);
}

std::string_view first_utf16_units(std::string_view s, std::size_t units) {
  std::size_t used = 0;
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    // Characters from U+10000 up take a surrogate pair. With units 2, "a" followed by U+1F600
    // stops after "a", because 1 + 2 > 2.
    std::size_t width = g_utf8_get_char(p) >= 0x10000 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    p = g_utf8_next_char(p);
  }
  // std::min clamps p in case a truncated final sequence stepped past end.
  return s.substr(0, static_cast<std::size_t>(std::min(p, end) - s.data()));
}

bool is_white_space(char32_t c) {
  // GLib leaves out the vertical tab and NEXT LINE, which Unicode counts as white space.
  return c == 0x0B || c == 0x85 || g_unichar_isspace(static_cast<gunichar>(c));
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // At the end, next reads as 0, so a trailing 0xC2 byte is copied as it is.
    const auto next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Other C0 bytes and DEL are written in hex; ESC becomes "\x1b".
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F in UTF-8
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  // GLib refuses only escaped NULs; a raw one is refused here.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  // GLib refuses a broken escape and one that decodes to NUL.
  char* decoded = g_uri_unescape_segment(s.data(), s.data() + s.size(), nullptr);
  if (!decoded) return std::nullopt;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

std::string percent_encode(std::string_view s, std::string_view also_kept) {
  std::string kept(also_kept);
  // The copy gives GLib a NUL-terminated string. An empty also_kept is passed as null, and false
  // has non-ASCII bytes escaped too.
  char* encoded = g_uri_escape_string(std::string(s).c_str(), kept.empty() ? nullptr : kept.c_str(), false);
  std::string out(encoded);
  g_free(encoded);
  return out;
}

}  // namespace zembra::text
