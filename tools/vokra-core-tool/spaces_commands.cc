// The spaces group: the registry of the data folder ($VOKRA_DATA), as the application opens it.
#include <unistd.h>

#include <climits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json/writer.h"
#include "core/client/pairing/pair.h"
#include "core/client/publications/publications.h"
#include "core/client/session/quic_slots.h"
#include "core/invite_link/resolve_hosts.h"
#include "core/spaces/join.h"
#include "core/spaces/registry.h"
#include "tools/vokra-core-tool/space_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

// spaces-list: "id<TAB>dir<TAB>added" per listed space, then "pending<TAB>dir" if any.
int run_spaces_list(const Command& self, Args args) {
  if (!args.empty()) return usage(self);
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());
  for (const auto& e : spaces::entries(**reg)) {
    write_line(e.id + "\t" + e.dir + "\t" + std::to_string(e.added));
  }
  if (auto dir = spaces::pending_dir(**reg)) write_line("pending\t" + *dir);
  return 0;
}

// spaces-adopt ID: creates (or takes) the pending space and lists it as ID; prints its folder.
int run_spaces_adopt(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());
  if (auto c = spaces::pending_or_create(**reg); !c) return tool::fail(c.error());
  const std::string dir = spaces::pending_dir(**reg).value_or("");
  if (auto e = spaces::adopt_pending(**reg, args[0]); !e) return tool::fail(e.error());
  write_line(dir);
  return 0;
}

// spaces-leave ID: removes the space from this device.
int run_spaces_leave(const Command& self, Args args) {
  if (args.size() != 1) return usage(self);
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());
  if (auto e = spaces::leave(**reg, args[0]); !e) return tool::fail(e.error());
  return 0;
}

std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    auto item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// join --link TEXT --name NAME | join --addr A[,B...] --code CODE --name NAME:
// {"space":"<id>","person":"<person id>"}.
int run_join(const Command& self, Args args) {
  std::optional<std::string_view> link_text, addrs, code, name;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--link") link_text = args[i + 1];
    else if (args[i] == "--addr") addrs = args[i + 1];
    else if (args[i] == "--code") code = args[i + 1];
    else if (args[i] == "--name") name = args[i + 1];
    else return usage(self);
  }
  if (args.size() % 2 != 0 || !name || link_text.has_value() == (addrs.has_value() || code.has_value()) ||
      (addrs.has_value() != code.has_value())) {
    return usage(self);
  }
  // Before the registry, so that the clients' sockets go before their io_context.
  boost::asio::io_context ioc(1);
  auto reg = load_registry();
  if (!reg) return tool::fail(reg.error());

  std::optional<base::Result<spaces::Joined>> result;
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::vector<boost::asio::ip::udp::endpoint> candidates;
    std::string join_code;
    std::optional<std::string> anchor_key;
    if (link_text) {
      auto link = invite_link::parse_invite(*link_text);
      if (!link) {
        result = base::fail(base::Error("enlace no válido"));
        co_return;
      }
      candidates = co_await invite_link::resolve_hosts(*link);
      if (candidates.empty()) {
        result = base::fail(base::Error(std::string(client::kErrUnreachable)));
        co_return;
      }
      join_code = link->c;
      anchor_key = link->k;
    } else {
      for (auto text : split_list(*addrs)) {
        auto ep = client::parse_socket_addr(text);
        if (!ep) {
          result = base::fail(base::Error("dirección no válida: " + std::string(text)));
          co_return;
        }
        if (std::find(candidates.begin(), candidates.end(), *ep) == candidates.end()) {
          candidates.push_back(*ep);
        }
      }
      join_code = std::string(*code);
    }
    result = co_await spaces::join(**reg, std::move(candidates), std::move(join_code),
                                   std::string(*name), std::move(anchor_key));
    // The endpoint goes with the command: the closes reach the anchor and it winds down first.
    // The bound only guards against a fault.
    auto c = *result ? spaces::get(**reg, (*result)->space) : spaces::pending(**reg);
    if (auto ep = c ? client::quic_of(c->endpoint.get()) : nullptr) {
      using namespace boost::asio::experimental::awaitable_operators;
      ep->close(0, "bye");
      boost::asio::steady_timer bound(ioc, std::chrono::seconds(10));
      co_await (ep->wait_idle() || bound.async_wait(boost::asio::use_awaitable));
      c->endpoint.exchange(nullptr);
    }
  };
  boost::asio::co_spawn(ioc, body(), [&ioc](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    ioc.stop();
  });
  ioc.run();
  // The pool's threads end here, not after the leak check: their OpenSSL state goes with them.
  end_blocking_work();
  if (!*result) return tool::fail(result->error());
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("space");
  w.string((*result)->space);
  w.key("person");
  w.string((*result)->identity.person.id);
  w.end_object();
  write_line(out);
  return 0;
}

constexpr Command kSpacesCommands[] = {
    {"spaces-list", "", run_spaces_list},
    {"spaces-adopt", "ID", run_spaces_adopt},
    {"spaces-leave", "ID", run_spaces_leave},
    {"join", "(--link TEXT | --addr A[,B...] --code CODE) --name NAME", run_join},
};

}  // namespace

std::span<const Command> spaces_commands() { return kSpacesCommands; }

}  // namespace tool
