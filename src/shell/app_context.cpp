/*
 * Fills the application context once from build constants, the configured service address and the
 * embedded front end; the update endpoint is the service address joined with the build's update
 * path.
 */
#include "shell/app_context.h"

#include <cstdio>

#include "build_config.h"
#include "online/service.h"
#include "shell/assets.h"

namespace zembra {

AppContext build_context() {
  AppContext c;
  c.product_name = std::string(build::kProductName);
  c.version = std::string(build::kVersion);
  c.identifier = std::string(build::kAppId);
  c.service_url = configured_service_base();
  c.update_endpoint = c.service_url + std::string(build::kUpdatePath);
  c.update_public_key = std::string(build::kUpdatePublicKey);
  c.product = {c.product_name, c.version, 0, 0, 0, "Zembra!", std::string(build::kDescription),
               std::string(build::kPackageName)};
  // Reads up to three numbers; parts it cannot read stay 0, so "2.5" gives 2, 5, 0.
  std::sscanf(c.version.c_str(), "%d.%d.%d", &c.product.major, &c.product.minor, &c.product.patch);
  c.has_front_end = lookup_asset("/index.html").has_value();
  return c;
}

}  // namespace zembra
