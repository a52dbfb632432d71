/*
 * Turns the dialog call's JSON arguments into FileDialogOptions and the chosen paths back into the
 * reply's JSON text. A member that is absent or null keeps its default. A member of the wrong type
 * fails the whole read with the json helper's type sentence.
 */
#include "shell/file_dialog.h"

namespace zembra {

using json::Json;

namespace {

// Each filter's name is optional and its extensions are required; the first bad entry fails the
// whole list, so a partial list is never returned.
Result<std::vector<FileFilter>> read_filters(const Json& value) {
  if (!value.is_array()) return fail(json::invalid_type(value, "a list of filters"));
  std::vector<FileFilter> filters;
  for (const auto& entry : value) {
    if (!entry.is_object()) return fail(json::invalid_type(entry, "struct Filter"));
    FileFilter filter;
    if (auto name = entry.find("name"); name != entry.end()) filter.name = TRY(json::read_string(*name));
    auto extensions = entry.find("extensions");
    if (extensions == entry.end()) return fail(json::missing_field("extensions"));
    filter.extensions = TRY(json::read_string_list(*extensions));
    filters.push_back(std::move(filter));
  }
  return filters;
}

}  // namespace

Result<FileDialogOptions> read_file_dialog_options(const Json& args) {
  FileDialogOptions options;
  // Arguments that are not an object, or an absent or null "options", give the default options
  // rather than an error.
  if (!args.is_object()) return options;
  auto found = args.find("options");
  if (found == args.end() || found->is_null()) return options;
  const Json& o = *found;
  if (!o.is_object()) return fail(json::invalid_type(o, "struct OpenDialogOptions"));
  // Null is treated exactly like an absent key, so {"title": null} keeps the default title.
  auto member = [&o](const char* key) -> const Json* {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  };
  if (const Json* v = member("title")) options.title = TRY(json::read_string(*v));
  if (const Json* v = member("multiple")) options.multiple = TRY(json::read_bool(*v));
  if (const Json* v = member("directory")) options.directory = TRY(json::read_bool(*v));
  if (const Json* v = member("filters")) options.filters = TRY(read_filters(*v));
  if (const Json* v = member("defaultPath")) options.default_path = std::filesystem::path(TRY(json::read_string(*v)));
  return options;
}

Result<std::string> file_dialog_reply(const std::vector<std::filesystem::path>& chosen, bool multiple) {
  // Cancelling gives the JSON literal null. When multiple is false only the first path is sent,
  // even if more were chosen.
  if (chosen.empty()) return std::string("null");
  if (!multiple) return json::dump_compact(TRY(json::path_text(chosen.front())));
  Json list = Json::array();
  for (const auto& path : chosen) list.push_back(TRY(json::path_text(path)));
  return json::dump_compact(list);
}

}  // namespace zembra
