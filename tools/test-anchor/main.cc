// test-anchor [--bind ADDR] [--port P] [--state DIR] [--space NAME]... [--host NAME]
//             [--caps LIST] [--batch N] [--backfill] [--advertise A,B] [--fault NAME[=V]]...
// Plays the anchor of one or more spaces on loopback. Log lines and command replies go to
// standard output, one JSON object a line; commands come from standard input; its end quits.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tools/test-anchor/anchor.h"
#include "tools/test-anchor/listener.h"

namespace {

// Prints the reason and the usage text to standard error and returns exit status 2, which main
// passes on unchanged.
int usage(const std::string& why) {
  std::fprintf(stderr,
               "test-anchor: %s\n"
               "usage: test-anchor [--bind ADDR] [--port P] [--state DIR] [--space NAME]...\n"
               "                   [--host NAME] [--caps LIST] [--batch N] [--backfill]\n"
               "                   [--advertise A,B] [--fault NAME[=V]]...\n",
               why.c_str());
  return 2;
}

// Splits on commas and drops empty items, so "a,,b," gives {a, b} and an empty list gives nothing;
// once no comma is left, substr takes the rest of the string.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string item = list.substr(start, comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Accepts only a non-empty run of decimal digits no greater than max; a value too large for
// unsigned long comes back from strtoul as ULONG_MAX and fails the bound.
bool parse_number(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoul(text.c_str(), nullptr, 10);
  return out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  test_anchor::Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // The only flag without a value; every other option consumes the next argument, so a trailing
    // option with none is a usage error.
    if (a == "--backfill") {
      opts.backfill = true;
      continue;
    }
    if (i + 1 >= argc) return usage(std::string(a) + " needs a value");
    const std::string v = argv[++i];
    unsigned long n = 0;
    if (a == "--bind") {
      opts.bind = v;
    } else if (a == "--port") {
      if (!parse_number(v, 65535, n)) return usage("bad port");
      opts.port = static_cast<std::uint16_t>(n);
    } else if (a == "--state") {
      opts.state_dir = v;
    } else if (a == "--space") {
      opts.spaces.push_back(v);
    } else if (a == "--host") {
      opts.host = v;
    } else if (a == "--caps") {
      opts.caps = split(v);
    } else if (a == "--batch") {
      if (!parse_number(v, 1000000, n) || n == 0) return usage("bad batch");
      opts.batch = n;
    } else if (a == "--advertise") {
      opts.advertise = split(v);
    } else if (a == "--fault") {
      // The name is what precedes the first '=': "pong-skew=50" gives the value "50", while a bare
      // name gives no value at all, which differs from an empty one.
      const auto eq = v.find('=');
      const std::string name = v.substr(0, eq);
      if (!test_anchor::Faults::known(name)) return usage("unknown fault " + name);
      opts.faults.emplace_back(name, eq == std::string::npos
                                         ? std::nullopt
                                         : std::optional<std::string>(v.substr(eq + 1)));
    } else {
      return usage("unknown option " + std::string(a));
    }
  }

  // One thread runs all anchor work; the guard keeps run() from returning while nothing is
  // pending.
  boost::asio::io_context ioc(1);
  auto work = boost::asio::make_work_guard(ioc);
  test_anchor::Anchor anchor(ioc.get_executor(), opts, std::cout);
  if (auto r = anchor.open(); !r) {
    std::fprintf(stderr, "test-anchor: %s\n", r.error().display().c_str());
    return 1;
  }
  auto listener = test_anchor::start_listener(ioc.get_executor(), anchor, opts.bind, opts.port);
  if (!listener) {
    std::fprintf(stderr, "test-anchor: %s\n", listener.error().display().c_str());
    return 1;
  }
  // Set after the listener exists, so the ready line reports the port actually bound rather than
  // the one asked for.
  anchor.set_bound(opts.bind, (*listener)->port());
  anchor.print_ready();

  boost::asio::steady_timer linger(ioc);
  // Stopping the listener first means no new connections arrive during the 200 ms linger; only
  // when the timer fires do the guard reset and stop let run() return.
  anchor.on_quit = [&] {
    (*listener)->stop();
    // A moment for the closes to reach the devices.
    linger.expires_after(std::chrono::milliseconds(200));
    linger.async_wait([&](const boost::system::error_code&) {
      work.reset();
      ioc.stop();
    });
  };
  // Commands are read on their own thread but posted to the io_context, so the anchor is only
  // touched by the thread running ioc. Blank lines are skipped, lines that arrive after a quit
  // request are dropped, and end of input posts a quit.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      boost::asio::post(ioc, [&anchor, line] {
        if (!anchor.quit_requested()) anchor.command(line);
      });
    }
    boost::asio::post(ioc, [&anchor] { anchor.quit(); });
  });
  input.detach();
  ioc.run();
  std::cout.flush();
  anchor.remove_temporary_state();
  std::_Exit(0);  // the input thread may still be blocked reading
}
