// Where the online service lives and how the app introduces itself to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zembra {

// The service's base address: an origin without a trailing slash ("https://zembra.app"). It comes from the
// build; in test builds ZEMBRA_SERVICE_URL in the environment replaces it, so tests reach a local fake.
std::string configured_service_base();

// The address every request of this run goes to: the configured one unless set_service_base replaced it.
std::string service_base();
void set_service_base(std::string base);

// The share site's address prefix (an https address ending with a slash): shared clips are fetched only from
// under it. Test builds take ZEMBRA_SHARE_PREFIX from the environment, else the "/s/" folder of a service
// address that tests replaced (where the contract service serves its uploads).
std::string share_prefix();
// The address to fetch for `url` when it lies under the share prefix: it begins with the prefix, compared byte
// for byte, and still does once its dot segments are resolved (http::normalized_url), which is the form
// returned. None otherwise: "<prefix>../api/me" begins with the prefix but names no file of the share site.
std::optional<std::string> share_site_address(const std::string& url);

// "ZEMBRA/0.9.2": the product word in upper case and the version, on every request to the service.
std::string user_agent();

// Test builds run the background timers faster by this factor when ZEMBRA_TIME_SCALE names one (0.01 makes a
// 90 s wait take 0.9 s); every other build runs them at their real length.
double test_time_scale();

}  // namespace zembra
