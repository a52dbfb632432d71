// Release builds carry no test bridge.
#include "shell/test_bridge.h"

namespace zembra {

Result<void> start_test_bridge(App, const TestBridgeContext&) { return fail("this build has no test bridge"); }

}  // namespace zembra
