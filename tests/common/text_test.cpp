/*
 * Tests the text helpers with exact inputs and outputs: strict u32 parsing, line tails, Unicode
 * case folding, trimming and word splitting, UTF-16 and UTF-32 conversion that puts U+FFFD in
 * place of broken input, escaping of control characters, and percent encoding.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"

namespace text = zembra::text;

TEST(Text, parse_u32_accepts_digits_with_one_optional_plus) {
  EXPECT_EQ(text::parse_u32("22631"), 22631u);
  EXPECT_EQ(text::parse_u32("+22631"), 22631u);
  EXPECT_EQ(text::parse_u32("4294967295"), 4294967295u);
  // Only ASCII digits with at most one leading + are accepted; 4294967296 is one past the u32
  // maximum.
  for (const char* bad : {"", "+", "-1", "22631a", "4294967296", "++1", " 1", "0x10"}) {
    EXPECT_FALSE(text::parse_u32(bad)) << bad;
  }
}

TEST(Text, tails_count_lines_as_the_file_holds_them) {
  // CRLF line ends are removed, and the tail's lines are joined with a bare newline.
  EXPECT_EQ(text::tail_lines("a\r\nb\r\nc\r\n", 2), "b\nc");
  EXPECT_EQ(text::tail_lines("one", 20), "one");
  EXPECT_EQ(text::tail_lines("", 20), "");
  // A trailing empty line counts, so the last of the lines "a" and "" is empty.
  EXPECT_EQ(text::tail_lines("a\n\n", 1), "");
  EXPECT_EQ(text::split_lines("x\ny").size(), 2u);
}

TEST(Text, unicode_helpers) {
  EXPECT_EQ(text::to_lower("Game.EXE"), "game.exe");
  // to_lower folds non-ASCII letters too, unlike ascii_iequals.
  EXPECT_EQ(text::to_lower("ÉCRAN.exe"), "écran.exe");
  EXPECT_EQ(text::trim(" \t F8 \n"), "F8");
  EXPECT_TRUE(text::ascii_iequals("PrintScreen", "printscreen"));
  EXPECT_FALSE(text::ascii_iequals("F8", "F80"));
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(text::lossy_utf8("a\xff"), "a\xEF\xBF\xBD");
  using Words = std::vector<std::string>;
  EXPECT_EQ(text::split_words("  GET\t/state   HTTP/1.1 "), (Words{"GET", "/state", "HTTP/1.1"}));
  // split_words and trim treat Unicode spaces as whitespace, not only the ASCII ones.
  EXPECT_EQ(text::split_words("POST\xE2\x80\x83/save"), (Words{"POST", "/save"}));  // an em space
  EXPECT_EQ(text::split_words(" \t "), Words{});
  EXPECT_EQ(text::trim("\v\u0085\u00a0x\u3000"), "x");
}

TEST(Text, utf16_and_scalar_values) {
  EXPECT_EQ(text::utf16_to_utf8(u"G\u00e4me \U0001F3AE"), "Gäme 🎮");
  // Unpaired surrogates, alone, reversed or at the end, become U+FFFD one unit each.
  EXPECT_EQ(text::utf16_to_utf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\uFFFDb");
  EXPECT_EQ(text::utf16_to_utf8(std::u16string{char16_t(0xDC00), char16_t(0xD800)}), "\uFFFD\uFFFD");
  EXPECT_EQ(text::to_utf32("a\xffé"), U"a\uFFFDé");
  EXPECT_EQ(text::to_utf8(U"x\U0001F3AE"), "x🎮");
  // 🎮 takes two UTF-16 units and is never cut in half.
  EXPECT_EQ(text::first_utf16_units("ab🎮c", 3), "ab");
  EXPECT_EQ(text::first_utf16_units("ab🎮c", 4), "ab🎮");
  // A limit longer than the text returns the text whole.
  EXPECT_EQ(text::first_utf16_units("ab", 255), "ab");
  // is_control covers the C1 range up to U+009F but not the no-break space right after it.
  EXPECT_TRUE(text::is_control(U'\u009f'));
  EXPECT_FALSE(text::is_control(U'\u00a0'));
}

TEST(Text, control_characters_are_written_out_and_everything_else_is_kept) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain é ✓ \xc2\xa0 \xff", "plain é ✓ \xc2\xa0 \xff"},  // a no-break space and a stray byte stay
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc2\x85next\xc2\x9b", "\\u0085next\\u009b"},
      {"end\xc2", "end\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escape_controls(c.text), c.escaped) << c.escaped;
}

TEST(Text, percent_decoding_is_done_once_and_refuses_broken_escapes_and_nul) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"50%2541.mp4", "50%41.mp4"}, {"50%41.mp4", "50A.mp4"}, {"a%20b+c", "a b+c"}, {"%C3%A9", "\xC3\xA9"},
      {"plain", "plain"},           {"%zz", std::nullopt},    {"%4", std::nullopt},  {"%", std::nullopt},
      {"a%00b", std::nullopt},      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::percent_decode(c.text), c.decoded) << c.text;
  const std::string name = "Doom 50%41 (trimmed) \xC3\xA9/#?.mp4";
  // Space, / and % itself are encoded, so decoding the encoded name gives back the exact bytes.
  EXPECT_EQ(text::percent_encode("a b/%"), "a%20b%2F%25");
  EXPECT_EQ(text::percent_decode(text::percent_encode(name)), name);
}
