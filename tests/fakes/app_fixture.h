// An app state in a throwaway folder with a recording desktop.
#pragma once

#include "core/app_state.h"
#include "core/settings.h"
#include "fakes/desktop_fake.h"
#include "fakes/temp_dir.h"
#include "platform/registry.h"

namespace zembra::testing {

struct AppFixture {
  AppFixture() {
    state.data_dir = dir / "roaming";
    state.buffer_dir = dir / "local" / "buffer";
    Settings s = default_settings();
    s.output_dir = dir / "clips";
    state.settings.set(s);
    registry::set_store_path(dir / "registry.json");
  }
  TempDir dir;
  AppState state;
  FakeDesktop desktop;
  App app{state, desktop};
};

}  // namespace zembra::testing
