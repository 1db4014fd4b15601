/*
 * Starts and ends one screen share's QUIC host and answers the share start's queries about it.
 * start binds a Mux, builds the server and client configurations and the endpoint, then spawns two
 * tasks. The accept loop runs every incoming connection through serve_viewer on its own strand;
 * the tick calls adapt_bitrate on a fixed schedule. end_share sets the ended flag and takes the
 * whole viewer list at once. It tells each viewer under its writer lock, pauses, then closes the
 * connections, the endpoint and the relay registration, and logs a summary.
 */
#include "screen/host/host.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/internet/internet.h"
#include "net/transport/transport.h"
#include "screen/host/departure.h"
#include "screen/host/fanout.h"
#include "screen/wire/frame.h"

namespace screen::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<spdlog::logger> logger() {
  // Looked up on the first call only; later calls return the same logger.
  static const auto l = base::log::get("vokra_share::host");
  return l;
}

namespace {

// Refuses attempts once the share has ended; the endpoint's close ends the loop.
asio::awaitable<void> accept_loop(std::shared_ptr<quic::Endpoint> endpoint,
                                  std::shared_ptr<HostRecord> record) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    // Checked for each attempt, so a connection arriving after end_share or the Host's destructor
    // set the flag is refused without a session.
    if (record->ended) {
      incoming->refuse();
      continue;
    }
    // Each session on a strand of its own: its sender task is aborted through it.
    asio::co_spawn(
        asio::make_strand(ex),
        [](quic::Incoming in, std::shared_ptr<HostRecord> r) -> asio::awaitable<void> {
          // Errors from serve_viewer are logged at debug level only; the loop has already gone
          // back to accepting.
          auto served = co_await serve_viewer(std::move(in), std::move(r));
          if (!served) logger()->debug("espectador: {}", served.error().display());
        }(std::move(*incoming), record),
        asio::detached);
  }
}

asio::awaitable<void> tick(std::shared_ptr<HostRecord> record) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The schedule is kept in absolute times, so a slow adapt_bitrate does not push later ticks
  // back. The first tick fires at once.
  auto next = Clock::now();
  for (;;) {
    if (record->ended) co_return;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Checked again after the wait, since the share may have ended while the timer ran.
    if (record->ended) co_return;
    adapt_bitrate(*record);
    next += record->config.timings.tick;
  }
}

// `ended`, then the end of the stream, under the writer lock.
asio::awaitable<void> send_end(std::shared_ptr<ViewerEntry> e) {
  // The pong writes on the same stream, so this lock keeps its frames and the Ended frame from
  // interleaving. Write and finish errors are ignored, because end_share closes the connection
  // afterwards anyway.
  auto guard = co_await e->writer_lock.lock();
  const wire::HostMsg ended{wire::HostMsg::Ended{}};
  (void)co_await wire::write_frame(e->control_writer, ended);
  (void)co_await e->control_writer.finish();
}

}  // namespace

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

HostEvents& HostEvents::operator=(HostEvents&& o) noexcept {
  // The queue being replaced is closed first, just as dropping this receiver would close it.
  if (q_) q_->close();
  q_ = std::move(o.q_);
  return *this;
}

HostEvents::~HostEvents() {
  if (q_) q_->close();
}

ViewerEntry::ViewerEntry(std::uint64_t id, std::string device, std::string person,
                         std::shared_ptr<quic::Connection> connection, quic::SendStream control,
                         std::uint32_t kbps)
    : id(id),
      device(std::move(device)),
      person(std::move(person)),
      joined_at(Clock::now()),
      connection(std::move(connection)),
      frames(std::make_shared<FrameQueue>(kFrameQueue)),
      control_writer(std::move(control)),
      kbps(kbps) {}

HostRecord::HostRecord(HostConfig config, PermissionCheck check,
                       std::shared_ptr<base::sync::Queue<HostEvent>> events)
    : config(std::move(config)),
      started(Clock::now()),
      check(std::move(check)),
      events(std::move(events)),
      current_kbps(this->config.start_kbps) {}

std::vector<std::shared_ptr<ViewerEntry>> HostRecord::viewer_copy() {
  // Copies the shared pointers under the lock, so callers can iterate, call the permission check
  // or touch connections without holding viewers_mu.
  std::lock_guard lock(viewers_mu);
  return viewers;
}

Host::Host(identity::Identity identity, std::shared_ptr<quic::Endpoint> endpoint,
           std::shared_ptr<HostRecord> record, std::shared_ptr<mux::Mux> mux)
    : identity(std::move(identity)),
      endpoint(std::move(endpoint)),
      record(std::move(record)),
      mux(std::move(mux)) {}

Host::~Host() {
  // The flag is set first, so the accept loop refuses anything that arrives while the endpoint is
  // closing.
  record->ended = true;
  endpoint->close(kCloseBye, "ended");
  std::lock_guard lock(relay_mu);
  relay.reset();
}

base::Result<Started> start(asio::any_io_executor ex, const identity::Identity& identity,
                            HostConfig config, PermissionCheck check) {
  auto mux = mux::Mux::bind(ex, config.bind);
  if (!mux) return base::fail(base::Error::wrap(std::string(kErrBind), std::move(mux).error()));
  const transport::KeepAlive keep_alive{config.keep_alive};
  const transport::IdleTimeout idle{config.idle_timeout};
  // The viewer opens only its control stream, so the window is not raised after admission.
  auto server = transport::server_config(identity, kAlpn, keep_alive, idle, {64, 65536, 65536});
  if (!server) {
    return base::fail(base::Error::wrap(std::string(kErrEndpoint), std::move(server).error()));
  }
  auto endpoint = transport::make_endpoint(*mux, std::move(*server));
  if (!endpoint) {
    return base::fail(base::Error::wrap(std::string(kErrEndpoint), std::move(endpoint).error()));
  }
  auto client = transport::client_config(identity, kAlpn, keep_alive, idle);
  if (!client) {
    (*endpoint)->close(0, "");
    return base::fail(std::move(client).error());
  }
  (*endpoint)->set_default_client_config(std::move(*client));

  auto events = std::make_shared<base::sync::Queue<HostEvent>>();
  auto record = std::make_shared<HostRecord>(std::move(config), std::move(check), events);
  // Both tasks are detached and end on their own: the accept loop when the endpoint closes, the
  // tick once `ended` is set.
  asio::co_spawn(ex, accept_loop(*endpoint, record), asio::detached);
  asio::co_spawn(ex, tick(record), asio::detached);
  auto host = std::make_shared<Host>(identity, std::move(*endpoint), record, std::move(*mux));
  return Started{std::move(host), HostEvents(std::move(events))};
}

std::uint16_t port(const Host& host) {
  try {
    // local_endpoint() throws when the socket cannot report its address; that case returns 0.
    return host.endpoint->local_endpoint().port();
  } catch (const std::exception&) {
    return 0;
  }
}

void register_relay(Host& host, const InternetConfig& settings, relay::AllowedDevices allowed) {
  if (settings.relays.empty() || host.record->ended) return;
  auto registration = relay::register_host(host.identity, host.mux, settings, std::move(allowed));
  // `old` is declared before the lock and takes the earlier registration, so that registration is
  // destroyed only after relay_mu is released.
  std::optional<relay::RelayRegistration> old;
  std::lock_guard lock(host.relay_mu);
  old = std::move(host.relay);
  host.relay.emplace(std::move(registration));
}

std::vector<relay::RelayStatus> relay_status(Host& host) {
  std::lock_guard lock(host.relay_mu);
  if (!host.relay) return {};
  return relay::status(*host.relay);
}

std::string remote_text(const udp::endpoint& e) {
  if (mux::is_synthetic(e)) return "relay";
  return internet::endpoint_text(e);
}

std::vector<ViewerInfo> viewers(Host& host) {
  std::vector<ViewerInfo> out;
  // viewers_mu is held for the whole walk. Inside it, each entry's latency lock is taken, and
  // inside that its frame-rate lock, the order the host keeps everywhere.
  std::lock_guard lock(host.record->viewers_mu);
  for (const auto& e : host.record->viewers) {
    ViewerInfo v;
    v.id = e->id;
    v.device = e->device;
    v.name = e->person;
    v.kbps = e->kbps;
    v.rtt_ms = rtt_ms(*e->connection);
    {
      std::lock_guard lat(e->latency_mu);
      v.lat_ms = e->latency_ms;
      std::lock_guard fps(e->fps_mu);
      v.fps = e->fps;
    }
    v.dropped = e->dropped;
    // A relay-carried connection shows "relay" instead of its address.
    v.remote = remote_text(e->connection->remote_address());
    out.push_back(std::move(v));
  }
  return out;
}

void recheck_viewers(Host& host) {
  // Iterates a copy, so the check runs without viewers_mu held, as PermissionCheck requires. An
  // allowed result keeps the viewer.
  for (const auto& e : host.record->viewer_copy()) {
    auto allowed = host.record->check(e->device);
    if (allowed) continue;
    const std::string reason = allowed.error().display();
    logger()->info("espectador {} fuera: {}", e->id, reason);
    // This only closes the connection; the entry stays listed until its own session departs.
    e->connection->close(kCloseWithdrawn, reason);
  }
}

asio::awaitable<void> end_share(Host& host) {
  HostRecord& r = *host.record;
  // Set first, so the accept loop refuses newcomers while the rest runs.
  r.ended = true;
  std::vector<std::shared_ptr<ViewerEntry>> taken;
  {
    std::lock_guard lock(r.viewers_mu);
    // The swap empties the list in one step: from here on, the fan-out and the tick see no
    // viewers, and only this function handles the taken entries.
    taken.swap(r.viewers);
  }
  for (const auto& e : taken) {
    // Each viewer's Ended message gets at most end_write; when the timer wins, the race cancels
    // the stuck write.
    co_await (send_end(e) || sleep_for(r.config.timings.end_write));
  }
  // A pause after every Ended message has gone out and before any connection is closed.
  co_await sleep_for(r.config.timings.end_pause);
  for (const auto& e : taken) {
    log_departure(*e, "fin de compartir");
    e->connection->close(kCloseBye, "ended");
    r.put({HostEvent::Left{e->id, e->device, e->person}});
  }
  host.endpoint->close(kCloseBye, "ended");
  {
    // Moved out under relay_mu and dropped when this block ends, after the lock is released.
    std::optional<relay::RelayRegistration> registration;
    std::lock_guard lock(host.relay_mu);
    registration = std::move(host.relay);
    host.relay.reset();
  }
  std::size_t devices = 0;
  {
    std::lock_guard lock(r.devices_mu);
    devices = r.devices.size();
  }
  logger()->info(
      "pantalla: fin de compartir: duró {}, {} entrada(s) de {} aparato(s) distinto(s), máx. {} a "
      "la vez, {} fotogramas, último {} kbit/s",
      format_duration(Clock::now() - r.started), r.joins.load(), devices, r.peak.load(),
      r.frames.load(), r.current_kbps.load());
}

}  // namespace screen::host
