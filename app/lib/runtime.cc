#include "app/lib/runtime.h"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace lib {

boost::asio::io_context& runtime() {
  // Never destroyed: tasks may still run while static objects go at exit.
  static boost::asio::io_context* io = [] {
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    auto* ctx = new boost::asio::io_context(static_cast<int>(threads));
    // Kept where the leak checker still sees it: the guard lives as long as the context.
    static auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        ctx->get_executor());
    (void)guard;
    for (unsigned i = 0; i < threads; ++i) std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *io;
}

}  // namespace lib
