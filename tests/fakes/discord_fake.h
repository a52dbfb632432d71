// A stand-in for the Discord client's local IPC: a Unix socket discord-ipc-N in a test folder that reads
// length-prefixed JSON frames, keeps them, and answers the way a test asks (or not at all).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zembra::testing {

enum class DiscordAnswer {
  Ready,      // the handshake gets READY, every command an answer with its nonce
  Refuse,     // the handshake gets READY, every command an "ERROR" answer
  Silent,     // nothing is ever answered
  Oversized,  // commands get a frame that announces 65,537 bytes
  Largest,    // commands get a valid answer of exactly 65,536 bytes
  BadJson,    // commands get a frame whose payload is not JSON
};

struct DiscordFrame {
  int connection = 0;  // 1 for the first connection accepted, and so on
  std::uint32_t op = 0;
  std::string payload;
};

// A folder with a short path (a socket's path must fit in 108 bytes), removed afterwards.
class SocketDir {
 public:
  SocketDir();
  ~SocketDir();
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class FakeDiscord {
 public:
  FakeDiscord(const std::filesystem::path& folder, int index, DiscordAnswer answer = DiscordAnswer::Ready);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  void set_answer(DiscordAnswer answer) { answer_ = answer; }
  std::vector<DiscordFrame> frames();
  // Connections accepted, and of those the ones the other side has closed.
  int connections();
  int closed();
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool wait_for_closed(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  void run();
  void answer(int fd, const DiscordFrame& frame);

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<DiscordAnswer> answer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DiscordFrame> frames_;
  int connections_ = 0;
  int closed_ = 0;
  std::thread thread_;
};

}  // namespace zembra::testing
