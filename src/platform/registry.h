// Linux has no per-user registry; the few values the app keeps there live in registry.json in the local data
// folder, so the decisions that read them stay as on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zembra::registry {

// The store's file; tests point it elsewhere.
std::filesystem::path store_path();
void set_store_path(std::filesystem::path path);

std::optional<std::string> read_string(std::string_view key, std::string_view name);
std::optional<std::uint32_t> read_dword(std::string_view key, std::string_view name);
Result<void> write_dword(std::string_view key, std::string_view name, std::uint32_t value);

}  // namespace zembra::registry
