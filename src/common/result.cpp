/*
 * Holds the panic hook and up to four cleanups in atomics, which fatal() runs before aborting.
 */
#include "common/result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace zembra {

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
constexpr int kMaxPanicCleanups = 4;
std::atomic<void (*)()> g_panic_cleanups[kMaxPanicCleanups];
std::atomic<int> g_panic_cleanup_count{0};
std::atomic<bool> g_panicking{false};
}  // namespace

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook); }

void add_panic_cleanup(void (*cleanup)()) {
  // The count keeps rising past four, but extra cleanups are dropped.
  int slot = g_panic_cleanup_count.fetch_add(1);
  if (slot < kMaxPanicCleanups) g_panic_cleanups[slot].store(cleanup);
}

std::string panic_report(std::string_view message, std::source_location where) {
  std::string report = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  // An empty message leaves only "panicked at file:line:col".
  if (!message.empty()) report += fmt::format(":\n{}", message);
  return report;
}

void fatal(std::string_view message, std::source_location where) {
  std::string report = panic_report(message, where);
  if (PanicHook hook = g_panic_hook.load()) hook(report);
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  // A cleanup that itself breaks an invariant must not start the cleanups again.
  if (!g_panicking.exchange(true)) {
    // Every slot is visited; unfilled slots hold null and are skipped.
    for (auto& cleanup : g_panic_cleanups) {
      if (auto fn = cleanup.load()) fn();
    }
  }
  std::abort();
}

}  // namespace zembra
