// The wake-up signal of the squad feed poller's pauses: a login, or creating or joining a squad, ends the
// current pause at once. A signal given while nobody waits is remembered (one at most).
#pragma once

#include <chrono>

namespace zembra {

void signal_feed_wake();
// Waits up to `limit` for the signal; true when it came (a remembered one included).
bool wait_for_feed_wake(std::chrono::milliseconds limit);

}  // namespace zembra
