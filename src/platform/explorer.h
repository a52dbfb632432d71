// Opening folders, files and web links with the desktop's own programs. Everything is passed as one argument
// to a program (never through a shell) and nothing waits for it; a failure to start is ignored.
#pragma once

#include <filesystem>
#include <string_view>

namespace zembra::explorer {

void open_folder(const std::filesystem::path& folder);
// Opens the file's folder with the file selected (the file manager's ShowItems call), else just the folder.
void reveal_file(const std::filesystem::path& file);
// Only http, https and mailto addresses are handed to the browser; anything else is ignored.
void open_web_link(std::string_view url);
// A file with its default program.
void open_file(const std::filesystem::path& file);

bool is_web_link(std::string_view url);

}  // namespace zembra::explorer
