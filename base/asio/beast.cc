// The compiled parts of Asio's TLS streams and of Beast (WebSocket, HTTP), apart from the core
// of Asio so that a program without TLS or WebSocket does not pull them in.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
