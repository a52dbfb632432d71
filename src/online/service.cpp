/*
 * Chooses the service base, the share prefix, the user agent and the timer scale. The base is
 * cached under a mutex after its first use or after set_service_base; the environment is read only
 * when build::kTestBridge is set.
 */
#include "online/service.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "build_config.h"
#include "online/http_client.h"

namespace zembra {

namespace {

std::mutex base_lock;
std::optional<std::string> chosen_base;

}  // namespace

std::string configured_service_base() {
  // A build for users never lets the environment redirect the login token.
  const char* override_url = build::kTestBridge ? std::getenv("ZEMBRA_SERVICE_URL") : nullptr;
  std::string base = override_url && *override_url ? override_url : std::string(build::kServiceUrl);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string service_base() {
  std::lock_guard guard(base_lock);
  // The first call fixes the base for the run, so later changes to the environment are not seen.
  if (!chosen_base) chosen_base = configured_service_base();
  return *chosen_base;
}

void set_service_base(std::string base) {
  while (base.ends_with('/')) base.pop_back();
  std::lock_guard guard(base_lock);
  chosen_base = std::move(base);
}

std::string share_prefix() {
  if (build::kTestBridge) {
    const char* override_prefix = std::getenv("ZEMBRA_SHARE_PREFIX");
    if (override_prefix && *override_prefix) return override_prefix;
    std::string base = service_base();
    // This applies only when tests moved the service elsewhere; a base still equal to the built-in
    // one falls through to the built-in share prefix.
    if (base != build::kServiceUrl) return base + "/s/";
  }
  return std::string(build::kSharePrefix);
}

std::optional<std::string> share_site_address(const std::string& url) {
  std::string prefix = share_prefix();
  if (prefix.empty() || !url.starts_with(prefix)) return std::nullopt;
  auto resolved = http::normalized_url(url);
  if (!resolved || !resolved->starts_with(prefix)) return std::nullopt;
  return resolved;
}

std::string user_agent() { return "ZEMBRA/" + std::string(build::kVersion); }

double test_time_scale() {
  if (!build::kTestBridge) return 1.0;
  const char* text = std::getenv("ZEMBRA_TIME_SCALE");
  if (!text || !*text) return 1.0;
  char* end = nullptr;
  double scale = std::strtod(text, &end);
  // Text with trailing characters, a non-positive value or a value above 1 gives 1.0, so the
  // factor can only shorten timers: "0.5x" and "2" both run at real length.
  return end && *end == '\0' && scale > 0 && scale <= 1 ? scale : 1.0;
}

}  // namespace zembra
