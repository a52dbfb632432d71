// Errors are values: a Result holds either the value or one English sentence saying what failed.
#pragma once

#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace zembra {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Ends the process at once for a broken invariant: the panic hook (the log, once it is open) records
// "PANIC: panicked at file:line:col:\n<message>", then the process aborts without unwinding.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// The hook that fatal() calls before aborting; the log installs its own at start-up.
using PanicHook = void (*)(std::string_view report);
void set_panic_hook(PanicHook hook);

// Work that must still happen when a broken invariant ends the process (after the panic hook, before the
// abort), such as handing back a shared resource. At most a few, registered at start-up.
void add_panic_cleanup(void (*cleanup)());

// The text a panic is reported with (also used for std::terminate).
std::string panic_report(std::string_view message, std::source_location where);

}  // namespace zembra

// Returns the failure of a Result-valued expression from the enclosing function, or yields its value.
#define TRY(expr)                                                   \
  ({                                                                \
    auto _zembra_try = (expr);                                      \
    if (!_zembra_try) return std::unexpected(std::move(_zembra_try).error()); \
    std::move(_zembra_try).value();                                 \
  })

// Like TRY for Result<void>.
#define TRY_VOID(expr)                                              \
  do {                                                              \
    auto _zembra_try = (expr);                                      \
    if (!_zembra_try) return std::unexpected(std::move(_zembra_try).error()); \
  } while (0)

// A broken invariant is fatal.
#define EXPECT(cond, message)                                       \
  do {                                                              \
    if (!(cond)) ::zembra::fatal(message);                          \
  } while (0)
