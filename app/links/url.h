// Absolute addresses as the WHATWG URL Standard reads and writes them, as far as the link check
// and the navigation filter need: special schemes with their hosts (domains through ICU's
// IDNA UTS #46 non-transitional, IPv4 in all its number forms, IPv6), opaque hosts and paths of the
// other schemes, and the percent-encode sets of each part. There is no base address: a text
// without a scheme does not parse.
//
// The members are named as a browser's URL object names them (href, origin, protocol, ...),
// so the parser can be checked against one. Input that is not valid UTF-8 does not parse.
// Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace links {

class Url {
 public:
  static std::optional<Url> parse(std::string_view input);

  // Parts as the parser stores them: the scheme without ":", the host serialised (null for an
  // address without one, empty for "file:///x"), the port only when not the scheme's default.
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& host_name() const { return host_; }
  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool special() const;

  // The serialization.
  std::string href() const;
  std::string origin() const;
  std::string protocol() const { return scheme_ + ":"; }
  std::string host() const;
  std::string hostname() const { return host_.value_or(""); }
  std::string port() const { return port_ ? std::to_string(*port_) : ""; }
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

 private:
  friend class Parser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the path of a scheme without hierarchy (mailto:, tel:)
  std::vector<std::string> path_;  // the segments of every other address
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace links
