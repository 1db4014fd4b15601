// The live-session group: what a user asks of a joined space through its anchor session, on
// the data folder VOKRA_DATA: opening a received file, a link for another own device, and
// creating channels. Each command starts the space's session, waits up to 10 s for it to be
// online, runs, and leaves the session again.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/client/actions/device_links.h"
#include "core/client/actions/fetch_attachment.h"
#include "core/client/client.h"
#include "core/client/events/append.h"
#include "core/client/messaging/channels.h"
#include "core/client/messaging/create_channel.h"
#include "core/client/session/session.h"
#include "core/invite_link/invite_link.h"
#include "core/model/content.h"
#include "core/spaces/registry.h"
#include "core/store/db.h"
#include "tools/vokra-core-tool/space_helpers.h"
#include "tools/vokra-core-tool/tool.h"

namespace tool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The online and flush waits are fixed. The three bounds below are per command and are passed to
// on_live_space as `bound`.
constexpr auto kOnlineWait = 10s;
constexpr auto kFlushWait = 5s;
constexpr auto kFetchBound = 90s;
constexpr auto kLinkBound = 12s;
constexpr auto kChannelBound = 15s;

// An operation gets the live client and answers asynchronously with its own result type.
template <class T>
using Op = std::function<asio::awaitable<base::Result<T>>(std::shared_ptr<client::Client>)>;

// Runs `op` on the space's live session; "offline" when it does not come up within 10 s, or
// "timeout" when `op` outlasts `bound`.
template <class T>
base::Result<T> on_live_space(std::string_view space, std::chrono::milliseconds bound, Op<T> op) {
  auto reg = load_registry();
  if (!reg) return base::fail(std::move(reg).error());
  auto c = spaces::get(**reg, space);
  // An unknown space fails before any io_context or session exists.
  if (!c) return base::fail(base::Error("empresa desconocida: " + std::string(space)));

  asio::io_context io;
  // The starters are installed before the coroutine calls client::start, so the session's tasks
  // are started on this io_context.
  client::set_task_starters(client::browse_starter(io.get_executor()),
                            client::session_starter(io.get_executor()));
  // `out` stays empty until the coroutine fills it. The driving loop below runs handlers one at a
  // time and stops as soon as it is set.
  std::optional<base::Result<T>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        client::start(c);
        asio::steady_timer poll(io);
        const auto until = std::chrono::steady_clock::now() + kOnlineWait;
        // The state is polled every 20 ms. With the 10 s wait, that is at most about 500 polls.
        while (client::connection_state(*c) != client::ConnectionState::online &&
               std::chrono::steady_clock::now() < until) {
          poll.expires_after(20ms);
          co_await poll.async_wait(asio::use_awaitable);
        }
        // The state is read again after the loop, because the deadline can pass on the same poll
        // that saw the session come online.
        if (client::connection_state(*c) != client::ConnectionState::online) {
          out = base::fail(base::Error(std::string(client::kErrOffline)));
        } else {
          asio::steady_timer limit(io, bound);
          auto r = co_await (op(c) || limit.async_wait(asio::use_awaitable));
          // Alternative 0 means `op` finished first, and its own result, success or failure, is
          // passed through unchanged.
          if (r.index() == 0) {
            out = std::move(std::get<0>(r));
          } else {
            out = base::fail(base::Error(std::string(client::kErrTimeout)));
          }
          // What `op` appended leaves before the session ends: a command is done once the
          // anchor holds it (a conversation's key share goes in a push after its creation).
          // Events still unaccepted after the wait stay stored for the next session.
          const auto flush_until = std::chrono::steady_clock::now() + kFlushWait;
          // The flush stops early when the session drops offline, when nothing is owed, or when
          // reading what is owed fails.
          while (client::connection_state(*c) == client::ConnectionState::online &&
                 std::chrono::steady_clock::now() < flush_until) {
            auto owed = client::pending_own_events(*c, 1);
            if (!owed || owed->empty()) break;
            poll.expires_after(20ms);
            co_await poll.async_wait(asio::use_awaitable);
          }
        }
        // Reached on both the offline and the online path, so every call ends by marking the space
        // left.
        client::mark_left(*c);
      },
      asio::detached);
  // The session ends once the space is marked left; what is still closing gets a few seconds.
  while (!out && io.run_one() > 0) {
  }
  // After the result is set, the session and any closing work get up to 3 s more. Blocking work is
  // then ended before returning.
  io.run_for(3s);
  end_blocking_work();
  return std::move(*out);
}

// The `n`-th attachment of a stored message.
base::Result<model::FileRef> attachment_of(client::Client& c, std::string_view message, std::size_t n) {
  // The store belongs to the client the live session uses. The lock is held for the whole query
  // and read.
  std::lock_guard lock(c.store_mutex());
  auto st = c.db().prepare("SELECT files FROM messages WHERE id=?");
  if (!st) return base::fail(std::move(st).error());
  if (auto b = st->bind(1, message); !b) return base::fail(std::move(b).error());
  auto more = st->step();
  if (!more) return base::fail(std::move(more).error());
  // A step that yields no row means no stored message has that id.
  if (!*more) return base::fail(base::Error("mensaje desconocido: " + std::string(message)));
  auto text = st->text(0);
  if (!text) return base::fail(std::move(text).error());
  auto files = model::FileRef::read_list(*text);
  if (!files) return base::fail(std::move(files).error());
  // `n` counts from zero. A message with two files accepts --file 0 and 1, and --file 2 is
  // refused.
  if (n >= files->size()) return base::fail(base::Error("el mensaje no tiene el adjunto " + std::to_string(n)));
  return (*files)[n];
}

std::optional<std::string_view> option(Args args, std::string_view name) {
  // The first match wins. The last argument is never taken as a name, since no value would follow
  // it.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number(std::string_view text) {
  // At most 10 digits, so the largest accepted text, 9999999999, fits in 64 bits without overflow.
  // Signs, spaces and empty text are refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(ch - '0');
  }
  return v;
}

// Every argument is a known "--name VALUE" pair.
bool well_formed(Args args, std::initializer_list<std::string_view> names) {
  // An odd count means some name lacks its value.
  if (args.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (std::find(names.begin(), names.end(), args[i]) == names.end()) return false;
  }
  return true;
}

int cmd_fetch(const Command& self, Args args) {
  auto space = option(args, "--space");
  auto message = option(args, "--message");
  auto file = option(args, "--file");
  // Without --file, the first attachment (0) is fetched.
  auto n = file ? number(*file) : std::optional<std::uint64_t>(0);
  // well_formed rejects unknown names. The checks that follow require --space, --message and a
  // valid number.
  if (!well_formed(args, {"--space", "--message", "--file"}) || !space || !message || !n) {
    return usage(self);
  }
  auto path = on_live_space<std::filesystem::path>(
      *space, kFetchBound,
      [m = std::string(*message), n = *n](std::shared_ptr<client::Client> c)
          -> asio::awaitable<base::Result<std::filesystem::path>> {
        auto ref = attachment_of(*c, m, n);
        if (!ref) co_return base::fail(std::move(ref).error());
        co_return co_await client::fetch_attachment(c, std::move(*ref));
      });
  if (!path) return tool::fail(path.error());
  // The fetched path is printed made absolute against the tool's current directory.
  write_line(std::filesystem::absolute(*path).string());
  return 0;
}

int cmd_device_link(const Command& self, Args args) {
  auto space = option(args, "--space");
  auto ttl_text = option(args, "--ttl");
  auto ttl = ttl_text ? number(*ttl_text) : std::optional<std::uint64_t>(client::kDeviceLinkTtlMin);
  // Ten digits can exceed UINT32_MAX (4294967295), so that range is checked here before the
  // narrowing below.
  if (!well_formed(args, {"--space", "--ttl"}) || !space || !ttl || *ttl > UINT32_MAX) {
    return usage(self);
  }
  auto link = on_live_space<invite_link::InviteLink>(
      *space, kLinkBound, [ttl = std::uint32_t(*ttl)](std::shared_ptr<client::Client> c) {
        return client::device_links(std::move(c), ttl);
      });
  if (!link) return tool::fail(link.error());
  // The returned link is encoded and printed as an app link, one line.
  write_line(invite_link::app_link(invite_link::encode_payload(*link)));
  return 0;
}

int cmd_create_channel(const Command& self, Args args) {
  auto space = option(args, "--space");
  auto kind_text = option(args, "--kind");
  // --name is optional, and --member may be given any number of times.
  if (!well_formed(args, {"--space", "--kind", "--name", "--member"}) || !space || !kind_text) {
    return usage(self);
  }
  client::NewChannel req;
  if (*kind_text == "public") {
    req.kind = model::ChannelType::public_;
  } else if (*kind_text == "private") {
    req.kind = model::ChannelType::private_;
  } else if (*kind_text == "dm") {
    req.kind = model::ChannelType::dm;
  } else {
    return usage(self);
  }
  if (auto name = option(args, "--name")) req.name = std::string(*name);
  // Every --member value is collected in order, and duplicates are kept as given.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--member") req.members.emplace_back(args[i + 1]);
  }
  auto id = on_live_space<std::string>(*space, kChannelBound,
                                       [req](std::shared_ptr<client::Client> c) {
                                         return client::create_channel(std::move(c), req);
                                       });
  if (!id) return tool::fail(id.error());
  write_line(*id);
  return 0;
}

const Command kLiveCommands[] = {
    {"fetch", "--space ID --message MSG_ID [--file N]", cmd_fetch},
    {"device-link", "--space ID [--ttl MIN]", cmd_device_link},
    {"create-channel", "--space ID --kind public|private|dm [--name N] [--member PERSON]...",
     cmd_create_channel},
};

}  // namespace

std::span<const Command> live_commands() { return kLiveCommands; }

}  // namespace tool
