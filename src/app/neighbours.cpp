#include "app/neighbours.h"

namespace zembra {

void start_squad_feed_loop(App) {}
void start_update_check_loop(App) {}

}  // namespace zembra
