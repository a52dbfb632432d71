/*
 * Derives the volume record from the settings' per-app volumes and their volume for other apps.
 */
#include "app/app_state.h"

namespace zembra {

AppVolumes app_volumes_from(const Settings& settings) {
  return AppVolumes{settings.app_volumes, settings.other_apps_volume};
}

}  // namespace zembra
