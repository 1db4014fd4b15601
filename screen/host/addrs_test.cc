// The announced addresses and the route class, on interface lists given as data.
#include "screen/host/addrs.h"

#include <gtest/gtest.h>

namespace {

using screen::host::InterfaceAddr;
using screen::host::RouteKind;
using udp = boost::asio::ip::udp;

// Parses "a.b.c.d/n" into an interface whose mask has n leading one bits: /24 gives ~0 << 8, which
// is 255.255.255.0. /0 is handled apart because shifting a 32-bit value by 32 is undefined.
InterfaceAddr iface(const char* name, const char* cidr) {
  const std::string s = cidr;
  const auto slash = s.find('/');
  const int bits = std::stoi(s.substr(slash + 1));
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return {name, boost::asio::ip::make_address_v4(s.substr(0, slash)), boost::asio::ip::address_v4(mask)};
}

// Turns endpoints into "addr:port" text so that mismatches print readably.
std::vector<std::string> texts(const std::vector<udp::endpoint>& eps) {
  std::vector<std::string> out;
  for (const auto& e : eps) out.push_back(e.address().to_string() + ":" + std::to_string(e.port()));
  return out;
}

std::vector<udp::endpoint> eps(std::initializer_list<const char*> list) {
  std::vector<udp::endpoint> out;
  for (const char* t : list) {
    const std::string s = t;
    // Splits at the last colon so that "[2001:db8::1]:5" keeps its whole address, and the brackets
    // are then stripped; each entry must be non-empty.
    const auto colon = s.rfind(':');
    std::string host = s.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    out.emplace_back(boost::asio::ip::make_address(host), std::stoi(s.substr(colon + 1)));
  }
  return out;
}

// A desk machine: docker0 is dropped by name, and lo appears only when the loopback flag is on.
const std::vector<InterfaceAddr> kDesk = {iface("eth0", "192.168.1.20/24"),
                                          iface("docker0", "172.17.0.1/16"),
                                          iface("tailscale0", "100.101.102.103/32"),
                                          iface("lo", "127.0.0.1/8")};

struct LocalCase {
  const char* name;
  std::vector<InterfaceAddr> interfaces;
  bool loopback;
  std::vector<std::string> want;
};
class LocalAddrsTest : public ::testing::TestWithParam<LocalCase> {};

TEST_P(LocalAddrsTest, AnnouncesUsableAddressesByClass) {
  const auto& c = GetParam();
  // Every case uses port 50123 and a loopback callback that returns the case's fixed flag.
  const auto got = screen::host::local_addrs_from(c.interfaces, 50123, [&] { return c.loopback; });
  EXPECT_EQ(texts(got), c.want);
}

std::vector<InterfaceAddr> ten_private() {
  std::vector<InterfaceAddr> out;
  for (int i = 1; i <= 10; ++i) {
    const std::string a = "10.0.0." + std::to_string(i) + "/8";
    out.push_back(iface(("eth" + std::to_string(i)).c_str(), a.c_str()));
  }
  return out;
}

// ClassBoundaries checks that addresses just outside the private and shared ranges fall to the
// other class in discovery order, behind 172.31.0.1. VirtualNeverAnnounced keeps only "Docker0",
// because the prefixes are case-sensitive. LeftOut checks that link-local, unspecified, broadcast
// and multicast addresses are never announced, and that lo is dropped with the flag off.
// PublicAfterPrivateAndShared shows that the order does not follow the input order.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalAddrsTest,
    ::testing::Values(
        LocalCase{"Desk", kDesk, false, {"192.168.1.20:50123", "100.101.102.103:50123"}},
        LocalCase{"DeskLoopback", kDesk, true,
                  {"192.168.1.20:50123", "100.101.102.103:50123", "127.0.0.1:50123"}},
        LocalCase{"PublicAfterPrivateAndShared",
                  {iface("wan", "203.0.113.5/24"), iface("ts", "100.64.0.9/10"), iface("eth0", "10.1.2.3/8")},
                  false,
                  {"10.1.2.3:50123", "100.64.0.9:50123", "203.0.113.5:50123"}},
        LocalCase{"ClassBoundaries",
                  {iface("a", "100.63.0.1/16"), iface("b", "100.128.0.1/16"), iface("c", "172.32.0.1/16"),
                   iface("d", "192.169.0.1/16"), iface("e", "172.31.0.1/16")},
                  false,
                  {"172.31.0.1:50123", "100.63.0.1:50123", "100.128.0.1:50123", "172.32.0.1:50123",
                   "192.169.0.1:50123"}},
        LocalCase{"TenPrivateFirstEight", ten_private(), false,
                  {"10.0.0.1:50123", "10.0.0.2:50123", "10.0.0.3:50123", "10.0.0.4:50123",
                   "10.0.0.5:50123", "10.0.0.6:50123", "10.0.0.7:50123", "10.0.0.8:50123"}},
        LocalCase{"SameAddressOnce", {iface("eth0", "10.0.0.1/8"), iface("eth1", "10.0.0.1/8")}, false,
                  {"10.0.0.1:50123"}},
        LocalCase{"VirtualNeverAnnounced",
                  {iface("vethab12", "10.0.0.1/8"), iface("br-1234", "192.168.5.1/24"),
                   iface("kube-ipvs0", "10.96.0.1/12"), iface("Docker0", "10.9.9.9/8")},
                  false,
                  {"10.9.9.9:50123"}},
        LocalCase{"LeftOut",
                  {iface("a", "169.254.1.1/16"), iface("b", "0.0.0.0/0"), iface("c", "255.255.255.255/32"),
                   iface("d", "224.0.0.1/4"), iface("e", "239.1.1.1/8"), iface("lo", "127.0.0.1/8")},
                  false,
                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalAddrsTest, ReadsTheLoopbackFlagAtEachLoopbackAddress) {
  int reads = 0;
  const auto got = screen::host::local_addrs_from(
      {iface("lo", "127.0.0.1/8"), iface("eth0", "10.0.0.1/8"), iface("lo", "127.0.0.2/8")}, 9, [&] {
        return ++reads == 2;  // off at the first loopback address, on at the second
      });
  // The flag is read once per loopback address and not for eth0.
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(texts(got), (std::vector<std::string>{"10.0.0.1:9", "127.0.0.2:9"}));
}

TEST(LocalAddrsTest, TheFlagMustBeExactlyOne) {
  const auto only_lo = [] { return texts(screen::host::local_addrs(7)); };
  for (const char* v : {"true", "01", " 1", "1 "}) {
    ::setenv("VOKRA_SCREEN_LOOPBACK", v, 1);
    // With a near-miss value, no 127.x address may appear, whatever else the machine has.
    for (const auto& t : only_lo()) EXPECT_FALSE(t.starts_with("127.")) << v;
  }
  ::setenv("VOKRA_SCREEN_LOOPBACK", "1", 1);
  // The result is taken before the variable is unset again, so later tests see it absent.
  const auto with = only_lo();
  ::unsetenv("VOKRA_SCREEN_LOOPBACK");
  EXPECT_NE(std::find(with.begin(), with.end(), "127.0.0.1:7"), with.end());
}

struct RouteCase {
  const char* name;
  std::vector<InterfaceAddr> interfaces;
  std::vector<udp::endpoint> addrs;
  RouteKind want;
};
class RouteClassTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteClassTest, ClassifiesAnnouncedAddresses) {
  const auto& c = GetParam();
  // The kinds are compared as text so that a failure prints names rather than enum numbers.
  EXPECT_EQ(screen::host::route_kind_text(screen::host::route_class_from(c.interfaces, c.addrs)),
            screen::host::route_kind_text(c.want));
}

const InterfaceAddr kLan7 = iface("eth0", "192.168.1.7/24");
const InterfaceAddr kShared = iface("tailscale0", "100.70.0.1/32");
const InterfaceAddr kLo = iface("lo", "127.0.0.1/8");

// LanWinsAtOnce shows that a later private match beats an earlier tailscale. NoInterfaces shows
// that, without local networks, a private address cannot give lan and the public one gives maybe.
// OnlyV6 is needs_relay because IPv6 is skipped. LoopbackBeforeMaybeStays and TailscaleOverMaybe
// fix the precedence order.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteClassTest,
    ::testing::Values(
        RouteCase{"SameLan", {kLan7}, eps({"192.168.1.20:50123"}), RouteKind::lan},
        RouteCase{"OtherLan", {iface("eth0", "192.168.2.7/24")}, eps({"192.168.1.20:50123"}),
                  RouteKind::needs_relay},
        RouteCase{"LanOnVirtualDoesNotCount", {iface("docker0", "192.168.1.7/24")},
                  eps({"192.168.1.20:50123"}), RouteKind::needs_relay},
        RouteCase{"SharedWithSharedLocal", {kShared}, eps({"100.101.102.103:50123"}), RouteKind::tailscale},
        RouteCase{"SharedWithoutSharedLocal", {kLan7}, eps({"100.101.102.103:50123"}), RouteKind::needs_relay},
        RouteCase{"TailscaleOverLoopback", {kLo, kShared}, eps({"127.0.0.1:50123", "100.101.102.103:50123"}),
                  RouteKind::tailscale},
        RouteCase{"TailscaleOverMaybe", {kShared}, eps({"203.0.113.5:1", "100.101.102.103:2"}),
                  RouteKind::tailscale},
        RouteCase{"LanWinsAtOnce", {kLan7, kShared}, eps({"100.101.102.103:2", "192.168.1.9:1"}), RouteKind::lan},
        RouteCase{"LoopbackNeedsLocalLoopback", {kLan7}, eps({"127.0.0.1:5"}), RouteKind::needs_relay},
        RouteCase{"Loopback", {kLo}, eps({"127.0.0.1:5"}), RouteKind::loopback},
        RouteCase{"LoopbackBeforeMaybeStays", {kLo}, eps({"127.0.0.1:5", "203.0.113.5:1"}), RouteKind::loopback},
        RouteCase{"Public", {kLan7}, eps({"203.0.113.5:50123"}), RouteKind::maybe},
        RouteCase{"NoRouteAddresses", {kLan7}, eps({"169.254.1.1:1", "0.0.0.0:1", "255.255.255.255:1", "224.0.0.1:1"}),
                  RouteKind::needs_relay},
        RouteCase{"Empty", {kLan7}, {}, RouteKind::needs_relay},
        RouteCase{"OnlyV6", {kLan7}, eps({"[2001:db8::1]:5", "[::1]:6"}), RouteKind::needs_relay},
        RouteCase{"NoInterfaces", {}, eps({"192.168.1.20:1", "203.0.113.5:1"}), RouteKind::maybe}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
