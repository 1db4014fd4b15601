// The command loop's pure half: commands parsed and applied to the shared video settings and
// the audio and camera channels, peer records split and routed to tiles. Tile removals are
// watched through a real tile socket and client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/media_header.h"
#include "screen-helper/call/engine.h"
#include "screen-helper/testing/ws_client.h"

namespace call {
namespace {

using namespace std::chrono_literals;

// The real command targets with no threads behind them. Decoders are never started, and the test
// itself reads back the channels.
struct Targets {
  VideoShared video;
  AudioChannel audio;
  CameraChannel camera;
  TileDecoders tiles;
  std::vector<std::shared_ptr<TileChannel>> started;  // decode queues, never drained here
  // Declared last, so it binds to members that are already constructed.
  CommandTargets targets{video, audio, camera, tiles};

  Targets() {
    // Records each decode queue instead of spawning a thread, so route_peer_video's queues fill
    // and never drain.
    tiles.start_decoder = [this](std::uint16_t, std::shared_ptr<TileChannel> ch) {
      started.push_back(std::move(ch));
    };
  }
  // False both when parse_command rejects the value and when a command other than stop is applied;
  // only a parsable stop gives true.
  bool apply(const std::string& json) {
    auto value = json::Value::from_str(json);
    EXPECT_TRUE(value) << json;
    auto command = parse_command(*value);
    return command && apply_command(*command, targets);
  }
  VideoShared::Size size() {
    std::lock_guard lock(video.size.mutex);
    return video.size.value;
  }
  // Takes the key request, as the encoder does.
  bool key() { return video.key_request.exchange(false); }
  // Empties the audio channel, so each check sees only the messages sent since the last call.
  std::vector<AudioControl> audio_sent() {
    std::vector<AudioControl> out;
    while (auto m = audio.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

TEST(CallEngineTest, VideoSettingsDefaultAndClamp) {
  Targets t;
  // VideoShared starts with a key request set. Clearing it means later checks see only what
  // commands raise.
  t.key();
  // Out-of-range values are clamped rather than rejected: 17 becomes 16, 3000 becomes 2160, fps 0
  // becomes 1, and kbps 10 becomes 50.
  t.apply(R"({"cmd":"video","w":17,"h":3000,"fps":0,"kbps":10})");
  EXPECT_EQ(t.size().width, 16u);
  EXPECT_EQ(t.size().height, 2160u);
  EXPECT_EQ(t.video.fps, 1u);
  EXPECT_EQ(t.video.kbps, 50u);
  EXPECT_TRUE(t.key());

  // Missing fields reset to the defaults instead of keeping the previous values, and still request
  // a key.
  t.apply(R"({"cmd":"video"})");
  EXPECT_EQ(t.size().width, 640u);
  EXPECT_EQ(t.size().height, 360u);
  EXPECT_EQ(t.video.fps, 30u);
  EXPECT_EQ(t.video.kbps, 600u);
  EXPECT_TRUE(t.key());

  // The string height is treated as missing and gives 360. 1001 gives 1000, 90 fps gives 60, and
  // 30000 kbps gives 20000.
  t.apply(R"({"cmd":"video","w":1001,"h":"720","fps":90,"kbps":30000})");
  EXPECT_EQ(t.size().width, 1000u);
  EXPECT_EQ(t.size().height, 360u);
  EXPECT_EQ(t.video.fps, 60u);
  EXPECT_EQ(t.video.kbps, 20000u);
  // A string width is not read as a number either, so width falls from 1000 back to the default
  // 640.
  t.apply(R"({"cmd":"video","w":"640"})");
  EXPECT_EQ(t.size().width, 640u);
}

TEST(CallEngineTest, BitrateNeedsAUsableNumberAndNoKey) {
  Targets t;
  t.key();
  // Negative, fractional and missing kbps all leave the bitrate untouched, unlike the video
  // command, where a missing value resets it.
  for (const char* c : {R"({"cmd":"bitrate","kbps":-5})", R"({"cmd":"bitrate","kbps":1.5})",
                        R"({"cmd":"bitrate"})"}) {
    t.apply(c);
    EXPECT_EQ(t.video.kbps, 600u) << c;
  }
  // 30 is raised to the 50 floor, and no key is asked for.
  t.apply(R"({"cmd":"bitrate","kbps":30})");
  EXPECT_EQ(t.video.kbps, 50u);
  EXPECT_FALSE(t.key());
}

TEST(CallEngineTest, OnCountsOnlyAsABoolean) {
  Targets t;
  // A missing "on", the number 1 and the string "true" each still send one Mic message, with on
  // false.
  for (const char* c : {R"({"cmd":"mic"})", R"({"cmd":"mic","on":1})", R"({"cmd":"mic","on":"true"})"}) {
    t.apply(c);
    auto sent = t.audio_sent();
    ASSERT_EQ(sent.size(), 1u) << c;
    EXPECT_FALSE(std::get<audio_msg::Mic>(sent[0]).on) << c;
  }
  t.apply(R"({"cmd":"mic","on":true})");
  EXPECT_TRUE(std::get<audio_msg::Mic>(t.audio_sent().at(0)).on);
}

TEST(CallEngineTest, SendAndCamRequestKeysOnlyWhenOn) {
  Targets t;
  t.key();
  t.apply(R"({"cmd":"send","on":false})");
  EXPECT_FALSE(t.key());
  EXPECT_FALSE(t.video.send);
  EXPECT_FALSE(std::get<audio_msg::Send>(t.audio_sent().at(0)).on);
  t.apply(R"({"cmd":"send","on":true})");
  EXPECT_TRUE(t.key());
  EXPECT_TRUE(t.video.send);
  EXPECT_TRUE(std::get<audio_msg::Send>(t.audio_sent().at(0)).on);

  t.apply(R"({"cmd":"cam","on":false})");
  EXPECT_FALSE(t.key());
  t.apply(R"({"cmd":"cam","on":true})");
  EXPECT_TRUE(t.key());
  // The camera channel keeps order: the off message from the first cam command comes before the on
  // message.
  EXPECT_FALSE(std::get<camera_msg::On>(*t.camera.try_receive()).on);
  EXPECT_TRUE(std::get<camera_msg::On>(*t.camera.try_receive()).on);
  t.apply(R"({"cmd":"key"})");
  EXPECT_TRUE(t.key());
}

TEST(CallEngineTest, DeviceKinds) {
  Targets t;
  t.key();
  // A missing id becomes the empty string, and so does the numeric speaker id 7 below.
  t.apply(R"({"cmd":"device","kind":"cam"})");
  EXPECT_EQ(std::get<camera_msg::Select>(*t.camera.try_receive()).id, "");
  EXPECT_TRUE(t.key());
  t.apply(R"({"cmd":"device","kind":"mic","id":"pulse:a"})");
  t.apply(R"({"cmd":"device","kind":"spk","id":7})");
  auto sent = t.audio_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<audio_msg::SetMic>(sent[0]).id, "pulse:a");
  EXPECT_EQ(std::get<audio_msg::SetSpk>(sent[1]).id, "");
}

TEST(CallEngineTest, CommandsThatDoNothing) {
  Targets t;
  t.key();
  // Each of these yields no message, no key and no stop: an unknown device kind, an unknown or
  // missing ns level, commands with no handler here, a peer id above 65535, a non-string cmd, and
  // non-object records.
  for (const char* c : {R"({"cmd":"device","kind":"tv","id":"x"})", R"({"cmd":"ns","level":"medium"})",
                        R"({"cmd":"ns"})", R"({"cmd":"peer_add","peer":3})", R"({"cmd":"tile","tile":3})",
                        R"({"cmd":"peer_remove","peer":70000})", R"({"cmd":7})", R"([1])", R"("stop")"}) {
    EXPECT_FALSE(t.apply(c)) << c;
    EXPECT_TRUE(t.audio_sent().empty()) << c;
    EXPECT_FALSE(t.camera.try_receive()) << c;
    EXPECT_FALSE(t.key()) << c;
  }
  // A known ns level does reach the audio channel.
  t.apply(R"({"cmd":"ns","level":"high"})");
  EXPECT_EQ(std::get<audio_msg::Ns>(t.audio_sent().at(0)).mode, NsMode::High);
  t.apply(R"({"cmd":"test_speaker"})");
  EXPECT_TRUE(std::holds_alternative<audio_msg::TestSpeaker>(t.audio_sent().at(0)));
  EXPECT_TRUE(t.apply(R"({"cmd":"stop"})"));
}

// Builds the tile as two big-endian bytes, then the media header for seq 9, capture 1234 µs, key,
// 640x360, then data_bytes bytes of filler.
std::vector<std::uint8_t> peer_video(std::uint16_t tile, std::size_t data_bytes) {
  std::vector<std::uint8_t> p = {std::uint8_t(tile >> 8), std::uint8_t(tile)};
  const auto head = base::write_media_header({9, 1234, true, 640, 360});
  p.insert(p.end(), head.begin(), head.end());
  p.resize(p.size() + data_bytes, 0xAB);
  return p;
}

TEST(CallEngineTest, PeerRecordSplits) {
  auto video = split_peer_video(peer_video(0x8003, 0));
  ASSERT_TRUE(video);
  EXPECT_EQ(video->tile, 0x8003);
  EXPECT_EQ(video->frame.seq, 9u);
  EXPECT_EQ(video->frame.capture_us, 1234u);
  EXPECT_TRUE(video->frame.key);
  EXPECT_EQ(video->frame.width, 640u);
  EXPECT_EQ(video->frame.height, 360u);
  EXPECT_TRUE(video->frame.data.empty());
  auto short_video = peer_video(1, 0);
  // With no data, dropping one header byte makes the record too short to split.
  short_video.pop_back();
  EXPECT_FALSE(split_peer_video(short_video));

  // The peer is 5 in two bytes, seq is 0x0102 = 258 in four, and the timestamp is 0x3039 = 12345
  // in eight. The level byte is 250, which comes out as 100.
  std::vector<std::uint8_t> audio = {0, 5, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0x30, 0x39, 250};
  auto packet = split_peer_audio(audio, 77);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->peer, 5);
  EXPECT_EQ(packet->seq, 258u);
  EXPECT_EQ(packet->ts_us, 12345u);
  EXPECT_EQ(packet->level, 100);
  EXPECT_TRUE(packet->bytes.empty());
  EXPECT_EQ(packet->arrival_us, 77u);
  // Without the level byte the packet is rejected.
  audio.pop_back();
  EXPECT_FALSE(split_peer_audio(audio, 77));
}

TEST(CallEngineTest, SevenFramesForABusyTileLeaveSixWaiting) {
  Targets t;
  // Seven frames with nothing draining: one decoder is started, six frames wait, and the seventh
  // is dropped.
  for (int i = 0; i < 7; ++i) route_peer_video(t.tiles, *split_peer_video(peer_video(4, 10)));
  ASSERT_EQ(t.started.size(), 1u);
  EXPECT_EQ(t.started[0]->queued(), 6u);

  // A decode thread that ended: the frame is dropped, the next one starts a new thread.
  t.started[0]->close();
  route_peer_video(t.tiles, *split_peer_video(peer_video(4, 10)));
  // The closed queue made route_peer_video forget tile 4.
  EXPECT_EQ(t.tiles.tiles.count(4), 0u);
  route_peer_video(t.tiles, *split_peer_video(peer_video(4, 10)));
  EXPECT_EQ(t.started.size(), 2u);
  EXPECT_EQ(t.started[1]->queued(), 1u);
}

TEST(CallEngineTest, PeerRemoveEndsBothTilesAndReportsOnlyTilesWithVideo) {
  auto server = ws::start();
  ASSERT_TRUE(server);
  helper_testing::WsClient client(ws::url(**server));
  ASSERT_TRUE(client.connect());
  // Waits up to 200 × 5 ms for the server to see the client, so the gone message is not sent
  // before anyone listens.
  for (int i = 0; i < 200 && !ws::active(**server); ++i) std::this_thread::sleep_for(5ms);

  Targets t;
  t.tiles.ws = *server;
  // Tile 32771 is peer 3 with bit 15 set; tile 3 itself never gets video.
  route_peer_video(t.tiles, *split_peer_video(peer_video(32771, 0)));
  t.apply(R"({"cmd":"peer_remove","peer":3})");
  EXPECT_EQ(std::get<audio_msg::RemovePeer>(t.audio_sent().at(0)).peer, 3);
  EXPECT_TRUE(t.tiles.tiles.empty());
  EXPECT_TRUE(t.started[0]->closed());
  auto gone = client.read(2000ms);
  ASSERT_TRUE(gone);
  // Only the tile that had video is reported. Removing tile 3 sends nothing, which the 300 ms
  // timeout then confirms.
  EXPECT_EQ(gone->text(), R"({"t":"gone","tile":32771})");
  EXPECT_FALSE(client.read(300ms));
  EXPECT_TRUE(client.timed_out());
}

}  // namespace
}  // namespace call
