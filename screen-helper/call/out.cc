#include "screen-helper/call/out.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "screen-helper/pipe/record.h"

namespace call::out {
namespace {

// Set once by start() and never destroyed: "salida" and late producers find it whole at exit.
std::atomic<OutQueues*> g_queues{nullptr};

void write_stderr(const std::string& text) {
  const ssize_t n = ::write(2, text.data(), text.size());
  (void)n;
}

}  // namespace

bool OutQueues::send(std::uint8_t kind, helper_pipe::FramedPayload payload, bool urgent) {
  std::unique_lock lock(mu_);
  auto& queue = urgent ? urgent_ : video_;
  if (queue.size() >= (urgent ? kUrgentLimit : kVideoLimit)) return false;
  if (writer_waiting_ && !writing_ && urgent_.empty() && video_.empty() && !failed_) {
    // Nothing is queued ahead of this record and `writing_` keeps the writer from starting one,
    // so the order of records holds.
    writing_ = true;
    lock.unlock();
    if (out_.takes_without_waiting(payload.record().size())) {
      auto written = out_.write_record(kind, payload);
      lock.lock();
      writing_ = false;
      if (!written) failed_ = written.error();
      const bool wake = failed_ || !urgent_.empty() || !video_.empty();
      lock.unlock();
      idle_.notify_all();
      if (wake) ready_.notify_one();
      return true;
    }
    lock.lock();
    writing_ = false;
  }
  queue.push_back(OutRecord{kind, std::move(payload)});
  lock.unlock();
  ready_.notify_one();
  return true;
}

base::Result<void> OutQueues::write_next() {
  OutRecord record;
  {
    std::unique_lock lock(mu_);
    writer_waiting_ = true;
    ready_.wait(lock, [&] {
      return failed_ || (!writing_ && (!urgent_.empty() || !video_.empty()));
    });
    writer_waiting_ = false;
    if (failed_) return base::fail(*failed_);
    // Decided afresh for every record: video waits while any urgent record is queued.
    auto& queue = urgent_.empty() ? video_ : urgent_;
    record = std::move(queue.front());
    queue.pop_front();
    writing_ = true;
  }
  auto written = out_.write_record(record.kind, record.payload);
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  idle_.notify_all();
  return written;
}

bool OutQueues::drain_urgent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return urgent_.empty() && !writing_; });
}

void OutQueues::writer_loop() {
  for (;;) {
    if (!write_next()) ::_exit(0);
  }
}

void start() {
  OutQueues* expected = nullptr;
  auto* fresh = new OutQueues(helper_pipe::output());
  if (!g_queues.compare_exchange_strong(expected, fresh)) {
    delete fresh;
    fresh = expected;
  }
  try {
    std::thread writer([q = fresh] {
      pthread_setname_np(pthread_self(), "salida");
      q->writer_loop();
    });
    writer.detach();
  } catch (const std::system_error& e) {
    write_stderr(std::string("hilo de salida: ") + e.what() + "\n");
    ::_exit(1);
  }
}

bool send(std::uint8_t kind, helper_pipe::FramedPayload payload, bool urgent) {
  if (OutQueues* q = g_queues.load(std::memory_order_acquire)) {
    return q->send(kind, std::move(payload), urgent);
  }
  return helper_pipe::output().write_record(kind, payload).has_value();
}

bool drain_urgent(std::chrono::milliseconds timeout) {
  OutQueues* q = g_queues.load(std::memory_order_acquire);
  return q == nullptr || q->drain_urgent(timeout);
}

}  // namespace call::out

namespace call {

int send_event_with(const json::Value& event,
                    const std::function<bool(std::vector<std::uint8_t>)>& send) {
  // Our writer serialises every value it builds; the empty record stays for a value it cannot.
  const std::string text = event.to_string();
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  for (int attempt = 1; attempt <= kEventAttempts; ++attempt) {
    if (send(bytes)) return attempt;
    std::this_thread::sleep_for(std::chrono::milliseconds(kEventRetryMillis));
  }
  return kEventAttempts;
}

void send_event(const json::Value& event) {
  send_event_with(event, [](std::vector<std::uint8_t> bytes) {
    return out::send(helper_pipe::kJson, std::move(bytes), true);
  });
}

}  // namespace call
