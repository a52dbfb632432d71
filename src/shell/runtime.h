// The shared asynchronous runtime: a thread pool for asynchronous commands and background tasks.
#pragma once

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace zembra {

asio::thread_pool& runtime();

}  // namespace zembra
