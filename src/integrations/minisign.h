// minisign signatures (Ed25519, through libsodium): the update packages are signed with the maker's key, and
// nothing downloaded is installed unless its signature checks out against the key this build carries.
//
// A public key is the base64 line "Ed" || key id (8 bytes) || key (32 bytes). A signature file has four lines:
// an untrusted comment, base64 of "Ed" or "ED" || key id || signature (64 bytes), the trusted comment, and base64
// of the global signature. "Ed" signs the data itself, "ED" signs its 64-byte BLAKE2b hash (minisign's default);
// the global signature covers the signature followed by the trusted comment's text, so the comment cannot be
// swapped either.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zembra {

struct MinisignKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the data's BLAKE2b-512 hash
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

// The key line alone ("RWQ…"), or the whole public-key file (an untrusted comment, then the key line).
Result<MinisignKey> read_minisign_key(std::string_view text);
// The update key as the build carries it: base64 of the whole public-key file (152 characters).
Result<MinisignKey> read_update_key(std::string_view base64_file);
// A signature file's text (a CR before each line break is allowed).
Result<MinisignSignature> read_minisign_signature(std::string_view text);

// The key id as minisign prints it: the 8 bytes as a little-endian number in upper-case hexadecimal.
std::string minisign_key_id_text(const std::array<unsigned char, 8>& id);

// Checks the key id, the signature over `data` and the global signature over the trusted comment.
Result<void> verify_minisign(std::string_view data, const MinisignSignature& signature, const MinisignKey& key);

// The BLAKE2b-512 hash of a file's contents (what a prehashed signature covers), read piece by piece from the
// start whatever the descriptor's offset.
using MinisignHash = std::array<unsigned char, 64>;
Result<MinisignHash> minisign_hash_file(int fd);
// verify_minisign for a file whose hash is known: a prehashed signature needs nothing more, a legacy one ("Ed")
// covers the data itself, which is then mapped from the file rather than read into memory.
Result<void> verify_minisign_file(int fd, const MinisignHash& hash, const MinisignSignature& signature,
                                  const MinisignKey& key);
// Whether the trusted comment names exactly this version: of its blank-separated words, the one that reads as a
// version ("zembra 0.9.3", "zembra 0.9.3 (legacy)"). A comment naming no version or two does not.
bool trusted_comment_names(const MinisignSignature& signature, std::string_view version);

// Standard base64 with padding; none when the text is not exactly that.
Result<std::string> decode_base64(std::string_view text);

}  // namespace zembra
