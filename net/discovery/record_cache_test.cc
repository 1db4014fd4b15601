/*
 * Drives RecordCache with whole responses built from small helpers, and checks resolutions,
 * follow-up questions, goodbyes, expiry and the instance cap. Each test starts from an empty cache
 * at a fixed t0 and moves time only by adding to t0. The helpers default to TTL 4500 for PTR and
 * TXT and 120 for SRV and A, with port 47810; a() builds 127.0.0.last.
 */
#include "net/discovery/record_cache.h"

#include <gtest/gtest.h>

namespace discovery {
namespace {

constexpr char kType[] = "_vokra._udp.local.";

dns::Record ptr(const std::string& inst, std::uint32_t ttl = 4500) {
  dns::Record r;
  r.name = kType, r.type = dns::kTypePtr, r.rclass = dns::kClassIn, r.ttl = ttl;
  r.target = inst + "." + kType;
  return r;
}
dns::Record srv(const std::string& inst, const std::string& host, std::uint32_t ttl = 120) {
  dns::Record r;
  r.name = inst + "." + kType, r.type = dns::kTypeSrv, r.rclass = dns::kClassIn, r.ttl = ttl;
  r.target = host, r.port = 47810;
  return r;
}
dns::Record txt(const std::string& inst, std::vector<std::string> s, std::uint32_t ttl = 4500) {
  dns::Record r;
  r.name = inst + "." + kType, r.type = dns::kTypeTxt, r.rclass = dns::kClassIn, r.ttl = ttl;
  r.txt = std::move(s);
  return r;
}
dns::Record a(const std::string& host, std::uint8_t last, std::uint32_t ttl = 120) {
  dns::Record r;
  r.name = host, r.type = dns::kTypeA, r.rclass = dns::kClassIn, r.ttl = ttl;
  r.addr = {127, 0, 0, last};
  return r;
}

class RecordCacheTest : public ::testing::Test {
 protected:
  RecordCache cache{kType};
  Clock::time_point t0 = Clock::now();
};

TEST_F(RecordCacheTest, ResolvesOnlyWhenSrvTxtAndAddressAreThere) {
  // PTR and SRV without TXT leave the instance touched but incomplete, so nothing resolves.
  EXPECT_TRUE(cache.take({ptr("a1"), srv("a1", "h.local.")}, t0).empty());
  // Missing TXT: the follow-up asks for SRV and TXT, once per round.
  EXPECT_EQ(cache.follow_ups(t0).size(), 2u);
  // a1 is touched again, but its follow-up flag is already set and no new_round() came, so no
  // questions follow.
  EXPECT_TRUE(cache.take({srv("a1", "h.local.")}, t0).empty());
  EXPECT_TRUE(cache.follow_ups(t0).empty());
  EXPECT_TRUE(cache.take({txt("a1", {"id=X"})}, t0).empty());
  // The address comes before the SRV it serves in the packet: still taken.
  auto got = cache.take({a("H.LOCAL.", 1), txt("a1", {"id=X"})}, t0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instance, "a1._vokra._udp.local.");
  EXPECT_EQ(got[0].port, 47810);
  EXPECT_EQ(got[0].txt, (std::vector<std::string>{"id=X"}));
  ASSERT_EQ(got[0].addrs.size(), 1u);
  EXPECT_EQ(got[0].addrs[0].to_string(), "127.0.0.1");
  // A response about something else resolves nothing.
  EXPECT_TRUE(cache.take({txt("b1", {"id=Y"})}, t0).empty());
}

TEST_F(RecordCacheTest, GoodbyeRemovesTheRecordAndResolvesNothing) {
  ASSERT_EQ(cache.take({ptr("a1"), srv("a1", "h.local."), txt("a1", {"id=X"}), a("h.local.", 1)}, t0)
                .size(),
            1u);
  // This is a goodbye for the host's only address. Its list becomes empty and no instance is
  // touched.
  EXPECT_TRUE(cache.take({a("h.local.", 1, 0)}, t0).empty());
  // Without its address the instance is incomplete until one comes again.
  EXPECT_TRUE(cache.take({txt("a1", {"id=X"})}, t0).empty());
  EXPECT_EQ(cache.take({a("h.local.", 2)}, t0).size(), 1u);
  // With all three records withdrawn the instance is erased, so the count drops to zero.
  EXPECT_TRUE(cache.take({ptr("a1", 0), srv("a1", "h.local.", 0), txt("a1", {}, 0)}, t0).empty());
  EXPECT_EQ(cache.instance_count(), 0u);
}

TEST_F(RecordCacheTest, RecordsExpireAfterTheirTtl) {
  // The SRV's TTL of 10 s makes it expire at t0+10, while TXT and A last longer.
  ASSERT_EQ(cache.take({srv("a1", "h.local.", 10), txt("a1", {"id=X"}), a("h.local.", 1)}, t0)
                .size(),
            1u);
  const auto later = t0 + std::chrono::seconds(11);
  // No new_round() ran, so the SRV is still stored. complete() rejects it because its expiry is
  // not after later.
  EXPECT_TRUE(cache.take({txt("a1", {"id=X"})}, later).empty());
  // Its SRV is gone: the follow-up asks for it again.
  auto qs = cache.follow_ups(later);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].type, dns::kTypeSrv);
}

TEST_F(RecordCacheTest, NewInstancesPastTheCapAreIgnored) {
  // Creates 266 new instances, all pointing at h.local., against a cap of 256.
  for (std::size_t i = 0; i < kMaxInstances + 10; ++i) {
    cache.take({srv("i" + std::to_string(i), "h.local.")}, t0);
  }
  EXPECT_EQ(cache.instance_count(), kMaxInstances);
  // Known ones still resolve.
  EXPECT_EQ(cache.take({txt("i0", {"id=X"}), a("h.local.", 1)}, t0).size(), 1u);
  // A name never seen is ignored while the cache is full.
  EXPECT_TRUE(cache.take({txt("i300", {"id=Y"})}, t0).empty());
}

TEST_F(RecordCacheTest, FollowUpForAMissingAddressAsksForTheHost) {
  cache.take({srv("a1", "h.local."), txt("a1", {"id=X"})}, t0);
  auto qs = cache.follow_ups(t0);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].name, "h.local.");
  EXPECT_EQ(qs[0].type, dns::kTypeA);
  EXPECT_EQ(qs[1].type, dns::kTypeAaaa);
  // new_round() clears followed_up, so touching a1 again yields a fresh A/AAAA pair.
  cache.new_round(t0);
  cache.take({txt("a1", {"id=X"})}, t0);
  EXPECT_EQ(cache.follow_ups(t0).size(), 2u);
}

}  // namespace
}  // namespace discovery
