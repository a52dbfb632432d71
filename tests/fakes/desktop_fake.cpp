#include "fakes/desktop_fake.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace zembra::testing {

void FakeDesktop::emit(std::string_view event, std::string payload_json) {
  std::vector<EventListener> listeners;
  {
    std::lock_guard guard(mutex_);
    events_.push_back({std::string(event), payload_json});
    listeners = listeners_;
    changed_.notify_all();
  }
  for (auto& l : listeners) l(std::string(event), payload_json);
}

void FakeDesktop::add_event_listener(EventListener listener) {
  std::lock_guard guard(mutex_);
  listeners_.push_back(std::move(listener));
}

bool FakeDesktop::click_tray_item(std::string) { return false; }
void FakeDesktop::close_window(std::string) {}

void FakeDesktop::show_main_window() {
  std::lock_guard guard(mutex_);
  ++shows_;
}

void FakeDesktop::grant_asset_scope(const std::filesystem::path& folder) {
  std::lock_guard guard(mutex_);
  granted_.push_back(folder);
}

void FakeDesktop::grant_asset_file(const std::filesystem::path& file) {
  std::lock_guard guard(mutex_);
  granted_files_.push_back(file);
}

std::vector<std::filesystem::path> FakeDesktop::granted_files() {
  std::lock_guard guard(mutex_);
  return granted_files_;
}

void FakeDesktop::notify(std::string title, std::string body, std::function<void()> on_failure) {
  // A refusal is answered before the notice is recorded: a test that sees it recorded sees what followed it.
  if (notifications_fail && on_failure) on_failure();
  std::lock_guard guard(mutex_);
  notifications_.emplace_back(std::move(title), std::move(body));
  changed_.notify_all();
}

Result<void> FakeDesktop::register_hotkey(const Hotkey& hotkey) {
  std::lock_guard guard(mutex_);
  if (taken_keys.contains(hotkey.key)) return fail("the key is already taken by another program");
  hotkeys_.push_back(hotkey);
  return {};
}

void FakeDesktop::unregister_all_hotkeys() {
  std::lock_guard guard(mutex_);
  hotkeys_.clear();
}

Result<void> FakeDesktop::set_autostart(bool on) {
  std::lock_guard guard(mutex_);
  autostart_.push_back(on);
  return {};
}

Result<void> FakeDesktop::set_clipboard_text(std::string text) {
  if (clipboard_throws) throw std::runtime_error("the clipboard went away");
  std::lock_guard guard(mutex_);
  clipboard_ = std::move(text);
  return {};
}

Result<void> FakeDesktop::set_clipboard_image(std::string png, std::string bmp) {
  std::lock_guard guard(mutex_);
  clipboard_image_ = ClipboardImage{std::move(png), std::move(bmp)};
  return {};
}

Result<void> FakeDesktop::set_clipboard_file(const std::filesystem::path& file) {
  std::lock_guard guard(mutex_);
  clipboard_file_ = file;
  return {};
}

std::optional<std::filesystem::path> FakeDesktop::clipboard_file() {
  std::lock_guard guard(mutex_);
  return clipboard_file_;
}

std::optional<FakeDesktop::ClipboardImage> FakeDesktop::clipboard_image() {
  std::lock_guard guard(mutex_);
  return clipboard_image_;
}

Result<void> FakeDesktop::open_snip_window(display::Rect area, std::shared_ptr<const std::string>) {
  {
    std::lock_guard guard(mutex_);
    if (refuse_next_window) return fail(*std::exchange(refuse_next_window, std::nullopt));
    windows_.try_emplace("snip", WindowState{area, false, 0});
  }
  if (on_snip_window) on_snip_window();
  return {};
}

void FakeDesktop::prepare_snip_window() {
  std::lock_guard guard(mutex_);
  ++prepared_snip_windows_;
}

int FakeDesktop::prepared_snip_windows() {
  std::lock_guard guard(mutex_);
  return prepared_snip_windows_;
}

void FakeDesktop::show_window_over(std::string label, display::Rect area) {
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.area = area;
  it->second.shown = true;
  ++it->second.focused;
}

bool FakeDesktop::focus_window(std::string label) {
  std::lock_guard guard(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  ++it->second.focused;
  return true;
}

std::optional<WindowView> FakeDesktop::window_view(std::string label) {
  std::lock_guard guard(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

void FakeDesktop::set_window_view(std::string label, std::optional<WindowView> view) {
  std::lock_guard guard(mutex_);
  if (view) views_.insert_or_assign(std::move(label), *view);
  else views_.erase(label);
}

void FakeDesktop::destroy_window(std::string label) {
  std::lock_guard guard(mutex_);
  windows_.erase(label);
}

std::map<std::string, FakeDesktop::WindowState> FakeDesktop::windows() {
  std::lock_guard guard(mutex_);
  return windows_;
}

void FakeDesktop::exit(int code) {
  std::lock_guard guard(mutex_);
  exit_code_ = code;
}

void FakeDesktop::set_fullscreen(std::string label, bool on) {
  std::lock_guard guard(mutex_);
  fullscreen_.emplace_back(std::move(label), on);
}

std::vector<std::pair<std::string, bool>> FakeDesktop::fullscreen_calls() {
  std::lock_guard guard(mutex_);
  return fullscreen_;
}

void FakeDesktop::open_file_dialog(std::string label, FileDialogOptions options, FileDialogDone done) {
  std::vector<std::filesystem::path> answer;
  {
    std::lock_guard guard(mutex_);
    dialogs_.emplace_back(std::move(label), std::move(options));
    answer = dialog_answer;
  }
  done(std::move(answer));
}

std::vector<std::pair<std::string, FileDialogOptions>> FakeDesktop::dialogs() {
  std::lock_guard guard(mutex_);
  return dialogs_;
}

std::string FakeDesktop::clipboard() {
  std::lock_guard guard(mutex_);
  return clipboard_;
}

int FakeDesktop::exit_code() {
  std::lock_guard guard(mutex_);
  return exit_code_;
}

std::vector<FakeDesktop::Event> FakeDesktop::events() {
  std::lock_guard guard(mutex_);
  return events_;
}

std::vector<std::pair<std::string, std::string>> FakeDesktop::notifications() {
  std::lock_guard guard(mutex_);
  return notifications_;
}

std::vector<Hotkey> FakeDesktop::hotkeys() {
  std::lock_guard guard(mutex_);
  return hotkeys_;
}

std::vector<std::filesystem::path> FakeDesktop::granted() {
  std::lock_guard guard(mutex_);
  return granted_;
}

int FakeDesktop::main_window_shows() {
  std::lock_guard guard(mutex_);
  return shows_;
}

std::vector<bool> FakeDesktop::autostart_calls() {
  std::lock_guard guard(mutex_);
  return autostart_;
}

std::optional<std::string> FakeDesktop::wait_for_event(std::string_view name, double seconds) {
  std::unique_lock lock(mutex_);
  std::size_t seen = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    for (; seen < events_.size(); ++seen) {
      if (events_[seen].name == name) return events_[seen].payload;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

}  // namespace zembra::testing
