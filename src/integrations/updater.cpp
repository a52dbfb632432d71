/*
 * Finds, downloads and installs a newer version of the running program. A check reads a JSON
 * manifest from the update endpoint and stores the newer Update, if any, in the shared
 * UpdateState. A download streams that version's package into a file in the install root, capped
 * in size, and checks its minisign signature. An install takes the stored Update and the waiting
 * package, unpacks them and replaces this process with the new program. Each slot of UpdateState
 * is locked on its own, and install_mutex keeps installs and the removal of old version folders
 * apart. A periodic loop and a one-off forced task run these steps on detached threads.
 */
#include "integrations/updater.h"

#include <unistd.h>

#include <cerrno>
#include <expected>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "build_config.h"
#include "capture/replay.h"
#include "common/files.h"
#include "core/busy_jobs.h"
#include "core/events.h"
#include "core/log.h"
#include "games/game_tracker.h"
#include "integrations/minisign.h"
#include "integrations/update_package.h"
#include "online/http_client.h"

namespace zembra {

namespace fs = std::filesystem;
using json::Json;

namespace {

// Only 2xx counts as success; a 304 or an unfollowed redirect is a failure here.
bool status_ok(long status) { return status >= 200 && status < 300; }

// "404 Not Found", as HTTP clients print a status.
std::string status_text(long status) {
  // Example: 404 gives "404 Not Found"; a status not in the table, such as 418, goes through
  // default and comes back as just "418".
  std::string_view reason;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: return std::to_string(status);
  }
  return fmt::format("{} {}", status, reason);
}

// ---- The manifest ----

struct Manifest {
  // Every field is optional so that, after the record reader runs, read_manifest can tell a
  // missing field from a present one.
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<Json> platforms;
};

Result<void> read_manifest_version(Manifest& m, const Json& v) {
  // A value that is not a string, such as null or a number, fails the whole manifest.
  m.version = TRY(json::read_string(v));
  return {};
}
Result<void> read_manifest_notes(Manifest& m, const Json& v) {
  // A null value leaves notes empty instead of failing.
  m.notes = TRY(json::read_optional<std::string>(v, json::read_string));
  return {};
}
// The date is read only so that a value of the wrong type fails the manifest; its value is
// dropped.
Result<void> read_manifest_date(Manifest&, const Json& v) {
  TRY(json::read_optional<std::string>(v, json::read_string));
  return {};
}
Result<void> read_manifest_platforms(Manifest& m, const Json& v) {
  // The map is kept raw: only the entry for kUpdatePlatform is parsed later, so entries for other
  // platforms, whatever their shape, do not fail the manifest.
  if (!v.is_object()) return fail(json::invalid_type(v, "a map"));
  m.platforms = v;
  return {};
}
constexpr json::Field<Manifest> kManifestFields[] = {
    {"version", read_manifest_version},
    {"notes", read_manifest_notes},
    {"pub_date", read_manifest_date},
    {"platforms", read_manifest_platforms},
};

struct PlatformEntry {
  // Both are optional so that read_platform_entry can report which required key is absent.
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
Result<void> read_entry_url(PlatformEntry& e, const Json& v) {
  e.url = TRY(json::read_string(v));
  return {};
}
Result<void> read_entry_signature(PlatformEntry& e, const Json& v) {
  e.signature = TRY(json::read_string(v));
  return {};
}
constexpr json::Field<PlatformEntry> kEntryFields[] = {
    {"url", read_entry_url},
    {"signature", read_entry_signature},
};

// Every item is scanned instead of looking the name up once, so that two entries under this
// platform's name are refused rather than one being picked silently.
Result<PlatformEntry> read_platform_entry(const Json& platforms) {
  const Json* found = nullptr;
  for (const auto& [name, entry] : platforms.items()) {
    if (name != kUpdatePlatform) continue;
    if (found) return fail(json::duplicate_field(kUpdatePlatform));
    found = &entry;
  }
  if (!found) return fail(fmt::format("it offers no package for {}", kUpdatePlatform));
  auto entry = TRY(json::read_record<PlatformEntry>(*found, "struct Platform", kEntryFields, {}));
  if (!entry.url) return fail(json::missing_field("url"));
  if (!entry.signature) return fail(json::missing_field("signature"));
  return entry;
}

// The order matters: a manifest whose version is not newer returns an empty optional before
// platforms are looked at, so it is not an error even when it has no entry for this platform.
// Example: running 1.2, manifest 1.2.0 gives no update.
Result<std::optional<Update>> read_manifest(std::string_view text, std::string_view running, bool loopback_http) {
  auto value = TRY(json::parse_text(text));
  auto manifest = TRY(json::read_record<Manifest>(value, "struct Manifest", kManifestFields, {}));
  if (!manifest.version) return fail(json::missing_field("version"));
  if (!parse_version(*manifest.version)) return fail(fmt::format("\"{}\" is not a version", *manifest.version));
  if (!version_is_newer(*manifest.version, running)) return std::optional<Update>();
  if (!manifest.platforms) return fail(json::missing_field("platforms"));
  auto entry = TRY(read_platform_entry(*manifest.platforms));
  // The package address is checked here and again in fetch_package, before anything is downloaded.
  if (!update_url_allowed(*entry.url, loopback_http)) return fail("its package address does not use https");
  // The signature arrives as base64 text and is kept as raw bytes in the Update.
  auto signature = decode_base64(*entry.signature);
  if (!signature) return fail("its signature is not base64 text");
  return Update{*manifest.version, manifest.notes, *entry.url, std::move(*signature)};
}

// ---- Steps ----

Result<MinisignKey> updater_key(const UpdaterConfig& config) {
  // Each step that needs the key fails here, before any network request, when the build has no
  // key, an unreadable key or an endpoint that update_url_allowed refuses.
  if (config.public_key.empty()) return fail("This build of Zembra! has no update key");
  auto key = read_update_key(config.public_key);
  if (!key) return fail("The update key of this build is not a minisign public key");
  if (!update_url_allowed(config.endpoint, config.loopback_http)) {
    return fail("The update address of this build does not use https");
  }
  return key;
}

// One mutex for the whole process, shared by install_downloaded_update and
// remove_previous_versions, so old folders are never removed while a package is being unpacked.
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The signature of the update's package, which must name the update's version in its trusted comment: an older
// signed package served under a newer version number would otherwise be installed (a rollback).
Result<MinisignSignature> signature_for(const Update& update) {
  auto signature = read_minisign_signature(update.signature);
  if (!signature) return fail("the update's signature could not be read");
  // The trusted comment binds the signature to the version string; without this check a valid
  // signature for another version would pass.
  if (!trusted_comment_names(*signature, update.version)) {
    return fail(fmt::format("the package offered as version {} was signed for another version", update.version));
  }
  return signature;
}

// Whether a failure is refused decides whether download_update remembers it; digest is set only
// when the bytes were hashed before the refusal.
struct DownloadFailure {
  std::string text;
  bool refused = false;  // the package itself was refused (its signature), not the way to it
  std::optional<MinisignHash> digest;
};
using Download = std::expected<UpdatePackage, DownloadFailure>;

// The way to the package failed (the next attempt may go through).
std::unexpected<DownloadFailure> broke(std::string text) {
  // Broken downloads are not remembered, so the next round tries again.
  return std::unexpected(DownloadFailure{std::move(text), false, std::nullopt});
}
// The package itself was refused.
std::unexpected<DownloadFailure> refused(std::string text, std::optional<MinisignHash> digest = std::nullopt) {
  return std::unexpected(DownloadFailure{std::move(text), true, digest});
}

// write can take fewer bytes than asked; the loop resends the rest. Example: 10 bytes with 4
// written leaves 6 for the next pass. A write cut off by a signal (EINTR) is retried.
Result<void> write_all(int fd, std::string_view piece) {
  while (!piece.empty()) {
    ssize_t written = ::write(fd, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return fail(files::os_error(errno));
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The package goes piece by piece into a file in the install root (memory stays flat whatever its size, up to
// the cap), and its signature is checked from there.
Download fetch_package(const Updater& updater, const Update& update, const fs::path& root) {
  // Key, address and signature are checked before the file is made, so a bad build or a signature
  // for another version costs no download.
  auto key = updater_key(updater.config);
  if (!key) return broke(key.error());
  if (!update_url_allowed(update.url, updater.config.loopback_http)) {
    return broke("the package address does not use https");
  }
  auto signature = signature_for(update);
  if (!signature) return refused(signature.error());
  auto file = create_package_file(root);
  if (!file) return broke(file.error());

  // The cap covers bytes handed to the callback plus any body the service returns at the end.
  const std::uint64_t limit = updater.config.max_package_bytes;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string write_error;
  // Returning false stops the transfer. Example: limit 100, 90 received, a 20-byte piece gives 110
  // > 100, so too_large is set and none of that piece is written.
  UpdateRequest request{update.url, "application/octet-stream", limit, [&](std::string_view piece) {
    if (received + piece.size() > limit) {
      too_large = true;
      return false;
    }
    received += piece.size();
    auto written = write_all(file->get(), piece);
    // The write error is kept so that it is reported instead of the service's own error for the
    // stopped transfer.
    if (!written) write_error = written.error();
    return written.has_value();
  }};
  request.min_rate = http::kLargeFileRate;
  auto reply = updater.services.get(request);
  // These flags are checked before the reply, because a transfer the callback stopped also comes
  // back as a failed reply, and the specific cause must win.
  if (too_large) return broke(fmt::format("the package is larger than {} bytes", limit));
  if (!write_error.empty()) {
    return broke(fmt::format("the update could not be saved in {}: {}", root.string(), write_error));
  }
  if (!reply) return broke(reply.error());
  if (!status_ok(reply->status)) {
    return broke(fmt::format("Download request failed with status: {}", status_text(reply->status)));
  }
  // A service that ignores the piece-by-piece hand-over still counts against the cap and lands in the file.
  if (!reply->body.empty()) {
    if (received + reply->body.size() > limit) {
      return broke(fmt::format("the package is larger than {} bytes", limit));
    }
    if (auto written = write_all(file->get(), reply->body); !written) {
      return broke(written.error());
    }
  }
  // The hash is taken from the file on disk; it also goes with a refusal, so failed_with_digest
  // can match the same bytes later.
  auto digest = minisign_hash_file(file->get());
  if (!digest) return broke(digest.error());
  if (auto verified = verify_minisign_file(file->get(), *digest, *signature, *key); !verified) {
    return refused(verified.error(), *digest);
  }
  // The descriptor is shared through a pointer to const, so copies of the package all use one open
  // file, which stays open as long as any copy does.
  return UpdatePackage{update.version, std::make_shared<const proc::UniqueFd>(std::move(*file)), *digest};
}

// The program that starts once the package is in place.
Result<fs::path> install_verified(const Updater& updater, const fs::path& root, const Update& update,
                                  const UpdatePackage& package) {
  // The key and the signature are checked again at install time, from the same file, against the
  // Update being installed; the package may be held under another Update than the one it was
  // downloaded for.
  auto key = TRY(updater_key(updater.config));
  // A package without a file, or whose descriptor is no longer valid, cannot be installed.
  if (!package.file || !*package.file) return fail("the downloaded package is gone");
  auto signature = TRY(signature_for(update));
  auto digest = TRY(minisign_hash_file(package.file->get()));
  TRY_VOID(verify_minisign_file(package.file->get(), digest, signature, key));
  // install_package reads the file whatever its offset, so hashing just before does not need a
  // rewind here.
  TRY_VOID(install_package(root, update.version, package.file->get()));
  // The program is reached through the current link, which install_package has just pointed at the
  // new version.
  return root / "current" / kInstalledProgram;
}

void remember_failure(const Updater& updater, const Update& update, std::optional<MinisignHash> digest,
                      FailedFor failed_for, const std::string& error) {
  // The slot holds one failure; a new one replaces the one before.
  updater.state->failed.set(FailedUpdate{update, digest, failed_for, error});
}

// The error of a package with these bytes that failed earlier in this run, if it is to fail again: bytes whose
// install failed always, bytes refused for their signature only under the same signature.
std::optional<std::string> failed_with_digest(const Updater& updater, const Update& update,
                                              const MinisignHash& digest) {
  // Example: the same bytes refused for their signature under a manifest with a new signature pass
  // again, but bytes whose install failed fail again whatever the manifest says.
  return updater.state->failed.with_locked([&](const std::optional<FailedUpdate>& failed) -> std::optional<std::string> {
    if (!failed || failed->digest != digest) return std::nullopt;
    if (failed->failed_for == FailedFor::Signature && failed->update.signature != update.signature) {
      return std::nullopt;
    }
    return failed->error;
  });
}

// Without an install the app may change, the automatic paths only offer the update ("update-available" has gone
// out with the check): downloading it, let alone stopping the replay for it, would be for nothing.
void note_offered_only(const Updater& updater, const std::string& version, const std::string& why) {
  // offered_only holds the last version logged, so the line is written once per version and not on
  // every round.
  bool first = updater.state->offered_only.with_locked([&](std::string& logged) {
    if (logged == version) return false;
    logged = version;
    return true;
  });
  if (first) log_fmt("[updates] {} available; {}", version, why);
}

bool package_waiting(const Updater& updater) {
  // True while a downloaded package waits in the slot and no path has taken it.
  return updater.state->downloaded.with_locked([](const std::optional<UpdatePackage>& slot) { return slot.has_value(); });
}

// The marker tells the next start that this update came without the user asking; failures do not stop it.
void write_marker(const Updater& updater, const std::string& version) {
  (void)files::write_file_atomic(updater.app.state.data_dir / std::string(kUpdateMarkerName), version);
}

// Errors are ignored, so a marker that does not exist is not a failure.
void remove_marker(const Updater& updater) {
  std::error_code ec;
  fs::remove(updater.app.state.data_dir / std::string(kUpdateMarkerName), ec);
}

// Both automatic paths: the stored update and the waiting package, the marker, the install; a failed install
// takes the marker away again, so the next start does not take the old version for an automatic update.
void install_automatically(const Updater& updater, bool versions_must_match) {
  // The package is taken even when the function then returns, so a package of another version than
  // the stored update is dropped and downloaded again on a later round.
  auto update = updater.state->update.copy();
  auto package = take_downloaded(*updater.state);
  if (!update || !package) return;
  if (versions_must_match && package->version != update->version) return;
  // The marker goes out before the install because a successful install replaces this process and
  // never returns here.
  write_marker(updater, update->version);
  auto installed = install_downloaded_update(updater, std::move(*update), std::move(*package),
                                            AfterFailedInstall::RestartReplay);
  if (!installed) {
    log_fmt("[updates] {}", installed.error());
    remove_marker(updater);
  }
}

// The reasons wait_for_idle stops waiting: an idle moment, tests used up, nothing left to install,
// or services.wait asking to stop.
enum class Idle { Now, GaveUp, NothingToInstall, Stopped };

// Tests up to `tests` times, `period` apart, for a moment in which the user is not busy.
Idle wait_for_idle(const Updater& updater, WindowRule window, std::chrono::seconds period, int tests,
                   bool needs_package) {
  // Example with tests 3: busy, wait, busy, wait, busy, wait, then GaveUp without a fourth test.
  // With tests at 0 or below, ++waited never equals it, so only idleness, a taken package or a
  // stop ends the loop.
  for (int waited = 0;;) {
    if (needs_package && !package_waiting(updater)) return Idle::NothingToInstall;
    if (!user_is_busy(updater, window)) return Idle::Now;
    if (!updater.services.wait(period)) return Idle::Stopped;
    if (++waited == tests) return Idle::GaveUp;
  }
}

// What the check loop does after a round: sleep for its period, run again at once, or end.
enum class Next { Wait, CheckNow, Stop };

// One pass of the check loop: check, download, wait for an idle moment, install.
Next update_check_round(const Updater& updater) {
  // A failed check is only logged; the loop tries again after its period.
  auto found = check_update(updater);
  if (!found) {
    log_fmt("[updates] {}", found.error());
    return Next::Wait;
  }
  if (!*found) return Next::Wait;
  // The install root is checked before downloading, so a program outside an install that can
  // update itself never downloads a package.
  if (auto root = usable_install_root(updater); !root) {
    note_offered_only(updater, (*found)->version, root.error());
    return Next::Wait;
  }
  log_fmt("[updates] {} available", (*found)->version);
  if (auto downloaded = download_update(updater); !downloaded) {
    log_fmt("[updates] {}", downloaded.error());
    return Next::Wait;
  }
  const auto& t = updater.timings;
  // With needs_package true, waiting ends as soon as another path, such as the Install button, has
  // taken the package.
  switch (wait_for_idle(updater, WindowRule::Counts, t.idle_test, t.idle_tests, true)) {
    case Idle::Stopped: return Next::Stop;
    case Idle::Now: install_automatically(updater, true); break;
    case Idle::GaveUp:
    case Idle::NothingToInstall: break;
  }
  // A package still waiting means the user stayed busy: check again at once, and start waiting over.
  return package_waiting(updater) ? Next::CheckNow : Next::Wait;
}

// Guards the pointer that registered_updater returns; both register_app_updater and app_updater
// take it before touching that pointer.
std::mutex registry_mutex;
std::shared_ptr<const Updater>& registered_updater() {
  static std::shared_ptr<const Updater> updater;
  return updater;
}

}  // namespace

json::Json write_update_summary(const UpdateSummary& summary) {
  // Missing notes are written as JSON null, not left out.
  Json out = Json::object();
  out["version"] = summary.version;
  out["notes"] = summary.notes ? Json(*summary.notes) : Json(nullptr);
  out["can_install"] = summary.can_install;
  return out;
}

// can_install keeps the default UpdateSummary gives it; offer_of clears it when the install root
// cannot be used.
UpdateSummary summary_of(const Update& update) { return {update.version, update.notes}; }

std::optional<UpdatePackage> take_downloaded(UpdateState& state) {
  // The exchange leaves the slot empty under the lock, so of two paths taking at the same time
  // only one gets the package.
  return state.downloaded.with_locked(
      [](std::optional<UpdatePackage>& slot) { return std::exchange(slot, std::nullopt); });
}

UpdateState& update_state() {
  // A function-local static is built once on first use, and the language makes that first use safe
  // from several threads.
  static UpdateState state;
  return state;
}

std::atomic<bool>& forced_update_started() {
  // Set by start_forced_update and cleared by forced_update_task on every exit, so only one forced
  // update runs at a time.
  static std::atomic<bool> started{false};
  return started;
}

// Dot-separated decimal parts, each 1 to 18 digits, so number * 10 + digit stays below 2^64.
// Example: "1.10.3" gives {1, 10, 3}; "1..2", "1.", "v1" and "1.2-rc" give nullopt.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view version) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    std::size_t end = version.find('.');
    std::string_view part = version.substr(0, end);
    if (part.empty() || part.size() > 18) return std::nullopt;
    std::uint64_t number = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    parts.push_back(number);
    if (end == std::string_view::npos) return parts;
    version.remove_prefix(end + 1);
  }
}

bool version_is_newer(std::string_view candidate, std::string_view running) {
  auto a = parse_version(candidate);
  auto b = parse_version(running);
  if (!a || !b) return false;
  std::size_t n = std::max(a->size(), b->size());
  a->resize(n, 0);
  b->resize(n, 0);
  return *a > *b;
}

bool update_url_allowed(std::string_view url, bool loopback_http) { return http::secure_url(url, loopback_http); }

Result<std::optional<Update>> read_update_manifest(std::string_view text, std::string_view running,
                                                   bool loopback_http) {
  // Any manifest error gets the same prefix, so the log says which reply was bad.
  auto update = read_manifest(text, running, loopback_http);
  if (!update) return fail("the update manifest could not be read: " + update.error());
  return update;
}

// Trailing slashes are removed from the service address before the update path is appended.
UpdaterConfig app_updater_config(std::string_view service_url) {
  UpdaterConfig config;
  std::string base(service_url);
  while (base.ends_with('/')) base.pop_back();
  config.endpoint = base + std::string(build::kUpdatePath);
  config.public_key = std::string(build::kUpdatePublicKey);
  config.running_version = std::string(build::kVersion);
  config.loopback_http = build::kTestBridge;
  return config;
}

Result<UpdateReply> fetch_over_https(const UpdateRequest& request) {
  http::Request get;
  get.url = request.url;
  get.min_rate = request.min_rate;
  if (!request.accept.empty()) get.headers.push_back("Accept: " + request.accept);
  UpdateReply reply;
  long status = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool stopped = false;
  // The status is kept as soon as the head arrives, so the body callback can tell an error reply
  // from a good one.
  get.on_head = [&](const http::Head& head) {
    status = head.status;
    return true;
  };
  get.on_body = [&](std::string_view chunk) {
    // A max_bytes of 0 means no cap.
    if (request.max_bytes != 0 && received + chunk.size() > request.max_bytes) {
      too_large = true;
      return false;
    }
    received += chunk.size();
    // With a taker for the body, an error reply's body is not wanted at all.
    if (!request.on_body) reply.body.append(chunk);
    else if (status_ok(status) && !request.on_body(chunk)) stopped = true;
    return !stopped;
  };
  auto sent = http::send(get);
  // The cap and a stop by the taker are checked before the send result, since both end the
  // transfer with a failed send.
  if (too_large) return fail(fmt::format("the download is larger than {} bytes", request.max_bytes));
  if (stopped) return fail("the download was stopped");
  if (!sent) return fail(sent.error().description);
  // A reply that ended early, or went below min_rate, is never passed on as complete.
  if (!sent->body_complete) {
    return fail(sent->too_slow ? std::string(http::kTooSlow) : "the download broke off before its end");
  }
  reply.status = sent->status;
  return reply;
}

UpdateServices app_update_services(App app, UpdateGet get) {
  UpdateServices s;
  s.get = std::move(get);
  // This wait never reports a stop, so the loops run for the life of the process.
  s.wait = [](std::chrono::seconds period) {
    std::this_thread::sleep_for(period);
    return true;
  };
  s.running_games = [] { return running_games(); };
  s.main_window = [app] { return app.desktop.window_view("main"); };
  s.stop_replay = [app] {
    // Whether the replay was on is read before it is stopped, so a failed automatic install can
    // start it again.
    bool wanted = app.state.starting.load();
    stop_replay(app);
    return wanted;
  };
  s.start_replay = [app] {
    if (auto started = start_replay(app); !started) {
      log_fmt("[updates] the instant replay could not start again: {}", started.error());
    }
  };
  // The root is derived from the running program's own path, links resolved.
  s.install_root = []() -> Result<fs::path> { return find_install_root(TRY(running_executable())); };
  s.restart = [](const fs::path& program) { return restart_into(program); };
  return s;
}

void register_app_updater(std::shared_ptr<const Updater> updater) {
  std::lock_guard guard(registry_mutex);
  registered_updater() = std::move(updater);
}

std::shared_ptr<const Updater> app_updater() {
  std::lock_guard guard(registry_mutex);
  return registered_updater();
}

Result<void> updater_ready(const UpdaterConfig& config) {
  TRY(updater_key(config));
  return {};
}

Result<std::optional<Update>> fetch_update(const Updater& updater) {
  const UpdaterConfig& config = updater.config;
  // No body callback is given, so the manifest body is collected into the reply, capped at
  // kMaxManifestBytes.
  auto reply = TRY(updater.services.get({config.endpoint, "application/json", kMaxManifestBytes, nullptr}));
  if (!status_ok(reply.status)) {
    return fail(fmt::format("the update server answered with status {}", status_text(reply.status)));
  }
  return read_update_manifest(reply.body, config.running_version, config.loopback_http);
}

Result<fs::path> usable_install_root(const Updater& updater) {
  fs::path root = TRY(updater.services.install_root());
  TRY_VOID(check_install_root_writable(root));
  return root;
}

UpdateSummary offer_of(const Updater& updater, const Update& update) {
  UpdateSummary summary = summary_of(update);
  // The update is still offered, but marked as one the app cannot install itself.
  if (auto root = usable_install_root(updater); !root) {
    summary.can_install = false;
    note_offered_only(updater, update.version, root.error());
  }
  return summary;
}

std::optional<std::string> earlier_failure(const Updater& updater, const Update& update) {
  return updater.state->failed.with_locked([&](const std::optional<FailedUpdate>& failed) -> std::optional<std::string> {
    // Matches only when the remembered Update compares equal to this one, so a changed manifest
    // gets a new attempt.
    if (failed && failed->update == update) return failed->error;
    return std::nullopt;
  });
}

Result<std::optional<UpdateSummary>> check_update(const Updater& updater) {
  TRY_VOID(updater_ready(updater.config));
  auto found = fetch_update(updater);
  if (!found) return fail("Could not check for updates: " + found.error());
  // An empty result is stored as well, so a check that finds nothing newer clears an update found
  // earlier.
  updater.state->update.set(*found);
  if (!*found) return std::optional<UpdateSummary>();
  UpdateSummary summary = offer_of(updater, **found);
  // The event goes out for every newer version found, also when can_install is false.
  updater.app.desktop.emit(events::kUpdateAvailable, json::dump_compact(write_update_summary(summary)));
  return summary;
}

Result<void> download_update(const Updater& updater) {
  auto update = updater.state->update.copy();
  if (!update) return {};
  // A package already held for this version is not downloaded again.
  bool held = updater.state->downloaded.with_locked(
      [&](const std::optional<UpdatePackage>& slot) { return slot && slot->version == update->version; });
  if (held) return {};
  // An Update that failed before fails at once with the same text, without a new download.
  if (auto earlier = earlier_failure(updater, *update)) return fail(*earlier);
  auto root = usable_install_root(updater);
  if (!root) return fail("Install failed: " + root.error());
  log_fmt("[updates] downloading {}", update->version);
  auto package = fetch_package(updater, *update, *root);
  if (!package) {
    std::string text = "Download failed: " + package.error().text;
    if (package.error().refused) {
      remember_failure(updater, *update, package.error().digest, FailedFor::Signature, text);
    }
    return fail(text);
  }
  // The same bytes under a changed manifest fail as they did, unless they failed for a signature it changed.
  if (auto earlier = failed_with_digest(updater, *update, package->digest)) return fail(*earlier);
  // Setting the slot replaces a package held for another version.
  updater.state->downloaded.set(std::move(*package));
  return {};
}

Result<void> install_downloaded_update(const Updater& updater, Update update, UpdatePackage package,
                                       AfterFailedInstall after) {
  log_fmt("[updates] installing {}", update.version);
  // Where the app cannot update itself, the replay is not stopped for nothing.
  auto root = usable_install_root(updater);
  if (!root) return fail("Install failed: " + root.error());
  // Stopped before the install so nothing in use belongs to the old version when the process is
  // replaced.
  const bool replay_was_on = updater.services.stop_replay();
  emit_update_progress(updater, "installing");
  Result<void> restarted;
  {
    // Only unpacking and restarting are locked; a successful restart replaces the process and does
    // not return.
    std::lock_guard install(install_mutex());
    auto program = install_verified(updater, *root, update, package);
    restarted = program ? updater.services.restart(*program) : fail(program.error());
  }
  // Reaching here with success is only possible if the restart service returned without replacing
  // the process.
  if (restarted) return {};
  // An automatic install stopped the replay without the user asking: a failure must not leave a silent gap.
  // The user who pressed Install sees the failure and the replay's state, as before.
  if (replay_was_on && after == AfterFailedInstall::RestartReplay) updater.services.start_replay();
  std::string text = "Install failed: " + restarted.error();
  // Remembered with the digest, so the same bytes fail again through failed_with_digest even under
  // a changed manifest.
  remember_failure(updater, update, package.digest, FailedFor::Install, text);
  return fail(text);
}

void emit_update_progress(const Updater& updater, std::string_view phase) {
  // The phase goes out as a JSON string, such as "installing".
  updater.app.desktop.emit(events::kUpdateProgress, json::dump_compact(Json(std::string(phase))));
}

void remove_previous_versions(const Updater& updater) {
  // Without an install root or a known program path there is nothing to keep, so nothing is
  // removed.
  auto root = updater.services.install_root();
  if (!root) return;
  auto running = running_executable();
  if (!running) return;
  // The version that was running before this one keeps its folder until this one has started; an install that
  // runs meanwhile (a forced update at start, the Install button) finishes first.
  std::lock_guard install(install_mutex());
  // The running program is at <root>/versions/<version>/bin/zembra, so two parent steps give
  // versions/<version>, the folder kept.
  remove_old_versions(*root, running->parent_path().parent_path());
}

bool user_is_busy(const Updater& updater, WindowRule window) {
  // Background jobs or any running game make the user busy whatever the window rule.
  if (busy_jobs().load() != 0) return true;
  if (!updater.services.running_games().empty()) return true;
  if (window == WindowRule::Ignored) return false;
  auto view = updater.services.main_window();
  // The main window counts only when it is visible, not minimized and focused; a missing view
  // means not busy.
  return view && view->visible && !view->minimized && view->focused;
}

void update_check_loop(const Updater& updater) {
  // Old version folders are removed only after the first wait, so this version has been running
  // for a while before its predecessor goes.
  if (!updater.services.wait(updater.timings.first_check)) return;
  remove_previous_versions(updater);
  for (;;) {
    Next next = update_check_round(updater);
    if (next == Next::Stop) return;
    // CheckNow starts the next round at once, without the period's wait.
    if (next == Next::Wait && !updater.services.wait(updater.timings.period)) return;
  }
}

void forced_update_task(const Updater& updater) {
  // The destructor clears the flag on every return, including the early ones.
  struct ClearFlag {
    ~ClearFlag() { forced_update_started().store(false); }
  } clear_on_every_exit;
  log_line("[updates] the admin asked for an update");
  auto found = check_update(updater);
  if (!found) {
    log_fmt("[updates] {}", found.error());
    return;
  }
  if (!*found) return;
  if (auto root = usable_install_root(updater); !root) {
    note_offered_only(updater, (*found)->version, root.error());
    return;
  }
  if (auto downloaded = download_update(updater); !downloaded) {
    log_fmt("[updates] {}", downloaded.error());
    return;
  }
  const auto& t = updater.timings;
  // The forced path ignores the window, uses its own timing and does not stop when the package has
  // been taken; install_automatically then finds nothing to do.
  if (wait_for_idle(updater, WindowRule::Ignored, t.forced_idle_test, t.forced_idle_tests, false) != Idle::Now) {
    return;
  }
  // Versions need not match here: the forced path installs whatever package is waiting.
  install_automatically(updater, false);
}

void start_update_check_loop(std::shared_ptr<const Updater> updater) {
  // The thread holds its own copy of the shared pointer, so the Updater lives as long as the loop;
  // thread creation failure is only logged.
  try {
    std::thread([updater] { update_check_loop(*updater); }).detach();
  } catch (const std::system_error& e) {
    log_fmt("[updates] the update check could not start: {}", e.what());
  }
}

bool start_forced_update(std::shared_ptr<const Updater> updater) {
  // exchange returns the previous value, so a second call while a forced update runs returns false
  // and starts nothing.
  if (forced_update_started().exchange(true)) return false;
  try {
    std::thread([updater] { forced_update_task(*updater); }).detach();
  } catch (const std::system_error& e) {
    forced_update_started().store(false);
    log_fmt("[updates] the forced update could not start: {}", e.what());
  }
  return true;
}

}  // namespace zembra
