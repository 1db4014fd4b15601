// invite-encode, invite-parse: the payload of invite links.
#include "core/invite_link/invite_link.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// invite-encode: stdin holds an InviteLink, or with "v":2 a MultiLink; prints the payload.
int invite_encode(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto value = json::Value::from_str(read_stdin());
  if (!value) return tool::fail(value.error());
  // v is set only when the text is an object with a "v" member; anything else goes to the
  // single-link reader, which reports its own error.
  const json::Value* v = value->is_object() ? value->find("v") : nullptr;
  // Only an unsigned number exactly 2 selects MultiLink; "v":1, "v":"2" or a missing v take the
  // InviteLink path.
  if (v && v->is_number() && v->as_number().is_u64() && v->as_number().u64() == 2) {
    auto multi = invite_link::MultiLink::from_value(*value);
    if (!multi) return tool::fail(multi.error());
    auto payload = invite_link::encode_multi_payload(*multi);
    if (!payload) return tool::fail(payload.error());
    write_out(*payload + "\n");
    return 0;
  }
  auto link = invite_link::InviteLink::from_value(*value);
  if (!link) return tool::fail(link.error());
  // The single-link encoder returns text directly, with the same newline added as on the multi
  // path.
  write_out(invite_link::encode_payload(*link) + "\n");
  return 0;
}

// invite-parse [--single]: stdin holds pasted text; prints each link as compact JSON.
int invite_parse(const Command& self, Args args) {
  // "--single" counts only as the sole argument; any other arguments give usage.
  const bool single = args.size() == 1 && args[0] == "--single";
  if (!args.empty() && !single) return usage(self);
  const std::string text = read_stdin();
  if (single) {
    auto link = invite_link::parse_invite(text);
    // Every failure of the single-link parse is reported as the same word, "no".
    if (!link) return tool::fail(base::Error("no"));
    write_out(link->serialize() + "\n");
    return 0;
  }
  auto links = invite_link::parse_link(text);
  if (!links) {
    // Each LinkFailure kind is reported by its own fixed word.
    switch (links.error()) {
      case invite_link::LinkFailure::NotLink: return tool::fail(base::Error("not_link"));
      case invite_link::LinkFailure::TooNew: return tool::fail(base::Error("too_new"));
      case invite_link::LinkFailure::Bad: return tool::fail(base::Error("bad"));
    }
  }
  std::string out;
  // One compact JSON line per link; an empty list prints nothing and still exits 0.
  for (const auto& link : *links) {
    link.serialize(out);
    out += "\n";
  }
  write_out(out);
  return 0;
}

const Command kInviteCommands[] = {
    {"invite-encode", "", invite_encode},
    {"invite-parse", "[--single]", invite_parse},
};

}  // namespace

std::span<const Command> invite_commands() { return kInviteCommands; }

}  // namespace tool
