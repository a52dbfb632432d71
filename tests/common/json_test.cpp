/*
 * Tests the JSON layer by round-tripping values through dump_compact, parse_text and the typed
 * readers, and by checking the exact error text each reader returns. Parsing is strict and keeps
 * every member of an object, repeated keys included; parse_text_noting_repeats reports the first
 * repeat, while read_record and read_map each decide what a repeat means. parse_args visits object
 * keys in byte order, both parsers share a nesting limit of 512 levels, and the writers are
 * checked for the shortest float form, the pretty layout and linear time on large maps.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/json.h"

using zembra::json::Json;
namespace json = zembra::json;

TEST(Json, f32_is_written_in_its_shortest_form_and_reads_back) {
  // The cases include a value with no exact binary form, the largest finite f32, a tiny one, zero
  // and 2^24, above which not every integer fits an f32.
  const float cases[] = {0.8f, 1.25f, 1e-7f, 3.4028235e38f, 1.0f, 0.0f, 2.0f, 0.1f, 16777216.0f};
  for (float f : cases) {
    std::string text = json::dump_compact(json::f32(f));
    auto parsed = json::parse_text(text);
    ASSERT_TRUE(parsed) << text;
    auto back = json::read_f32(*parsed);
    ASSERT_TRUE(back) << text;
    // Compared bit for bit with memcmp, so a round trip must give back the identical float, not
    // merely an equal one.
    EXPECT_EQ(std::memcmp(&*back, &f, sizeof f), 0) << text;
  }
  EXPECT_EQ(json::dump_compact(json::f32(0.8f)), "0.8");
  // A whole float keeps its .0, so its text still reads as a floating point number and not as an
  // integer.
  EXPECT_EQ(json::dump_compact(json::f32(1.0f)), "1.0");
  EXPECT_EQ(json::dump_compact(json::f32(1.25f)), "1.25");
  // Infinity and NaN have no JSON number form, so f32 writes them as null.
  EXPECT_EQ(json::dump_compact(json::f32(std::numeric_limits<float>::infinity())), "null");
  EXPECT_EQ(json::dump_compact(json::f32(std::numeric_limits<float>::quiet_NaN())), "null");
}

TEST(Json, numbers_beyond_the_f32_range_are_refused) {
  auto v = json::parse_text("3.5e38");
  ASSERT_TRUE(v);
  auto r = json::read_f32(*v);
  ASSERT_FALSE(r);
  // 3.5e38 is above the f32 maximum of about 3.4028235e38; the message shows the value in exponent
  // form with its sign.
  EXPECT_EQ(r.error(), "invalid value: floating point `3.5e+38`, expected f32");
  // The lowest finite f32 is still accepted, so the bound applies to magnitude and includes the
  // limit itself.
  EXPECT_TRUE(json::read_f32(*json::parse_text("-3.4028235e38")));
  // An integer text reads as f32, while read_u32 refuses a float text such as 30.0.
  EXPECT_EQ(*json::read_f32(*json::parse_text("1")), 1.0f);
}

TEST(Json, reader_messages_name_what_was_found) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // A wrong JSON kind gives "invalid type"; a number of the right kind out of range gives "invalid
  // value": -5 and 2^32 are integers but lie outside 0..4294967295.
  const Case cases[] = {
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"30.0", "invalid type: floating point `30.0`, expected u32"},
      {"-5", "invalid value: integer `-5`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"\"60\"", "invalid type: string \"60\", expected u32"},
      {"[1]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_text(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = json::read_u32(*v);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.expected);
  }
  // 4294967295 is the u32 maximum, one below the refused case.
  EXPECT_EQ(*json::read_u32(*json::parse_text("4294967295")), 4294967295u);
}

TEST(Json, strict_text_parsing) {
  // Refused are empty or blank text, text after the value, trailing commas, comments,
  // single-quoted keys and an unescaped tab inside a string.
  const char* refused[] = {"", "   ", "\xEF\xBB\xBF{}", "{} x", "{\"a\":1,}", "// c\n{}", "{'a':1}",
                           "{\"a\":\"x\ty\"}", "[1,]", "{} {}"};
  for (const char* t : refused) EXPECT_FALSE(json::parse_text(t)) << t;
  // Whitespace of these four kinds is allowed on both sides of the value.
  EXPECT_TRUE(json::parse_text(" \t\r\n{} \n"));
}

TEST(Json, repeated_keys_are_kept_for_the_reader_to_judge) {
  auto v = json::parse_text(R"({"a":1,"a":2,"b":{"c":1,"c":2}})");
  ASSERT_TRUE(v);
  int count = 0;
  // items() yields both members named a, so parse_text drops no repeat.
  for (const auto& [k, _] : v->items()) count += k == "a";
  EXPECT_EQ(count, 2);
  // read_map lets the later c win, giving 2.
  auto map = json::read_map<std::uint32_t>((*v)["b"], json::read_u32);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("c"), 2u);
}

TEST(Json, the_first_key_an_object_repeats_is_reported_at_any_depth) {
  struct Case {
    const char* text;
    std::optional<std::string> repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", std::nullopt},
      {R"([{"k":1},{"k":{"k":2}}])", std::nullopt},  // one key in sibling and nested objects is no repeat
      {R"({"a":{"x":1},"a":2})", "a"},
      {R"([1,{"o":{"z":1,"y":[{"q":0,"q":1}],"z":2}}])", "q"},  // the first in the text's order
      {R"({"":1,"":2})", ""},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse_text_noting_repeats(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->repeated_key, c.repeated) << c.text;
    // Dumping the parsed value reproduces the compact input, so repeated members stay, in their
    // order.
    EXPECT_EQ(json::dump_compact(parsed->value), c.text) << "every member is kept";
  }
  // A truncated text fails, even though it already shows a repeat.
  EXPECT_FALSE(json::parse_text_noting_repeats(R"({"a":1,"a")"));
}

namespace {
// The defaults a=7 and b=true show which fields a record text left unset.
struct Pair {
  std::uint32_t a = 7;
  bool b = true;
};
// Each Field pairs a name with a setter that reads one value into Pair; TRY passes the reader's
// error up.
const json::Field<Pair> kPairFields[] = {
    {"a", [](Pair& p, const Json& v) -> zembra::Result<void> { p.a = TRY(json::read_u32(v)); return {}; }},
    {"b", [](Pair& p, const Json& v) -> zembra::Result<void> { p.b = TRY(json::read_bool(v)); return {}; }},
};
zembra::Result<Pair> read_pair(std::string_view text) {
  // parse_text is unwrapped without a check, so every text given here must be valid JSON.
  return json::read_record<Pair>(*json::parse_text(text), "struct Pair", kPairFields, Pair{});
}
}  // namespace

TEST(Json, records_are_read_whole_or_not_at_all) {
  EXPECT_EQ(read_pair("{}")->a, 7u);
  // Unknown members such as x are skipped, whatever they hold.
  EXPECT_EQ(read_pair(R"({"x":{"y":[1,2]},"a":3})")->a, 3u);
  // An array fills fields by position in kPairFields order; fewer elements leave the rest at their
  // defaults.
  EXPECT_EQ(read_pair("[4]")->a, 4u);
  EXPECT_FALSE(read_pair("[4, false]")->b);
  // More elements than there are fields are refused.
  EXPECT_EQ(read_pair("[1,true,3]").error(), "invalid length 3, expected fewer elements in array");
  // Unlike read_map, a record refuses a repeated field.
  EXPECT_EQ(read_pair(R"({"a":1,"a":2})").error(), "duplicate field `a`");
  EXPECT_EQ(read_pair("\"x\"").error(), "invalid type: string \"x\", expected struct Pair");
  // The error from a field's own reader comes back unchanged.
  EXPECT_EQ(read_pair(R"({"b":null})").error(), "invalid type: null, expected a boolean");
}

TEST(Json, bridge_arguments_are_visited_in_byte_order) {
  auto v = json::parse_args(R"({"fps":"60","clip_seconds":"30","Z":1})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  // Uppercase Z sorts before lowercase letters by byte value, so the text's order is not kept.
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "clip_seconds", "fps"}));
}

TEST(Json, pretty_form_uses_two_spaces_and_no_final_newline) {
  Json j = Json::object();
  j["a"] = 1;
  j["m"] = Json::object();
  j["l"] = Json::array();
  j["s"] = "\x01/\xC3\xA9";
  EXPECT_EQ(json::dump_pretty(j), "{\n  \"a\": 1,\n  \"m\": {},\n  \"l\": [],\n  \"s\": \"\\u0001/\xC3\xA9\"\n}");
}

TEST(Json, paths_must_be_utf8_to_be_written) {
  EXPECT_EQ(json::path_text("/home/u/Videos/Zembra!")->get<std::string>(), "/home/u/Videos/Zembra!");
  // A path is written only when its bytes are valid UTF-8.
  EXPECT_EQ(json::path_text("/home/\xff").error(), "path contains invalid UTF-8 characters");
}

namespace {
// For example, nested(2, "[", "]") gives [[]].
std::string nested(std::size_t levels, std::string_view open, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}
}  // namespace

TEST(Json, nesting_deeper_than_the_limit_is_refused_by_both_parsers) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string too_deep = "the text is nested more than 512 levels deep";
  // An object counts as a level too: {"a": around 511 arrays is 512 deep and passes, around 512 it
  // is 513 deep and fails.
  const Case cases[] = {
      {nested(512, "[", "]"), true},
      {nested(513, "[", "]"), false},
      {"{\"a\":" + nested(511, "[", "]") + "}", true},
      {"{\"a\":" + nested(512, "[", "]") + "}", false},
      {nested(10000, "[", "]"), false},
      {nested(100000, "{\"a\":", "}"), false},
      {nested(10000, "[{\"k\":", "}]"), false},
      {"{\"args\":" + nested(600, "[", "]") + "}", false},
      {nested(300, "[", "]"), true},
  };
  for (const auto& c : cases) {
    // Both parsers get every case and must agree.
    for (auto parse : {json::parse_text, json::parse_args}) {
      auto parsed = parse(c.text);
      EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.substr(0, 40) << "... (" << c.text.size() << " bytes)";
      // A text that is too deep is refused with the depth message, not a syntax one.
      if (!c.accepted && !parsed) EXPECT_EQ(parsed.error(), too_deep);
    }
  }
  // A broken text that never gets deep keeps its own message.
  EXPECT_EQ(json::parse_args("[[1,]]").error(), "the text is not valid JSON");
}

TEST(Json, maps_are_written_in_linear_time) {
  // Two hundred thousand keys: a writer that looked each key up among the earlier ones would take many minutes.
  std::unordered_map<std::string, float> volumes;
  // Keys are distinct and each value is i%100/100, so the round trip checks contents as well as
  // count.
  for (int i = 0; i < 200000; ++i) volumes.emplace("app" + std::to_string(i) + ".exe", static_cast<float>(i % 100) / 100);
  Json written = json::f32_map(volumes);
  ASSERT_EQ(written.size(), volumes.size());
  // Equality afterwards needs every float to come back exactly from its compact text.
  auto back = json::read_f32_map(*json::parse_text(json::dump_compact(written)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, volumes);
}
