#include "core/client/session/resolve.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <exception>
#include <memory>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace client {

namespace asio = boost::asio;

namespace {

// Enough threads that a few slow names do not hold up the others.
constexpr std::size_t kLookupThreads = 8;

// Destroyed at exit, which joins its threads: a thread still running while the process
// exits can hang the exit (the leak checker stops every thread it knows of).
asio::thread_pool& lookup_pool() {
  static asio::thread_pool pool(kLookupThreads);
  return pool;
}

std::mutex& resolver_mutex() {
  static std::mutex mu;
  return mu;
}
HostResolver& injected() {
  static HostResolver r;
  return r;
}

HostResolver current_resolver() {
  std::lock_guard lock(resolver_mutex());
  return injected() ? injected() : HostResolver(system_resolve);
}

// A look-up's answer: the addresses, or the exception the resolver threw.
using Answer = std::variant<std::vector<std::string>, std::exception_ptr>;
using AnswerChannel =
    asio::experimental::concurrent_channel<asio::any_io_executor,
                                           void(boost::system::error_code, Answer)>;

}  // namespace

std::vector<std::string> system_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    char buf[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
    out.push_back(std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port)));
  }
  ::freeaddrinfo(res);
  return out;
}

void set_host_resolver(HostResolver r) {
  std::lock_guard lock(resolver_mutex());
  injected() = std::move(r);
}

asio::awaitable<std::vector<std::string>> resolve_anchor_host(std::string text) {
  if (text.find(':') == std::string::npos) text += kDefaultAnchorPort;
  const auto colon = text.rfind(':');
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ex = co_await asio::this_coro::executor;
  // The first answer (the look-up's or the limit's) wins; a later one must not touch the
  // channel, whose executor may be gone by then.
  struct Race {
    std::mutex mu;
    std::shared_ptr<AnswerChannel> ch;
    void answer(Answer a) {
      std::lock_guard lock(mu);
      if (!ch) return;
      ch->try_send(boost::system::error_code{}, std::move(a));
      ch.reset();
    }
  };
  auto answer = std::make_shared<AnswerChannel>(ex, 1);
  auto race = std::make_shared<Race>();
  race->ch = answer;
  asio::post(lookup_pool(), [race, host, port, resolve = current_resolver()] {
    Answer a;
    try {
      a = resolve(host, port);
    } catch (...) {
      a = std::current_exception();
    }
    race->answer(std::move(a));
  });
  auto timer = std::make_shared<asio::steady_timer>(ex, kResolveLimit);
  timer->async_wait([race](boost::system::error_code ec) {
    if (!ec) race->answer(Answer(std::vector<std::string>()));
  });
  Answer got = co_await answer->async_receive(asio::use_awaitable);
  {
    // The answerer lets go of the channel under this lock, so once we hold it ours is the last
    // hold: the channel ends here on its executor, not on the pool after that may be gone.
    std::lock_guard lock(race->mu);
    race->ch.reset();
  }
  timer->cancel();
  if (auto* e = std::get_if<std::exception_ptr>(&got)) std::rethrow_exception(*e);
  co_return std::get<std::vector<std::string>>(std::move(got));
}

asio::awaitable<std::vector<std::vector<std::string>>> resolve_anchor_hosts(
    std::vector<std::string> texts) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<AnswerChannel>> tasks;
  for (auto& text : texts) {
    auto done = std::make_shared<AnswerChannel>(ex, 1);
    asio::co_spawn(ex, resolve_anchor_host(std::move(text)),
                   [done](std::exception_ptr e, std::vector<std::string> addrs) {
                     done->try_send(boost::system::error_code{},
                                    e ? Answer(e) : Answer(std::move(addrs)));
                   });
    tasks.push_back(std::move(done));
  }
  std::vector<std::vector<std::string>> out;
  for (auto& t : tasks) {
    Answer a = co_await t->async_receive(asio::use_awaitable);
    // A task that failed adds no entry.
    if (auto* list = std::get_if<std::vector<std::string>>(&a)) out.push_back(std::move(*list));
  }
  co_return out;
}

}  // namespace client
