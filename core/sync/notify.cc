/*
 * Keeps Notify's single permit as a one-slot concurrent channel: a send into a full slot is
 * dropped, and a receive takes the permit.
 */
#include "core/sync/notify.h"

#include <boost/asio/use_awaitable.hpp>

namespace core::sync {

Notify::Notify() : permit_(boost::asio::system_executor(), 1) {}

void Notify::notify() { permit_.try_send(boost::system::error_code{}); }

bool Notify::try_wait() {
  return permit_.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<void> Notify::wait() {
  co_await permit_.async_receive(boost::asio::use_awaitable);
}

}  // namespace core::sync
