/*
 * Implements the PulseAudio host as a few cooperating layers. Connection holds one threaded main
 * loop and one context for the process; every libpulse call here runs under the loop's lock. Waits
 * use pa_threaded_mainloop_wait, which callbacks on the loop thread end by calling signal().
 * PulseHost asks the context for its source or sink lists and wraps each entry as a PulseDevice. A
 * PulseDevice builds a PulseStream only on its own sample configuration. PulseStream's start()
 * connects a record or playback stream, then relays each piece between the server and the caller's
 * callbacks, byte-swapping samples whose order is not the host's.
 */
#include "screen-helper/call/pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace call::audio {
namespace {

// Every device id starts with this, and default_device rebuilds an id from it and the server's
// name.
constexpr std::string_view kPrefix = "pulse:";
// What a stream asks of the server: its whole latency, and the piece a callback handles.
constexpr pa_usec_t kTargetLatencyUs = 40000;
// pa_usec_to_bytes scales these by the stream's spec. At 48000 Hz stereo S16 (4 bytes a frame), 40
// ms is 1920 frames or 7680 bytes, and 10 ms is 1920 bytes.
constexpr pa_usec_t kPieceUs = 10000;

// The main loop runs for the life of the process; the context is made again after a failure,
// so a server that restarts (or first appears) is found at the next use.
class Connection {
 public:
  // A function-local static, made on the first call, so the loop thread exists only once sound is
  // used and lives until static destruction.
  static Connection& get() {
    static Connection c;
    return c;
  }

  // Locks the main loop for the caller's scope.
  class Lock {
   public:
    // Loop-thread callbacks already run with this lock held, so they call signal() rather than
    // taking a Lock.
    explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* ml_;
  };

  pa_threaded_mainloop* loop() const { return ml_; }

  // The ready context, connecting first when needed; null when no server answers. The caller
  // holds the main loop's lock.
  pa_context* ready_context() {
    // A ready context is reused; one in any other state, failed or left half-connected, is dropped
    // and a new one made.
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
    drop_context();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "vokra-screen");
    if (!ctx_) return nullptr;
    pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from starting a server, and the null server name
    // leaves the choice of server to libpulse.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      drop_context();
      return nullptr;
    }
    // Each pass rechecks the state after on_state's signal wakes the wait, which releases the lock
    // while it sleeps. It ends at READY, or at a bad state, which drops the context and gives
    // null.
    for (;;) {
      const pa_context_state_t s = pa_context_get_state(ctx_);
      if (s == PA_CONTEXT_READY) return ctx_;
      if (!PA_CONTEXT_IS_GOOD(s)) {
        drop_context();
        return nullptr;
      }
      pa_threaded_mainloop_wait(ml_);
    }
  }

  // Waits, with the lock held, until `op` is done or cancelled (a context that fails cancels
  // its operations), and releases it.
  void wait(pa_operation* op) {
    // A null operation means the request could not be issued; the caller's output then stays as it
    // was, empty.
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml_);
    pa_operation_unref(op);
  }

  // The 0 asks the waiting thread for no acknowledgement, so a callback never blocks here.
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

 private:
  Connection() {
    ml_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(ml_);
  }
  // The context is released under the lock while the loop still runs; only then is the thread
  // stopped and freed.
  ~Connection() {
    {
      Lock lock(ml_);
      drop_context();
    }
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  void drop_context() {
    if (!ctx_) return;
    // The callback is cleared first, so the state changes that disconnecting causes do not call
    // on_state on a context being let go.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  // It only wakes the waiter; ready_context reads the state itself.
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// A handled or named format of a sample spec; `swap` when its byte order is not ours.
struct Format {
  // Set for the formats the streams handle; otherwise unhandled_name gives the text for config()'s
  // error.
  std::optional<SampleFormat> format;
  std::string unhandled_name;
  bool swap = false;
};

Format format_of(pa_sample_format_t f) {
  // For example, on a little-endian host S16BE gives swap true and S16LE false; U8 has one byte
  // and never swaps.
  constexpr bool little = std::endian::native == std::endian::little;
  switch (f) {
    case PA_SAMPLE_U8: return {SampleFormat::U8};
    case PA_SAMPLE_S16LE: return {SampleFormat::I16, {}, !little};
    case PA_SAMPLE_S16BE: return {SampleFormat::I16, {}, little};
    case PA_SAMPLE_S32LE: return {SampleFormat::I32, {}, !little};
    case PA_SAMPLE_S32BE: return {SampleFormat::I32, {}, little};
    case PA_SAMPLE_FLOAT32LE: return {SampleFormat::F32, {}, !little};
    case PA_SAMPLE_FLOAT32BE: return {SampleFormat::F32, {}, little};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    // All four 24-bit layouts map to I24, with swap left false whatever their byte order.
    case PA_SAMPLE_S24_32BE: return {SampleFormat::I24};
    case PA_SAMPLE_ALAW: return {std::nullopt, "ALAW"};
    case PA_SAMPLE_ULAW: return {std::nullopt, "ULAW"};
    default: return {std::nullopt, "desconocido"};
  }
}

// Reverses each whole sample in place. With width 2 and 5 bytes, bytes 0–1 and 2–3 are swapped,
// and byte 4, short of a sample, is left.
void swap_samples(std::byte* data, std::size_t bytes, std::size_t width) {
  for (std::size_t at = 0; at + width <= bytes; at += width) std::reverse(data + at, data + at + width);
}

std::string context_error(pa_context* ctx) {
  // Without a context there is no errno to read, so a fixed text stands in.
  return ctx ? pa_strerror(pa_context_errno(ctx)) : "sin conexión con el servidor de sonido";
}

// A copy of one list entry; spec and map are passed unchanged when the stream is created.
struct DeviceInfo {
  std::string name;  // the server's
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool source = false;
};

// Only one of in_ and out_ is set, matching info_.source. Its static callbacks run on the loop
// thread with the lock held and reach the object through the userdata pointer.
class PulseStream final : public Stream {
 public:
  PulseStream(DeviceInfo info, Format format, InputCallback in, OutputCallback out,
              ErrorCallback error)
      : info_(std::move(info)), format_(format), in_(std::move(in)), out_(std::move(out)),
        error_(std::move(error)) {}

  ~PulseStream() override {
    Connection& c = Connection::get();
    Connection::Lock lock(c.loop());
    // Callbacks are cleared before disconnecting, so none reaches this object while it is being
    // destroyed, and the TERMINATED state causes no report.
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  base::Result<void> start() override {
    Connection& c = Connection::get();
    Connection::Lock lock(c.loop());
    pa_context* ctx = c.ready_context();
    // A stream created but not connected when start fails stays in stream_, and the destructor
    // releases it.
    if (!ctx) return base::fail(base::Error("Stream command channel closed"));
    stream_ = pa_stream_new(ctx, info_.source ? "vokra micrófono" : "vokra altavoz", &info_.spec,
                            &info_.map);
    if (!stream_) return base::fail(base::Error(context_error(ctx)));
    // Callbacks are set before connecting so no state change or early data is missed.
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
    pa_stream_set_underflow_callback(stream_, &PulseStream::on_xrun, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_xrun, this);
    // The server's default buffers hold two seconds: a voice in a call would arrive that late.
    // Ask for a short end-to-end latency instead, delivered in 10 ms pieces.
    pa_buffer_attr attr;
    // -1 leaves the largest size and the playback prebuffer to the server; only the target and the
    // piece size are fixed.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &info_.spec));
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kPieceUs, &info_.spec));
    attr.fragsize = attr.minreq;
    int r = 0;
    if (info_.source) {
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      // PA_STREAM_ADJUST_LATENCY has the server size its own buffering to tlength rather than to
      // its defaults.
      r = pa_stream_connect_record(stream_, info_.name.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
    } else {
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      r = pa_stream_connect_playback(stream_, info_.name.c_str(), &attr,
                                     PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
    }
    if (r < 0) return base::fail(base::Error(context_error(ctx)));
    // on_state signals on every change; a bad state returns the context's error text.
    for (;;) {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      if (s == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(s)) return base::fail(base::Error(context_error(ctx)));
      pa_threaded_mainloop_wait(c.loop());
    }
    // Set only at READY, so failures during start come back as start's result and never reach the
    // error callback.
    running_ = true;
    return {};
  }

 private:
  void report(StreamError::Kind kind, std::string text) {
    // Errors before start succeeds, or with no callback, are dropped.
    if (running_ && error_) error_(StreamError{kind, std::move(text)});
  }

  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    const pa_stream_state_t st = pa_stream_get_state(s);
    // Both FAILED and TERMINATED are reported as Other; every change also signals, for start's
    // wait loop.
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
      self->report(StreamError::Other, context_error(pa_stream_get_context(s)));
    }
    Connection::get().signal();
  }
  static void on_moved(pa_stream*, void* p) {
    static_cast<PulseStream*>(p)->report(StreamError::Rerouted, "el flujo pasó a otro dispositivo");
  }
  static void on_xrun(pa_stream*, void* p) {
    static_cast<PulseStream*>(p)->report(StreamError::Xrun, "desbordamiento del búfer");
  }

  static void on_read(pa_stream* s, std::size_t, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    const void* data = nullptr;
    std::size_t n = 0;
    // Drains every readable fragment in one callback, each peek matched by a drop. A failed peek,
    // or one giving no bytes, returns and drops nothing.
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) {  // null data is a hole in the record: nothing to hand on
        auto bytes = std::span(static_cast<const std::byte*>(data), n);
        if (self->format_.swap) {
          // Peeked data belong to the server and must not be changed, so swapped samples are
          // copied into scratch_, which is reused between callbacks.
          self->scratch_.assign(bytes.begin(), bytes.end());
          swap_samples(self->scratch_.data(), n, sample_bytes(*self->format_.format));
          bytes = self->scratch_;
        }
        self->in_(bytes);
      }
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, std::size_t asked, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    void* data = nullptr;
    std::size_t n = asked;
    // The buffer comes from the server and may be larger than asked, so n is clamped; when
    // begin_write fails, nothing is written this time.
    if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
    n = std::min(n, asked);
    auto bytes = std::span(static_cast<std::byte*>(data), n);
    // The callback fills host-order samples; the swap follows it, so the server receives its own
    // byte order.
    self->out_(bytes);
    if (self->format_.swap) swap_samples(bytes.data(), n, sample_bytes(*self->format_.format));
    pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
  }

  DeviceInfo info_;
  Format format_;
  InputCallback in_;
  OutputCallback out_;
  ErrorCallback error_;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  std::vector<std::byte> scratch_;
};

class PulseDevice final : public Device {
 public:
  // For example, a sink named "test_spk" with an empty description gets "pulse:test_spk" as both
  // id and name.
  explicit PulseDevice(DeviceInfo info)
      : info_(std::move(info)), id_(std::string(kPrefix) + info_.name),
        name_(info_.description.empty() ? id_ : info_.description) {}

  const std::string& id() const override { return id_; }
  const std::string& name() const override { return name_; }
  bool can_capture() const override { return info_.source; }
  bool can_play() const override { return !info_.source; }

  base::Result<StreamConfig> default_input_config() const override {
    if (!info_.source) return base::fail(base::Error("Device does not support input"));
    return config();
  }
  base::Result<StreamConfig> default_output_config() const override {
    if (info_.source) return base::fail(base::Error("Device does not support output"));
    return config();
  }

  base::Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                           InputCallback data,
                                                           ErrorCallback error) override {
    if (!info_.source) return base::fail(base::Error("Device does not support input"));
    return build(config, std::move(data), nullptr, std::move(error));
  }
  base::Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                            OutputCallback data,
                                                            ErrorCallback error) override {
    if (info_.source) return base::fail(base::Error("Device does not support output"));
    return build(config, nullptr, std::move(data), std::move(error));
  }

 private:
  // Channels and rate are the device's own. A format such as ALAW gives "formato de muestra no
  // admitido: ALAW".
  base::Result<StreamConfig> config() const {
    const Format f = format_of(info_.spec.format);
    if (!f.format) {
      return base::fail(base::Error("formato de muestra no admitido: " + f.unhandled_name));
    }
    return StreamConfig{info_.spec.channels, info_.spec.rate, *f.format};
  }

  // A stream is always built on the device's own configuration; another one is refused.
  base::Result<std::unique_ptr<Stream>> build(const StreamConfig& wanted, InputCallback in,
                                              OutputCallback out, ErrorCallback error) {
    auto own = config();
    if (!own) return base::fail(std::move(own).error());
    if (!(*own == wanted)) {
      return base::fail(base::Error("configuración no admitida por el dispositivo"));
    }
    // The stream is returned unconnected; the caller's start() connects it.
    return std::unique_ptr<Stream>(new PulseStream(info_, format_of(info_.spec.format),
                                                   std::move(in), std::move(out),
                                                   std::move(error)));
  }

  DeviceInfo info_;
  std::string id_;
  std::string name_;
};

template <class Info>
void collect(const Info* i, int eol, void* p, bool source) {
  auto* out = static_cast<std::vector<DeviceInfo>*>(p);
  if (eol == 0 && i) {
    out->push_back(DeviceInfo{i->name ? i->name : "", i->description ? i->description : "",
                              i->sample_spec, i->channel_map, source});
  }
  Connection::get().signal();
}

class PulseHost final : public Host {
 public:
  std::vector<DevicePtr> input_devices() override { return list(true); }
  std::vector<DevicePtr> output_devices() override { return list(false); }
  DevicePtr default_input_device() override { return default_device(true); }
  DevicePtr default_output_device() override { return default_device(false); }

  // Each lookup queries the server again, sources first; the first matching id wins.
  DevicePtr device(std::string_view id) override {
    for (bool source : {true, false}) {
      for (DevicePtr& d : list(source)) {
        if (d->id() == id) return d;
      }
    }
    return nullptr;
  }

 private:
  std::vector<DevicePtr> list(bool source) {
    Connection& c = Connection::get();
    std::vector<DeviceInfo> infos;
    {
      Connection::Lock lock(c.loop());
      pa_context* ctx = c.ready_context();
      // An unreachable server gives an empty list rather than an error.
      if (!ctx) return {};
      if (source) {
        c.wait(pa_context_get_source_info_list(
            ctx, [](pa_context*, const pa_source_info* i, int eol, void* p) { collect(i, eol, p, true); },
            &infos));
      } else {
        c.wait(pa_context_get_sink_info_list(
            ctx, [](pa_context*, const pa_sink_info* i, int eol, void* p) { collect(i, eol, p, false); },
            &infos));
      }
    }
    // Devices are built after the lock is released, from the copied infos.
    std::vector<DevicePtr> out;
    for (DeviceInfo& i : infos) {
      // An entry without a name would get the bare prefix as its id, so it is left out.
      if (i.name.empty()) continue;
      out.push_back(std::make_shared<PulseDevice>(std::move(i)));
    }
    return out;
  }

  // The server's default name is resolved through device(), so a default absent from the current
  // lists gives null, as do no server and no default.
  DevicePtr default_device(bool source) {
    Connection& c = Connection::get();
    std::string name;
    {
      Connection::Lock lock(c.loop());
      pa_context* ctx = c.ready_context();
      if (!ctx) return nullptr;
      // Lives on this frame; wait() returns only after the operation is done or cancelled, so the
      // callback's pointer is not used after this scope.
      struct Want {
        bool source;
        std::string* name;
      } want{source, &name};
      c.wait(pa_context_get_server_info(
          ctx,
          [](pa_context*, const pa_server_info* i, void* p) {
            auto* w = static_cast<Want*>(p);
            const char* n = i ? (w->source ? i->default_source_name : i->default_sink_name) : nullptr;
            if (n) *w->name = n;
            Connection::get().signal();
          },
          &want));
    }
    if (name.empty()) return nullptr;
    return device(std::string(kPrefix) + name);
  }
};

}  // namespace

Host& pulse_host() {
  // The host keeps no state of its own; the shared state is in Connection.
  static PulseHost host;
  return host;
}

}  // namespace call::audio
