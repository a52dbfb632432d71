// The JSON layer every stored or exchanged record uses, on top of nlohmann/json.
//
// Values keep integers and floats apart and objects keep their members in order (duplicates included, so
// each reader decides: records refuse a repeated key, maps let the later one win). Records are read whole or
// not at all, as an object or as an array of their fields in declaration order; the reader messages follow
// one set of templates ("invalid type: {}, expected {}" and friends) that the front end shows unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace zembra::json {

using Json = nlohmann::ordered_json;

// Containers nested deeper than this are refused by both parsers: everything that walks a value (copying,
// writing, reading records) recurses once per level, and the text may come from anywhere.
inline constexpr std::size_t kMaxDepth = 512;
// The largest JSON file a store reads; a bigger one is refused like any other unreadable file.
inline constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

// Parses a whole text: one value, only white space around it, no byte-order mark, nothing lenient.
// Repeated keys of an object are all kept, in order.
Result<Json> parse_text(std::string_view text);

// parse_text, which also reports the first key (in the text's order) that an object at any depth repeats.
struct ParsedText {
  Json value;
  std::optional<std::string> repeated_key;
};
Result<ParsedText> parse_text_noting_repeats(std::string_view text);

// Parses the arguments of a command as the bridge hands them over: each key once (the later wins) and the
// members in ascending byte order of their keys.
Result<Json> parse_args(std::string_view text);

// Reader messages.
std::string found(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);

// Value readers. The expected parts: "u32", "u64", "i64", "f32", "f64", "a boolean", "a string", "a sequence",
// "a map".
Result<std::uint32_t> read_u32(const Json& value);
Result<std::uint64_t> read_u64(const Json& value);
Result<std::int64_t> read_i64(const Json& value);
// A number beyond the single-precision range is refused rather than turned into infinity, which would be
// written back as null and make the next load refuse the whole file.
Result<float> read_f32(const Json& value);
Result<double> read_f64(const Json& value);
Result<bool> read_bool(const Json& value);
Result<std::string> read_string(const Json& value);
Result<std::vector<std::string>> read_string_list(const Json& value);
Result<std::unordered_map<std::string, float>> read_f32_map(const Json& value);

template <class T, class Reader>
Result<std::optional<T>> read_optional(const Json& value, Reader read) {
  if (value.is_null()) return std::optional<T>{};
  auto v = read(value);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<T>{std::move(*v)};
}

// A string, or none for null.
Result<std::optional<std::string>> read_optional_string(const Json& value);

// A JSON object read into a map; of repeated keys the later one wins.
template <class V, class Reader>
Result<std::unordered_map<std::string, V>> read_map(const Json& value, Reader read_value) {
  if (!value.is_object()) return fail(invalid_type(value, "a map"));
  std::unordered_map<std::string, V> out;
  for (const auto& [key, member] : value.items()) {
    auto v = read_value(member);
    if (!v) return std::unexpected(std::move(v).error());
    out.insert_or_assign(key, std::move(*v));
  }
  return out;
}

// One field of a record: its key and how its value is read into the record.
template <class R>
struct Field {
  std::string_view key;
  Result<void> (*read)(R& record, const Json& value);
};

// Reads a record from an object (any subset of its keys, unknown keys skipped, a repeated key refused) or from
// an array (its fields in declaration order, fewer allowed, more refused). Fields that are absent keep their
// value in `record`, which the caller passes in holding the defaults.
template <class R>
Result<R> read_record(const Json& value, std::string_view struct_name, std::span<const Field<R>> fields,
                      R record) {
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return fail(duplicate_field(key));
        seen[i] = true;
        TRY_VOID(fields[i].read(record, member));
        break;
      }
    }
    return record;
  }
  if (value.is_array()) {
    std::size_t i = 0;
    for (const auto& element : value) {
      if (i == fields.size()) return fail(invalid_length(value.size(), "fewer elements in array"));
      TRY_VOID(fields[i].read(record, element));
      ++i;
    }
    return record;
  }
  return fail(invalid_type(value, struct_name));
}

// read_record for a record with required fields: an object that lacks one of `required` (named in the fields'
// order) or an array too short to hold them all is refused.
template <class R>
Result<R> read_record_requiring(const Json& value, std::string_view struct_name, std::span<const Field<R>> fields,
                                std::initializer_list<std::string_view> required, R record = R{}) {
  R read = TRY(read_record<R>(value, struct_name, fields, std::move(record)));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    bool needed = false;
    for (auto key : required) needed = needed || key == fields[i].key;
    if (!needed) continue;
    if (value.is_array() && value.size() <= i) {
      return fail(invalid_length(value.size(), std::string(struct_name) + " with " + std::to_string(fields.size()) +
                                                   " elements"));
    }
    if (value.is_object() && !value.contains(std::string(fields[i].key))) return fail(missing_field(fields[i].key));
  }
  return read;
}

// A JSON array read element by element; the first element that fails fails the whole list.
template <class T, class Reader>
Result<std::vector<T>> read_list(const Json& value, Reader read_element) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto v = read_element(element);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(std::move(*v));
  }
  return out;
}

// Reads a value into a field of a record; the field keeps its value when the read fails.
template <class T, class Reader>
Result<void> read_into(T& field, const Json& value, Reader read) {
  auto v = read(value);
  if (!v) return std::unexpected(std::move(v).error());
  field = std::move(*v);
  return {};
}

// One member of an open record: its key, whether the record needs it, and how it is read.
template <class R>
struct OpenField {
  std::string_view key;
  bool required;
  Result<void> (*read)(R& record, const Json& value);
};

// Reads a record that the online service describes and may extend: an object only; its known members through
// their fields (a repeated one refused), every other member kept in `extra` as it came. Then the first missing
// member among the required ones, in the fields' order, is named. Fields that are absent keep their value in
// `record`, which the caller passes in holding the defaults.
template <class R>
Result<R> read_open_record(const Json& value, std::string_view struct_name, std::span<const OpenField<R>> fields,
                           std::map<std::string, Json> R::*extra, R record) {
  if (!value.is_object()) return fail(invalid_type(value, struct_name));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, member] : value.items()) {
    std::size_t i = 0;
    while (i < fields.size() && fields[i].key != key) ++i;
    if (i == fields.size()) {
      (record.*extra).insert_or_assign(key, member);
      continue;
    }
    if (seen[i]) return fail(duplicate_field(key));
    seen[i] = true;
    TRY_VOID(fields[i].read(record, member));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
  }
  return record;
}

// The kept members of an open record after its own, in ascending byte order of their names.
void append_extra(Json& object, const std::map<std::string, Json>& extra);

// Writing. A 32-bit float in the shortest decimal form that reads back as the same value (whole values keep
// ".0"); NaN and the infinities become null.
Json f32(float value);
Json string_list(const std::vector<std::string>& list);
// The text, or null when there is none.
Json optional_string(const std::optional<std::string>& text);
Json f32_map(const std::unordered_map<std::string, float>& map);
// Adds a member at the end of an object without looking for its key among the others (the object's own
// insert does, which makes writing a large map quadratic): for keys known to be distinct, such as a map's.
void append_member(Json& object, std::string key, Json value);

// A map written as an object, in linear time.
template <class V, class Writer>
Json write_map(const std::unordered_map<std::string, V>& map, Writer write_value) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(map.size());
  for (const auto& [key, value] : map) append_member(out, key, write_value(value));
  return out;
}
// A path as its text; a path that is not valid UTF-8 cannot be written.
Result<Json> path_text(const std::filesystem::path& path);
inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

std::string dump_compact(const Json& value);
// Two spaces per level, "{}" and "[]" for empty containers, no line feed after the last brace.
std::string dump_pretty(const Json& value);

}  // namespace zembra::json
