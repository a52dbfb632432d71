/*
 * Seals and opens the login token with libsodium's secretbox, using random keys kept in base64.
 * stored_keys gathers the keys the user has, the Secret Service's first and then the key file's.
 * key_for_saving takes the first of them or makes and stores a new one. Sealed bytes are a random
 * nonce followed by the MAC and ciphertext from crypto_secretbox_easy, and open_sealed splits them
 * back. read_login_token and save_login_token wrap this around account.bin; reading also checks
 * the token's characters.
 */
#include "core/login_token.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "common/files.h"
#include "common/text.h"
#include "platform/folders.h"
#include "platform/secrets.h"

namespace zembra {

namespace fs = std::filesystem;

namespace {

// These fixed sentences are the only failure texts protect_login_data returns, one for each mode.
constexpr std::string_view kReadError = "The system could not read the login";
constexpr std::string_view kSaveError = "The system could not save the login";
using Key = std::string;  // crypto_secretbox_KEYBYTES raw bytes

std::optional<fs::path> key_file() {
  auto local = folders::local_data();
  if (!local) return std::nullopt;
  return *local / "login.key";
}

// The buffer holds exactly crypto_secretbox_KEYBYTES. Text that decodes to more bytes makes
// sodium_base642bin fail, and text that decodes to fewer leaves len short, so only full-length
// keys come back.
std::optional<Key> decode_key(std::string_view b64) {
  Key key(crypto_secretbox_KEYBYTES, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), b64.data(), b64.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size()) {
    return std::nullopt;
  }
  return key;
}

std::string encode_key(const Key& key) {
  // sodium_base64_ENCODED_LEN counts a terminating NUL, so the string is cut at the first NUL to
  // drop it.
  std::string out(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

std::optional<Key> service_key() {
  auto stored = secrets::lookup(login_key_name());
  return stored ? decode_key(*stored) : std::nullopt;
}

std::optional<Key> file_key() {
  auto path = key_file();
  if (!path) return std::nullopt;
  auto stored = files::read_file(*path);
  // The file text is trimmed first, so a trailing newline does not break decoding.
  return stored ? decode_key(text::trim(*stored)) : std::nullopt;
}

// Every key the user has, the Secret Service's first. A token sealed while the Secret Service was away (or did not
// answer in time) is sealed with the key file's key, and must stay readable once the service is back.
std::vector<Key> stored_keys() {
  std::vector<Key> keys;
  if (auto key = service_key()) keys.push_back(*key);
  if (auto key = file_key()) keys.push_back(*key);
  return keys;
}

// The key new tokens are sealed with: the first the user has, else a new one kept by the Secret Service or,
// without one, in the key file.
std::optional<Key> key_for_saving() {
  // An existing key is reused, so tokens sealed before stay readable.
  if (auto keys = stored_keys(); !keys.empty()) return keys.front();
  Key key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  std::string encoded = encode_key(key);
  // The key goes to the key file only when the Secret Service does not store it.
  if (secrets::store(login_key_name(), "Zembra! login key", encoded)) return key;
  auto path = key_file();
  if (!path || !files::create_dirs(path->parent_path())) return std::nullopt;
  if (!files::write_file_atomic(*path, encoded, files::Privacy::Private)) return std::nullopt;
  return key;
}

std::optional<std::string> open_sealed(std::string_view bytes, const Key& key) {
  // Shorter input cannot hold a nonce and a MAC. Checking first keeps the size computed for out
  // from going below zero.
  if (bytes.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* sealed = nonce + crypto_secretbox_NONCEBYTES;
  // With a 24-byte nonce and a 16-byte MAC, a 60-byte input gives sealed_len 36 and 20 bytes of
  // plaintext.
  std::size_t sealed_len = bytes.size() - crypto_secretbox_NONCEBYTES;
  std::string out(sealed_len - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), sealed, sealed_len, nonce,
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// The key file's path is part of the name, so each local data folder has its own Secret Service
// entry.
std::string login_key_name() {
  auto path = key_file();
  return "login-key " + (path ? path->string() : std::string());
}

Result<std::string> protect_login_data(std::string_view bytes, ProtectMode mode) {
  // sodium_init must succeed before any random bytes or crypto calls; its failure is reported with
  // the message of the requested mode.
  if (sodium_init() < 0) return fail(std::string(mode == ProtectMode::Read ? kReadError : kSaveError));
  if (mode == ProtectMode::Save) {
    auto key = key_for_saving();
    if (!key) return fail(std::string(kSaveError));
    // The output is the nonce, then the MAC and the ciphertext, which together are the plaintext
    // length plus MACBYTES.
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + bytes.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size(), nonce, reinterpret_cast<const unsigned char*>(key->data()));
    return out;
  }
  // A wrong key fails the MAC check, so the first key that opens the data wins. With no stored
  // keys at all this ends in the read error.
  for (const Key& key : stored_keys()) {
    if (auto opened = open_sealed(bytes, key)) return *opened;
  }
  return fail(std::string(kReadError));
}

bool login_token_allowed(std::string_view token) {
  if (token.empty() || token.size() > kMaxLoginTokenBytes) return false;
  // Only bytes 0x21 to 0x7e pass. Where char is signed, bytes of 0x80 and above are negative and
  // fail the first test.
  return std::ranges::all_of(token, [](char c) { return c > 0x20 && c < 0x7f; });
}

std::optional<std::string> read_login_token(const fs::path& data_dir) {
  auto sealed = files::read_file(data_dir / "account.bin");
  if (!sealed) return std::nullopt;
  auto token = protect_login_data(*sealed, ProtectMode::Read);
  // A token that decrypts but fails the character check is treated the same as no token.
  if (!token || !login_token_allowed(*token)) return std::nullopt;
  return *token;
}

Result<void> save_login_token(const fs::path& data_dir, std::string_view token) {
  // Sealing comes before creating data_dir, so a sealing failure creates nothing in it.
  auto sealed = TRY(protect_login_data(token, ProtectMode::Save));
  TRY_VOID(files::create_dirs(data_dir));
  return files::write_file_atomic(data_dir / "account.bin", sealed, files::Privacy::Private);
}

}  // namespace zembra
