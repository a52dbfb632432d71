// The login token of the online service, kept in account.bin encrypted with a random key of the user's: the key
// lives in the desktop's Secret Service, or, where there is none, in a 0600 file in the local data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zembra {

enum class ProtectMode { Read, Save };

// Encrypts (Save) or decrypts (Read) the bytes. Reading tries every key the user has (the Secret Service's, then
// the key file's); saving uses the first of them, or makes one. The Secret Service never prompts and is waited for
// only briefly. Failures: "The system could not read the login" and "The system could not save the login".
Result<std::string> protect_login_data(std::string_view bytes, ProtectMode mode);

// The longest login token taken from the service.
inline constexpr std::size_t kMaxLoginTokenBytes = 4096;

// Whether a token may be used as the login: 1 to kMaxLoginTokenBytes visible ASCII characters, no blank. It
// travels verbatim in a header of every request.
bool login_token_allowed(std::string_view token);

// The token held in <data_dir>/account.bin, if it can be read and login_token_allowed takes it; the file is
// never deleted here.
std::optional<std::string> read_login_token(const std::filesystem::path& data_dir);

// The name the key is kept under in the Secret Service: it names the local data folder whose key file it stands in
// for, so separate installations (and tests) never share a key.
std::string login_key_name();

// Writes account.bin (0600, atomically).
Result<void> save_login_token(const std::filesystem::path& data_dir, std::string_view token);

}  // namespace zembra
