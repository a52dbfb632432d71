#include "common/result.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

namespace zembra {

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
}

void set_panic_hook(PanicHook hook) { g_panic_hook.store(hook); }

std::string panic_report(std::string_view message, std::source_location where) {
  std::string report = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) report += fmt::format(":\n{}", message);
  return report;
}

void fatal(std::string_view message, std::source_location where) {
  std::string report = panic_report(message, where);
  if (PanicHook hook = g_panic_hook.load()) hook(report);
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace zembra
