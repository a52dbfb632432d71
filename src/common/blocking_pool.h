// Threads for work that waits: network requests, a login that listens for the browser for minutes. Such a job
// gets a thread of its own (an idle one is reused), so it never holds a thread of the shared runtime, whose few
// threads the quick commands need; a service that never answers leaves the rest of the app responsive.
#pragma once

#include <functional>

namespace zembra {

// Starts the job on an idle pool thread, or on a new one; beyond a generous limit of threads the job waits for
// the next free one. Threads that stay idle for a while end.
void run_blocking(std::function<void()> job);

}  // namespace zembra
