/*
 * Holds the waiting browser logins in one process-wide list under a single mutex. A cancel only
 * flags entries; end_pending_login is the only call that removes one, so a cancelled login stays
 * listed until its own waiter notices the flag and ends it.
 */
#include "online/pending_login.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zembra {

namespace {

struct Waiting {
  std::uint64_t id;
  std::string address;
  bool cancelled;
};

std::mutex mutex;
std::uint64_t last_id = 0;
std::vector<Waiting> waiting;  // oldest first

auto find(std::uint64_t id) {
  return std::find_if(waiting.begin(), waiting.end(), [id](const Waiting& w) { return w.id == id; });
}

}  // namespace

std::uint64_t begin_pending_login(std::string address) {
  std::lock_guard lock(mutex);
  // The id is taken under the same lock as the push, so two logins that start together get
  // different ids.
  waiting.push_back({++last_id, std::move(address), false});
  return last_id;
}

void end_pending_login(std::uint64_t id) {
  std::lock_guard lock(mutex);
  if (auto it = find(id); it != waiting.end()) waiting.erase(it);
}

bool pending_login_cancelled(std::uint64_t id) {
  std::lock_guard lock(mutex);
  auto it = find(id);
  return it != waiting.end() && it->cancelled;
}

std::optional<std::string> pending_login_address() {
  std::lock_guard lock(mutex);
  // Searching from the back gives the newest entry that is not yet cancelled.
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
    if (!it->cancelled) return it->address;
  }
  return std::nullopt;
}

void cancel_pending_logins() {
  std::lock_guard lock(mutex);
  for (Waiting& w : waiting) w.cancelled = true;
}

}  // namespace zembra
