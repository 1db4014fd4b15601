// The LAN group: browsing for mDNS announcers and printing what the browser reports, one JSON
// line per event.
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/writer.h"
#include "net/discovery/lan_browse.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

namespace asio = boost::asio;

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  const std::string port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// The object is built into `out` through the writer. Found events carry their id, every address
// and every property. Any event that is not Found is written as Gone, with only its id.
std::string event_line(const lan::LanEvent& ev) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (const auto* f = std::get_if<lan::Found>(&ev)) {
    w.key("ev");
    w.string("found");
    w.key("id");
    w.string(f->id);
    w.key("addrs");
    w.begin_array();
    for (const auto& a : f->addrs) w.string(endpoint_text(a));
    w.end_array();
    w.key("props");
    w.begin_object();
    // Properties are written in the order the map iterates them, each value as a JSON string.
    for (const auto& [k, v] : f->props) {
      w.key(k);
      w.string(v);
    }
    w.end_object();
  } else {
    w.key("ev");
    w.string("gone");
    w.key("id");
    w.string(std::get<lan::Gone>(ev).id);
  }
  w.end_object();
  return out;
}

// The loop ends when next() yields an empty optional. The "end" line is written only after that.
asio::awaitable<void> print_events(lan::LanBrowse& browse) {
  while (auto ev = co_await browse.next()) write_line(event_line(*ev));
  write_line(R"({"ev":"end"})");
}

// lan-browse [--type T] [--skip ID] [--for SECONDS]
int run_lan_browse(const Command& self, Args args) {
  std::string type(lan::kServiceType);
  std::optional<std::string> skip;
  std::optional<double> seconds;
  // Arguments are read in pairs. A flag left without a value is a usage error, and a repeated flag
  // keeps its last value.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage(self);
    const std::string_view value = args[i + 1];
    if (args[i] == "--type") {
      type = std::string(value);
    } else if (args[i] == "--skip") {
      skip = std::string(value);
    } else if (args[i] == "--for") {
      double s = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
      // The whole text must parse as a non-negative number. "1.5" is accepted, while "1.5s" and
      // "-1" fall to usage.
      if (ec != std::errc() || end != value.data() + value.size() || s < 0) return usage(self);
      seconds = s;
    } else {
      return usage(self);
    }
  }
  // If the browser cannot start, the command fails before anything is printed.
  auto browse = lan::start_browse_thread(type, skip);
  if (!browse) return tool::fail(browse.error());

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        // Without --for, printing lasts until the browser itself ends.
        if (!seconds) co_return co_await print_events(*browse);
        // Fractional seconds survive the conversion: 1.5 becomes 1500000000 ns.
        asio::steady_timer timer(io, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::duration<double>(*seconds)));
        // The `||` operator races the printer against the timer. Whichever finishes first ends the
        // wait, and the other is cancelled.
        co_await (print_events(*browse) || timer.async_wait(asio::use_awaitable));
      },
      asio::detached);
  // run() returns once the coroutine has finished. The command then exits 0 whichever side won.
  io.run();
  return 0;
}

constexpr Command kLanCommands[] = {
    {"lan-browse", "[--type T] [--skip ID] [--for SECONDS]", run_lan_browse},
};

}  // namespace

std::span<const Command> lan_commands() { return kLanCommands; }

}  // namespace tool
