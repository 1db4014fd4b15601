// The browser's memory of what mDNS responses said about the instances of one service type,
// and the rule that turns a response into resolutions.
//
// A response resolves an instance when, after its records are taken in, the instance has SRV,
// TXT and at least one A/AAAA record for its SRV target, and the response carried one of those
// (or its PTR). A record with TTL 0 (a goodbye) removes that record and resolves nothing.
// Records expire after their TTL. At most kMaxInstances instances are kept: records of further
// new instances are ignored, so one host announcing ever new names cannot grow it.
// Not thread-safe: owned by the browse thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "net/discovery/dns/message.h"

namespace discovery {

inline constexpr std::size_t kMaxInstances = 256;
inline constexpr std::size_t kMaxAddrsPerHost = 32;

using Clock = std::chrono::steady_clock;

struct Resolved {
  std::string instance;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::vector<boost::asio::ip::address> addrs;
};

class RecordCache {
 public:
  explicit RecordCache(std::string type) : type_(std::move(type)) {}

  // Takes in the records of one response received at `now`; returns what it resolved.
  std::vector<Resolved> take(const std::vector<dns::Record>& records, Clock::time_point now);

  // Questions for the instances the last take() touched that are still incomplete and have not
  // had their follow-up query since new_round(): SRV and TXT, or A and AAAA of the target.
  std::vector<dns::Question> follow_ups(Clock::time_point now);

  // Starts a round: every instance may get one follow-up again; expired records are dropped.
  void new_round(Clock::time_point now);

  std::size_t instance_count() const { return instances_.size(); }

 private:
  struct Srv {
    std::string target;
    std::uint16_t port = 0;
    Clock::time_point expiry;
  };
  struct Txt {
    std::vector<std::string> strings;
    Clock::time_point expiry;
  };
  struct Instance {
    std::string name;
    std::optional<Clock::time_point> ptr_expiry;
    std::optional<Srv> srv;
    std::optional<Txt> txt;
    bool followed_up = false;
  };
  struct Addr {
    boost::asio::ip::address addr;
    Clock::time_point expiry;
  };

  Instance* instance_for(const std::string& name, bool create);
  void take_instance_record(const dns::Record& r, Clock::time_point now);
  void take_address(const dns::Record& r, Clock::time_point now);
  std::vector<boost::asio::ip::address> live_addrs(const std::string& host,
                                                   Clock::time_point now) const;
  bool complete(const Instance& in, Clock::time_point now) const;
  void drop_unused_hosts();

  std::string type_;
  std::map<std::string, Instance> instances_;       // by lower-cased name
  std::map<std::string, std::vector<Addr>> hosts_;  // by lower-cased host name
  std::vector<std::string> touched_;                // keys into instances_, from the last take()
  bool cap_logged_ = false;
};

}  // namespace discovery
