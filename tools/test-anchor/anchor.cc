/*
 * Runs the test anchor's connections and shared state. open() prepares the state folder, the
 * anchor key and the kept spaces; accept() registers each device connection in conns_ and spawns
 * serve(), which takes the first accepted stream as the control stream and hands later ones to
 * serve_blob. read_control parses and logs each frame before dispatching it, while write_control
 * drains the per-connection queue that send and send_text fill, woken by cancelling the
 * connection's timer. Once a link yields no more streams its close is logged, it leaves conns_,
 * its writer stops and presence is resent for its space. Every event goes out as one flushed JSON
 * line.
 */
#include "tools/test-anchor/anchor.h"

#include <sodium.h>

#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/fs.h"
#include "net/identity/identity.h"
#include "tools/test-anchor/frames.h"

namespace test_anchor {

namespace fs = std::filesystem;

namespace {

// What the log shows of a received frame: the text as it came, except that the values of
// "spake" and "mac" (pairing secrets) become their length.
std::string redacted(const std::string& body, const J& msg) {
  // Only objects holding one of the two secret members are rewritten; any other body is logged
  // exactly as received.
  if (!msg.is_object() || (!msg.contains("spake") && !msg.contains("mac"))) return body;
  // Parsed again in the ordered form so the rewritten line keeps the sender's member order.
  auto ordered = parse_ordered(body);
  // If the ordered copy cannot be read, a fixed placeholder is logged rather than the raw body.
  if (!ordered || !ordered->is_object()) return "<redacted>";
  for (const char* key : {"spake", "mac"}) {
    if (!ordered->contains(key)) continue;
    OJ& v = (*ordered)[key];
    std::size_t n = 0;
    if (v.is_string()) {
      const auto text = v.get<std::string>();
      auto bytes = unb64(text);
      // The length is that of the decoded bytes when the value is base64, else of the text; a
      // non-string value logs as 0 bytes. Example: a 44-character base64 of 32 bytes becomes "<32
      // bytes>".
      n = bytes ? bytes->size() : text.size();
    }
    v = "<" + std::to_string(n) + " bytes>";
  }
  return dump(*ordered);
}

}  // namespace

Anchor::Anchor(asio::any_io_executor ex, Options opts, std::ostream& out)
    : ex_(ex), opts_(std::move(opts)), out_(out) {
  if (sodium_init() < 0) std::abort();
  // At least one space always exists after this, which print_ready relies on when it reads
  // spaces_.front().
  if (opts_.spaces.empty()) opts_.spaces.push_back("Acme");
  // Faults named in the options are switched on from the start, each with its optional value.
  for (const auto& [name, value] : opts_.faults) faults_.set(name, true, value);
}

Anchor::~Anchor() { remove_temporary_state(); }

void Anchor::remove_temporary_state() {
  // Only a folder this object created is removed; clearing temp_root_ first turns a second call,
  // such as the destructor's after an explicit call, into a no-op, and removal errors are ignored.
  if (!temp_root_) return;
  temp_root_ = false;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

base::Result<void> Anchor::open() {
  if (opts_.state_dir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "test-anchor-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder, so afterwards tmpl holds the
    // real path.
    if (!::mkdtemp(tmpl.data())) return base::fail(base::Error::io("carpeta temporal", errno));
    root_ = tmpl;
    temp_root_ = true;
  } else {
    root_ = opts_.state_dir;
  }
  if (auto r = base::fs::create_private_dirs(blob_dir()); !r) return r;
  if (auto r = base::fs::create_private_dirs(root_ / "spaces"); !r) return r;
  auto key = load_or_create_key(root_ / "anchor.key");
  if (!key) return base::fail(key.error());
  anchor_key_.emplace(std::move(*key));
  // Under other-key the certificate gets a fresh key, while anchor_key_ stays the one on disk.
  if (faults_.on("other-key")) cert_key_.emplace(KeyPair::generate());
  other_space_key_.emplace(KeyPair::generate());

  // spaces.txt lists the kept spaces' ids in order; a --space name not among them is added.
  std::vector<std::string> ids;
  {
    std::ifstream in(root_ / "spaces.txt");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(line);
  }
  for (const auto& id : ids) {
    // Each listed id must be exactly 16 lowercase hex characters; one bad id fails the whole open
    // rather than loading only some of the spaces.
    if (id.size() != 16 || id.find_first_not_of("0123456789abcdef") != std::string::npos)
      return base::fail(base::Error("estado dañado: spaces.txt"));
    auto s = Space::load(root_ / "spaces" / id);
    if (!s) return base::fail(s.error());
    spaces_.push_back(std::move(*s));
  }
  bool added = false;
  // Matching is by name, so a configured name that is already among the loaded spaces adds nothing
  // on a later run.
  for (const auto& name : opts_.spaces) {
    bool have = false;
    for (const auto& s : spaces_) have = have || s.name() == name;
    if (have) continue;
    const std::string tmp_id = random_hex(8);
    // The space is built under a temporary "new-" folder and renamed to its id only once it is
    // complete, then loaded back from its final place.
    auto s = Space::create(name, root_ / "spaces" / ("new-" + tmp_id));
    if (!s) return base::fail(s.error());
    std::error_code ec;
    fs::rename(root_ / "spaces" / ("new-" + tmp_id), root_ / "spaces" / s->id(), ec);
    if (ec) return base::fail(base::Error("guardar espacio: " + ec.message()));
    auto loaded = Space::load(root_ / "spaces" / s->id());
    if (!loaded) return base::fail(loaded.error());
    spaces_.push_back(std::move(*loaded));
    added = true;
  }
  // spaces.txt is rewritten only when something was added, atomically through a temporary file,
  // listing every id in spaces_ order.
  if (added) {
    std::string list;
    for (const auto& s : spaces_) list += s.id() + "\n";
    if (auto r = base::fs::write_file_atomic(root_ / "spaces.txt", root_ / "spaces.txt.tmp", list,
                                             0600);
        !r)
      return r;
  }
  return {};
}

void Anchor::set_bound(std::string address, std::uint16_t port) {
  // A wildcard bind is reported as loopback, so the printed address is one a client can dial.
  bound_address_ = address == "0.0.0.0" ? "127.0.0.1" : std::move(address);
  bound_port_ = port;
}

void Anchor::print_ready() {
  OJ o = OJ::object();
  o["ready"] = true;
  o["port"] = bound_port_;
  o["anchor_key"] = anchor_key_->public_hex();
  o["short_id"] = identity::short_id(anchor_key_->public_key());
  o["space"] = spaces_.front().id();
  o["spaces"] = OJ::array();
  for (const auto& s : spaces_) {
    OJ e = OJ::object();
    e["id"] = s.id();
    e["name"] = s.name();
    e["space_key"] = s.key().public_hex();
    o["spaces"].push_back(std::move(e));
  }
  log(std::move(o));
}

void Anchor::log(OJ line) {
  out_ << dump(line) << '\n';
  out_.flush();
}

base::Result<void> Anchor::save(Space& s) { return s.save(); }

void Anchor::accept(std::shared_ptr<Connection> link) {
  auto c = std::make_shared<Conn>(ex_);
  // Ids start at 1 and only grow, so an id is never reused after its connection closes.
  c->id = ++next_conn_;
  c->link = std::move(link);
  c->key = c->link->peer_key();
  // A device counts as known if any space lists it as not revoked; here the flag is only logged.
  bool known = false;
  for (const auto& s : spaces_) {
    const Device* d = s.device(c->key);
    known = known || (d && !d->revoked);
  }
  conns_[c->id] = c;
  OJ o = OJ::object();
  o["ev"] = "conn";
  o["conn"] = c->id;
  o["peer"] = c->link->peer_address();
  o["key"] = c->key;
  o["known"] = known;
  log(std::move(o));
  asio::co_spawn(ex_, serve(c), asio::detached);
}

asio::awaitable<void> Anchor::serve(ConnPtr c) {
  // Yields streams until the link ends; only then does the close logging below run.
  while (auto s = co_await c->link->accept_stream()) {
    if (!c->control) {
      c->control = s;
      asio::co_spawn(ex_, read_control(c), asio::detached);
      asio::co_spawn(ex_, write_control(c), asio::detached);
    } else {
      asio::co_spawn(ex_, serve_blob(c, s), asio::detached);
    }
  }
  const CloseInfo info = c->link->close_info();
  OJ o = OJ::object();
  o["ev"] = "close";
  o["conn"] = c->id;
  o["by"] = info.by;
  o["code"] = info.code;
  o["reason"] = info.reason;
  log(std::move(o));
  // The order matters: wake is cancelled so write_control rechecks, erasing from conns_ makes it
  // return, and presence then goes to the space without this connection.
  c->live = false;
  c->wake.cancel();
  conns_.erase(c->id);
  if (c->space) send_presence(*c->space);
}

asio::awaitable<void> Anchor::read_control(ConnPtr c) {
  for (;;) {
    FrameRead f = co_await read_frame(*c->control);
    // A clean end just stops reading; a failed read is logged, and an oversized frame also closes
    // the whole connection with that reason.
    if (f.kind == FrameRead::end) break;
    if (f.kind != FrameRead::frame) {
      OJ o = OJ::object();
      o["ev"] = "bad_frame";
      o["conn"] = c->id;
      o["error"] = f.kind == FrameRead::too_big ? "frame too big" : f.error;
      log(std::move(o));
      if (f.kind == FrameRead::too_big) c->link->close(0, "frame too big");
      break;
    }
    auto msg = parse(f.body);
    std::optional<std::string> op;
    if (msg) op = get_string(*msg, "op");
    // Frames that are not JSON or have no string op are logged and skipped, and reading goes on.
    if (!msg || !op) {
      OJ o = OJ::object();
      o["ev"] = "bad_frame";
      o["conn"] = c->id;
      o["error"] = "marco no válido";
      log(std::move(o));
      continue;
    }
    OJ o = OJ::object();
    o["ev"] = "recv";
    o["conn"] = c->id;
    o["stream"] = c->control->id();
    o["op"] = *op;
    o["raw"] = redacted(f.body, *msg);
    log(std::move(o));
    // After a vanish, frames are still logged but no longer acted on.
    if (c->vanished) continue;
    dispatch(c, *msg, *op);
  }
}

asio::awaitable<void> Anchor::write_control(ConnPtr c) {
  for (;;) {
    // The timer is set to the far future, so only a cancel from send_text, end_control or serve
    // wakes this loop.
    while (c->queue.empty() && !c->finish_control && conns_.contains(c->id)) {
      c->wake.expires_at(asio::steady_timer::time_point::max());
      co_await c->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!conns_.contains(c->id)) co_return;
    // The finish request is honoured only once the queue is empty, so every frame queued before
    // end_control is written first.
    if (c->queue.empty()) {
      (void)co_await c->control->finish();
      co_return;
    }
    const std::string body = std::move(c->queue.front());
    c->queue.pop_front();
    // A failed write ends the writer, and anything still queued is never sent.
    if (auto r = co_await write_frame(*c->control, body); !r) co_return;
  }
}

void Anchor::send(const ConnPtr& c, OJ msg) {
  // A silent, vanished or finishing connection, or one without a control stream, drops the message
  // without logging it.
  if (c->silent || c->vanished || c->finish_control || !c->control) return;
  if (faults_.on("odd-json")) msg = oddify(msg);
  send_text(c, msg.value("op", ""), dump(msg));
}

void Anchor::send_text(const ConnPtr& c, const std::string& op, std::string body) {
  if (c->silent || c->vanished || c->finish_control || !c->control) return;
  if (body.size() > kMaxFrame) return;  // nothing the anchor builds comes near; never send one
  OJ o = OJ::object();
  o["ev"] = "sent";
  o["conn"] = c->id;
  o["stream"] = c->control->id();
  o["op"] = op;
  log(std::move(o));
  // The log line is written when the message is queued, which is before the frame is actually
  // written.
  c->queue.push_back(std::move(body));
  c->wake.cancel();
}

void Anchor::end_control(const ConnPtr& c) {
  c->finish_control = true;
  c->wake.cancel();
}

void Anchor::broadcast(const Space& s, const OJ& msg, const Conn* except) {
  for (auto& [id, c] : conns_)
    if (c->live && c->space == &s && c.get() != except) send(c, msg);
}

void Anchor::send_presence(const Space& s) {
  std::vector<std::string> online;
  for (const auto& [id, c] : conns_)
    if (c->live && c->space == &s) online.push_back(c->person);
  std::sort(online.begin(), online.end());
  // A person with several connections appears once. Example: connections of p2, p1 and p2 give
  // ["p1","p2"].
  online.erase(std::unique(online.begin(), online.end()), online.end());
  OJ m = OJ::object();
  m["op"] = "presence";
  m["online"] = online;
  broadcast(s, m);
}

OJ Anchor::directory_msg(const Space& s) const {
  OJ m = OJ::object();
  m["op"] = "directory";
  m["directory"] = s.signed_directory(writing());
  return m;
}

OJ Anchor::avatars_msg(const Space& s) const {
  OJ m = OJ::object();
  m["op"] = "avatars";
  m["avatars"] = s.signed_avatars(writing());
  return m;
}

OJ Anchor::endpoints_msg(const Space& s) const {
  OJ m = OJ::object();
  m["op"] = "endpoints";
  m["endpoints"] = s.signed_endpoints(writing());
  return m;
}

OJ Anchor::receipts_msg(
    const std::map<std::string, std::uint64_t>& delivered,
    const std::map<std::pair<std::string, std::string>, std::uint64_t>& reads) const {
  OJ m = OJ::object();
  m["op"] = "receipts";
  m["delivered"] = OJ::object();
  for (const auto& [p, n] : delivered) m["delivered"][p] = n;
  m["read"] = OJ::array();
  // Each read entry is written as [channel, person, upto], taken from the pair key and its count.
  for (const auto& [k, n] : reads) m["read"].push_back(OJ::array({k.first, k.second, n}));
  return m;
}

void Anchor::directory_changed(Space& s, const Conn* except) {
  // The version is raised before the save and the broadcast, a failed save is ignored, and
  // `except` skips the connection that caused the change.
  ++s.version;
  (void)save(s);
  broadcast(s, directory_msg(s), except);
}

void Anchor::shutdown() {
  // Iterates over a copy of conns_, so entries erased while connections close don't disturb the
  // loop; vanished connections are left unclosed.
  for (auto& [id, c] : std::map<int, ConnPtr>(conns_))
    if (!c->vanished) c->link->close(0, "quit");
}

}  // namespace test_anchor
