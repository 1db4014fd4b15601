#include "net/resolve/resolve.h"

#include "net/resolve/channel_wait.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace resolve {
namespace {

using Addresses = std::vector<asio::ip::address>;
using Reply = asio::experimental::concurrent_channel<void(boost::system::error_code, core::Result<Addresses>)>;

// Never destroyed: a lookup still hanging at exit must not hold the process up.
asio::thread_pool& pool() {
  static auto* p = new asio::thread_pool(8);
  return *p;
}

core::Result<Addresses> blocking_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return core::fail(core::Error(gai_strerror(rc), core::ErrorKind::net));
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

asio::awaitable<core::Result<Addresses>> lookup(std::string host,
                                                std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<Reply>(ex, 1);
  asio::post(pool(), [reply, host] {
    reply->try_send(boost::system::error_code{}, blocking_lookup(host));
  });
  std::optional<core::Result<Addresses>> result;
  const auto end = co_await receive_until(*reply, std::chrono::steady_clock::now() + limit,
                                          [&](boost::system::error_code ec, core::Result<Addresses> r) {
                                            if (!ec) result = std::move(r);
                                          });
  if (end == WaitEnd::message && result) co_return std::move(*result);
  co_return core::fail(core::Error(std::string(kErrTimeout), core::ErrorKind::net));
}

}  // namespace resolve
