// The application's build-time configuration, assembled once at start-up.
#pragma once

#include <string>

namespace zembra {

struct ProductInfo {
  std::string name;
  std::string version;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;          // names the data folders
  std::string service_url;         // the online service's base address
  std::string update_endpoint;     // <service>/updates/latest.json
  std::string update_public_key;   // minisign key the updater checks downloads against
  ProductInfo product;
  bool has_front_end = false;      // the embedded table holds its entry page
};

// The service address comes from the build; in test builds ZEMBRA_SERVICE_URL in the environment replaces it
// (tests point it at a local fake service).
AppContext build_context();

}  // namespace zembra
