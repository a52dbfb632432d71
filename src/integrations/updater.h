// The updater: the app keeps itself up to date from the maker's online service. A check reads the update
// manifest (<service>/updates/latest.json), a download fetches the version's package and checks its minisign
// signature against the key this build carries, and an install unpacks it beside the running version and
// restarts into it (update_package.h). Nothing downloaded runs unless its signature checks out, and a failed
// update leaves the working version in place.
//
// Three callers: the hourly check loop (installs when the user is not busy), the forced update that the squad
// feed starts when the service asks this installation to update (installs once no clip job and no game runs),
// and the front end's commands (update_commands.h).
//
// The manifest:
//   {"version": "0.9.3", "notes": "…" (optional), "pub_date": "…" (optional),
//    "platforms": {"linux-x86_64": {"url": "https://…/zembra-0.9.3.tar.gz",
//                                   "signature": "<base64 of the package's .minisig file>"}}}
// An update is a version strictly newer than the running one, compared by its dot-separated numbers.
//
// Lock order: UpdateState's slots each have their own lock, held only to copy, replace or take the content; they
// are never held together, and none is held across a request, a check or an install. The install lock (one for
// the process) is held across an install and across the clean-up of old versions, so neither sees the other's
// half-done work; no slot's lock is taken while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.h"
#include "common/json.h"
#include "common/result.h"
#include "common/spawn.h"
#include "core/app_state.h"
#include "integrations/minisign.h"
#include "online/http_client.h"
#include "platform/desktop.h"

namespace zembra {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kUpdateMarkerName = "auto-updated";
// A package larger than this is refused while it downloads (it goes to a file piece by piece, never whole into
// memory).
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxManifestBytes = 1 << 20;

// ---- Records ----

// What the front end sees of an update.
struct UpdateSummary {
  std::string version;
  std::optional<std::string> notes;
  // False where this copy cannot update itself (installed some other way): the front end then offers no install
  // and tells the user to update the way they installed it.
  bool can_install = true;
  bool operator==(const UpdateSummary&) const = default;
};
// {"version": …, "notes": … or null, "can_install": …}, in this order.
json::Json write_update_summary(const UpdateSummary& summary);

// The update a check found: the manifest's entry for this platform.
struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the package's minisign signature file, as text
  bool operator==(const Update&) const = default;
};
UpdateSummary summary_of(const Update& update);

// A downloaded package whose signature has been checked: a file without a name in the install root, gone once
// the last holder lets it go.
struct UpdatePackage {
  std::string version;
  std::shared_ptr<const proc::UniqueFd> file;
  MinisignHash digest{};  // its BLAKE2b-512
};

// A package that failed its signature or its install in this run: the update it came with and its digest (none
// when it was refused before it was downloaded), what it failed for and with. Bytes refused for their signature
// are refused only under that signature (the manifest may correct it); bytes whose program did not start are
// refused under any.
enum class FailedFor { Signature, Install };
struct FailedUpdate {
  Update update;
  std::optional<MinisignHash> digest;
  FailedFor failed_for = FailedFor::Install;
  std::string error;
};

struct UpdateState {
  Guarded<std::optional<Update>> update;            // the update the last check stored
  Guarded<std::optional<UpdatePackage>> downloaded;  // the package waiting to be installed
  // The last package that failed: the same update offered again fails the same way without a new download.
  Guarded<std::optional<FailedUpdate>> failed;
  // The last version the automatic paths found and could not install here (no install root): logged once.
  Guarded<std::string> offered_only;
};

// Takes the waiting package out of its slot (which is left empty): whoever takes it installs it.
std::optional<UpdatePackage> take_downloaded(UpdateState& state);

// The app's one update state and forced-update flag, created empty.
UpdateState& update_state();
// Set by the squad feed when it starts a forced update (only when it was clear), cleared when that update ends.
std::atomic<bool>& forced_update_started();

// ---- Versions and the manifest ----

// The dot-separated numbers of a version ("0.9.3" → 0, 9, 3); none for anything else.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view version);
// Whether `candidate` is strictly newer; missing trailing numbers count as 0 ("1.0" equals "1.0.0").
bool version_is_newer(std::string_view candidate, std::string_view running);

// Where a package or the manifest may come from: https, or in test builds an http address on this machine.
bool update_url_allowed(std::string_view url, bool loopback_http);

// The update the manifest offers over `running`, none when it offers nothing newer.
Result<std::optional<Update>> read_update_manifest(std::string_view text, std::string_view running,
                                                   bool loopback_http);

// ---- What the updater works with ----

struct UpdaterConfig {
  std::string endpoint;          // the manifest's address
  std::string public_key;        // base64 of the minisign public-key file (152 characters)
  std::string running_version;
  bool loopback_http = false;    // test builds only
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// One GET. The updater sends no login token and reads no cookies.
struct UpdateRequest {
  std::string url;
  std::string accept;          // the Accept header
  std::uint64_t max_bytes = 0;  // a longer body fails the request (the connection is dropped as soon as it is seen)
  // When set, a 2xx reply's body is handed here piece by piece as it arrives instead of being kept in the reply;
  // false ends the request (which then fails).
  std::function<bool(std::string_view piece)> on_body;
  // Below this the request fails with "the transfer was too slow": a manifest keeps a command's pace, a package
  // the pace of a large file.
  http::MinRate min_rate = http::kInteractiveRate;
};
struct UpdateReply {
  long status = 0;   // the HTTP status
  std::string body;  // read whole for a 2xx status unless on_body took it; may be empty otherwise
};
// Fails with a sentence when no reply came (no connection, a time-out, a body over max_bytes).
using UpdateGet = std::function<Result<UpdateReply>(const UpdateRequest&)>;

struct UpdateTimings {
  std::chrono::seconds first_check{20};
  std::chrono::seconds period{3600};
  std::chrono::seconds idle_test{60};
  int idle_tests = 60;
  std::chrono::seconds forced_idle_test{30};
  int forced_idle_tests = 1440;
};

// The updater's ways out of the process; the app's defaults come from app_update_services.
struct UpdateServices {
  UpdateGet get;
  // Waits this long; false when the waiting task is to end instead (the app's tasks never end).
  std::function<bool(std::chrono::seconds)> wait;
  std::function<std::vector<std::string>()> running_games;
  std::function<std::optional<WindowView>()> main_window;  // none: there is no main window
  // Stops the instant replay; whether it was meant to run.
  std::function<bool()> stop_replay;
  // Starts it again after an install that failed.
  std::function<void()> start_replay;
  // The root of the install the updates go to (its writability is tested by the updater).
  std::function<Result<std::filesystem::path>()> install_root;
  // Replaces the process with the installed program; only returns on failure (tests: returns at once).
  std::function<Result<void>(const std::filesystem::path& program)> restart;
};

struct Updater {
  App app;
  UpdaterConfig config;
  UpdateServices services;
  UpdateTimings timings;
  UpdateState* state = &update_state();
};

// This build's configuration for a service at `service_url` (its base address).
UpdaterConfig app_updater_config(std::string_view service_url);
// The app's own services around `get`: real waits, the game tracker, the main window, the replay, the install
// root of the running program and a restart by exec.
UpdateServices app_update_services(App app, UpdateGet get);
// The app's GET: the online client's (its user agent and time-outs, no login token, no redirects followed).
Result<UpdateReply> fetch_over_https(const UpdateRequest& request);

// The app's updater, registered once at start-up; none before (the commands then answer that updates are not
// available).
void register_app_updater(std::shared_ptr<const Updater> updater);
std::shared_ptr<const Updater> app_updater();

// ---- The updater's steps ----

// "Building the updater": the configuration must hold a usable key and an allowed manifest address.
Result<void> updater_ready(const UpdaterConfig& config);
// Reads the manifest; the update it offers, none when nothing newer. Stores nothing.
Result<std::optional<Update>> fetch_update(const Updater& updater);

// The install root, when the app may change it; otherwise a sentence for the user.
Result<std::filesystem::path> usable_install_root(const Updater& updater);
// The summary of an update for the front end, with whether this copy can install it; why it cannot (its paths)
// goes to the log, once per version.
UpdateSummary offer_of(const Updater& updater, const Update& update);

// The error this very update (the same manifest entry) failed with earlier in this run, if it did.
std::optional<std::string> earlier_failure(const Updater& updater, const Update& update);

// Checks the manifest and stores what it found (emptying the slot when it found nothing); "update-available" is
// sent for an update found.
Result<std::optional<UpdateSummary>> check_update(const Updater& updater);
// Downloads the stored update's package into a file in the install root unless the package for that version is
// already held, and checks its signature (which must name the update's version). An update whose package failed
// before in this run fails the same way at once.
Result<void> download_update(const Updater& updater);
// Tests the install root, then stops the replay, checks the signature again, installs and restarts. Returns only
// on failure (or, in tests, after the restart seam returned); the automatic paths then start the replay again if
// it ran before.
enum class AfterFailedInstall { ReplayStaysOff, RestartReplay };
Result<void> install_downloaded_update(const Updater& updater, Update update, UpdatePackage package,
                                       AfterFailedInstall after = AfterFailedInstall::ReplayStaysOff);
void emit_update_progress(const Updater& updater, std::string_view phase);

// Removes the version folders that an earlier update left (update_package.h), under the install lock.
void remove_previous_versions(const Updater& updater);

// Whether the user counts as busy: a clip job, a running game, or (for the check loop) the main window visible,
// not minimized and focused.
enum class WindowRule { Counts, Ignored };
bool user_is_busy(const Updater& updater, WindowRule window);

// The hourly check (first after 20 s); never ends in the app. Removes the version folders that an earlier
// update left, once this version has started.
void update_check_loop(const Updater& updater);
// One attempt of an update the service asked for; clears forced_update_started when it ends.
void forced_update_task(const Updater& updater);

// Runs the check loop on a thread of its own.
void start_update_check_loop(std::shared_ptr<const Updater> updater);
// Starts a forced update unless one runs (forced_update_started is swapped here); false when one already ran.
bool start_forced_update(std::shared_ptr<const Updater> updater);

}  // namespace zembra
