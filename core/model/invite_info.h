// One open invitation of a space, as the anchor lists it in its "invites" message. The device
// only reads it (buffered) and hands it on to the front-end as a value tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json/content.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/model/enums.h"

namespace model {

struct InviteInfo {
  std::string slot;
  std::string name;
  Role role = Role::member;
  std::optional<std::string> person;  // none: the invitation makes a new person
  std::int64_t expires = 0;           // Unix ms
  std::uint32_t attempts = 0;         // wrong codes tried so far

  static constexpr std::string_view kJsonName = "InviteInfo";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("slot", &InviteInfo::slot),
        json::required("name", &InviteInfo::name),
        json::required("role", &InviteInfo::role),
        json::optional("person", &InviteInfo::person),
        json::required("expires", &InviteInfo::expires),
        json::required("attempts", &InviteInfo::attempts),
    };
  }

  static base::Result<InviteInfo> from_content(json::ContentView c);
  static base::Result<InviteInfo> visit_content(json::ContentView c);
  // All six members, `person` null when absent.
  json::Value to_value() const;
  std::string diag() const;

  bool operator==(const InviteInfo&) const = default;
};

}  // namespace model
