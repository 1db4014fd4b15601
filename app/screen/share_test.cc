/*
 * Checks how a slot renders through share_state and write_share_view, and the share bar's title by
 * language. The expected JSON fixes field order, number formats and how absent values print.
 * StubHost serves one viewer whose latency is absent and no relays.
 */
#include "app/screen/share.h"
#include "app/screen/share_record.h"

#include <gtest/gtest.h>

namespace screen {
namespace {

class StubHost : public ShareHost {
 public:
  std::vector<views::ViewerStats> viewers() override {
    return {views::ViewerStats{1, "d", "n", 800, 12.5, std::nullopt, 30.0, 0, "127.0.0.1:5"}};
  }
  std::vector<views::RelayStatus> relay_status() override { return {}; }
};

std::string text_of(const ShareView& v) {
  std::string out;
  write_share_view(out, v);
  return out;
}

// With no record, only "starting" follows the slot; every other field is empty, zero or null.
TEST(ShareState, EmptySlotReportsTheStartingFlag) {
  ShareSlot slot;
  slot.starting = true;
  EXPECT_EQ(text_of(share_state(slot)),
            R"({"sharing":false,"starting":true,"space":"","channel":"","msg":"","started":0,)"
            R"("source":"","viewers":[],"stats":null,"relays":[]})");
  slot.starting = false;
  EXPECT_NE(text_of(share_state(slot)).find(R"("starting":false)"), std::string::npos);
}

// A record makes the view sharing and forces starting off, even with the slot's flag set. Viewers
// come from the host, an absent latency prints as null, and stats come from the record.
TEST(ShareState, ARunningShareIsNeverStarting) {
  ShareSlot slot;
  slot.starting = true;
  slot.with([](CurrentShare& cur) {
    cur = std::make_shared<ShareRecord>();
    cur->space = "s";
    cur->channel = "c";
    cur->msg = "m";
    cur->source = "screen:0";
    cur->started = 1700000000000;
    cur->host = std::make_shared<StubHost>();
    json::Value stats = json::Value::object();
    stats.set("fps", 30.0);
    cur->stats->set(std::move(stats));
  });
  EXPECT_EQ(text_of(share_state(slot)),
            R"({"sharing":true,"starting":false,"space":"s","channel":"c","msg":"m",)"
            R"("started":1700000000000,"source":"screen:0","viewers":[{"id":1,"device":"d",)"
            R"("name":"n","kbps":800,"rtt_ms":12.5,"lat_ms":null,"fps":30.0,"dropped":0,)"
            R"("remote":"127.0.0.1:5"}],"stats":{"fps":30.0},"relays":[]})");
}

// A language without its own title falls back to English.
TEST(ShareBarTitle, OwnLanguageElseEnglish) {
  EXPECT_EQ(share_bar_title("de"), "Vokra — Du teilst deinen Bildschirm");
  EXPECT_EQ(share_bar_title("xx"), "Vokra — Sharing your screen");
}

}  // namespace
}  // namespace screen
