/*
 * Turns an invitation's address texts into UDP endpoints. resolve_hosts walks `a` in order: texts
 * that parse as socket addresses are taken as they are, and the rest go to look_up. look_up runs
 * the system resolver on the blocking pool and waits for its answer or a kLookupLimit timer,
 * whichever comes first. A shared Lookup holds the answer, so a look-up that finishes after its
 * waiter has given up still has somewhere to write it.
 */
#include "core/invite_link/resolve_hosts.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/blocking.h"
#include "base/sync/notify.h"
#include "core/client/publications/publications.h"
#include "core/client/session/resolve.h"

namespace invite_link {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A look-up left running on the blocking pool: getaddrinfo cannot be stopped, so a late answer
// lands here and is dropped with it.
struct Lookup {
  std::mutex mu;
  std::vector<std::string> answer;
  base::sync::Notify done;
};

asio::awaitable<std::vector<udp::endpoint>> look_up(std::string host, std::string port) {
  auto st = std::make_shared<Lookup>();
  // st is captured by shared_ptr copy, so the Lookup outlives this coroutine when the timer wins.
  asio::post(base::sync::blocking_pool(), [st, host = std::move(host), port = std::move(port)] {
    auto found = client::system_resolve(host, port);
    {
      std::lock_guard lock(st->mu);
      st->answer = std::move(found);
    }
    st->done.notify();
  });
  asio::steady_timer limit(co_await asio::this_coro::executor, kLookupLimit);
  auto r = co_await (st->done.wait_or_cancelled() ||
                     limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::vector<udp::endpoint> out;
  // Index 1 means the timer finished first, and a false result from the wait means it was
  // cancelled; either way nothing is added.
  if (r.index() != 0 || !std::get<0>(r)) co_return out;
  // The lock pairs with the blocking thread's write to answer.
  std::lock_guard lock(st->mu);
  for (const auto& text : st->answer) {
    // Answer texts that do not parse as socket addresses are skipped.
    if (auto ep = client::parse_socket_addr(text)) out.push_back(*ep);
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::vector<udp::endpoint>> resolve_hosts(const InviteLink& link) {
  std::vector<udp::endpoint> out;
  auto add = [&out](const udp::endpoint& ep) {
    // The search is linear, so a repeated endpoint keeps its first place.
    if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
  };
  for (const std::string& text : link.a) {
    if (auto ep = client::parse_socket_addr(text)) {
      add(*ep);
      continue;
    }
    // The text is split at the last colon: "h:1" gives host "h" and port "1". A text with no
    // colon, or with nothing after it, is skipped.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) continue;
    // Look-ups are awaited one after another, so n slow hosts can take n times kLookupLimit in
    // all.
    for (const auto& ep : co_await look_up(text.substr(0, colon), text.substr(colon + 1))) {
      add(ep);
    }
  }
  co_return out;
}

}  // namespace invite_link
