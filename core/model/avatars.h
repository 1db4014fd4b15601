// The avatars of a space, published by its anchor as one signed set. Stored as meta "avatars"
// (text) and received in the anchor's "avatars" message (buffered). The signature covers our
// own writing of the body, so keys of the body that we do not know are dropped, not signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/content.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/result.h"

namespace model {

struct Avatar {
  std::string person;
  std::string mime;
  std::string data;  // the picture in Base64, as received
  std::int64_t updated = 0;

  static constexpr std::string_view kJsonName = "Avatar";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("person", &Avatar::person),
        json::required("mime", &Avatar::mime),
        // Pictures are long: the diagnostic text gives their size only.
        json::required("data", &Avatar::data).as_secret(),
        json::required("updated", &Avatar::updated),
    };
  }

  static base::Result<Avatar> from_str(std::string_view text);
  static base::Result<Avatar> visit_str(json::Reader& r);
  static base::Result<Avatar> from_content(json::ContentView c);
  static base::Result<Avatar> visit_content(json::ContentView c);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  // The picture as a "data:" URL for the front-end, or none when `mime` is not one of the
  // image types we show or `data` is not plain Base64. Both come from members through the
  // anchor unchecked, and the URL lands in a web view: every avatar URL is built here.
  std::optional<std::string> data_url() const;

  bool operator==(const Avatar&) const = default;
};

struct AvatarSet {
  std::string space;
  std::uint64_t version = 0;
  std::vector<Avatar> items;

  static constexpr std::string_view kJsonName = "AvatarSet";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("space", &AvatarSet::space),
        json::required("version", &AvatarSet::version),
        json::defaulted("items", &AvatarSet::items, [] { return std::vector<Avatar>(); }),
    };
  }

  static base::Result<AvatarSet> from_str(std::string_view text);
  static base::Result<AvatarSet> visit_str(json::Reader& r);
  static base::Result<AvatarSet> from_content(json::ContentView c);
  static base::Result<AvatarSet> visit_content(json::ContentView c);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  bool operator==(const AvatarSet&) const = default;
};

struct SignedAvatars {
  AvatarSet body;
  std::string sig;  // hex, checked by the verifier, not here

  static constexpr std::string_view kJsonName = "SignedAvatars";
  static constexpr auto json_fields() {
    return std::tuple{json::required("body", &SignedAvatars::body),
                      json::required("sig", &SignedAvatars::sig)};
  }

  static base::Result<SignedAvatars> from_str(std::string_view text);
  static base::Result<SignedAvatars> visit_str(json::Reader& r);
  static base::Result<SignedAvatars> from_content(json::ContentView c);
  static base::Result<SignedAvatars> visit_content(json::ContentView c);
  void serialize(std::string& out) const;
  std::string serialize() const;
  std::string diag() const;

  // "vokra avatars|" followed by the writing of `body`.
  std::string signed_bytes() const;

  bool operator==(const SignedAvatars&) const = default;
};

}  // namespace model
