/*
 * Tests minisign signature checking against the update key built into the test binary and fixture
 * files made by the minisign tool. Most tests go through the local verify helper, which parses a
 * signature text and then checks the data with the test key. The tests cover the key's two
 * encodings, both signature forms, a changed package, comment or key, and malformed files. One
 * test shows that the TestSigner helper produces the same bytes minisign made.
 */
#include "integrations/minisign.h"

#include <gtest/gtest.h>

#include "integrations/update_support.h"

namespace zembra {
namespace {

using testing::fixture_bytes;
using testing::TestSigner;

// Reads the update key built into the tests. If the read fails, the EXPECT reports the error and a
// default key is returned so the callers keep running.
MinisignKey test_key() {
  auto key = read_update_key(testing::test_update_key());
  EXPECT_TRUE(key.has_value()) << key.error();
  return key.value_or(MinisignKey{});
}

// TRY returns early with the parse error, so a malformed signature fails here before any key
// check.
Result<void> verify(std::string_view data, std::string_view signature_text) {
  auto signature = TRY(read_minisign_signature(signature_text));
  return verify_minisign(data, signature, test_key());
}

TEST(Minisign, the_update_key_is_base64_of_the_public_key_file) {
  std::string build_key = testing::test_update_key();
  EXPECT_EQ(build_key.size(), 152u);
  MinisignKey key = test_key();
  EXPECT_EQ(minisign_key_id_text(key.id), "28AF309FD2428A04");
  auto from_line = read_minisign_key("RWQEikLSnzCvKE8RNrKY8q24f2IuISUtJD6yEJ/ucKzjXpGmgP9ozak1");
  ASSERT_TRUE(from_line.has_value());
  EXPECT_EQ(from_line->key, key.key);

  // An empty string, text that is not base64, base64 of the wrong content and the known key line
  // cut short must each be refused.
  for (std::string_view bad : {"", "not base64!", "dW50cnVzdGVk", "RWQEikLSnzCvKE8RNrKY8q24f2IuISUtJD6yEJ/ucKzjXpGmgP9oza"}) {
    EXPECT_FALSE(read_update_key(bad).has_value()) << bad;
  }
}

TEST(Minisign, signatures_made_by_minisign_verify_in_both_forms) {
  std::string package = fixture_bytes("zembra-0.9.3.tar.gz");
  for (const char* name : {"zembra-0.9.3.tar.gz.minisig", "zembra-0.9.3.tar.gz.legacy.minisig"}) {
    std::string text = fixture_bytes(name);
    auto signature = read_minisign_signature(text);
    ASSERT_TRUE(signature.has_value()) << name;
    // Only the legacy file is read as not prehashed.
    EXPECT_EQ(signature->prehashed, std::string_view(name).find("legacy") == std::string_view::npos);
    EXPECT_TRUE(verify(package, text).has_value()) << name;
  }
}

TEST(Minisign, a_changed_package_comment_or_key_is_refused) {
  std::string package = fixture_bytes("zembra-0.9.3.tar.gz");
  std::string text = fixture_bytes("zembra-0.9.3.tar.gz.minisig");

  std::string flipped = package;
  // Flipping the lowest bit of the middle byte is enough to break the match.
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_EQ(verify(flipped, text).error(), "the package's signature does not match it");

  std::string comment = text;
  // The replacement has the same 12 characters, so only the trusted comment's content changes, not
  // the file's layout.
  comment.replace(comment.find("zembra 0.9.3"), 12, "zembra 9.9.9");
  EXPECT_EQ(verify(package, comment).error(), "the signature's trusted comment does not match it");

  auto signature = read_minisign_signature(text);
  ASSERT_TRUE(signature.has_value());
  MinisignKey other = test_key();
  // id[0] is printed last: 04 xor FF gives FB. So the given key reads 28AF309FD2428AFB, while the
  // signature names 28AF309FD2428A04.
  other.id[0] ^= 0xFF;
  EXPECT_EQ(verify_minisign(package, *signature, other).error(),
            "the package was signed with another key (28AF309FD2428A04, not 28AF309FD2428AFB)");
}

TEST(Minisign, our_test_signer_agrees_with_minisign) {
  TestSigner signer;
  std::string data = "some bytes\n";
  EXPECT_TRUE(verify(data, signer.sign(data, true)).has_value());
  EXPECT_TRUE(verify(data, signer.sign(data, false)).has_value());
  // The same comment and form give the same signature minisign made (Ed25519 signatures are deterministic).
  std::string package = fixture_bytes("zembra-0.9.3.tar.gz");
  // The third argument is the trusted comment, the same text the fixture carries.
  EXPECT_EQ(signer.sign(package, true, "zembra 0.9.3"), fixture_bytes("zembra-0.9.3.tar.gz.minisig"));
}

TEST(Minisign, malformed_signature_files_are_refused) {
  TestSigner signer;
  std::string good = signer.sign("x");
  std::string crlf;
  // Each newline becomes CR LF, and the reader must still accept the file.
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify("x", crlf).has_value());

  // Drops everything up to and including the first line, the untrusted comment.
  std::string no_untrusted = good.substr(good.find('\n') + 1);
  std::string wrong_algorithm = good;
  wrong_algorithm.replace(wrong_algorithm.find("\nRU") + 1, 2, "Rk");  // "ED" becomes "FD"
  // The refused cases are an empty file, one without its untrusted comment, one with the four
  // lines but only a few bytes in each data line, and one naming another algorithm.
  for (const auto& bad : {std::string(), no_untrusted, std::string("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"),
                          wrong_algorithm}) {
    EXPECT_FALSE(read_minisign_signature(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zembra
