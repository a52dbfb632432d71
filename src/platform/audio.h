// The sound server as the capture engine sees it: input devices, playback streams, and streams that record
// either. On Linux this is the PulseAudio protocol (PulseAudio itself or PipeWire's pulse server).
//
// Every call may block for a round trip to the server (each is bounded by a few seconds). Stream callbacks run
// on the connection's own thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zembra::audio {

enum class SampleFormat { F32, U8, I16, I32 };

// The size of the fragments recording streams ask the server for. The recording is written well after it is
// played (see capture/mixer.h), so fragments can be large; each one wakes the app once.
inline constexpr std::uint32_t kFragmentMs = 100;

struct StreamFormat {
  SampleFormat format = SampleFormat::F32;
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
};

// A capture device that is not a monitor of an output.
struct InputDevice {
  std::string raw_id;  // the server's name for it
  std::string name;    // its description, for people
};

// One stream an application plays.
struct PlaybackStream {
  std::uint32_t index = 0;
  std::string process_id;  // the client's own "application.process.id" (unverified), "" when absent
  bool corked = false;     // paused: plays nothing now
};

enum class StreamErrorKind { DataGap, Other };
struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::string text;
};

class Connection;

// A connection with its own thread. "could not connect to the sound server: ..." when there is none.
Result<std::shared_ptr<Connection>> connect();

// A connection without a thread: nothing of it happens (no stream is read, no callback runs) until its owner
// pumps it, or waits for an answer in one of the calls below. A stream's fragments then wake the owner once per
// pump instead of once each: the server hands a monitor what an output mixes as often as the output mixes,
// every few milliseconds for an application with a small buffer. Every use must come from the owner's thread.
Result<std::shared_ptr<Connection>> connect_pumped();

// Runs everything that has arrived on a pumped connection, callbacks included, and returns; the server keeps
// what arrives meanwhile. Does nothing on a connection with its own thread.
void pump(Connection& connection);

// The text of the connection's failure once it has failed (the server went away), else none.
std::optional<std::string> connection_failure(Connection& connection);

// Input devices in the server's order, monitors left out.
Result<std::vector<InputDevice>> input_devices(Connection& connection);

// The default input: the server's default source unless that is a monitor (a bare output-only server names its
// output's monitor), then the first input device. None when there is no input device.
Result<std::optional<InputDevice>> default_input(Connection& connection);

// The device's own rate and channel count, and its sample format when it is one the capture converts itself,
// else 32-bit float (then the server converts).
Result<StreamFormat> input_format(Connection& connection, const std::string& raw_id);

// A recording stream, built paused; destroying it stops it and no callback runs after that.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

// When the newest sample of a fragment was captured (for the sound of an output, when the output plays it), as
// the sound server's own timing tells, whatever delayed the fragment on its way.
using SampleTime = std::chrono::steady_clock::time_point;

struct InputCallbacks {
  // Interleaved samples in the stream's format, one fragment at a time.
  std::function<void(std::span<const std::uint8_t>, SampleTime newest)> data;
  std::function<void(const StreamError&)> error;
};

// Records device `raw_id` in `format` in fragments of about kFragmentMs. The stream ends with an error when the
// device goes away (it is never moved to another device).
Result<std::unique_ptr<InputStream>> build_input_stream(const std::shared_ptr<Connection>& connection,
                                                        const std::string& raw_id, const StreamFormat& format,
                                                        InputCallbacks callbacks);

// Playback streams in the server's order.
Result<std::vector<PlaybackStream>> playback_streams(Connection& connection);

enum class Watch { PlaybackStreams, InputDevices };

// Calls `changed` (on the connection's thread) whenever something of `what` appears, changes or ends: playback
// streams, or input devices and the default input. It is also called when the connection fails. One watch per
// connection; a second replaces the first.
Result<void> watch(Connection& connection, Watch what, std::function<void()> changed);

// What one playback stream plays, as 48 kHz stereo 32-bit float, delivered in fragments of about kFragmentMs.
class PlaybackCapture {
 public:
  virtual ~PlaybackCapture() = default;
  // The stream has ended (the playback stream is gone or moved, or the server failed).
  virtual bool ended() = 0;
};

struct PlaybackCallbacks {
  // Each fragment as it arrives (gaps are skipped).
  std::function<void(std::span<const float>, SampleTime newest)> samples;
  std::function<void()> ended;  // once, when the stream ends
};

// Both callbacks run on the connection's thread; none runs once the capture is destroyed.
Result<std::unique_ptr<PlaybackCapture>> capture_playback_stream(const std::shared_ptr<Connection>& connection,
                                                                 std::uint32_t stream_index,
                                                                 PlaybackCallbacks callbacks);

}  // namespace zembra::audio
