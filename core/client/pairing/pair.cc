/*
 * Runs the joining side of pairing as coroutines. Every candidate address is dialled at once under
 * a time limit, and results are taken as they arrive on one strand. Each connected anchor is
 * filtered by key and then greeted, and the first that answers the SPAKE2 start ends the race.
 * finish then derives the shared key, binds it to the TLS session through an exporter, exchanges
 * confirmation MACs, checks the anchor and the signed directory, and writes the membership on a
 * blocking task. The code digits are wiped on every return.
 */
#include "core/client/pairing/pair.h"

#include <sodium.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto/code_digits.h"
#include "base/crypto/pairing.h"
#include "base/encoding.h"
#include "base/json/writer.h"
#include "base/sync/blocking.h"
#include "core/client/codec.h"
#include "core/client/publications/verify.h"
#include "core/client/session/quic_slots.h"
#include "core/client/task_set.h"
#include "core/client/tx.h"
#include "core/model/nearby.h"
#include "core/wire/frame.h"
#include "core/wire/quic_stream.h"
#include "net/transport/transport.h"

namespace client {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

// Zeroes the bytes before clearing, because clear alone leaves them in the string's buffer.
void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  sodium_memzero(a.data(), a.size());
}

// One candidate's connect, as the race sees it.
struct Attempt {
  udp::endpoint addr;
  bool timed_out = false;
  // Starts as an unreachable failure, so an Attempt that is never filled never reads as connected.
  base::Result<transport::Connected> result = base::fail(err(kErrUnreachable));
};
// Races the connect against the timer; the first to complete cancels the other, and index 1 means
// the timer won.
asio::awaitable<Attempt> attempt(std::shared_ptr<quic::Endpoint> ep, udp::endpoint addr) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kPairConnectLimit);
  auto r = co_await (transport::connect(*ep, addr) ||
                     limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  Attempt a;
  a.addr = addr;
  if (r.index() == 1) {
    a.timed_out = true;
  } else {
    a.result = std::move(std::get<0>(r));
  }
  co_return a;
}

// The anchor that answered the greeting and the first SPAKE2 message.
struct Found {
  std::shared_ptr<quic::Connection> conn;
  crypto::PublicKey anchor{};
  std::unique_ptr<wire::QuicSendStream> send;
  std::unique_ptr<wire::QuicRecvStream> recv;
  // The SPAKE2 state waits here for finish. their_spake is the anchor's base64 answer.
  std::optional<crypto::Spake2> spake;
  std::string their_spake;
  udp::endpoint addr;
};

// The one reply to a message, or the error that ends the pairing.
asio::awaitable<base::Result<wire::ServerMsg>> read_reply(wire::RecvStream& in) {
  // A read that succeeds without a frame is the stream ending, reported as the anchor having
  // closed.
  auto m = co_await wire::read_server_frame(in);
  if (!m) co_return base::fail(std::move(m).error());
  if (!*m) co_return base::fail(err(kErrAnchorClosed));
  co_return std::move(**m);
}

base::Error unexpected(const wire::ServerMsg& m) {
  return base::Error(std::string(kErrUnexpectedPrefix) + m.debug_text());
}

// What one reached anchor gave: found, refused (go on with the next task), or a pairing error.
struct Step {
  enum Kind { found, next, fail } kind = next;
  base::Error error{""};
};

// Greeting and pair_start on a new connection.
asio::awaitable<Step> greet(Client& c, transport::Connected& conn, const udp::endpoint& addr,
                            const std::string& digits, std::optional<Found>& out) {
  // One bidirectional stream carries the whole exchange. Its halves move into Found, so finish
  // goes on with the same stream.
  auto bi = co_await conn.connection->open_bi();
  if (!bi) co_return Step{Step::fail, std::move(bi).error()};
  auto send = std::make_unique<wire::QuicSendStream>(std::move(bi->send));
  auto recv = std::make_unique<wire::QuicRecvStream>(std::move(bi->recv));

  wire::ClientMsg::Hello hello;
  hello.proto = 1;
  hello.app = c.params().app_label;
  hello.cursor = 0;
  hello.caps = hello_caps();
  if (auto w = co_await wire::write_client_frame(*send, wire::ClientMsg(std::move(hello))); !w) {
    co_return Step{Step::fail, std::move(w).error()};
  }
  auto reply = co_await read_reply(*recv);
  if (!reply) co_return Step{Step::fail, std::move(reply).error()};
  // A Welcome instead of NeedPair fails the whole pairing with already_member, not just this
  // candidate.
  if (std::holds_alternative<wire::ServerMsg::Welcome>(reply->msg)) {
    co_return Step{Step::fail, err(kErrAlreadyMember)};
  }
  if (!std::holds_alternative<wire::ServerMsg::NeedPair>(reply->msg)) {
    co_return Step{Step::fail, unexpected(*reply)};
  }

  // All eight digits key SPAKE2; only the first two go out in clear, as the slot the anchor
  // matches.
  auto spake = crypto::pair_spake_start(digits, true);
  if (!spake) co_return Step{Step::fail, std::move(spake).error()};
  wire::ClientMsg::PairStart start;
  start.slot = digits.substr(0, 2);
  start.spake = encode_base64(spake->message());
  if (auto w = co_await wire::write_client_frame(*send, wire::ClientMsg(std::move(start))); !w) {
    co_return Step{Step::fail, std::move(w).error()};
  }
  reply = co_await read_reply(*recv);
  if (!reply) co_return Step{Step::fail, std::move(reply).error()};
  // A PairFail here is the anchor declining this slot. The connection closes and the race goes on,
  // keeping the reason as the error to report if no other anchor answers.
  if (auto* refused = std::get_if<wire::ServerMsg::PairFail>(&reply->msg)) {
    conn.connection->close(0, "slot");
    co_return Step{Step::next, base::Error(refused->reason)};
  }
  auto* answer = std::get_if<wire::ServerMsg::PairSpake>(&reply->msg);
  if (!answer) co_return Step{Step::fail, unexpected(*reply)};
  // Filling out is what stops the caller's loop.
  out = Found{conn.connection, conn.key, std::move(send), std::move(recv), std::move(*spake),
              std::move(answer->spake), addr};
  co_return Step{Step::found, err("")};
}

// Empty or all-whitespace input gives an empty string.
std::string trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Stores the address that answered as a one-element JSON list, the form anchor_addrs reads back.
std::string one_address_list(const udp::endpoint& addr) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  w.string(model::socket_addr_text(addr));
  w.end_array();
  return text;
}

// The four records of a new member, all or nothing: a half-written store would be taken for a
// joined space by the next join and by the session.
base::Result<void> store_membership(Client& c, const wire::ServerMsg::PairOk& ok,
                                    const udp::endpoint& addr) {
  // Serialized before locking, so a failure here leaves the store untouched and keeps the lock
  // short.
  auto dir_text = ok.directory.serialize();
  if (!dir_text) return base::fail(std::move(dir_text).error());
  std::lock_guard lock(c.store_mutex());
  auto tx = WriteTx::begin(c.db());
  if (!tx) return base::fail(std::move(tx).error());
  if (auto e = store::meta_set(c.db(), kMetaSpace, ok.space.serialize()); !e) return e;
  if (auto e = store::meta_set(c.db(), kMetaPerson, ok.person); !e) return e;
  if (auto e = store::meta_set(c.db(), kMetaDirectory, *dir_text); !e) return e;
  if (auto e = store::meta_set(c.db(), kMetaAnchorAddrs, one_address_list(addr)); !e) return e;
  return tx->commit();
}

// Key agreement, confirmation and the checks of pair_ok on the chosen connection.
asio::awaitable<base::Result<Membership>> finish(std::shared_ptr<Client> c, Found f,
                                                 std::string person_name) {
  // The anchor's message is wiped right after decoding and before the decode is checked, so no
  // path keeps it.
  auto their = decode_base64(f.their_spake);
  wipe(f.their_spake);
  if (!their) co_return base::fail(std::move(their).error());
  auto finished = f.spake->finish(*their);
  // The SPAKE2 state is dropped whether or not finish succeeded.
  f.spake.reset();
  if (!finished) co_return base::fail(base::Error::wrap("SPAKE2", std::move(finished).error()));
  crypto::Secret key = std::move(*finished);

  // The exporter context is our network public key followed by the anchor's key, tying the
  // confirmation MACs to this TLS session and both keys.
  std::vector<std::uint8_t> context(c->keys().network.public_key.begin(),
                                    c->keys().network.public_key.end());
  context.insert(context.end(), f.anchor.begin(), f.anchor.end());
  auto x = crypto::tls_exporter(f.conn->tls_session(), crypto::kPairExporterLabel, context);
  if (!x) co_return base::fail(std::move(x).error());

  // Our MAC goes out first; the anchor's MAC arrives in PairOk and is checked against the same key
  // and exporter bytes with the opposite flag.
  crypto::Mac mine = crypto::pair_confirm_mac(key.span32(), true, *x);
  wire::ClientMsg::PairFinish fin;
  fin.mac = encode_base64(mine);
  wipe(mine);
  // The person name is sent without surrounding white space.
  fin.person_name = trim(person_name);
  fin.device_name = c->params().device_name;
  fin.os = c->params().os_name;
  fin.boxkey = base::hex_encode(c->keys().box_public);
  auto w = co_await wire::write_client_frame(*f.send, wire::ClientMsg(std::move(fin)));
  if (!w) {
    // The exporter bytes are wiped on each exit from here on.
    wipe(*x);
    co_return base::fail(std::move(w).error());
  }

  auto reply = co_await read_reply(*f.recv);
  if (!reply) {
    wipe(*x);
    co_return base::fail(std::move(reply).error());
  }
  // After our MAC, a PairFail ends the pairing with the anchor's reason; unlike in greet, there is
  // no next candidate.
  if (auto* refused = std::get_if<wire::ServerMsg::PairFail>(&reply->msg)) {
    wipe(*x);
    co_return base::fail(base::Error(refused->reason));
  }
  auto* ok = std::get_if<wire::ServerMsg::PairOk>(&reply->msg);
  if (!ok) {
    wipe(*x);
    co_return base::fail(unexpected(*reply));
  }

  auto theirs = decode_base64(ok->mac);
  wipe(ok->mac);
  if (!theirs) {
    wipe(*x);
    co_return base::fail(std::move(theirs).error());
  }
  // The exporter bytes, the received MAC and the key are cleared before the verification result is
  // looked at.
  auto confirmed = crypto::pair_confirm_verify(key.span32(), false, *x, *theirs);
  wipe(*x);
  sodium_memzero(theirs->data(), theirs->size());
  key = crypto::Secret();  // it has done its work
  if (!confirmed) co_return base::fail(std::move(confirmed).error());

  // The anchor's TLS key, as hex text, must be the anchor key of the space record, and the
  // directory must verify against the space key. Both checks come before anything is stored.
  if (base::hex_encode(f.anchor) != ok->space.anchor_key) {
    co_return base::fail(err(kErrNotSpaceAnchor));
  }
  if (auto v = directory::verify_signed(ok->directory, ok->space.space_key); !v) {
    co_return base::fail(std::move(v).error());
  }
  f.conn->close(0, "ok");

  // This frame outlives the work it awaits.
  Client* cp = c.get();
  const udp::endpoint* addr = &f.addr;
  auto write = [cp, ok, addr] { return store_membership(*cp, *ok, *addr); };
  auto stored = co_await base::sync::run_blocking(std::move(write));
  if (!stored) co_return base::fail(std::move(stored).error());
  // The cached directory is replaced and the UI told only after the store commits, so a failed
  // write leaves the Client unchanged.
  c->directory.exchange(std::make_shared<const model::Directory>(std::move(ok->directory.body)));
  set_connection_state(*c, ConnectionState::connecting);
  emit(*c, ui::Directory{});

  // Reading the identity back checks that the directory just cached lists the own person. If it
  // does not, kErrPairIncomplete is returned even though the records are already stored.
  auto read_me = [cp] { return self_identity(*cp); };
  auto me = co_await base::sync::run_blocking(std::move(read_me));
  if (!me) co_return base::fail(err(kErrPairIncomplete));
  co_return std::move(*me);
}

}  // namespace

asio::awaitable<base::Result<Membership>> pair_with_anchor(
    std::shared_ptr<Client> c, std::vector<udp::endpoint> candidates, std::string code,
    std::string person_name, std::optional<std::string> anchor_key,
    std::vector<std::string> known_anchor_keys) {
  // Anything but eight digits fails with crypto::kErrBadCode before any network work.
  std::string digits = crypto::code_digits(code);
  wipe(code);
  if (digits.size() != 8) {
    wipe(digits);
    co_return base::fail(err(crypto::kErrBadCode));
  }

  auto ex = co_await asio::this_coro::executor;
  auto ep = session_endpoint(*c, ex);
  if (!ep) {
    wipe(digits);
    co_return base::fail(std::move(ep).error());
  }

  // recorded is the error reported if no anchor is found. sticky marks it as an outcome from a
  // reached anchor (already a member, or a refusal); later timeouts, connect failures and wrong
  // keys cannot overwrite it.
  base::Error recorded = err(kErrUnreachable);
  bool sticky = false;
  std::vector<crypto::PublicKey> seen;
  std::optional<Found> found;
  {
    // One handler at a time for the race's tasks, whatever runs the caller.
    TaskSet<Attempt> race(asio::make_strand(ex));
    // Every candidate is dialled at once. next yielding nothing ends the loop, and a present but
    // empty entry is skipped.
    for (const auto& addr : candidates) race.spawn(attempt(*ep, addr));
    while (!found) {
      auto done = co_await race.next();
      if (!done) break;
      if (!*done) continue;
      Attempt& a = **done;
      if (a.timed_out) {
        if (!sticky) recorded = err(kErrUnreachable);
        continue;
      }
      if (!a.result) {
        if (!sticky) recorded = std::move(a.result).error();
        continue;
      }
      transport::Connected& conn = *a.result;
      // Two addresses can reach the same anchor; the later connection is closed and not greeted
      // again.
      if (std::find(seen.begin(), seen.end(), conn.key) != seen.end()) {
        conn.connection->close(0, "dup");
        continue;
      }
      seen.push_back(conn.key);
      const std::string key_hex = base::hex_encode(conn.key);
      // anchor_key is compared as text, so only the same lower-case hex matches.
      if (anchor_key && key_hex != *anchor_key) {
        conn.connection->close(0, "key");
        if (!sticky) recorded = err(kErrWrongAnchor);
        continue;
      }
      // An anchor of a space already open here is refused, and that outcome becomes sticky.
      if (std::find(known_anchor_keys.begin(), known_anchor_keys.end(), key_hex) !=
          known_anchor_keys.end()) {
        conn.connection->close(0, "member");
        recorded = err(kErrAlreadyMember);
        sticky = true;
        continue;
      }
      // The greeting runs inline, so the loop handles one reached anchor at a time while other
      // attempts keep completing.
      Step step = co_await greet(*c, conn, a.addr, digits, found);
      // A greet failure ends the whole pairing at once, even with candidates still connecting.
      if (step.kind == Step::fail) {
        wipe(digits);
        co_return base::fail(std::move(step.error));
      }
      if (step.kind == Step::next) {
        recorded = std::move(step.error);
        sticky = true;
      }
    }
    // Connections that came up meanwhile to an anchor already reached are told why they go;
    // the rest go with their tasks.
    if (found) {
      // try_next takes only attempts that have already completed, without waiting for the rest.
      while (auto done = race.try_next()) {
        if (*done && !(*done)->timed_out && (*done)->result &&
            std::find(seen.begin(), seen.end(), (*done)->result->key) != seen.end()) {
          (*done)->result->connection->close(0, "dup");
        }
      }
    }
  }
  // The race has gone out of scope with any unfinished attempts, so finish works on the chosen
  // connection alone.
  wipe(digits);
  if (!found) co_return base::fail(std::move(recorded));
  co_return co_await finish(std::move(c), std::move(*found), std::move(person_name));
}

}  // namespace client
