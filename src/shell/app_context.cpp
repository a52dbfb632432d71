#include "shell/app_context.h"

#include <cstdio>
#include <cstdlib>

#include "build_config.h"
#include "shell/assets.h"

namespace zembra {

AppContext build_context() {
  AppContext c;
  c.product_name = std::string(build::kProductName);
  c.version = std::string(build::kVersion);
  c.identifier = std::string(build::kAppId);
  // Tests point the app at a fake service; a build for users never lets the environment redirect it.
  const char* override_url = build::kTestBridge ? std::getenv("ZEMBRA_SERVICE_URL") : nullptr;
  c.service_url = override_url && *override_url ? override_url : std::string(build::kServiceUrl);
  while (c.service_url.ends_with('/')) c.service_url.pop_back();
  c.update_endpoint = c.service_url + std::string(build::kUpdatePath);
  c.update_public_key = std::string(build::kUpdatePublicKey);
  c.product = {c.product_name, c.version, 0, 0, 0, "Zembra!", std::string(build::kDescription),
               std::string(build::kPackageName)};
  std::sscanf(c.version.c_str(), "%d.%d.%d", &c.product.major, &c.product.minor, &c.product.patch);
  c.has_front_end = lookup_asset("/index.html").has_value();
  return c;
}

}  // namespace zembra
