/*
 * Reads minisign public keys and signatures from their text form and checks them with libsodium's
 * Ed25519. A signature marked "ED" signs a 64-byte BLAKE2b hash of the data instead of the data
 * itself. Files can be hashed in chunks with minisign_hash_file, and verify_minisign_file then
 * checks that hash or, for "Ed", maps the whole file. Every check first compares key ids, then the
 * data signature, then the global signature over the signature and its trusted comment.
 * trusted_comment_names separately requires the comment to name exactly one version.
 */
#include "integrations/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace zembra {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm (2), key id (8), then the 32-byte public key or the 64-byte signature: 42 and 74
// bytes.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

Result<void> start_sodium() {
  // sodium_init returns 1 when libsodium is already started, so only a negative result fails and
  // repeated calls are fine.
  if (sodium_init() < 0) return fail("the signature library could not start");
  return {};
}

// The text cut into lines at LF, a CR before each dropped; a last empty line (after the final break) is not one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b"; "a\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
  // Reads exactly N bytes; every caller passes a slice of exactly that length.
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  TRY_VOID(start_sodium());
  // Every 4 characters decode to at most 3 bytes; the 3 extra bytes are slack for input that is
  // not a multiple of 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // With no characters to ignore, any trailing non-base64 character stops decoding early and is
  // caught here.
  if (rc != 0 || end != text.data() + text.size()) return fail("not base64 text");
  out.resize(length);
  return out;
}

Result<MinisignKey> read_minisign_key(std::string_view text) {
  auto lines = split_lines(text);
  // The untrusted comment line is optional for a key, and keys accept only "Ed".
  if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("not a minisign public key");
  auto bytes = decode_base64(lines[0]);
  if (!bytes || bytes->size() != kKeyBytes || !bytes->starts_with("Ed")) return fail("not a minisign public key");
  MinisignKey key;
  copy_into(key.id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

// The input is base64 of the whole key file text, which itself holds base64.
Result<MinisignKey> read_update_key(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return fail("not a minisign public key");
  return read_minisign_key(*file);
}

Result<MinisignSignature> read_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  // Exactly four lines: untrusted comment, signature, trusted comment and global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return fail("the signature is not a minisign signature");
  }
  auto signature = decode_base64(lines[1]);
  if (!signature || signature->size() != kSignatureBytes) return fail("the signature is not a minisign signature");
  std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return fail("the signature uses an unknown algorithm");
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("the signature is not a minisign signature");

  MinisignSignature out;
  out.prehashed = algorithm == "ED";
  copy_into(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_into(out.signature, std::string_view(*signature).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(out.global_signature, *global);
  return out;
}

std::string minisign_key_id_text(const std::array<unsigned char, 8>& id) {
  std::string text;
  // Bytes are printed last first in upper-case hex: 01 02 … 08 reads "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) text += fmt::format("{:02X}", id[i]);
  return text;
}

namespace {

Result<void> check_key_id(const MinisignSignature& signature, const MinisignKey& key) {
  if (signature.key_id != key.id) {
    return fail(fmt::format("the package was signed with another key ({}, not {})",
                            minisign_key_id_text(signature.key_id), minisign_key_id_text(key.id)));
  }
  return {};
}

// `message` is the data itself ("Ed") or its hash ("ED").
Result<void> check_signed(const unsigned char* message, std::size_t size, const MinisignSignature& signature,
                          const MinisignKey& key) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0) {
    return fail("the package's signature does not match it");
  }
  // The global signature covers the 64 signature bytes followed by the trusted comment, so the
  // comment cannot be exchanged.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the signature's trusted comment does not match it");
  }
  return {};
}

bool reads_as_version(std::string_view word) {
  // "1.2.3" and "7" pass; ".1", "1.", "1..2", "v1" and a word of dots alone fail.
  if (word.empty() || word.front() == '.' || word.back() == '.' || word.find("..") != std::string_view::npos) {
    return false;
  }
  bool digit = false;
  for (char c : word) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '.') return false;
  }
  return digit;
}

}  // namespace

Result<void> verify_minisign(std::string_view data, const MinisignSignature& signature, const MinisignKey& key) {
  TRY_VOID(start_sodium());
  TRY_VOID(check_key_id(signature, key));
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_size = data.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  if (signature.prehashed) {
    crypto_generichash(hash.data(), hash.size(), message, message_size, nullptr, 0);
    message = hash.data();
    message_size = hash.size();
  }
  return check_signed(message, message_size, signature, key);
}

Result<MinisignHash> minisign_hash_file(int fd) {
  TRY_VOID(start_sodium());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // pread with its own offset leaves the descriptor's file position unchanged and works in 1 MiB
  // steps.
  std::vector<unsigned char> buffer(1 << 20);
  for (off_t offset = 0;;) {
    ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(files::os_error(errno));
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
  MinisignHash hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

Result<void> verify_minisign_file(int fd, const MinisignHash& hash, const MinisignSignature& signature,
                                  const MinisignKey& key) {
  TRY_VOID(start_sodium());
  TRY_VOID(check_key_id(signature, key));
  // The hash must come from minisign_hash_file on the same file for this check to cover it.
  if (signature.prehashed) return check_signed(hash.data(), hash.size(), signature, key);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(files::os_error(errno));
  static const unsigned char nothing = 0;
  // mmap of length 0 fails, so an empty file is checked as an empty message.
  if (st.st_size == 0) return check_signed(&nothing, 0, signature, key);
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return fail(files::os_error(errno));
  auto checked = check_signed(static_cast<const unsigned char*>(mapped), static_cast<std::size_t>(st.st_size),
                              signature, key);
  ::munmap(mapped, static_cast<std::size_t>(st.st_size));
  return checked;
}

bool trusted_comment_names(const MinisignSignature& signature, std::string_view version) {
  std::string_view rest = signature.trusted_comment;
  int named = 0;
  bool exact = false;
  while (!rest.empty()) {
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    if (!reads_as_version(word)) continue;
    ++named;
    // With "app 1.2.3" and version "1.2.3" the result is true; "1.2.3 from 1.2.2" names two
    // versions and is false.
    exact = word == version;
  }
  return named == 1 && exact;
}

}  // namespace zembra
