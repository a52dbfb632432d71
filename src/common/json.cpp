/*
 * Parses JSON with nlohmann's event parser into one of two builders, then reads and writes values,
 * failing with texts that name what was found. KeepingBuilder fills the order-keeping Json,
 * keeping repeated keys and, when asked, noting the first one; LimitedBuilder wraps nlohmann's own
 * builder, where a later key wins, for parse_args. Both refuse containers nested past kMaxDepth,
 * which gets its own error text. The read_ helpers check type and range and fail with "invalid
 * type" or "invalid value" texts; the writers build values, and append_member adds a member
 * without checking its key.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "common/text.h"

namespace zembra::json {

namespace {

// Builds a value from nlohmann's event parser, keeping every member of an object in order, repeated keys
// included (the ordered map's own insert would drop them). When asked, it notes the first key that an object
// repeats, with a set of the keys seen per open object (looking among an object's members would make a large
// object quadratic).
class KeepingBuilder : public nlohmann::json_sax<Json> {
 public:
  enum class Repeats { Ignored, Noted };
  KeepingBuilder(Json& root, Repeats repeats) : root_(root), note_repeats_(repeats == Repeats::Noted) {}
  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& repeated_key() const { return repeated_key_; }

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  // Returning false from any event stops sax_parse, which then reports failure; binary values thus
  // fail as invalid text.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (note_repeats_) keys_.emplace_back();
    return open(Json::object());
  }
  bool key(string_t& k) override {
    // One key set per open object, so the same key in an object and in one nested inside it is no
    // repeat: {"a":1,"b":{"a":2}} notes nothing, {"a":1,"a":2} notes "a".
    if (note_repeats_ && !repeated_key_ && !keys_.back().insert(k).second) repeated_key_ = k;
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (note_repeats_) keys_.pop_back();
    return close();
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The pointers in stack_ stay valid because only the innermost open container grows; each one
  // outside it holds the open one as its last element and gets nothing new until it closes.
  Json* insert(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Json::array_t&>().back();
    }
    // key_ is the latest key event's name; the member is appended, so a repeated key is kept
    // rather than merged.
    append_member(parent, std::move(key_), std::move(value));
    return &parent.get_ref<Json::object_t&>().back().second;
  }
  bool add(Json value) {
    insert(std::move(value));
    return true;
  }
  bool open(Json container) {
    // Counts open containers: the first container beyond kMaxDepth levels fails and marks the text
    // as too deep.
    if (stack_.size() == kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    // The closed container is already in place in its parent; only the pointer is dropped.
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool too_deep_ = false;
  bool note_repeats_;
  std::vector<std::unordered_set<std::string>> keys_;  // of each open object, innermost last
  std::optional<std::string> repeated_key_;
};

// nlohmann's own builder (each key once, the later wins), refusing containers nested deeper than kMaxDepth.
class LimitedBuilder {
 public:
  using Plain = nlohmann::json;
  // false turns off exceptions, so nlohmann's builder reports errors through its return values.
  explicit LimitedBuilder(Plain& root) : inner_(root, false) {}
  bool too_deep() const { return too_deep_; }

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(Plain::number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(Plain::number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(Plain::number_float_t v, const Plain::string_t& s) { return inner_.number_float(v, s); }
  bool string(Plain::string_t& v) { return inner_.string(v); }
  bool binary(Plain::binary_t&) { return false; }
  // enter runs first, so a container too deep never reaches the inner builder.
  bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
  bool key(Plain::string_t& k) { return inner_.key(k); }
  bool end_object() { return leave() && inner_.end_object(); }
  bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
  bool end_array() { return leave() && inner_.end_array(); }
  bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return inner_.parse_error(at, token, e);
  }

 private:
  bool enter() {
    if (depth_ == kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Plain> inner_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

std::string too_deep_text() { return fmt::format("the text is nested more than {} levels deep", kMaxDepth); }

std::string float_text(double v) {
  // nlohmann writes the shortest form that reads back, keeping ".0" on whole values.
  return Json(v).dump();
}

Result<ParsedText> parse_keeping(std::string_view text, KeepingBuilder::Repeats repeats) {
  // A leading UTF-8 byte order mark, which nlohmann would skip, is refused with the text a missing
  // value gets.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  ParsedText parsed;
  KeepingBuilder builder(parsed.value, repeats);
  // Strict mode makes anything after the first value a failure.
  if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true)) {
    // The depth check comes first so that refusal keeps its own text; every other failure shares
    // one.
    return fail(builder.too_deep() ? too_deep_text() : "the text is not valid JSON");
  }
  parsed.repeated_key = builder.repeated_key();
  return parsed;
}

}  // namespace

Result<Json> parse_text(std::string_view text) {
  return std::move(TRY(parse_keeping(text, KeepingBuilder::Repeats::Ignored)).value);
}

Result<ParsedText> parse_text_noting_repeats(std::string_view text) {
  return parse_keeping(text, KeepingBuilder::Repeats::Noted);
}

Result<Json> parse_args(std::string_view text) {
  nlohmann::json parsed;
  LimitedBuilder builder(parsed);
  if (!nlohmann::json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true)) {
    return fail(builder.too_deep() ? too_deep_text() : "the text is not valid JSON");
  }
  // The plain nlohmann value is converted into the order-keeping Json type.
  return Json(parsed);
}

std::string found(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Unsigned integers are read as unsigned so values above the signed range print as they are.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    // dump with the replace handler puts quotes around the string and turns bytes that are not
    // UTF-8 into U+FFFD instead of throwing.
    case Json::value_t::string: return fmt::format("string {}", value.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "unit value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found(value), expected);
}
std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found(value), expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

Result<std::uint32_t> read_u32(const Json& value) {
  // nlohmann stores every non-negative integer as unsigned, so -1 lands on the integer check
  // (invalid value), 4294967296 fails the range check, and 1.5 is an invalid type.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return fail(invalid_value(value, "u32"));
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) return fail(invalid_value(value, "u32"));
  return fail(invalid_type(value, "u32"));
}

Result<std::uint64_t> read_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return fail(invalid_value(value, "u64"));
  return fail(invalid_type(value, "u64"));
}

Result<std::int64_t> read_i64(const Json& value) {
  // is_number_integer is true for unsigned values too, so they are excluded here and accepted
  // below only up to the signed maximum.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail(invalid_value(value, "i64"));
    return static_cast<std::int64_t>(v);
  }
  return fail(invalid_type(value, "i64"));
}

Result<double> read_f64(const Json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f64"));
  return value.get<double>();
}

Result<float> read_f32(const Json& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f32"));
  double d = value.get<double>();
  auto f = static_cast<float>(d);
  // A finite double beyond float's range becomes infinity and is refused, so 1e39 fails; lost
  // precision is accepted.
  if (std::isinf(f) && !std::isinf(d)) return fail(invalid_value(value, "f32"));
  return f;
}

Result<bool> read_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::string> read_string(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json& value) {
  return read_optional<std::string>(value, read_string);
}

Result<std::vector<std::string>> read_string_list(const Json& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  // The first element that is not a string ends the read with its error.
  for (const auto& element : value) out.push_back(TRY(read_string(element)));
  return out;
}

Result<std::unordered_map<std::string, float>> read_f32_map(const Json& value) {
  return read_map<float>(value, read_f32);
}

Json f32(float value) {
  // JSON has no NaN or infinity, so they are written as null.
  if (!std::isfinite(value)) return Json(nullptr);
  // The shortest decimal that reads back as this float, held as the double nearest to it, so the writer's
  // shortest double form prints the same digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  EXPECT(ec == std::errc(), "a float could not be formatted");
  // For 0.1f, to_chars gives "0.1" and strtod the double 0.1, which prints as 0.1 rather than as
  // the float's exact value widened to double.
  return Json(std::strtod(std::string(buf, end).c_str(), nullptr));
}

Json string_list(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

Json optional_string(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json f32_map(const std::unordered_map<std::string, float>& map) { return write_map(map, f32); }

void append_member(Json& object, std::string key, Json value) {
  // The ordered map is cast to the vector it derives from so the member is pushed without a key
  // check, keeping repeated keys in order.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
  members.emplace_back(std::move(key), std::move(value));
}

void append_extra(Json& object, const std::map<std::string, Json>& extra) {
  for (const auto& [key, value] : extra) append_member(object, key, value);
}

Result<Json> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // JSON strings must be UTF-8, so a path whose native bytes are not is refused rather than
  // altered.
  if (!text::is_valid_utf8(text)) return fail(std::string(kInvalidPathText));
  return Json(text);
}

// Strings with bytes that are not UTF-8 get U+FFFD here instead of an exception.
std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string dump_pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace zembra::json
