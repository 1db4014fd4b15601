// A test peer process (test-relay, test-stun): started with its arguments, its first line of
// output read at start, the later lines read by a thread of its own (a peer whose stdout fills
// stops) and kept when asked. Ended with SIGTERM at destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace internet::testing {

class Child {
 public:
  // `program` relative to $VOKRA_BIN (else build/bin) unless it holds a "/".
  static base::Result<std::unique_ptr<Child>> start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    bool keep_lines);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  const std::string& first_line() const { return first_; }
  // A line to its stdin.
  void write_line(const std::string& line);
  // The lines after the first, when kept.
  std::vector<std::string> lines() const;
  // Waits up to `limit` for a kept line that `match` accepts; the first such line, or "".
  std::string wait_line(const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds limit) const;
  // Ends the process now (its kept lines stay).
  void stop();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  std::string first_;
  bool keep_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace internet::testing
