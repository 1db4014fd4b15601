// The reachability probe: can this machine reach the anchor at a host, by which route, how
// fast, and what does the anchor say to a newcomer? It greets the anchor as a new device would,
// with an identity made for the occasion, and writes nothing anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/client/client.h"
#include "core/wire/server_msg.h"

namespace reach {

inline constexpr std::string_view kDefaultPort = ":47810";
inline constexpr std::chrono::seconds kResolveLimit{5};
inline constexpr std::chrono::seconds kConnectLimit{8};
inline constexpr std::chrono::seconds kAnswerLimit{5};
inline constexpr std::chrono::seconds kKeepAlive{1};
inline constexpr std::chrono::seconds kIdleTimeout{8};
inline constexpr std::string_view kCloseReason = "probe";
// Longer answers are cut to this many characters (Unicode scalar values).
inline constexpr std::size_t kAnswerChars = 40;

inline constexpr std::string_view kErrResolveLate = "el nombre no resuelve a tiempo";
inline constexpr std::string_view kErrNoIpv4 = "el nombre no tiene dirección IPv4";
inline constexpr std::string_view kErrBadAddr = "dirección no válida";
inline constexpr std::string_view kErrNoHandshake =
    "sin respuesta en 8 s (puerto cerrado, router sin reenviar o CG-NAT)";
inline constexpr std::string_view kAnswerSilent = "sin respuesta al saludo";
inline constexpr std::string_view kAnswerClosed = "cerrado";
inline constexpr std::string_view kAnswerNeedPair = "need_pair";

struct AnchorProbe {
  std::string addr;  // the host-and-port text that was resolved
  std::string ip;    // the IPv4 address contacted, without port
  client::AnchorRoute route = client::AnchorRoute::public_;
  std::uint64_t handshake_ms = 0;
  std::string anchor_id;  // short id in groups of four
  std::string answer;

  // One compact object: addr, ip, route, handshake_ms, anchor_id, answer.
  std::string to_json() const;
};

// "need_pair", or the first 40 characters of the message's debug text.
std::string answer_text(const wire::ServerMsg& msg);

// `host` is a name or IPv4 address, ":47810" added when it has no ":". Each network step has
// its own limit (5 s name, 8 s handshake, 5 s answer). Errors: "el nombre no resuelve a
// tiempo", the resolver's error, "el nombre no tiene dirección IPv4", "dirección no válida",
// the identity's or endpoint's error, the 8 s text, a connect error ("conectar"), or the
// error of opening the stream or sending the greeting. Whatever follows the greeting is the
// answer, never an error. Returns once the closed connection has finished closing.
boost::asio::awaitable<base::Result<AnchorProbe>> probe(std::string host);

}  // namespace reach
