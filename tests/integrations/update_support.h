// What the updater's tests build packages and signatures with: the test key pair of tests/fixtures/updater, a
// minisign signer over it (libsodium, both forms), gzip-compressed tar archives written with libarchive (any
// entry, hostile ones included), and an update service in memory.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/json.h"
#include "common/spawn.h"
#include "integrations/updater.h"

namespace zembra::testing {

// The folder comes from the ZEMBRA_UPDATE_FIXTURES macro, which must be defined wherever this
// header is compiled; every fixture name below is read relative to it.
inline std::filesystem::path update_fixtures() { return ZEMBRA_UPDATE_FIXTURES; }

// A missing or unreadable fixture records a test failure naming the file and yields an empty
// string, so the calling test goes on and fails at its own checks.
inline std::string fixture_bytes(const std::string& name) {
  auto bytes = files::read_file(update_fixtures() / name);
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes.value_or("");
}

// Standard base64 with padding, the alphabet of minisign's key and signature lines.
inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes, so the string is cut
  // back to the text before it: for three bytes the buffer holds five characters and four remain.
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decoded bytes are never longer than the text, so a buffer of the text's size is enough; it is
// shrunk to the length libsodium reports, and text that fails to decode records a test failure.
inline std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

// The update key as the build carries it.
inline std::string test_update_key() { return base64(fixture_bytes("zembra-test.pub")); }

// Signs as `minisign -S` does with the test key (which has no password).
class TestSigner {
 public:
  TestSigner() {
    // sodium_init returns 1 when libsodium is already set up, so only a negative result is a
    // failure; it must run before any signing.
    EXPECT_GE(sodium_init(), 0);
    std::string text = fixture_bytes("zembra-test.key");
    // Skips the first line of the key file and keeps only the second, the base64 key.
    std::string line = text.substr(text.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    std::string key = unbase64(line);
    // The decoded key must be 158 bytes, and bytes 2 and 3 must be zero, which the message ties to
    // a key without a password. The 8 bytes from offset 54 become the key id each signature
    // carries, and the secret key is copied from offset 62.
    EXPECT_EQ(key.size(), 158u);
    EXPECT_EQ(key.substr(2, 2), std::string(2, '\0')) << "the test key must not have a password";
    key_id_ = key.substr(54, 8);
    std::memcpy(secret_, key.data() + 62, sizeof secret_);
  }

  // A whole .minisig text; `prehashed` gives minisign's default ("ED").
  std::string sign(std::string_view data, bool prehashed = true, std::string trusted_comment = "zembra test") const {
    // With prehashing, the message actually signed is the 64-byte BLAKE2b hash of the data rather
    // than the data itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t size = data.size();
    if (prehashed) {
      crypto_generichash(hash, sizeof hash, message, size, nullptr, 0);
      message = hash;
      size = sizeof hash;
    }
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, message, size, secret_);
    // The signature line is the two-letter tag, the 8-byte key id and the 64-byte signature, 74
    // bytes before base64; the tag tells a verifier whether to hash the data first.
    std::string line = std::string(prehashed ? "ED" : "Ed") + key_id_ +
                       std::string(reinterpret_cast<const char*>(signature), sizeof signature);
    // The global signature covers the data signature followed by the trusted comment, so any
    // change to the comment, such as the version it names, breaks it.
    std::string global_input = std::string(reinterpret_cast<const char*>(signature), sizeof signature) + trusted_comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), secret_);
    // The four lines in minisign's layout; the untrusted comment is fixed text covered by neither
    // signature.
    return "untrusted comment: signature from minisign secret key\n" + base64(line) + "\ntrusted comment: " +
           trusted_comment + "\n" + base64(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }

 private:
  std::string key_id_;
  unsigned char secret_[crypto_sign_SECRETKEYBYTES]{};
};

// One archive entry; `kind` is AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR, or 0 for a hard link to `link`.
struct TarEntry {
  std::string name;
  // Doubles as the switch in make_package: 0 writes a hard link, AE_IFLNK takes its target from
  // `link`, and AE_IFCHR gets a fixed device number.
  unsigned kind = AE_IFREG;
  // Written only for AE_IFREG; every other kind is archived with size 0 and this is ignored.
  std::string content;
  // The symlink target for AE_IFLNK or the hard link target for kind 0; unused for other kinds.
  std::string link;
  // Permission bits only, passed to archive_entry_set_perm.
  unsigned mode = 0644;
};

inline TarEntry tar_file(std::string name, std::string content, unsigned mode = 0644) {
  return {std::move(name), AE_IFREG, std::move(content), "", mode};
}
// The program at bin/zembra, executable, where a version folder keeps it; the default body only
// echoes a line.
inline TarEntry tar_program(std::string content = "#!/bin/sh\necho new\n") {
  return tar_file("bin/zembra", std::move(content), 0755);
}
// The initializer stops before `mode`, so links keep the default 0644.
inline TarEntry tar_link(std::string name, std::string target) { return {std::move(name), AE_IFLNK, "", std::move(target)}; }

// A .tar.gz (pax) of the entries, in memory.
inline std::string make_package(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  // Gzip over restricted pax, which writes plain ustar headers and adds pax extensions only for
  // entries that need them.
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);  // no padding after the compressed stream
  // A captureless lambda made a plain function pointer by unary plus, as libarchive's C callback
  // requires; it appends each block to `out` and reports every byte written.
  auto append = +[](archive*, void* target, const void* buffer, size_t length) -> la_ssize_t {
    static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
  };
  // No open or close callback is given; `out` receives every block and outlives the archive.
  EXPECT_EQ(archive_write_open(a, &out, nullptr, append, nullptr), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A hard link is a regular-file entry with a link target; its size stays 0 below, since only
    // AE_IFREG counts content.
    if (e.kind == 0) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
    } else {
      archive_entry_set_filetype(entry, e.kind);
    }
    archive_entry_set_perm(entry, e.mode);
    if (e.kind == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.kind == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, e.kind == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name;
    // Empty regular files get only a header.
    if (e.kind == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the rest of the gzip stream into `out` through the callback, so the string is
  // complete only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The update service in memory: replies by address, every request kept. A gate holds requests until opened.
class FakeUpdateService {
 public:
  // Replaces any reply for the address. The body sits behind a shared pointer, so a reply already
  // streaming keeps its old body when a test serves a new one.
  void serve(const std::string& url, long status, std::string body) {
    std::lock_guard guard(mutex_);
    replies_[url] = Stored{status, std::make_shared<const std::string>(std::move(body))};
  }
  // From now on requests to the address fail as a lost connection would.
  void unreachable(const std::string& url) {
    std::lock_guard guard(mutex_);
    replies_.erase(url);
  }
  // Opening the gate wakes every request blocked in get().
  void hold_requests(bool held) {
    std::lock_guard guard(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits (up to 30 s) until `count` requests have arrived, held or not.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts arrivals, not recorded requests, so held ones count; returns false if 30 s pass
    // first.
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= count; });
  }
  // Lists only requests that have passed the gate; a held one is counted in arrived_ but is not
  // here yet.
  std::vector<UpdateRequest> requests() {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  std::size_t requests_for(const std::string& url) {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.url == url;
    return n;
  }

  // The lambda keeps `this`, so the service must outlive every Updater built with it. Each call is
  // counted and announced first, then blocks while the gate is held, then is recorded and
  // answered.
  UpdateGet get() {
    return [this](const UpdateRequest& request) -> Result<UpdateReply> {
      std::unique_lock lock(mutex_);
      ++arrived_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      requests_.push_back(request);
      auto it = replies_.find(request.url);
      // An address with no reply fails with the connection message the updater passes on to the
      // user.
      if (it == replies_.end()) return fail("Can't reach the Zembra! server. Check your internet connection.");
      Stored stored = it->second;
      // Requests without a body callback, and every non-2xx status, get the whole body in the
      // reply: a 404 served with "gone" returns {404, "gone"}.
      if (!request.on_body || stored.status < 200 || stored.status >= 300) return UpdateReply{stored.status, *stored.body};
      // As the network hands a body over: in pieces (never copied whole), outside the lock.
      auto on_piece = on_piece_;
      lock.unlock();
      std::string_view rest = *stored.body;
      while (!rest.empty()) {
        // A 48 MiB body goes out as 768 pieces of 64 KiB; a last piece may be shorter.
        std::string_view piece = rest.substr(0, kPieceBytes);
        rest.remove_prefix(piece.size());
        // A callback returning false ends the transfer as a failed request.
        if (!request.on_body(piece)) return fail("the download was stopped");
        if (on_piece) on_piece();
      }
      // A streamed reply carries an empty body; the caller has already seen every byte.
      return UpdateReply{stored.status, ""};
    };
  }

  // Called after every piece of a body handed over piece by piece.
  void after_each_piece(std::function<void()> fn) {
    // get() reads the hook once per request, so a change takes effect from the next request.
    std::lock_guard guard(mutex_);
    on_piece_ = std::move(fn);
  }

  static constexpr std::size_t kPieceBytes = 64 * 1024;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  struct Stored {
    long status = 0;
    std::shared_ptr<const std::string> body;
  };
  // Keyed by the exact address text.
  std::map<std::string, Stored> replies_;
  std::vector<UpdateRequest> requests_;
  // Counts requests entering get(), including ones still held at the gate.
  std::size_t arrived_ = 0;
  bool held_ = false;
  std::function<void()> on_piece_;
};

// The bytes in a file of their own, as a downloaded package is handed to the install.
inline proc::UniqueFd package_file(std::string_view bytes) {
  // An anonymous in-memory file, closed on exec, standing in for the downloaded file the install
  // reads.
  proc::UniqueFd fd(::memfd_create("package", MFD_CLOEXEC));
  EXPECT_TRUE(fd);
  std::size_t at = 0;
  // Loops because write may take fewer bytes than asked; an error or a zero write stops it, and
  // the check below then fails.
  while (at < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + at, bytes.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(at, bytes.size());
  return fd;
}

// The signature field is the whole .minisig text in base64, and the only platform entry is keyed
// by kUpdatePlatform, the one the updater looks up.
inline std::string manifest_json(const std::string& version, const std::optional<std::string>& notes,
                                 const std::string& url, const std::string& signature_text) {
  json::Json entry = json::Json::object();
  entry["url"] = url;
  entry["signature"] = base64(signature_text);
  json::Json m = json::Json::object();
  m["version"] = version;
  // Absent notes are written as JSON null.
  m["notes"] = notes ? json::Json(*notes) : json::Json(nullptr);
  m["pub_date"] = "2026-03-01T10:00:00Z";
  m["platforms"] = json::Json::object();
  m["platforms"][std::string(kUpdatePlatform)] = entry;
  return json::dump_compact(m);
}

}  // namespace zembra::testing
