#include "shell/runtime.h"

#include <algorithm>
#include <thread>

namespace zembra {

asio::thread_pool& runtime() {
  // Never destroyed: tasks may still run while the process exits.
  static auto* pool = new asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace zembra
