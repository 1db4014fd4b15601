// For benchmarks: one thread running an io_context until the Runner goes.
#pragma once

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace bench {

struct Runner {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread t{[this] { io.run(); }};
  ~Runner() {
    work.reset();
    io.stop();
    t.join();
  }
};

}  // namespace bench
