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
  const std::size_t limit = urgent ? kUrgentLimit : kVideoLimit;
  if (queue.size() >= limit) return false;
  if (writer_waiting_ && !writing_ && !cut_ && urgent_.empty() && video_.empty() && !failed_) {
    // Nothing is queued ahead of this record and `writing_` keeps the writer from starting one,
    // so the order of records holds.
    writing_ = true;
    lock.unlock();
    auto written = out_.write_record_now(kind, payload);
    lock.lock();
    writing_ = false;
    bool accepted = true;
    if (!written) {
      failed_ = written.error();
    } else if (*written == 0) {
      // The pipe is full: the record waits its turn, if its queue, which others may have
      // filled meanwhile, still has room.
      accepted = queue.size() < limit;
      if (accepted) queue.push_back(OutRecord{kind, std::move(payload)});
    } else if (*written < payload.record().size()) {
      cut_ = OutRecord{kind, std::move(payload)};
      cut_done_ = *written;
    }
    const bool wake = failed_ || cut_ || !urgent_.empty() || !video_.empty();
    lock.unlock();
    idle_.notify_all();
    if (wake) ready_.notify_one();
    return accepted;
  }
  queue.push_back(OutRecord{kind, std::move(payload)});
  lock.unlock();
  ready_.notify_one();
  return true;
}

base::Result<void> OutQueues::write_next() {
  OutRecord record;
  std::size_t done = 0;  // of a cut record, what its producer wrote
  {
    std::unique_lock lock(mu_);
    writer_waiting_ = true;
    ready_.wait(lock, [&] {
      return failed_ || (!writing_ && (cut_ || !urgent_.empty() || !video_.empty()));
    });
    writer_waiting_ = false;
    if (failed_) return base::fail(*failed_);
    if (cut_) {
      // Half a record is in the pipe: its rest before anything else.
      record = std::move(*cut_);
      done = cut_done_;
      cut_.reset();
    } else {
      // Decided afresh for every record: video waits while any urgent record is queued.
      auto& queue = urgent_.empty() ? video_ : urgent_;
      record = std::move(queue.front());
      queue.pop_front();
    }
    writing_ = true;
  }
  auto written = done > 0 ? out_.finish_record(record.payload, done)
                          : out_.write_record(record.kind, record.payload);
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  idle_.notify_all();
  return written;
}

bool OutQueues::drain_urgent(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return urgent_.empty() && !writing_ && !cut_; });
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
