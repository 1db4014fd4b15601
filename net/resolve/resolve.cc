#include "net/resolve/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/sync/notify.h"

namespace resolve {
namespace {

using Addresses = std::vector<asio::ip::address>;

// Where the pool's thread leaves its answer. It holds nothing of the waiter's executor, so an
// answer that comes after the waiter gave up (its io_context may be gone by then) only lands
// here and goes with the last reference.
struct Reply {
  std::mutex mu;
  std::optional<base::Result<Addresses>> result;
  base::sync::Notify ready;
};

// Never destroyed: a lookup still hanging at exit must not hold the process up.
asio::thread_pool& pool() {
  static auto* p = new asio::thread_pool(8);
  return *p;
}

base::Result<Addresses> blocking_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::fail(base::Error(gai_strerror(rc), base::ErrorKind::net));
  Addresses out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy(sa->sin6_addr.s6_addr, sa->sin6_addr.s6_addr + 16, b.begin());
      out.push_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

asio::awaitable<base::Result<Addresses>> lookup(std::string host,
                                                std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<Reply>();
  asio::post(pool(), [reply, host] {
    auto r = blocking_lookup(host);
    {
      std::lock_guard lock(reply->mu);
      reply->result = std::move(r);
    }
    reply->ready.notify();
  });
  // A wait on the Notify may be cancelled safely, so the usual race with a timer is fine here.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit_timer(ex, limit);
  (void)co_await (reply->ready.wait_or_cancelled() ||
                  limit_timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::lock_guard lock(reply->mu);
  if (reply->result) co_return std::move(*reply->result);
  co_return base::fail(base::Error(std::string(kErrTimeout), base::ErrorKind::net));
}

}  // namespace resolve
