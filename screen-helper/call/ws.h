// The tile WebSocket: the call engine serves the front-end, on the loopback interface, the
// newest decoded picture of every tile (binary: 01, tile u16, width u16, height u16, big-endian,
// then the I420 picture) and small JSON texts (levels, tiles gone). The URL's random path is
// the capability that keeps other local programs off it; it is never logged.
//
// One client is served at a time; a newer one that completes its handshake replaces it. The
// server only writes: it never reads after the handshake, sends no pings and no close frames.
// Producers never wait for the network: a slow client gets fewer pictures, never older ones,
// and while no client is served everything published is dropped. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "screen-helper/call/yuv.h"

namespace call::ws {

inline constexpr std::size_t kMaxPendingTexts = 64;  // before an append: 65 may be pending
inline constexpr int kHandshakeTimeoutMillis = 3000;
inline constexpr int kSendTimeoutMillis = 5000;
inline constexpr int kMaxHandshakes = 16;

using yuv::TilePicture;

class TileServer;
using TileServerPtr = std::shared_ptr<TileServer>;

// Listens on 127.0.0.1 with a port of the system's choosing and a fresh access path, and starts
// "ws-acepta" and "ws-escribe" (detached, for the rest of the process). Fails with the error of
// binding or of starting a thread.
base::Result<TileServerPtr> start();

// "ws://127.0.0.1:PORT/" + 32 lower-case hex digits.
const std::string& url(const TileServer& server);

// While a client is served, the picture replaces the tile's pending one; else it is dropped.
void publish_tile(TileServer& server, std::uint16_t tile, TilePicture picture);
// Drops the tile's pending picture, then broadcasts {"t":"gone","tile":N}.
void tile_gone(TileServer& server, std::uint16_t tile);
// While a client is served, queues the text (dropping the oldest beyond 64); else drops it.
void broadcast_text(TileServer& server, std::string text);

// Whether a client is being served (for tests and the benchmark).
bool active(TileServer& server);

}  // namespace call::ws
