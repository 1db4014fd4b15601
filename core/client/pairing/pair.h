// Pairing: turns the empty store of a pending space into a member device, given the one-time
// code of an invitation and the addresses where the space's anchor may answer.
//
// Connections to every candidate are raced; the first anchor that is not refused goes through
// the greeting and the SPAKE2 exchange, keyed by the code and bound to the connection's TLS
// session, then both sides prove the key with a MAC. Only an anchor that proves it, whose key is
// the one its space record names and whose directory carries the space's signature, gets the
// space, person, directory and anchor address written, all in one transaction.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "core/client/client.h"
#include "core/client/meta.h"

namespace client {

// Error texts that double as codes the command layer recognises.
inline constexpr std::string_view kErrUnreachable = "unreachable";
inline constexpr std::string_view kErrWrongAnchor = "wrong_anchor";
inline constexpr std::string_view kErrAlreadyMember = "already_member";
inline constexpr std::string_view kErrAnchorClosed = "el ancla cerró";
inline constexpr std::string_view kErrUnexpectedPrefix = "respuesta inesperada: ";
inline constexpr std::string_view kErrNotSpaceAnchor = "el ancla no es la del espacio";
inline constexpr std::string_view kErrPairIncomplete = "alta incompleta";

// How long one candidate may take to connect.
inline constexpr std::chrono::seconds kPairConnectLimit{4};

// `anchor_key`, when given, is the lower-case hex key the caller expects (compared as text);
// `known_anchor_keys` are the anchor keys of the spaces already open here. Returns the own
// identity in the joined space, or the first error that ended the pairing (see the texts
// above, the anchor's own reasons, "bad_code", frame and store errors).
boost::asio::awaitable<base::Result<Membership>> pair_with_anchor(
    std::shared_ptr<Client> c, std::vector<boost::asio::ip::udp::endpoint> candidates,
    std::string code, std::string person_name, std::optional<std::string> anchor_key,
    std::vector<std::string> known_anchor_keys);

}  // namespace client
