// The sound server through libpulse: one main loop and one context per connection. A connection's loop either
// runs on a thread of its own (every call into the library is then made under the loop's lock), or is pumped
// by its owner's thread, which runs it while it waits for an answer and when it pumps. Waits are bounded by a
// timer on the loop, so a server that stops answering cannot hold a capture thread (and with it the recorder's
// stop) for ever.
#include "platform/audio.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

namespace zembra::audio {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kServerLimit = 5s;

// Each handle of the library is released here and nowhere else.
struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct PlainMainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopFree>;
using PlainMainloopPtr = std::unique_ptr<pa_mainloop, PlainMainloopFree>;
using ContextPtr = std::unique_ptr<pa_context, ContextUnref>;
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

}  // namespace

class Connection {
 public:
  MainloopPtr threaded;    // a loop with its own thread, or
  PlainMainloopPtr plain;  // a loop its owner pumps
  ContextPtr context;
  bool loop_running = false;
  std::function<void()> changed;  // the watch's callback, on the loop's thread

  ~Connection() {
    if (loop_running) {
      lock();
      if (context) {
        pa_context_set_state_callback(context.get(), nullptr, nullptr);
        pa_context_set_subscribe_callback(context.get(), nullptr, nullptr);
        pa_context_disconnect(context.get());
      }
      unlock();
      if (threaded) pa_threaded_mainloop_stop(threaded.get());
    }
    context.reset();
    threaded.reset();
    plain.reset();
  }

  pa_context* ctx() { return context.get(); }
  pa_mainloop_api* api() {
    return threaded ? pa_threaded_mainloop_get_api(threaded.get()) : pa_mainloop_get_api(plain.get());
  }
  void lock() {
    if (threaded) pa_threaded_mainloop_lock(threaded.get());
  }
  void unlock() {
    if (threaded) pa_threaded_mainloop_unlock(threaded.get());
  }
  // Tells a waiting caller that something happened (a pumped loop's waiter is running the loop itself).
  void signal() {
    if (threaded) pa_threaded_mainloop_signal(threaded.get(), 0);
  }
  // With the lock held: until something happens.
  void wait() {
    if (threaded) pa_threaded_mainloop_wait(threaded.get());
    else pa_mainloop_iterate(plain.get(), 1, nullptr);
  }
};

namespace {

class LoopLock {
 public:
  explicit LoopLock(Connection* c) : c_(c) { c_->lock(); }
  ~LoopLock() { c_->unlock(); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  Connection* c_;
};

std::string context_error(pa_context* c) { return pa_strerror(pa_context_errno(c)); }

bool context_good(pa_context* c) { return PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); }

void signal_loop(Connection* c) { c->signal(); }

struct Timer {
  Connection* loop;
  bool fired = false;
};

// With the loop's lock held: waits until done(), the limit, or the context's failure. Returns done().
template <class Done>
bool wait_locked(Connection& c, Done done, std::chrono::milliseconds limit = kServerLimit) {
  Timer timer{&c};
  auto usec = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  pa_time_event* event = pa_context_rttime_new(
      c.ctx(), pa_rtclock_now() + usec,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* t = static_cast<Timer*>(userdata);
        t->fired = true;
        t->loop->signal();
      },
      &timer);
  while (!done() && !timer.fired && context_good(c.ctx())) c.wait();
  if (event) c.api()->time_free(event);
  return done();
}

// With the loop's lock held: waits for an operation whose callback sets `done`. On a time-out or a failed
// connection the operation is cancelled, so its callback can no longer touch the caller's frame.
Result<void> finish_operation(Connection& c, pa_operation* raw, const bool& done, std::string_view what) {
  if (!raw) return fail(fmt::format("{} failed: {}", what, context_error(c.ctx())));
  OperationPtr op(raw);
  if (wait_locked(c, [&] { return done; })) return {};
  pa_operation_cancel(op.get());
  if (!context_good(c.ctx())) return fail(fmt::format("{} failed: {}", what, context_error(c.ctx())));
  return fail(fmt::format("{} failed: the sound server did not answer", what));
}

struct SourceEntry {
  std::string name;
  std::string description;
  bool monitor = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct SourceQuery {
  Connection* loop;
  std::vector<SourceEntry> list = {};
  bool done = false;
  bool failed = false;
};

void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* q = static_cast<SourceQuery*>(userdata);
  if (eol != 0) {
    q->failed = eol < 0;
    q->done = true;
    signal_loop(q->loop);
    return;
  }
  q->list.push_back(SourceEntry{
      .name = info->name ? info->name : "",
      .description = info->description ? info->description : "",
      .monitor = info->monitor_of_sink != PA_INVALID_INDEX,
      .spec = info->sample_spec,
      .map = info->channel_map,
  });
}

Result<std::vector<SourceEntry>> list_sources_locked(Connection& c) {
  SourceQuery q{&c};
  TRY_VOID(finish_operation(c, pa_context_get_source_info_list(c.ctx(), on_source_info, &q), q.done,
                            "listing the sound sources"));
  if (q.failed) return fail(fmt::format("listing the sound sources failed: {}", context_error(c.ctx())));
  return std::move(q.list);
}

Result<SourceEntry> source_by_name_locked(Connection& c, const std::string& name) {
  SourceQuery q{&c};
  TRY_VOID(finish_operation(c, pa_context_get_source_info_by_name(c.ctx(), name.c_str(), on_source_info, &q),
                            q.done, "reading the sound source"));
  if (q.failed || q.list.empty()) return fail(fmt::format("no sound source named {}", name));
  return std::move(q.list.front());
}

struct ServerQuery {
  Connection* loop;
  std::string default_source = {};
  bool done = false;
};

Result<std::string> default_source_name_locked(Connection& c) {
  ServerQuery q{&c};
  auto on_info = [](pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<ServerQuery*>(userdata);
    if (info && info->default_source_name) q->default_source = info->default_source_name;
    q->done = true;
    signal_loop(q->loop);
  };
  TRY_VOID(finish_operation(c, pa_context_get_server_info(c.ctx(), on_info, &q), q.done,
                            "reading the sound server's defaults"));
  return std::move(q.default_source);
}

struct SuccessQuery {
  Connection* loop;
  bool done = false;
  bool ok = false;
};

void on_context_success(pa_context*, int success, void* userdata) {
  auto* q = static_cast<SuccessQuery*>(userdata);
  q->ok = success != 0;
  q->done = true;
  signal_loop(q->loop);
}

void on_stream_success(pa_stream*, int success, void* userdata) {
  auto* q = static_cast<SuccessQuery*>(userdata);
  q->ok = success != 0;
  q->done = true;
  signal_loop(q->loop);
}

// With the loop's lock held: connects a record stream and waits until it runs or fails.
Result<void> connect_record_locked(Connection& c, pa_stream* s, const char* device, const pa_buffer_attr& attr,
                                   pa_stream_flags_t flags) {
  if (pa_stream_connect_record(s, device, &attr, flags) < 0)
    return fail(fmt::format("could not open the recording stream: {}", context_error(c.ctx())));
  auto settled = [&] { return pa_stream_get_state(s) != PA_STREAM_CREATING; };
  if (!wait_locked(c, settled)) return fail("could not open the recording stream: the sound server did not answer");
  if (pa_stream_get_state(s) != PA_STREAM_READY)
    return fail(fmt::format("could not open the recording stream: {}", context_error(c.ctx())));
  return {};
}

// Reads everything the stream holds; holes (data lost by the server) are dropped, never waited for.
template <class Fn>
void drain_stream(pa_stream* s, Fn&& take) {
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    if (data) take(std::span(static_cast<const std::uint8_t*>(data), bytes));
    pa_stream_drop(s);
  }
}

// Recording streams take fragments of a size of our choosing, stay on their device, and keep their timing
// information current (see CaptureTiming).
constexpr auto kRecordFlags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                             PA_STREAM_AUTO_TIMING_UPDATE);

// No data for this long: the stream paused (or this thread was held up), so timing taken before may count the
// pause as sound.
constexpr auto kFlowGap = 250ms;

// How far from its arrival a fragment's sound can plausibly have been captured: the server's buffering (and a
// capture thread held up on a busy machine) puts it earlier, an output's latency (for its monitor) a little
// later. A stamp outside says nothing true of the sound, and one far back would have the mixer drop every fragment
// of the source as too old. Both ways of stamping keep within it: a source stamped now one way, now the other,
// would jump about its place.
constexpr auto kCapturedBeforeArrival = 2s;
constexpr auto kCapturedAfterArrival = 1s;

std::chrono::microseconds usec(pa_usec_t u) { return std::chrono::microseconds(static_cast<std::int64_t>(u)); }

timeval wall_now() {
  timeval tv{};
  pa_gettimeofday(&tv);
  return tv;
}

// With the loop's lock held: has the server take the stream's timing now and waits for it, so that the first
// fragment can be placed by it.
void take_timing_locked(Connection& c, pa_stream* s) {
  SuccessQuery q{&c};
  (void)finish_operation(c, pa_stream_update_timing_info(s, on_stream_success, &q), q.done, "reading the timing");
}

// When the newest sample read from a recording stream was captured; for the monitor of an output, when the
// output plays it (an output mixes ahead of playing, so its monitor hands on sound before it is heard).
//
// The time a fragment reaches this process says little on a busy machine: it lags by however long the server
// and this thread waited to be scheduled, and a monitor's sound comes early by the output's latency, which the
// server raises under load. The stream's timing information says it exactly: at `timestamp` the server had
// `write_index` bytes written for the stream, the newest of them `source_usec` behind the device (less the
// output's `sink_usec` ahead, for a monitor), and every byte up to `read_index` (the end of what was read) lies
// that many bytes' time from there. That holds while the stream flows; after a pause, until timing taken after
// it comes (it is asked for at once), a fragment is placed by its arrival.
class CaptureTiming {
 public:
  // Timing taken before `started` is not this stream's.
  void started() { fresh_after_ = wall_now(); }

  // In the read callback, after reading all there is.
  SampleTime on_data(pa_stream* s) {
    auto now = SampleTime::clock::now();
    if (last_data_ && now - *last_data_ > kFlowGap) {
      fresh_after_ = wall_now();
      if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
    }
    last_data_ = now;
    if (auto exact = from_timing(s, now)) return *exact;
    return arrival(s, now);
  }

 private:
  std::optional<SampleTime> last_data_;
  timeval fresh_after_{};  // timing taken before this may count a pause as sound

  std::optional<SampleTime> from_timing(pa_stream* s, SampleTime now) const {
    const pa_timing_info* t = pa_stream_get_timing_info(s);
    if (!t || t->read_index_corrupt || t->write_index_corrupt) return std::nullopt;
    if (pa_timeval_cmp(&t->timestamp, &fresh_after_) < 0) return std::nullopt;
    const double bytes_per_second = static_cast<double>(pa_bytes_per_second(pa_stream_get_sample_spec(s)));
    if (bytes_per_second <= 0) return std::nullopt;
    // How long before the timing was taken the newest sample read was captured (negative: after).
    auto queued = std::chrono::duration<double>(static_cast<double>(t->write_index - t->read_index) / bytes_per_second);
    auto before = std::chrono::duration_cast<SampleTime::duration>(queued) + usec(t->source_usec) - usec(t->sink_usec);
    // The timestamp is the system clock's; its age is the same on the steady clock.
    timeval wall = wall_now();
    auto age = pa_timeval_cmp(&wall, &t->timestamp) >= 0 ? usec(pa_timeval_diff(&wall, &t->timestamp))
                                                         : -usec(pa_timeval_diff(&wall, &t->timestamp));
    SampleTime captured = now - age - before;
    // Timing that puts the sound far from its arrival is not this stream's flow (a clock step, a lost update).
    if (captured > now + kCapturedAfterArrival || captured < now - kCapturedBeforeArrival) return std::nullopt;
    return captured;
  }

  // The fragment's arrival, corrected by the stream's last known latencies as far as they are plausible.
  static SampleTime arrival(pa_stream* s, SampleTime now) {
    const pa_timing_info* t = pa_stream_get_timing_info(s);
    if (!t) return now;
    SampleTime corrected = now - usec(t->source_usec) + usec(t->sink_usec);
    return std::clamp(corrected, now - kCapturedBeforeArrival, now + kCapturedAfterArrival);
  }
};

class PulseInputStream final : public InputStream {
 public:
  std::shared_ptr<Connection> connection;
  StreamPtr stream;
  InputCallbacks callbacks;
  bool running = false;         // errors are reported only once the stream was built
  bool error_reported = false;
  std::vector<std::uint8_t> fragment;  // one fragment, reused
  CaptureTiming timing;

  ~PulseInputStream() override {
    if (!stream) return;
    LoopLock lock(connection.get());
    detach();
  }

  void detach() {
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_overflow_callback(stream.get(), nullptr, nullptr);
    pa_stream_disconnect(stream.get());
    stream.reset();
  }

  Result<void> start() override {
    LoopLock lock(connection.get());
    SuccessQuery q{connection.get()};
    TRY_VOID(finish_operation(*connection, pa_stream_cork(stream.get(), 0, on_stream_success, &q), q.done,
                              "starting the recording stream"));
    if (!q.ok) return fail(fmt::format("starting the recording stream failed: {}", context_error(connection->ctx())));
    timing.started();
    take_timing_locked(*connection, stream.get());
    return {};
  }

  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    self->fragment.clear();
    drain_stream(s, [&](std::span<const std::uint8_t> bytes) {
      self->fragment.insert(self->fragment.end(), bytes.begin(), bytes.end());
    });
    if (!self->fragment.empty()) self->callbacks.data(self->fragment, self->timing.on_data(s));
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    signal_loop(self->connection.get());
    auto state = pa_stream_get_state(s);
    if (!self->running || self->error_reported) return;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->error_reported = true;
      self->callbacks.error(StreamError{StreamErrorKind::Other, context_error(self->connection->ctx())});
    }
  }

  static void on_overflow(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseInputStream*>(userdata);
    if (self->running) self->callbacks.error(StreamError{StreamErrorKind::DataGap, "data lost"});
  }
};

class PulsePlaybackCapture final : public PlaybackCapture {
 public:
  std::shared_ptr<Connection> connection;
  StreamPtr stream;
  PlaybackCallbacks callbacks;
  bool running = false;  // the end is reported only once the stream was connected
  bool end_reported = false;
  CaptureTiming timing;
  std::vector<float> floats;          // one fragment, reused
  std::vector<std::uint8_t> partial;  // the start of a float split between two fragments

  ~PulsePlaybackCapture() override {
    if (!stream) return;
    LoopLock lock(connection.get());
    detach();
  }

  void detach() {
    pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
    pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
    pa_stream_disconnect(stream.get());
    stream.reset();
  }

  bool ended() override {
    LoopLock lock(connection.get());
    return pa_stream_get_state(stream.get()) != PA_STREAM_READY;
  }

  void decode(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (!partial.empty() || bytes.size() < sizeof(float)) {
        std::size_t take = std::min(sizeof(float) - partial.size(), bytes.size());
        partial.insert(partial.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (partial.size() == sizeof(float)) {
          float v;
          std::memcpy(&v, partial.data(), sizeof v);
          floats.push_back(v);
          partial.clear();
        }
        continue;
      }
      std::size_t whole = bytes.size() / sizeof(float);
      std::size_t at = floats.size();
      floats.resize(at + whole);
      std::memcpy(floats.data() + at, bytes.data(), whole * sizeof(float));
      bytes = bytes.subspan(whole * sizeof(float));
    }
  }

  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulsePlaybackCapture*>(userdata);
    self->floats.clear();
    drain_stream(s, [&](std::span<const std::uint8_t> bytes) { self->decode(bytes); });
    if (!self->floats.empty()) self->callbacks.samples(self->floats, self->timing.on_data(s));
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulsePlaybackCapture*>(userdata);
    signal_loop(self->connection.get());
    if (!self->running || self->end_reported || pa_stream_get_state(s) == PA_STREAM_READY) return;
    self->end_reported = true;
    if (self->callbacks.ended) self->callbacks.ended();
  }
};

}  // namespace

namespace {

// Connects `c`, whose loop is made, and waits until the server answers.
Result<std::shared_ptr<Connection>> connect_on(std::shared_ptr<Connection> c) {
  c->context.reset(pa_context_new(c->api(), "Zembra!"));
  if (!c->context) return fail("could not connect to the sound server: no context");
  pa_context_set_state_callback(
      c->ctx(),
      [](pa_context* ctx, void* userdata) {
        auto* conn = static_cast<Connection*>(userdata);
        signal_loop(conn);
        // A watcher learns of a lost server at once, not at its next look.
        if (!context_good(ctx) && conn->changed) conn->changed();
      },
      c.get());
  if (pa_context_connect(c->ctx(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(fmt::format("could not connect to the sound server: {}", context_error(c->ctx())));
  if (c->threaded && pa_threaded_mainloop_start(c->threaded.get()) < 0)
    return fail("could not connect to the sound server: no thread");
  c->loop_running = true;
  LoopLock lock(c.get());
  auto ready = [&] { return pa_context_get_state(c->ctx()) == PA_CONTEXT_READY; };
  if (!wait_locked(*c, ready)) {
    if (!context_good(c->ctx()))
      return fail(fmt::format("could not connect to the sound server: {}", context_error(c->ctx())));
    return fail("could not connect to the sound server: it did not answer");
  }
  return c;
}

}  // namespace

Result<std::shared_ptr<Connection>> connect() {
  auto c = std::make_shared<Connection>();
  c->threaded.reset(pa_threaded_mainloop_new());
  if (!c->threaded) return fail("could not connect to the sound server: no main loop");
  return connect_on(std::move(c));
}

Result<std::shared_ptr<Connection>> connect_pumped() {
  auto c = std::make_shared<Connection>();
  c->plain.reset(pa_mainloop_new());
  if (!c->plain) return fail("could not connect to the sound server: no main loop");
  return connect_on(std::move(c));
}

void pump(Connection& c) {
  if (!c.plain) return;
  while (pa_mainloop_iterate(c.plain.get(), 0, nullptr) > 0) {
  }
}

std::optional<std::string> connection_failure(Connection& c) {
  LoopLock lock(&c);
  if (context_good(c.ctx())) return std::nullopt;
  return fmt::format("lost the sound server: {}", context_error(c.ctx()));
}

Result<std::vector<InputDevice>> input_devices(Connection& c) {
  LoopLock lock(&c);
  auto sources = TRY(list_sources_locked(c));
  std::vector<InputDevice> out;
  for (auto& s : sources)
    if (!s.monitor) out.push_back(InputDevice{std::move(s.name), std::move(s.description)});
  return out;
}

Result<std::optional<InputDevice>> default_input(Connection& c) {
  LoopLock lock(&c);
  std::string name = TRY(default_source_name_locked(c));
  auto sources = TRY(list_sources_locked(c));
  const SourceEntry* first_input = nullptr;
  for (const auto& s : sources) {
    if (s.monitor) continue;
    if (s.name == name) return std::optional(InputDevice{s.name, s.description});
    if (!first_input) first_input = &s;
  }
  if (!first_input) return std::optional<InputDevice>{};
  return std::optional(InputDevice{first_input->name, first_input->description});
}

Result<StreamFormat> input_format(Connection& c, const std::string& raw_id) {
  LoopLock lock(&c);
  auto source = TRY(source_by_name_locked(c, raw_id));
  StreamFormat f{.format = SampleFormat::F32, .rate = source.spec.rate, .channels = source.spec.channels};
  switch (source.spec.format) {
    case PA_SAMPLE_U8: f.format = SampleFormat::U8; break;
    case PA_SAMPLE_S16NE: f.format = SampleFormat::I16; break;
    case PA_SAMPLE_S32NE: f.format = SampleFormat::I32; break;
    default: f.format = SampleFormat::F32; break;  // float as is; every other format converted by the server
  }
  return f;
}

Result<std::unique_ptr<InputStream>> build_input_stream(const std::shared_ptr<Connection>& connection,
                                                        const std::string& raw_id, const StreamFormat& format,
                                                        InputCallbacks callbacks) {
  auto out = std::make_unique<PulseInputStream>();
  out->connection = connection;
  out->callbacks = std::move(callbacks);
  Connection& c = *connection;
  LoopLock lock(&c);

  pa_sample_spec spec{};
  switch (format.format) {
    case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32NE; break;
    case SampleFormat::U8: spec.format = PA_SAMPLE_U8; break;
    case SampleFormat::I16: spec.format = PA_SAMPLE_S16NE; break;
    case SampleFormat::I32: spec.format = PA_SAMPLE_S32NE; break;
  }
  spec.rate = format.rate;
  spec.channels = static_cast<std::uint8_t>(format.channels);
  if (!pa_sample_spec_valid(&spec)) return fail("could not open the recording stream: invalid sample format");
  // The device's own channel order, so that its first two channels arrive first.
  auto source = TRY(source_by_name_locked(c, raw_id));
  pa_channel_map map{};
  if (source.map.channels == spec.channels) map = source.map;
  else pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

  out->stream.reset(pa_stream_new(c.ctx(), "Microphone", &spec, &map));
  if (!out->stream) return fail(fmt::format("could not open the recording stream: {}", context_error(c.ctx())));
  pa_stream* s = out->stream.get();
  pa_stream_set_read_callback(s, PulseInputStream::on_read, out.get());
  pa_stream_set_state_callback(s, PulseInputStream::on_state, out.get());
  pa_stream_set_overflow_callback(s, PulseInputStream::on_overflow, out.get());

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * 1000, &spec));
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | kRecordFlags);
  if (auto r = connect_record_locked(c, s, raw_id.c_str(), attr, flags); !r) {
    out->detach();
    return std::unexpected(std::move(r).error());
  }
  out->running = true;
  return std::unique_ptr<InputStream>(std::move(out));
}

Result<std::vector<PlaybackStream>> playback_streams(Connection& c) {
  struct Query {
    Connection* loop;
    std::vector<PlaybackStream> list = {};
    bool done = false;
    bool failed = false;
  } q{&c};
  auto on_info = [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (eol != 0) {
      q->failed = eol < 0;
      q->done = true;
      signal_loop(q->loop);
      return;
    }
    const char* pid = info->proplist ? pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID) : nullptr;
    q->list.push_back(PlaybackStream{info->index, pid ? pid : "", info->corked != 0});
  };
  LoopLock lock(&c);
  TRY_VOID(finish_operation(c, pa_context_get_sink_input_info_list(c.ctx(), on_info, &q), q.done,
                            "listing the playback streams"));
  if (q.failed) return fail(fmt::format("listing the playback streams failed: {}", context_error(c.ctx())));
  return std::move(q.list);
}

Result<void> watch(Connection& c, Watch what, std::function<void()> changed) {
  LoopLock lock(&c);
  c.changed = std::move(changed);
  pa_context_set_subscribe_callback(
      c.ctx(),
      [](pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
        auto* conn = static_cast<Connection*>(userdata);
        if (conn->changed) conn->changed();
      },
      &c);
  auto mask = what == Watch::PlaybackStreams
                  ? PA_SUBSCRIPTION_MASK_SINK_INPUT
                  : static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
  SuccessQuery q{&c};
  TRY_VOID(finish_operation(c, pa_context_subscribe(c.ctx(), mask, on_context_success, &q), q.done,
                            "watching the sound server"));
  if (!q.ok) return fail(fmt::format("watching the sound server failed: {}", context_error(c.ctx())));
  return {};
}

Result<std::unique_ptr<PlaybackCapture>> capture_playback_stream(const std::shared_ptr<Connection>& connection,
                                                                 std::uint32_t stream_index,
                                                                 PlaybackCallbacks callbacks) {
  auto out = std::make_unique<PulsePlaybackCapture>();
  out->connection = connection;
  out->callbacks = std::move(callbacks);
  Connection& c = *connection;
  LoopLock lock(&c);

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_channel_map map{};
  pa_channel_map_init_stereo(&map);
  out->stream.reset(pa_stream_new(c.ctx(), "Application capture", &spec, &map));
  if (!out->stream) return fail(fmt::format("could not open the capture stream: {}", context_error(c.ctx())));
  pa_stream* s = out->stream.get();
  if (pa_stream_set_monitor_stream(s, stream_index) < 0)
    return fail(fmt::format("could not open the capture stream: {}", context_error(c.ctx())));
  pa_stream_set_read_callback(s, PulsePlaybackCapture::on_read, out.get());
  pa_stream_set_state_callback(s, PulsePlaybackCapture::on_state, out.get());

  // Fragments of a size of our choosing: with the server's default buffering a monitor delivers in bursts of
  // seconds.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * 1000, &spec));
  // No device: the server takes the monitor of whichever output the stream plays on now.
  out->timing.started();
  if (auto r = connect_record_locked(c, s, nullptr, attr, kRecordFlags); !r) {
    out->detach();
    return std::unexpected(std::move(r).error());
  }
  take_timing_locked(c, s);
  out->running = true;
  return std::unique_ptr<PlaybackCapture>(std::move(out));
}

}  // namespace zembra::audio
