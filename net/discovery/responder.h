// Our mDNS querier for one service type at a time: one UDP socket on 0.0.0.0:5353 shared (by
// SO_REUSEADDR and SO_REUSEPORT) with every other mDNS user of the machine, the queries of a
// browse, the record cache, and the resolutions that come out of the responses.
//
// Multicast membership is taken on every interface that is up, multicast-capable and has an
// IPv4 address, re-scanned at each browse(); queries go out on each of them with TTL 255. IPv4
// transport only. Not thread-safe: the browse thread owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "net/discovery/record_cache.h"

namespace discovery {

inline constexpr std::uint16_t kMdnsPort = 5353;

class Responder {
 public:
  // Fails with the system's error when the socket cannot be opened or bound.
  static base::Result<std::unique_ptr<Responder>> create();

  // Starts browsing `type`: re-scans the interfaces, sends a PTR query now and again 1 s and
  // 3 s later. Fails when the type is not one the browser accepts.
  base::Result<void> browse(std::string_view type);
  void stop_browse();

  // The next resolution, waiting at most `limit` for one; sends due queries meanwhile.
  std::optional<Resolved> wait(std::chrono::milliseconds limit);

 private:
  Responder() : socket_(io_) {}
  void rescan_interfaces();
  void send_query(const std::vector<dns::Question>& qs);
  std::optional<std::size_t> receive(std::chrono::milliseconds limit);
  void take_packet(std::size_t size);

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::vector<boost::asio::ip::address_v4> joined_;  // interfaces holding our membership
  std::vector<boost::asio::ip::address_v4> send_on_;
  std::optional<RecordCache> cache_;
  std::string type_;
  std::deque<Clock::time_point> queries_due_;
  std::deque<Resolved> ready_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(65536);
  boost::asio::ip::udp::endpoint sender_;
};

}  // namespace discovery
