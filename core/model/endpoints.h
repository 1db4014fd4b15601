// The addresses under which a space's anchor is reachable from outside, signed by the anchor.
// Stored as meta "anchor_public" (text) and received in the anchor's "endpoints" message
// (buffered). As with avatars, the signature covers our writing of the body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/content.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/result.h"

namespace model {

struct Endpoints {
  std::string space;
  std::int64_t version = 0;  // compared signed: a negative version reads
  std::vector<std::string> public_;  // "host:port"

  static constexpr std::string_view kJsonName = "Endpoints";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("space", &Endpoints::space),
        json::required("version", &Endpoints::version),
        json::defaulted("public", &Endpoints::public_, [] { return std::vector<std::string>(); }),
    };
  }

  static base::Result<Endpoints> from_str(std::string_view text);
  static base::Result<Endpoints> visit_str(json::Reader& r);
  static base::Result<Endpoints> from_content(json::ContentView c);
  static base::Result<Endpoints> visit_content(json::ContentView c);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const Endpoints&) const = default;
};

struct SignedEndpoints {
  Endpoints body;
  std::string sig;  // hex

  static constexpr std::string_view kJsonName = "SignedEndpoints";
  static constexpr auto json_fields() {
    return std::tuple{json::required("body", &SignedEndpoints::body),
                      json::required("sig", &SignedEndpoints::sig)};
  }

  static base::Result<SignedEndpoints> from_str(std::string_view text);
  static base::Result<SignedEndpoints> visit_str(json::Reader& r);
  static base::Result<SignedEndpoints> from_content(json::ContentView c);
  static base::Result<SignedEndpoints> visit_content(json::ContentView c);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  // "vokra endpoints|" followed by the writing of `body`.
  std::string signed_bytes() const;

  bool operator==(const SignedEndpoints&) const = default;
};

}  // namespace model
