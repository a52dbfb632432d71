// A loopback HTTP seam for driving the running app in tests (test builds only, and only when the environment
// names an address in ZEMBRA_TEST_BRIDGE). Every request must carry the token it writes to test-bridge.json.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "core/app_state.h"
#include "shell/file_server.h"

namespace zembra {

struct TestBridgeContext {
  std::string address;                   // "127.0.0.1:0" or "127.0.0.1:<port>"
  std::filesystem::path local_data_dir;  // test-bridge.json goes here (0600)
  FileServer* files = nullptr;           // for the pages' file addresses
  std::string service_origin;            // a replaced service's origin, whose pictures and videos pages show
};

Result<void> start_test_bridge(App app, const TestBridgeContext& context);

}  // namespace zembra
