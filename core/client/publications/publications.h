// What the anchor publishes besides the directory, signed with the space key: the avatar set
// of the space and the public addresses of the anchor. Also the checks of pictures and address
// texts they rely on, and the two administrative
// requests (revoking a device, replacing the settings) that change nothing locally.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "core/client/client.h"
#include "core/client/messaging/channels.h"
#include "core/client/route.h"
#include "core/model/avatars.h"
#include "core/model/directory.h"
#include "core/model/endpoints.h"

namespace avatar {

inline constexpr std::size_t kMaxImageBytes = 16384;
inline constexpr std::string_view kErrTooBig = "avatar_too_big";
inline constexpr std::string_view kErrBadImage = "avatar_bad_image";

// "image/png", "image/webp" or "image/jpeg", judged by the leading bytes only.
base::Result<std::string_view> check_image(std::span<const std::uint8_t> bytes);

}  // namespace avatar

namespace client {

inline constexpr std::string_view kErrAvatarUnsupported = "avatar_unsupported";
inline constexpr std::string_view kErrAvatarsOtherSpace = "avatares de otro espacio";
inline constexpr std::string_view kErrEndpointsSig = "direcciones con firma no válida";
inline constexpr std::string_view kErrEndpointsOtherSpace = "direcciones de otro espacio";
inline constexpr std::string_view kErrTooManyEndpoints = "demasiadas direcciones";
inline constexpr std::string_view kErrBadEndpoint = "dirección no válida";
inline constexpr std::string_view kErrRevokeSelf = "no puedes quitar este aparato desde sí mismo";
inline constexpr std::size_t kMaxEndpoints = 4;

// Checks signature and space, ignores a set older than the cached one (equal is applied again),
// stores it, caches its body and sends `avatars`.
base::Result<void> apply_avatars(Client& c, model::SignedAvatars signed_set);
// The cached set with only the items whose picture can be shown (a safe media type and plain
// Base64); nothing before the anchor has sent a set.
std::optional<model::AvatarSet> avatars(Client& c);
// Queues a new picture (or, without one, the removal) of `person` for the anchor.
// "avatar_unsupported", the picture check's error, "offline".
base::Result<void> set_avatar(Client& c, std::string_view person,
                              std::optional<std::span<const std::uint8_t>> picture);

// Pure: the signature under `space_key`, the space, the number and form of the addresses.
base::Result<void> verify_endpoints(const model::SignedEndpoints& signed_set,
                                    std::string_view space_key, std::string_view space_id);
// Verifies and keeps the set under meta "anchor_public" unless the stored one is newer.
base::Result<void> apply_endpoints(Client& c, const model::SignedEndpoints& signed_set);
// "a.b.c.d:P" or "[v6]:P" (model::socket_addr_text writes it back).
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);
// A socket address with a port other than 0, or host:port with a DNS-like host name.
bool valid_endpoint_addr(std::string_view text);

// Asks the anchor to revoke the device `key`; never this very device (byte comparison).
base::Result<void> revoke_device(Client& c, std::string_view key);
// Asks the anchor to replace the space settings.
base::Result<void> set_space_settings(Client& c, const model::SpaceSettings& settings);

}  // namespace client
