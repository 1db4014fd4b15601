#include "app/screen/share_record.h"

#include <utility>

#include "screen/host/fanout.h"
#include "screen/host/host.h"

namespace screen {
namespace {

// The application's records are its edge: the host's rows are copied field by field, so that
// neither side's layout leaks into the other.
views::ViewerStats viewer_stats(const host::ViewerInfo& v) {
  views::ViewerStats out;
  out.id = v.id;
  out.device = v.device;
  out.name = v.name;
  out.kbps = v.kbps;
  out.rtt_ms = v.rtt_ms;
  out.lat_ms = v.lat_ms;
  out.fps = v.fps;
  out.dropped = v.dropped;
  out.remote = v.remote;
  return out;
}

views::RelayStatus relay_row(const relay::RelayStatus& r) {
  views::RelayStatus out;
  out.url = r.url;
  out.region = r.region;
  out.state = r.state;
  out.public_addr = r.public_addr;
  out.nat = r.nat;
  out.error = r.error;
  return out;
}

class LiveHost final : public ShareHost {
 public:
  explicit LiveHost(std::shared_ptr<host::Host> host) : host_(std::move(host)) {}
  // The host's event queue has no count of its senders: it closes when the share lets go of
  // the host, as the host-event task expects.
  ~LiveHost() override { host_->record->events->close(); }

  std::vector<views::ViewerStats> viewers() override {
    std::vector<views::ViewerStats> out;
    for (const auto& v : host::viewers(*host_)) out.push_back(viewer_stats(v));
    return out;
  }
  std::vector<views::RelayStatus> relay_status() override {
    std::vector<views::RelayStatus> out;
    for (const auto& r : host::relay_status(*host_)) out.push_back(relay_row(r));
    return out;
  }
  bool ended() override { return host_->record->ended.load(); }
  void recheck_viewers() override { host::recheck_viewers(*host_); }
  boost::asio::awaitable<void> end_share() override {
    auto ending = host::end_share(*host_);
    co_await std::move(ending);
  }
  void broadcast_frame(const base::MediaHeader& header, base::Bytes payload) override {
    host::broadcast_frame(*host_, header, std::move(payload));
  }

 private:
  std::shared_ptr<host::Host> host_;
};

}  // namespace

std::shared_ptr<ShareHost> live_host(std::shared_ptr<host::Host> host) {
  return std::make_shared<LiveHost>(std::move(host));
}

json::Value bitrate_line(std::uint32_t kbps) {
  json::Value v = json::Value::object();
  v.set("cmd", "bitrate");
  v.set("kbps", kbps);
  return v;
}

void send_line(call::InputHolder& input, const json::Value& value) {
  input.write(value.to_string() + "\n");
}

}  // namespace screen
