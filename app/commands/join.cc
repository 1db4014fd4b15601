/*
 * Joins this device to an existing space by one of two routes, chosen in body_join: a pasted
 * invitation, or text the user typed or picked. For an invitation, its hosts are resolved and
 * passed to spaces::join with the invitation's code and key. For typed input, a list of UDP
 * endpoints with no repeats is gathered from a picked nearby anchor, from registry name matches
 * and from IPv4 look-ups of candidate host texts. After a successful join, the host texts that
 * reached the anchor are stored on the space's client, the space becomes current if none was, and
 * the app wakes it.
 */
#include "app/commands/join.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "app/commands/bodies.h"
#include "app/lib/app_state.h"
#include "app/commands/error_code.h"
#include "app/lib/sessions.h"
#include "app/views/views.h"
#include "base/log.h"
#include "core/client/meta.h"
#include "core/client/pairing/pair.h"
#include "core/client/publications/publications.h"
#include "core/invite_link/resolve_hosts.h"
#include "core/spaces/join.h"
#include "core/spaces/nearby.h"
#include "net/resolve/resolve.h"

namespace commands {
namespace {

using boost::asio::ip::udp;
using JoinEndpoints = std::vector<udp::endpoint>;

// Appended to a bare single-label name so it is also tried on the local network, e.g. "srv" gives
// "srv.local:47810".
constexpr std::string_view kJoinLocalSuffix = ".local";

// Any blank marks the text as a company name rather than a host, so join_name_candidates gives no
// candidates for it.
bool join_has_blank(std::string_view text) {
  return text.find_first_of(" \t\r\n\v\f") != std::string_view::npos;
}

// An all-blank text gives an empty view, which join_typed treats as no host text; e.g. " srv " has
// first 1 and last 3, giving substr(1, 3) == "srv".
std::string_view join_trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::uint16_t> join_parse_port(std::string_view digits) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects a partial parse such as "80x", empty digits, a sign (the target is unsigned), 0 and
  // anything above 65535.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

struct JoinHostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6]:port"; nothing for a text without a usable port.
std::optional<JoinHostPort> join_split_host_port(std::string_view text) {
  // The last colon is the port separator, so "[::1]:47810" splits before 47810; a colon at 0 would
  // leave an empty host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  auto port = join_parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // "[::1]" becomes "::1" for the resolver; a host without brackets is kept as it stands.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return JoinHostPort{std::string(host), *port};
}

// Keeps first-seen order; endpoints already in `to`, or repeated within `from`, are skipped.
void join_add_unique(JoinEndpoints& to, const JoinEndpoints& from) {
  for (const udp::endpoint& ep : from) {
    if (std::find(to.begin(), to.end(), ep) == to.end()) to.push_back(ep);
  }
}

// The IPv4 answers of one candidate; a failed or late look-up gives none.
boost::asio::awaitable<JoinEndpoints> join_look_up_v4(std::string_view candidate) {
  JoinEndpoints out;
  auto hp = join_split_host_port(candidate);
  if (!hp) co_return out;
  // Bounded by kJoinLookupLimit; a text without a usable port never reaches the resolver.
  auto found = co_await resolve::lookup(hp->host, kJoinLookupLimit);
  if (!found) co_return out;
  for (const auto& address : *found) {
    // IPv6 answers are dropped, so an IPv6 literal yields nothing and ends as unreachable; each
    // kept address takes the candidate's port.
    if (address.is_v4()) out.emplace_back(address, hp->port);
  }
  co_return out;
}

// Uses only the first anchor address; with none, or one that does not parse, the default port is
// assumed.
std::uint16_t join_anchor_port(client::Client& c) {
  const std::vector<std::string> addrs = client::anchor_addrs(c);
  if (!addrs.empty()) {
    if (auto ep = client::parse_socket_addr(addrs.front())) return ep->port();
  }
  return kDefaultAnchorPort;
}

Outcome join_answer(const spaces::Joined& joined) {
  std::string out;
  views::write_join_result(out, joined.space, joined.identity);
  return out;
}

void join_start_session(CallContext& ctx, const std::string& space) {
  // The first company joined becomes the one the window works in, as at a start with it; else a
  // reload of the page would find the app joined to no company of its own.
  ctx.state->current_space.with([&](std::string& current) {
    if (current.empty()) current = space;
  });
  if (std::shared_ptr<shell::AppHandle> app = ctx.state->app.get()) lib::wake_space(*app, ctx.state, space);
}

boost::asio::awaitable<Outcome> join_by_invitation(CallContext& ctx, const invite_link::InviteLink& link,
                                                   std::string name) {
  spaces::SpaceRegistry& reg = *ctx.state->spaces;
  // No resolved host means no pairing is attempted at all.
  JoinEndpoints candidates = co_await invite_link::resolve_hosts(link);
  if (candidates.empty()) co_return std::unexpected(std::string(client::kErrUnreachable));
  // The invitation's key goes to spaces::join here; the typed route passes none.
  auto joined = co_await spaces::join(reg, std::move(candidates), link.c, std::move(name), link.k);
  if (!joined) co_return std::unexpected(lib::error_code(joined.error()));
  // The invitation's hosts are stored best-effort: a failure to store them, or a space absent from
  // the registry, leaves the join successful.
  if (spaces::ClientHandle c = spaces::get(reg, joined->space)) (void)client::set_anchor_hosts(*c, link.a);
  join_start_session(ctx, joined->space);
  co_return join_answer(*joined);
}

// Candidate endpoints are gathered in a fixed order: the picked nearby anchor's addresses, then
// registry matches by name, then each candidate text's look-up. `hosts` collects only the texts
// whose look-up found something.
boost::asio::awaitable<Outcome> join_typed(CallContext& ctx, const std::optional<std::string>& anchor,
                                           const std::optional<std::string>& host, std::string code,
                                           std::string name) {
  spaces::SpaceRegistry& reg = *ctx.state->spaces;
  const std::vector<client::NearbySpace> nearby = spaces::nearby_entries(reg);
  JoinEndpoints candidates;
  std::vector<std::string> hosts;
  if (anchor) {
    auto entry = std::find_if(nearby.begin(), nearby.end(), [&](const auto& e) { return e.id == *anchor; });
    if (entry != nearby.end()) join_add_unique(candidates, entry->addrs);
  }
  // A null host and an all-blank host both become an empty text and skip every look-up.
  const std::string text(host ? join_trim(*host) : std::string_view());
  if (!text.empty()) {
    join_add_unique(candidates, spaces::addrs_by_name(reg, text));
    // One look-up after the other: each has its own limit.
    for (const std::string& candidate : join_name_candidates(text)) {
      JoinEndpoints found = co_await join_look_up_v4(candidate);
      if (found.empty()) continue;
      join_add_unique(candidates, found);
      // The text as looked up, e.g. "srv.local:47810", so the anchor can be found by name again.
      hosts.push_back(candidate);
    }
  }
  if (candidates.empty()) co_return std::unexpected(std::string(client::kErrUnreachable));

  // `candidates` is passed by copy because it is read again below, to see which nearby addresses
  // were used.
  auto joined = co_await spaces::join(reg, candidates, std::move(code), std::move(name), std::nullopt);
  if (!joined) co_return std::unexpected(lib::error_code(joined.error()));
  spaces::ClientHandle c = spaces::get(reg, joined->space);
  if (!c) co_return std::unexpected(std::string(kNoSpace));

  // The anchor's own port decides which host texts can reach it again later.
  const std::uint16_t port = join_anchor_port(*c);
  // A nearby entry's announced host is kept when one of its addresses on the anchor's port was
  // among the endpoints tried.
  for (const client::NearbySpace& entry : nearby) {
    if (entry.host.empty()) continue;
    const bool reached = std::any_of(entry.addrs.begin(), entry.addrs.end(), [&](const udp::endpoint& ep) {
      return ep.port() == port && std::find(candidates.begin(), candidates.end(), ep) != candidates.end();
    });
    if (reached) hosts.push_back(entry.host + ":" + std::to_string(port));
  }
  // E.g. hosts {"srv:47810", "srv.local:47810"} with the anchor on 5000 leaves none, so nothing is
  // stored.
  hosts = keep_anchor_hosts(hosts, port);
  if (!hosts.empty()) (void)client::set_anchor_hosts(*c, hosts);
  join_start_session(ctx, joined->space);
  co_return join_answer(*joined);
}

}  // namespace

std::vector<std::string> join_name_candidates(std::string_view text) {
  if (text.empty() || join_has_blank(text)) return {};
  const std::string port = ":" + std::to_string(kDefaultAnchorPort);
  const bool colon = text.find(':') != std::string_view::npos;
  std::vector<std::string> out{colon ? std::string(text) : std::string(text) + port};
  if (!colon && text.find('.') == std::string_view::npos) {
    out.push_back(std::string(text) + std::string(kJoinLocalSuffix) + port);
  }
  return out;
}

// Only a repeat of the text just before it is dropped, so {"a:5000","a:5000","b:5000","a:5000"}
// keeps three; "a:15000" fails the ":5000" suffix test.
std::vector<std::string> keep_anchor_hosts(const std::vector<std::string>& hosts, std::uint16_t port) {
  const std::string tail = ":" + std::to_string(port);
  std::vector<std::string> out;
  for (const std::string& h : hosts) {
    if (!h.ends_with(tail)) continue;
    if (!out.empty() && out.back() == h) continue;
    out.push_back(h);
  }
  return out;
}

boost::asio::awaitable<Outcome> body_join(CallContext& ctx, const Args& args) {
  auto anchor = args.optional<std::string>("anchor");
  auto host = args.optional<std::string>("host");
  // The anchor's decode error is reported in preference to the host's.
  if (!anchor || !host) co_return std::unexpected(!anchor ? anchor.error() : host.error());
  std::string code = checked_text(args, "code");
  std::string name = checked_text(args, "name");
  // A pasted invitation wins over a picked anchor; any other text is looked for as typed.
  if (*host) {
    // A host text that parses as an invitation ignores the picked anchor and the typed code.
    if (auto link = invite_link::parse_invite(**host)) co_return co_await join_by_invitation(ctx, *link, std::move(name));
  }
  co_return co_await join_typed(ctx, *anchor, *host, std::move(code), std::move(name));
}

}  // namespace commands
