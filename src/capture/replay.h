// Switching the instant replay on and off, and telling the tray and the front end whether it runs.
//
// Starts and stops take turns on AppState.replay_control for their whole length, so two overlapping starts can
// never both start an FFmpeg (the later one finds the slot filled), and a stop never races a start. Lock order:
// replay_control, then the AppState part locks one at a time (recorder, then its buffer; encoder, last_error,
// paused_for, then the game cache). No AppState lock is held while FFmpeg starts or stops, except the recorder
// slot by the supervisor, which therefore never starts a recorder while it holds that slot.
//
// Saves and the status never take the slot: they read the recorder's footage (AppState.footage, set and cleared
// with the slot, inside its lock), so a stop that holds the slot for seconds holds neither up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/recorder.h"
#include "common/result.h"
#include "core/app_state.h"

namespace zembra {

struct RecorderStatus {
  bool recording = false;
  std::optional<std::string> encoder;
  std::string error;
  std::uint32_t buffer_mb = 0;
  std::optional<std::string> paused_for;
  std::optional<std::string> game;
  // Whole seconds of video a save would cut from now, so the window can tell how far back a clip reaches.
  std::uint32_t buffer_seconds = 0;
  bool operator==(const RecorderStatus&) const = default;
};

inline constexpr std::string_view kTrayTurnOn = "Turn on instant replay";
inline constexpr std::string_view kTrayTurnOff = "Turn off instant replay";
inline constexpr std::string_view kStartFailedTitle = "Couldn't turn on instant replay";

// The tray item: stops a running replay, else starts one and notifies a failure.
void toggle_replay(App app);

// Marks the replay as meant to run and starts it unless it runs or is paused for a game. A failure is stored as
// the last error, clears the mark and is returned.
Result<void> start_replay(App app);

// Clears the mark, stops the recorder if one runs, refreshes the tray and the status.
void stop_replay(App app);

// Stops the running recorder and starts a new one with the current settings, in one turn, so a save meanwhile
// hears that the replay is restarting rather than off. Nothing of the old recording is kept. A start failure is
// returned as start_replay returns it.
Result<void> restart_replay(App app);

// Whether a successful start clears the last error. The supervisor's restart after FFmpeg died keeps it until
// the new recorder has produced video, so a recorder that dies at once never looks healthy.
enum class LastError { Clear, KeepUntilVideo };

// start_replay for a caller that already holds AppState.replay_control (`control` proves it).
Result<void> start_replay_locked(App app, const std::unique_lock<std::mutex>& control,
                                 LastError last_error = LastError::Clear);

// Puts a recorder in the slot (none: empties it), and its footage where saves and the status read it.
void fill_recorder_slot(App app, RecorderPtr recorder);
// Takes the recorder out of the slot held by `slot`, and its footage with it.
RecorderPtr take_recorder(App app, Guarded<RecorderPtr>::Locked& slot);

// Footage: the running recorder's (AppState.footage) and, after a failure, the one the supervisor kept
// (AppState.kept_footage) until the recorder that replaced the failed one has a whole chunk of its own.

// Whether the footage holds a whole chunk (RAM) or segment (disk) that starts on a keyframe.
bool footage_has_chunk(const ReplayFootage& footage);
// Whole seconds of video the footage holds (a disk segment counts as the second it covers).
std::uint32_t footage_seconds(const ReplayFootage& footage);
// What a save cuts from now: the running recorder's footage once it has a whole chunk, else the kept one, else
// the running recorder's (still empty); none when no recorder runs and nothing is kept.
std::shared_ptr<ReplayFootage> footage_to_cut(App app);
// Keeps what a stopped, failed recorder holds while its replacement starts: its RAM buffer, or its segments
// moved out of the buffer folder (which the next start empties). Footage without a whole chunk is not worth it:
// whatever was kept before stays.
void keep_footage(App app, const std::shared_ptr<ReplayFootage>& footage);
// Lets the kept footage go (and its segments, on disk).
void drop_kept_footage(App app);
// Where a failed disk recorder's segments are kept: beside the buffer folder.
std::filesystem::path kept_segments_dir(const std::filesystem::path& buffer_dir);

// Sets the stop flag and joins the audio threads, asks FFmpeg to finish (SIGINT), kills it when it has not
// ended 2 s later, joins the RAM reader and logs "[recorder] stopped".
void stop_recorder(Recorder recorder);

// Reads the footage and the state's small parts only, never the recorder slot, so it does not wait for anything
// a save, a trim or a recorder start or stop holds: the window asks for it on its main thread.
RecorderStatus build_status(App app);
// Compact JSON with the keys recording, encoder, error, buffer_mb, paused_for, game, buffer_seconds in this order.
std::string serialize_status(const RecorderStatus& status);
// Sets the tray text from the status and sends the "status" event.
void refresh_status(App app);

// Command bodies: `start_recording` replies null or the start's sentence, `stop_recording` null, `get_status`
// the status JSON.
Result<void> start_recording(App app);
void stop_recording(App app);
std::string get_status(App app);

}  // namespace zembra
