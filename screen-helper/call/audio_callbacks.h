// The data and error callbacks of the call's sound streams. They run on the device layer's
// timing-critical threads and only move samples between a device buffer and a queue of mono
// float samples at the device's own rate: input frames are averaged into one sample and
// appended (the queue keeps at most `limit`, the newest); each output frame takes one sample
// from the front and plays it on every channel, silence when the queue is empty. Rate
// conversion is the audio thread's. No logging, no allocation on output.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "screen-helper/call/audio_device.h"

namespace call::audio {

// Shared under its lock by one stream's callback and the audio thread.
struct SampleQueue {
  std::mutex mutex;
  std::deque<float> samples;
};

// What an open stream shares with its callbacks, made anew at each opening. `failed` is raised
// only by the error callback; `max_frames` (output only) only ever rises: the most frames one
// output callback has asked for.
struct StreamShared {
  std::shared_ptr<SampleQueue> queue = std::make_shared<SampleQueue>();
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> max_frames =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

// The input callback for `format`, or nothing for a format the callbacks do not handle.
// `channels` 0 is taken as 1.
std::optional<InputCallback> input_callback(SampleFormat format, const StreamShared& shared,
                                            std::uint16_t channels, std::size_t limit);
std::optional<OutputCallback> output_callback(SampleFormat format, const StreamShared& shared,
                                              std::uint16_t channels);
// A reroute, a refused real-time priority and an under- or overrun leave the stream running;
// any other error raises `failed`, which the audio thread polls.
ErrorCallback error_callback(const StreamShared& shared);

}  // namespace call::audio
