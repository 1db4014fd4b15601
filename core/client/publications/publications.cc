/*
 * Validates and applies what gets published to a space (signed avatar sets, signed endpoint lists
 * and avatar images) and queues requests to change avatars, revoke devices or update settings. A
 * signed set is checked against the space record in the store for its signature and space id, and
 * is dropped when the stored or cached copy has a higher version. Accepted sets are written under
 * the store mutex. Requests go out through queue, which fails with the offline error when no live
 * session takes the message. Endpoint addresses are either IPv4 or bracketed IPv6 socket
 * addresses, or a host name with a port.
 */
#include "core/client/publications/publications.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/system/error_code.hpp>

#include "base/crypto/signature.h"
#include "base/encoding.h"
#include "core/client/codec.h"
#include "core/client/meta.h"
#include "core/client/publications/verify.h"
#include "core/client/session_queue.h"
#include "core/store/rows.h"
#include "core/wire/client_msg.h"

namespace avatar {

// Identifies PNG, WebP or JPEG by their leading bytes. The size cap is tested first, so oversized
// data fails as too big even when its header matches. Anything else fails as a bad image.
base::Result<std::string_view> check_image(std::span<const std::uint8_t> b) {
  static constexpr std::array<std::uint8_t, 8> kPng{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() > kMaxImageBytes) return base::fail(base::Error(std::string(kErrTooBig)));
  if (b.size() >= kPng.size() && std::equal(kPng.begin(), kPng.end(), b.begin())) {
    return std::string_view("image/png");
  }
  // Needs more than 12 bytes, with "RIFF" at offset 0 and "WEBP" at offset 8. The four bytes
  // between them are not checked.
  if (b.size() > 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0) {
    return std::string_view("image/webp");
  }
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    return std::string_view("image/jpeg");
  }
  return base::fail(base::Error(std::string(kErrBadImage)));
}

}  // namespace avatar

namespace client {
namespace {

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

// The store mutex is held only for this read and is released on return.
base::Result<model::SpaceInfo> read_space(Client& c) {
  std::lock_guard lock(c.store_mutex());
  return store::meta_get_json_c(c.db(), kMetaSpace);
}

// Queues on the live session; "offline" without one or once it has closed.
base::Result<void> queue(Client& c, wire::ClientMsg msg) {
  if (!push_msg(c, std::move(msg))) return base::fail(err(kErrOffline));
  return {};
}

// The whole name is at most 253 characters and is split on dots. Each label has 1 to 63 ASCII
// letters, digits or hyphens and cannot start or end with a hyphen. A leading, trailing or doubled
// dot makes an empty label, so "a..b" fails.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char ch : label) {
      const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Decimal digits within 16 bits, with one optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text, bool allow_plus) {
  if (allow_plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    // The bound is checked after every digit, so the 32-bit accumulator cannot overflow: "65536"
    // fails on its last digit. Leading zeros pass, so "0080" gives 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

// Splits at the last colon so that IPv6 colons stay in the host. IPv6 must be bracketed, as in
// "[::1]:9000". Unbracketed hosts are parsed only as IPv4, so "::1:9000" fails. Port 0 is accepted
// here.
std::optional<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  boost::system::error_code ec;
  boost::asio::ip::address ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    ip = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
  } else {
    ip = boost::asio::ip::make_address_v4(host, ec);
  }
  if (ec) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1), false);
  if (!port) return std::nullopt;
  return boost::asio::ip::udp::endpoint(ip, *port);
}

// Checks in order: read the space record, verify the signature with the space key, match the space
// id, then compare versions. A set is skipped only when the cached version is strictly higher, so
// an equal version is applied again. If the store write fails, the cache is left untouched.
base::Result<void> apply_avatars(Client& c, model::SignedAvatars signed_set) {
  auto info = read_space(c);
  if (!info) return base::fail(std::move(info).error());
  if (auto ok = avatars::verify_signed(signed_set, info->space_key); !ok) return ok;
  if (signed_set.body.space != info->id) return base::fail(err(kErrAvatarsOtherSpace));
  // Only the session reader applies sets, so the cache cannot change between test and write.
  auto cached = c.avatars.get();
  if (cached && cached->version > signed_set.body.version) return {};
  {
    std::lock_guard lock(c.store_mutex());
    if (auto ok = store::meta_put(c.db(), kMetaAvatars, signed_set.serialize()); !ok) return ok;
  }
  c.avatars.exchange(std::make_shared<const model::AvatarSet>(std::move(signed_set.body)));
  emit(c, ui::Avatars{});
  return {};
}

std::optional<model::AvatarSet> avatars(Client& c) {
  auto cached = c.avatars.get();
  if (!cached) return std::nullopt;
  model::AvatarSet out = *cached;
  // Media type and data end up in a data URL inside the web view: only what passes the URL
  // builder's test leaves the core.
  std::erase_if(out.items, [](const model::Avatar& a) { return !a.data_url(); });
  return out;
}

base::Result<void> set_avatar(Client& c, std::string_view person,
                              std::optional<std::span<const std::uint8_t>> picture) {
  // An empty cache is reported as unsupported. When no picture is given, the request is queued
  // with no data.
  if (!c.avatars.get()) return base::fail(err(kErrAvatarUnsupported));
  std::optional<std::string> data;
  if (picture) {
    if (auto ok = avatar::check_image(*picture); !ok) return base::fail(std::move(ok).error());
    data = encode_base64(*picture);
  }
  return queue(c, wire::ClientMsg::SetAvatar{std::string(person), std::move(data)});
}

// The signature is verified over signed_bytes before any content is trusted. After that come the
// space id, the count cap and each address. A bad signature wraps the crypto error.
base::Result<void> verify_endpoints(const model::SignedEndpoints& signed_set,
                                    std::string_view space_key, std::string_view space_id) {
  const std::string bytes = signed_set.signed_bytes();
  auto key = parse_key_hex(space_key);
  if (!key) return base::fail(std::move(key).error());
  auto sig = base::hex_decode(signed_set.sig);
  if (!sig) return base::fail(std::move(sig).error());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto ok = crypto::verify_signature(*key, std::span(p, bytes.size()), *sig); !ok) {
    return base::fail(base::Error::wrap(std::string(kErrEndpointsSig), std::move(ok).error()));
  }
  if (signed_set.body.space != space_id) return base::fail(err(kErrEndpointsOtherSpace));
  if (signed_set.body.public_.size() > kMaxEndpoints) return base::fail(err(kErrTooManyEndpoints));
  for (const auto& addr : signed_set.body.public_) {
    if (!valid_endpoint_addr(addr)) return base::fail(err(kErrBadEndpoint));
  }
  return {};
}

base::Result<void> apply_endpoints(Client& c, const model::SignedEndpoints& signed_set) {
  auto info = read_space(c);
  if (!info) return base::fail(std::move(info).error());
  if (auto ok = verify_endpoints(signed_set, info->space_key, info->id); !ok) return ok;
  // The read, the version comparison and the write all happen under one lock, so concurrent
  // applies cannot interleave. An equal version overwrites the stored set.
  std::lock_guard lock(c.store_mutex());
  // A stored value that does not read is simply replaced.
  auto stored = store::meta_get_json_d(c.db(), kMetaAnchorPublic);
  if (stored && stored->body.version > signed_set.body.version) return {};
  return store::meta_put(c.db(), kMetaAnchorPublic, signed_set.serialize());
}

// Tries the socket-address form first. It then falls back to host:port, where the port may carry a
// leading "+", so "example.org:+443" passes. Port 0 is rejected in both forms.
bool valid_endpoint_addr(std::string_view text) {
  if (text.size() >= 256) return false;
  if (auto ep = parse_socket_addr(text); ep && ep->port() != 0) return true;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = parse_port(text.substr(colon + 1), true);
  if (!port || *port == 0) return false;
  return valid_host(text.substr(0, colon));
}

base::Result<void> revoke_device(Client& c, std::string_view key) {
  // The own-key check is done locally, before anything is queued.
  if (key == c.device_key()) return base::fail(err(kErrRevokeSelf));
  return queue(c, wire::ClientMsg::RevokeDevice{std::string(key)});
}

base::Result<void> set_space_settings(Client& c, const model::SpaceSettings& settings) {
  return queue(c, wire::ClientMsg::Settings{settings});
}

}  // namespace client
