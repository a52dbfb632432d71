/*
 * Chooses the H.264 encoder that FFmpeg records with, and builds the FFmpeg arguments for it.
 * Render nodes are found by reading each renderD entry's vendor file under a sysfs root.
 * hardware_paths orders the candidates, and probe_encoders runs one short FFmpeg per candidate at
 * the same time, taking the first in list order that exits successfully. resolve_encoder puts
 * three answers in front of the probe: a background re-check's pending kind, the kind cached in
 * AppState, and encoder.json, which is keyed by encoder_environment's text. The chosen path is
 * also kept process-wide so that encoder_path returns the exact Quick Sync or VA-API variant the
 * probe picked.
 */
#include "capture/encoder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "capture/ffmpeg.h"
#include "common/blocking_pool.h"
#include "common/files.h"
#include "common/json.h"
#include "core/log.h"

namespace zembra {

// Any text other than the three hardware kinds, "x264" and "auto" included, falls through to
// libx264.
std::string_view ffmpeg_encoder_name(std::string_view kind) {
  if (kind == "nvenc") return "h264_nvenc";
  if (kind == "amf") return "h264_vaapi";
  if (kind == "qsv") return "h264_qsv";
  return "libx264";
}

namespace {

// Reads at most 4096 bytes and keeps the text before the first newline; an unreadable file gives
// "", which never equals the non-empty vendor strings it is compared with.
std::string first_line_of(const std::filesystem::path& file) {
  auto text = files::read_file(file, 4096);
  if (!text) return "";
  return text->substr(0, text->find('\n'));
}

// The path a probe found, or the remembered answer gave, for its kind: Quick Sync and VA-API both serve "qsv",
// and only the probe tells which works.
std::mutex chosen_mutex;
// Written by the resolver and by its background re-check, and read by encoder_path, possibly on
// other threads, so each access holds chosen_mutex.
std::optional<EncoderPath> chosen_path;

void set_chosen_path(std::optional<EncoderPath> path) {
  std::lock_guard guard(chosen_mutex);
  chosen_path = std::move(path);
}

}  // namespace

std::optional<std::filesystem::path> find_render_node(const std::filesystem::path& sys_root, std::string_view vendor) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable drm folder sets ec and ends the loop at once, so the result is none.
  for (const auto& entry : std::filesystem::directory_iterator(sys_root / "class" / "drm", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("renderD")) names.push_back(name);
  }
  // renderD128 before renderD129; a name of another length sorts by its number too.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Shorter names first, then by text: "renderD99" < "renderD128" < "renderD129", whereas plain
    // text order would put "renderD99" last.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  for (const auto& name : names) {
    // The vendor file's first line must equal `vendor` exactly; the returned path is always under
    // /dev/dri, whatever `sys_root` is.
    if (first_line_of(sys_root / "class" / "drm" / name / "device" / "vendor") == vendor) {
      return std::filesystem::path("/dev/dri") / name;
    }
  }
  return std::nullopt;
}

std::vector<EncoderPath> hardware_paths(const std::filesystem::path& sys_root) {
  // NVENC is listed without looking for a card; only its probe tells whether it works.
  std::vector<EncoderPath> paths = {{"nvenc", "h264_nvenc", {}}};
  if (auto amd = find_render_node(sys_root, kAmdVendor)) paths.push_back({"amf", "h264_vaapi", *amd});
  if (auto intel = find_render_node(sys_root, kIntelVendor)) {
    // Both Intel entries share the node, and Quick Sync comes first, so it wins when both probes
    // succeed.
    paths.push_back({"qsv", "h264_qsv", *intel});
    paths.push_back({"qsv", "h264_vaapi", *intel});
  }
  return paths;
}

EncoderPath encoder_path(std::string_view kind, const std::filesystem::path& sys_root) {
  if (kind == "nvenc") return {"nvenc", "h264_nvenc", {}};
  if (kind != "amf" && kind != "qsv") return {"x264", "libx264", {}};
  {
    std::lock_guard guard(chosen_mutex);
    // The probed path is reused only when its kind matches, which is how "qsv" can come back as
    // h264_vaapi.
    if (chosen_path && chosen_path->kind == kind) return *chosen_path;
  }
  // Without a probed path, the kind's default encoder on its vendor's first node, or renderD128
  // when no such node is found.
  auto node = find_render_node(sys_root, kind == "amf" ? kAmdVendor : kIntelVendor)
                  .value_or(std::filesystem::path("/dev/dri/renderD128"));
  return {std::string(kind), std::string(ffmpeg_encoder_name(kind)), node};
}

std::vector<std::string> encoder_device_args(const EncoderPath& path) {
  if (path.ffmpeg_encoder == "h264_vaapi") {
    // Opens a VA-API device named "va"; -filter_hw_device makes it the device that hwupload uses.
    return {"-init_hw_device", "vaapi=va:" + path.render_node.string(), "-filter_hw_device", "va"};
  }
  // Quick Sync with an empty node gets no device argument and leaves the choice to FFmpeg.
  if (path.ffmpeg_encoder == "h264_qsv" && !path.render_node.empty()) return {"-qsv_device", path.render_node.string()};
  return {};
}

std::string encoder_format_filter(const EncoderPath& path) {
  if (path.ffmpeg_encoder == "h264_vaapi") return "format=nv12,hwupload";
  if (path.ffmpeg_encoder == "h264_qsv") return "format=nv12";
  return "format=yuv420p";
}

std::vector<std::string> encoder_probe_args(const EncoderPath& path) {
  std::vector<std::string> args = encoder_device_args(path);
  // Five frames of a 256x256 black test source at 30 fps, so the encoder must open and encode
  // without any real input.
  args.insert(args.end(), {"-f", "lavfi", "-i", "color=black:s=256x256:r=30", "-frames:v", "5"});
  // VA-API gets its frames uploaded by the filter chain; the other encoders take NV12 through the
  // output pixel format.
  if (path.ffmpeg_encoder == "h264_vaapi") args.insert(args.end(), {"-vf", encoder_format_filter(path)});
  else args.insert(args.end(), {"-pix_fmt", "nv12"});
  // The null muxer writes nothing, so only the exit status matters.
  args.insert(args.end(), {"-c:v", path.ffmpeg_encoder, "-f", "null", "-"});
  return args;
}

namespace {

using namespace std::chrono_literals;

constexpr auto kProbePoll = 10ms;

constexpr std::array<std::string_view, 3> kHardwareKinds = {"nvenc", "amf", "qsv"};

// The answer once it is known: the first success with no open probe before it; none when all failed.
struct ProbeAnswer {
  bool known = false;
  std::optional<std::size_t> first;
};

// Walks the results in list order, and a probe still running stops the walk, since a later success
// may not be chosen before it is known to have failed. Example: {false, none, true} is not known
// yet; once index 1 fails, {false, false, true} is known with first 2.
ProbeAnswer answer_of(const std::vector<std::optional<bool>>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) return {};  // still running: an answer after it must wait for it
    if (*results[i]) return {true, i};
  }
  // Every probe failed, or there were none: known, with no index.
  return {true, std::nullopt};
}

}  // namespace

std::optional<std::size_t> probe_encoders(proc::SpawnRequest base, std::span<const EncoderPath> paths,
                                          std::chrono::milliseconds limit) {
  // A child still running when this returns is killed and reaped by its destructor.
  std::vector<proc::Child> children(paths.size());
  std::vector<std::optional<bool>> results(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    proc::SpawnRequest request = base;
    auto args = encoder_probe_args(paths[i]);
    request.args.insert(request.args.end(), args.begin(), args.end());
    auto child = proc::spawn(request);
    // A probe that cannot spawn counts as failed at once, and its slot keeps a default Child.
    if (child) children[i] = std::move(*child);
    else results[i] = false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // `late` is taken once per pass, so every probe still running past the deadline is marked
    // failed in the same pass, and the answer then becomes known.
    bool late = std::chrono::steady_clock::now() >= deadline;
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (results[i]) continue;
      if (auto status = children[i].try_wait()) results[i] = status->success();
      else if (late) results[i] = false;
    }
    // Returns as soon as the answer is known, which can be before later probes end.
    if (auto answer = answer_of(results); answer.known) return answer.first;
    std::this_thread::sleep_for(kProbePoll);
  }
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRememberedFile = "encoder.json";
// The cap on how much of encoder.json is read.
constexpr std::size_t kRememberedMaxBytes = 64 * 1024;

bool is_encoder_kind(std::string_view kind) {
  return kind == "x264" || std::find(kHardwareKinds.begin(), kHardwareKinds.end(), kind) != kHardwareKinds.end();
}

// The first hardware path that works, else x264.
EncoderPath probed_path(const EncoderSeams& seams) {
  // An index outside the list is treated like no answer: the result is x264.
  auto paths = seams.paths();
  auto first = seams.probe(paths);
  return first && *first < paths.size() ? paths[*first] : EncoderPath{"x264", "libx264", {}};
}

// An empty render node is stored as "".
RememberedEncoder remembered_of(const EncoderPath& path, std::string environment) {
  return {path.kind, std::move(environment), path.ffmpeg_encoder, path.render_node.string()};
}

// The remembered answer's path, when it is still one of the machine's (x264 always is).
std::optional<EncoderPath> still_there(const RememberedEncoder& remembered, const std::vector<EncoderPath>& paths) {
  EncoderPath path{remembered.kind, remembered.ffmpeg_encoder, remembered.render_node};
  // x264 needs no hardware, so it is accepted without being in the list.
  if (path == EncoderPath{"x264", "libx264", {}}) return path;
  // All three fields must equal an entry, so a card that moved to another node or a changed
  // encoder name makes the answer unusable.
  if (std::find(paths.begin(), paths.end(), path) != paths.end()) return path;
  return std::nullopt;
}

// A file by what changes when it is replaced: "path device:inode size mtime", or "path none".
std::string file_identity(const fs::path& path) {
  struct stat st {};
  // A missing file still gives a fixed line, so the environment text changes when the file appears
  // later.
  if (::stat(path.c_str(), &st) != 0) return path.string() + " none";
  // Nanoseconds are zero-padded to nine digits: 12 s and 5 ns give "12.000000005".
  return fmt::format("{} {}:{} {} {}.{:09}", path.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

// Each render node's driver, device and driver version (a module built into the kernel has none: the kernel's
// version stands for it).
void add_render_nodes(std::string& facts) {
  std::vector<fs::path> nodes;
  std::error_code ec;
  // Reads the real /sys, not a test root.
  for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) nodes.push_back(entry.path());
  }
  // Sorted so that directory order cannot change the text.
  std::sort(nodes.begin(), nodes.end());
  for (const auto& node : nodes) {
    fs::path device = node / "device";
    // Without a driver link, the driver name is empty, and the line is still written with it.
    std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
    // One line per node: "renderD128=<driver> <vendor> <device> <module version>".
    facts += fmt::format("{}={} {} {} {}\n", node.filename().string(), driver, first_line_of(device / "vendor"),
                         first_line_of(device / "device"), first_line_of(fs::path("/sys/module") / driver / "version"));
  }
  std::string nvidia = first_line_of("/proc/driver/nvidia/version");
  // An unreadable or empty version file adds no line.
  if (!nvidia.empty()) facts += "nvidia=" + nvidia + "\n";
}

// The libraries FFmpeg's hardware encoders load when they open (NVENC, AMF, Quick Sync through oneVPL or the
// Media SDK and VA-API), wherever the loader finds them.
void add_driver_libraries(std::string& facts) {
  static constexpr std::string_view kLibraries[] = {
      "libcuda.so.1", "libnvidia-encode.so.1", "libamfrt64.so.1", "libvpl.so.2", "libmfx.so.1",
      "libmfx-gen.so.1.2", "libva.so.2", "libva-drm.so.2", "dri/iHD_drv_video.so", "dri/i965_drv_video.so",
  };
  static constexpr std::string_view kDirs[] = {"/usr/local/lib", "/usr/lib/x86_64-linux-gnu",
                                               "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"};
  for (auto library : kLibraries) {
    for (auto dir : kDirs) {
      fs::path candidate = fs::path(dir) / library;
      // Only the first directory that holds a library is recorded; a library found nowhere adds no
      // line, so installing it later changes the text.
      if (::access(candidate.c_str(), F_OK) != 0) continue;
      facts += fmt::format("{}={}\n", library, file_identity(candidate));
      break;
    }
  }
}

}  // namespace

std::string encoder_environment() {
  // The identity is of the program find_program resolves from the located name, or of the located
  // path itself when it cannot resolve it.
  std::string facts = "ffmpeg=" + file_identity(proc::find_program(locate_ffmpeg()).value_or(locate_ffmpeg())) + "\n";
  utsname system{};
  if (::uname(&system) == 0) facts += fmt::format("kernel={} {}\n", system.release, system.version);
  add_render_nodes(facts);
  add_driver_libraries(facts);
  return facts;
}

std::optional<RememberedEncoder> read_remembered_encoder(const fs::path& data_dir) {
  // With no data folder, nothing is kept, and every run's first call probes.
  if (data_dir.empty()) return std::nullopt;
  auto text = files::read_file(data_dir / kRememberedFile, kRememberedMaxBytes);
  if (!text) return std::nullopt;
  auto value = json::parse_text(*text);
  // Any malformed file reads as absent; resolve_encoder then probes and writes over it.
  if (!value || !value->is_object()) return std::nullopt;
  auto kind = value->find("encoder");
  auto environment = value->find("environment");
  if (kind == value->end() || !kind->is_string() || environment == value->end() || !environment->is_string()) {
    return std::nullopt;
  }
  RememberedEncoder remembered{kind->get<std::string>(), environment->get<std::string>(), "", ""};
  // A kind other than the four names rejects the whole file.
  if (!is_encoder_kind(remembered.kind)) return std::nullopt;
  // A missing or non-string field reads as "", and a hardware answer with an empty encoder name
  // matches no path in still_there, so it is probed again.
  auto text_field = [&](const char* name) {
    auto field = value->find(name);
    return field != value->end() && field->is_string() ? field->get<std::string>() : std::string();
  };
  remembered.ffmpeg_encoder = text_field("ffmpeg_encoder");
  remembered.render_node = text_field("render_node");
  return remembered;
}

void remember_encoder(const fs::path& data_dir, const RememberedEncoder& answer) {
  if (data_dir.empty()) return;
  json::Json out = json::Json::object();
  out["encoder"] = answer.kind;
  out["environment"] = answer.environment;
  out["ffmpeg_encoder"] = answer.ffmpeg_encoder;
  out["render_node"] = answer.render_node;
  // Replaced whole, so a reader sees either the old answer or the new one.
  auto written = files::write_file_atomic(data_dir / kRememberedFile, json::dump_pretty(out), files::Privacy::Private);
  // A failed write is only logged; the answer is still used for this run.
  if (!written) log_fmt("[recorder] could not keep the encoder choice: {}", written.error());
}

EncoderSeams system_encoder_seams() {
  return EncoderSeams{
      .probe = [](std::span<const EncoderPath> paths) { return probe_encoders(ffmpeg_command(), paths); },
      .paths = [] { return hardware_paths(); },
      .environment = encoder_environment,
      .in_background = [](std::function<void()> job) { run_blocking(std::move(job)); },
  };
}

std::string resolve_encoder(App app) { return resolve_encoder(app, system_encoder_seams()); }

std::string resolve_encoder(App app, const EncoderProbe& probe) {
  EncoderSeams seams = system_encoder_seams();
  // Only the probe is replaced; the paths, environment and background still reach the system.
  seams.probe = probe;
  return resolve_encoder(app, seams);
}

std::string resolve_encoder(App app, const EncoderSeams& seams) {
  std::string setting = app.state.settings.with_locked([](const Settings& s) { return s.encoder; });
  // An explicit setting is returned as it is, without probing or touching any cache.
  if (setting != "auto") return setting;

  // One probe at a time. The cache's own lock is held only to read and write it: the status reads the cache on
  // the window's thread and must never wait for a probe.
  static std::mutex probe_turn;
  // A second caller waits here, then finds the first caller's answer cached.
  std::lock_guard turn(probe_turn);
  // A background re-check's answer is taken exactly once: the exchange empties the slot, and the
  // answer becomes the cached kind.
  if (auto newer = app.state.encoder_rechecked.with_locked([](std::optional<std::string>& slot) {
        return std::exchange(slot, std::nullopt);
      })) {
    app.state.encoder.set(*newer);
    return *newer;
  }
  if (auto cached = app.state.encoder.copy()) return *cached;

  // Read before the file, so that whatever is written pairs the answer with the facts it was found
  // under.
  std::string environment = seams.environment();
  auto remembered = read_remembered_encoder(app.state.data_dir);
  std::optional<EncoderPath> kept;
  // The path must still be on the machine whatever the facts say.
  if (remembered) kept = still_there(*remembered, seams.paths());
  // Same facts, same path: used without any probe.
  if (kept && remembered->environment == environment) {
    set_chosen_path(kept);
    app.state.encoder.set(kept->kind);
    return kept->kind;
  }
  if (kept) {
    set_chosen_path(kept);
    app.state.encoder.set(kept->kind);
    // The job holds copies of app, seams and the facts, so it outlives this call; the kind it
    // returns is used meanwhile.
    seams.in_background([app, seams, environment, used = *kept] {
      EncoderPath path = probed_path(seams);
      remember_encoder(app.state.data_dir, remembered_of(path, environment));
      // Same path as before: only the file is refreshed with the new facts.
      if (path == used) return;
      log_fmt("[recorder] FFmpeg or the graphics driver changed: the encoder is now {} (was {}), from the next start",
              path.kind, used.kind);
      set_chosen_path(path);
      // Taken up at the top of the next resolve_encoder call.
      app.state.encoder_rechecked.set(path.kind);
    });
    return kept->kind;
  }
  // No usable remembered answer: probe now, while holding the turn.
  EncoderPath path = probed_path(seams);
  set_chosen_path(path);
  app.state.encoder.set(path.kind);
  remember_encoder(app.state.data_dir, remembered_of(path, environment));
  return path.kind;
}

void forget_encoder_choice(App app) {
  // Clears every in-memory answer as well as the file, so the next "auto" call reaches the probe.
  set_chosen_path(std::nullopt);
  app.state.encoder.set(std::nullopt);
  app.state.encoder_rechecked.set(std::nullopt);
  if (app.state.data_dir.empty()) return;
  std::error_code ec;
  // Any error, a missing file included, is ignored.
  fs::remove(app.state.data_dir / kRememberedFile, ec);
}

}  // namespace zembra
