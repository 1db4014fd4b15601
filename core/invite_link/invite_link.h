// Invite links: what a new device needs to find a space's anchor and join it, packed into a
// link text. A single link is URL-safe Base64 (no "=") of the compact JSON of one InviteLink;
// a multi link (all spaces of one person, for another of their devices) is "v2." and the same
// Base64 of the raw DEFLATE of a MultiLink.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/crypto/code_digits.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/model/fields.h"

namespace invite_link {

using crypto::code_digits;

struct InviteLink {
  std::uint8_t v = 1;  // format version
  std::string n;       // name of the space
  std::string k;       // the anchor's public key, 64 hex digits
  std::vector<std::string> a;  // addresses of the anchor
  std::string c;               // the invite code
  std::int64_t e = 0;          // when the code expires, Unix ms
  std::optional<std::string> p;  // the person invited, if named

  static constexpr std::string_view kJsonName = "InviteLink";
  static constexpr auto json_fields() {
    return std::tuple{
        json::defaulted("v", &InviteLink::v, [] { return std::uint8_t{1}; }),
        json::required("n", &InviteLink::n),
        json::required("k", &InviteLink::k),
        json::required("a", &InviteLink::a),
        // The code grants entry: diagnostics show its length only.
        json::required("c", &InviteLink::c).as_secret(),
        json::defaulted("e", &InviteLink::e, [] { return std::int64_t{0}; }),
        model::maybe("p", &InviteLink::p).omit_when(model::no_value),
    };
  }

  static base::Result<InviteLink> from_slice(std::span<const std::uint8_t> bytes);
  static base::Result<InviteLink> from_value(const json::Value& v);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  // The first member that a joining device cannot use: "versión de enlace", "llave",
  // "código", "direcciones", "nombre" or "persona".
  base::Result<void> validate() const;

  bool operator==(const InviteLink&) const = default;
};

struct MultiLink {
  std::uint8_t v = 2;
  std::vector<InviteLink> m;

  static constexpr std::string_view kJsonName = "MultiLink";
  static constexpr auto json_fields() {
    return std::tuple{json::required("v", &MultiLink::v), json::required("m", &MultiLink::m)};
  }

  static base::Result<MultiLink> from_value(const json::Value& v);
  // The links of a parsed multi link: 1 to 8, each valid, no two anchor keys equal ignoring
  // ASCII case.
  static base::Result<std::vector<InviteLink>> read_links(const json::Value& v);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const MultiLink&) const = default;
};

// The host of our web join page (a build setting).
std::string_view web_host();

// The payload of one link, and of several ("v2." + compressed).
std::string encode_payload(const InviteLink& link);
base::Result<std::string> encode_multi_payload(const MultiLink& links);
std::string app_link(std::string_view payload);  // "vokra://join#" + payload
std::string web_link(std::string_view payload);  // "https://" + host + "/vokra/join#" + payload

// "vN." at the start of a payload: N (1 to 3 characters read as u32) and the rest.
std::optional<std::pair<std::uint32_t, std::string_view>> split_version(std::string_view payload);

// A pasted single link, or nothing.
std::optional<InviteLink> parse_invite(std::string_view text);

enum class LinkFailure { NotLink, TooNew, Bad };

// A value or the LinkFailure that prevented it: std::expected's members, which the fuzz
// build's clang cannot use from libstdc++.
template <class T>
class Expected {
 public:
  Expected(T v) : v_(std::move(v)) {}
  Expected(LinkFailure f) : v_(f) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  LinkFailure error() const { return std::get<1>(v_); }

 private:
  std::variant<T, LinkFailure> v_;
};

// A pasted single or multi link: its links, or why not.
Expected<std::vector<InviteLink>> parse_link(std::string_view text);

// The text without its Unicode White_Space characters (U+200B is not one of them).
std::string strip_whitespace(std::string_view text);

}  // namespace invite_link
