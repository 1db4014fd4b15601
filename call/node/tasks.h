// The node's tasks and their steps, shared by the node's files and its tests. Each task holds
// what it needs by shared reference and ends on its own conditions; nobody waits for one.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <spdlog/spdlog.h>

#include "call/node/node.h"
#include "call/wire/msg.h"
#include "net/quic/stream.h"

namespace call::node {

inline constexpr std::string_view kErrSlowHandshake = "apretón de manos lento";
inline constexpr std::string_view kErrNoControl = "sin control";
inline constexpr std::string_view kErrNoHello = "sin saludo";
inline constexpr std::string_view kErrNoIds = "sin números";

inline constexpr std::string_view kBadHello = "bad_hello";
inline constexpr std::string_view kWrongCall = "wrong_call";
inline constexpr std::string_view kBadToken = "bad_token";
inline constexpr std::string_view kEnded = "ended";
inline constexpr std::string_view kSelf = "self";
inline constexpr std::string_view kFull = "full";

inline constexpr std::string_view kLeftCut = "conexión cortada";
inline constexpr std::string_view kLeftBye = "left";
inline constexpr std::string_view kLeftTimeout = "timeout";

// The node's own tasks.
asio::awaitable<void> accept_loop(std::shared_ptr<NodeCore> core);
asio::awaitable<void> ticker(std::shared_ptr<NodeCore> core);
void adapt_rates(NodeCore& core);

// Admission of one incoming connection, to its welcome or denial.
asio::awaitable<void> accept_peer(std::shared_ptr<NodeCore> core, quic::Incoming incoming);
// The listed peers other than `device`, in table order.
std::vector<wire::Member> roster(NodeCore& core, std::string_view device);
// The hello's token against the call's: strict padded standard Base64 (undecodable counts as
// empty), compared over the whole length; an empty call token matches nothing.
bool token_matches(std::string_view token_b64, std::span<const std::uint8_t> token);
// An address standing for a relayed channel (240.0.0.0/4, also IPv4-mapped).
bool is_relay_addr(const boost::asio::ip::udp::endpoint& remote);

// Lists a greeted connection as a peer (or closes it as the losing duplicate) and starts its
// six tasks. Waits for nothing.
void peer_session(std::shared_ptr<NodeCore> core, std::shared_ptr<quic::Connection> conn,
                  std::string device, std::string name, bool outgoing, std::string path,
                  quic::SendStream send, quic::RecvStream recv, std::vector<std::string> addrs,
                  wire::PeerState state, std::shared_ptr<void> relay_link);
// Of two connections between `own` and `dev`, whether the listed one stays.
bool keeps_existing(std::string_view own, std::string_view dev, bool existing_outgoing,
                    bool new_outgoing);
// Takes an entry that left the peer table out of service: its queues close, so its video
// senders end once idle and the entry can be freed.
void retire(Peer& peer);

asio::awaitable<void> video_sender(Duration deadline, std::shared_ptr<VideoQueue> queue,
                                   std::shared_ptr<quic::Connection> conn,
                                   std::shared_ptr<Peer> peer, std::uint8_t track);
// The 26-byte prefix, the picture, then the end of the stream.
asio::awaitable<base::Result<void>> write_video_frame(quic::SendStream& stream,
                                                      const VideoFrame& frame);

asio::awaitable<void> peer_loop(quic::RecvStream recv, std::string device, std::string name,
                                std::shared_ptr<Peer> peer, std::shared_ptr<NodeCore> core,
                                std::uint16_t id);
// Holds the entry only between its waits, so a departed entry is not kept alive by it.
asio::awaitable<void> ping_loop(std::weak_ptr<Peer> peer, std::shared_ptr<quic::Connection> conn,
                                Timings timings);
asio::awaitable<void> send_ping(Peer& peer, Duration limit);
asio::awaitable<void> send_pong(Peer& peer, std::uint64_t t, Duration limit);
asio::awaitable<void> read_datagrams(std::shared_ptr<quic::Connection> conn,
                                     std::shared_ptr<NodeCore> core, std::uint16_t id);
asio::awaitable<void> read_video(std::shared_ptr<quic::Connection> conn,
                                 std::shared_ptr<NodeCore> core, std::uint16_t id);

// One control message to one peer under its control lock, the lock wait included in `limit`;
// false when it failed or ran out of time.
asio::awaitable<bool> write_control(Peer& peer, wire::Msg m, Duration limit);

// The node's logger.
spdlog::logger& node_log();

// The wall clock in microseconds since 1970, 0 before it.
std::uint64_t wall_us();

}  // namespace call::node
