// The publications group: applying what the anchor signs (directory, avatars, endpoints) to a
// space folder, reading former names and avatars, setting an avatar, the address checks, and
// invite links, and the checks of a signed directory and of an avatar picture.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/system/error_code.hpp>

#include "base/json/value.h"
#include "core/client/client.h"
#include "core/client/publications/directory.h"
#include "core/client/publications/invite.h"
#include "core/client/publications/publications.h"
#include "core/client/publications/verify.h"
#include "core/invite_link/build.h"
#include "tools/vokra-core-tool/space_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// Opens DIR, reads a record of type T from stdin, applies it and prints the notes sent.
template <class T, class Apply>
int apply_record(const Command& self, Args args, Apply apply) {
  // Implements command-line subcommands that apply a signed directory, avatar or endpoint record
  // from stdin to a space folder, or that read and change that folder's avatars and former names.
  // Other subcommands run stateless checks on stdin lines, addresses and images, and some build
  // invite-link payloads. apply_record holds the shared order for the three apply commands: open
  // the space, parse the record, subscribe, apply, print the notes and then report. The remaining
  // commands each validate their arguments, make one client or library call and print one line per
  // result. kPublicationCommands maps names to functions, and publication_commands exposes it.
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  auto record = T::from_str(read_stdin());
  if (!record) return tool::fail(record.error());
  // The subscription is made before apply, so notes raised while the record is applied are
  // captured.
  auto rx = client::subscribe(**c);
  auto r = apply(**c, std::move(*record));
  // Notes are printed even when apply failed, and only then is the error reported.
  print_notes(rx);
  if (!r) return tool::fail(r.error());
  return 0;
}

int run_apply_directory(const Command& self, Args args) {
  return apply_record<model::SignedDirectory>(self, args, [](client::Client& c, auto rec) {
    return client::apply_directory(c, std::move(rec));
  });
}

int run_apply_avatars(const Command& self, Args args) {
  return apply_record<model::SignedAvatars>(self, args, [](client::Client& c, auto rec) {
    return client::apply_avatars(c, std::move(rec));
  });
}

int run_apply_endpoints(const Command& self, Args args) {
  return apply_record<model::SignedEndpoints>(self, args, [](client::Client& c, auto rec) {
    // Unlike the other two apply commands, the endpoints record is passed without std::move.
    return client::apply_endpoints(c, rec);
  });
}

int run_former_names(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // Prints the former names of the space as a single JSON line.
  write_line(client::former_names_json(client::former_names(**c)));
  return 0;
}

// avatars DIR: "person<TAB>mime" per item that may be shown.
int run_avatars(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // When avatars yields nothing, the command prints nothing and still exits 0.
  if (auto set = client::avatars(**c)) {
    for (const auto& a : set->items) write_line(a.person + "\t" + a.mime);
  }
  return 0;
}

// set-avatar DIR PERSON [FILE]: without FILE the picture is removed.
int run_set_avatar(const Command& self, Args args) {
  // Takes DIR and PERSON, plus FILE, which is optional.
  if (args.size() != 2 && args.size() != 3) return usage(self);
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  std::optional<std::string> bytes;
  if (args.size() == 3) {
    std::ifstream in{std::string(args[2]), std::ios::binary};
    if (!in) return tool::fail(base::Error("no se pudo leer " + std::string(args[2])));
    // The picture file is read whole in binary.
    bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::optional<std::span<const std::uint8_t>> picture;
  // An empty optional tells set_avatar to remove the picture. Otherwise it is given a byte view of
  // the file contents.
  if (bytes) picture = base::as_bytes(*bytes);
  if (auto r = client::set_avatar(**c, args[1], picture); !r) return tool::fail(r.error());
  return 0;
}

// Splits stdin on '\n'. A last line without a newline is still returned, and any '\r' is kept as
// part of the line.
std::vector<std::string> stdin_lines() {
  std::istringstream in(read_stdin());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

int run_endpoint_addr(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  // Prints one "ok" or "no" per input line, so output lines match input lines one to one, and the
  // command never fails.
  for (const auto& line : stdin_lines()) write_line(client::valid_endpoint_addr(line) ? "ok" : "no");
  return 0;
}

int run_route_class(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  for (const auto& line : stdin_lines()) {
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(line, ec);
    // The first line that is not an IP address fails the command. Lines before it have already
    // been printed.
    if (ec) return tool::fail(base::Error("dirección IP no válida: " + line));
    write_line(client::route_text(client::route_class(ip)));
  }
  return 0;
}

// verify-directory SPACE_KEY_HEX: a SignedDirectoryIn on stdin, checked over the bytes kept.
int run_verify_directory(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto d = model::SignedDirectory::from_str(read_stdin());
  if (!d) return tool::fail(d.error());
  // The record is checked against the space key given as hex in args[0]. Only a passing check
  // prints "ok".
  if (auto ok = directory::verify_signed(*d, args[0]); !ok) return tool::fail(ok.error());
  write_line("ok");
  return 0;
}

// check-image: the media type of the avatar picture on stdin.
int run_check_image(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  const std::string bytes = read_stdin();
  // Prints the media type that check_image reports for the stdin bytes, or fails with its error.
  auto type = avatar::check_image(base::as_bytes(bytes));
  if (!type) return tool::fail(type.error());
  write_line(*type);
  return 0;
}

// invite-link DIR CODE EXPIRY: the single payload of the space's own link.
int run_invite_link(const Command& self, Args args) {
  if (args.size() != 3) return usage(self);
  std::int64_t expiry = 0;
  try {
    std::size_t used = 0;
    // EXPIRY must be a whole signed integer. For "12x", used is 2 against a size of 3, so usage is
    // returned. Non-numeric or out-of-range text throws and also leads to usage.
    expiry = std::stoll(std::string(args[2]), &used);
    if (used != args[2].size()) return usage(self);
  } catch (const std::exception&) {
    return usage(self);
  }
  auto c = open_space(args[0]);
  if (!c) return tool::fail(c.error());
  // CODE and EXPIRY go to own_invite_link, and the encoded payload of that one link is printed.
  auto link = client::own_invite_link(**c, std::string(args[1]), expiry);
  if (!link) return tool::fail(link.error());
  write_line(invite_link::encode_payload(*link));
  return 0;
}

// multi-link: a JSON array of links on stdin; prints the "v2." payload.
int run_multi_link(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto v = json::Value::from_str(read_stdin());
  if (!v) return tool::fail(v.error());
  // The top-level JSON must be an array.
  if (!v->is_array()) return tool::fail(base::Error("se esperaba una lista"));
  std::vector<invite_link::InviteLink> links;
  for (const auto& item : v->as_array()) {
    auto link = invite_link::InviteLink::from_value(item);
    // The first item that is not a valid link aborts the command, and no payload is printed.
    if (!link) return tool::fail(link.error());
    links.push_back(std::move(*link));
  }
  // multi_link and encode_multi_payload can each fail on their own, and each error is passed on as
  // is.
  auto multi = invite_link::multi_link(std::move(links));
  if (!multi) return tool::fail(multi.error());
  auto payload = invite_link::encode_multi_payload(*multi);
  if (!payload) return tool::fail(payload.error());
  write_line(*payload);
  return 0;
}

constexpr Command kPublicationCommands[] = {
    {"apply-directory", "DIR", run_apply_directory},
    {"apply-avatars", "DIR", run_apply_avatars},
    {"apply-endpoints", "DIR", run_apply_endpoints},
    {"former-names", "DIR", run_former_names},
    {"avatars", "DIR", run_avatars},
    {"set-avatar", "DIR PERSON [FILE]", run_set_avatar},
    {"endpoint-addr", "", run_endpoint_addr},
    {"route-class", "", run_route_class},
    {"verify-directory", "SPACE_KEY_HEX", run_verify_directory},
    {"check-image", "", run_check_image},
    {"invite-link", "DIR CODE EXPIRY", run_invite_link},
    {"multi-link", "", run_multi_link},
};

}  // namespace

// Exposes the static publication table as a span.
std::span<const Command> publication_commands() { return kPublicationCommands; }

}  // namespace tool
