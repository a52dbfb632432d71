// Shorter limits on slow transfers for one test: a trickling server is given up within seconds instead of the
// half minute or minute the app allows. The rates themselves stay as the app has them.
#pragma once

#include "online/http_client.h"

namespace zembra::testing {

class ScaledPace {
 public:
  explicit ScaledPace(double factor) { http::scale_pace_for_tests(factor); }
  ~ScaledPace() { http::scale_pace_for_tests(1.0); }
  ScaledPace(const ScaledPace&) = delete;
  ScaledPace& operator=(const ScaledPace&) = delete;
};

}  // namespace zembra::testing
