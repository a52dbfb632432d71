// Small text helpers shared by every area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembra::text {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);
// White space (ASCII and Unicode) removed at both ends.
std::string trim(std::string_view s);
// The words between runs of white space (ASCII and Unicode); invalid UTF-8 is made valid first.
std::vector<std::string> split_words(std::string_view s);
// Full Unicode lower-casing (invalid UTF-8 is made valid first).
std::string to_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// An optional leading "+", then decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view s);
// Lines split at "\n", one "\r" before it removed; a final line feed does not start an empty line.
std::vector<std::string_view> split_lines(std::string_view s);
// A URL path percent-decoded once; none for a broken escape or a NUL byte, plain or escaped.
std::optional<std::string> percent_decode(std::string_view s);
// Every byte but letters, digits, "-._~" and those of `also_kept` as "%XX".
std::string percent_encode(std::string_view s, std::string_view also_kept = {});
// The last `count` lines joined by "\n".
std::string tail_lines(std::string_view s, std::size_t count);

// Unicode scalar values and back; invalid UTF-8 sequences and unpaired UTF-16 surrogates become U+FFFD.
std::u32string to_utf32(std::string_view s);
std::string to_utf8(std::u32string_view s);
std::string utf16_to_utf8(std::u16string_view s);
// The longest start of `s` (valid UTF-8) that takes at most `units` UTF-16 code units; a character is never split.
std::string_view first_utf16_units(std::string_view s, std::size_t units);
// Unicode White_Space, as trim() uses it.
bool is_white_space(char32_t c);
// C0 and C1 control characters: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);
// The text with every control character written out ("\n", "\r", "\t", "\x1b", "\u0085"), so that it
// stays on one line and cannot move a terminal's cursor; every other byte is kept.
std::string escape_controls(std::string_view s);

}  // namespace zembra::text
