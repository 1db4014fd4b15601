// The compiled part of Asio: io_context, schedulers, reactors, sockets, timers.
#include <boost/asio/impl/src.hpp>
