// The camera and encoder threads turn by turn, with doubles for the camera, the encoder, the
// clocks and the outputs.
#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "base/media_header.h"
#include "screen-helper/call/video.h"

namespace call::video_test {
namespace {

using namespace std::chrono_literals;
using video::Mono;

yuv::TilePicture picture(std::uint32_t w, std::uint32_t h) {
  return {std::vector<std::uint8_t>(std::size_t{w} * h * 3 / 2, 90), w, h};
}

// What the doubles saw, and what they are told to answer.
struct World {
  Mono now{};
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::string> events;
  std::vector<base::MediaHeader> records;
  bool accept_records = true;
  std::vector<std::uint16_t> shown, gone;
  int devices_sent = 0;

  // encoder
  int encoder_opens = 0;
  bool encoder_open_fails = false;
  std::vector<codec::EncodeParams> opened_with;
  std::vector<bool> forces;
  std::vector<std::uint32_t> bitrates;
  enum Outcome { Output, Nothing, Error };
  std::deque<Outcome> outcomes;  // empty: output

  // camera
  int camera_opens = 0;
  std::deque<base::Result<camera::Camera>> camera_answers;  // empty: a camera "cam-N"
  std::deque<base::Result<std::optional<yuv::TilePicture>>> frames;  // empty: a picture

  video::VideoEnv env();
};

class FakeEncoder : public codec::Encoder {
 public:
  explicit FakeEncoder(World& w) : w_(w) {}
  std::string name() const override { return "fake"; }
  bool is_hardware() const override { return false; }
  base::Result<std::optional<codec::EncodedFrame>> encode(const codec::VideoImage& image, bool force) override {
    EXPECT_EQ(image.layout, codec::PixelLayout::i420);
    EXPECT_EQ(image.stride, image.width);
    w_.forces.push_back(force);
    World::Outcome o = World::Output;
    if (!w_.outcomes.empty()) {
      o = w_.outcomes.front();
      w_.outcomes.pop_front();
    }
    if (o == World::Error) return base::fail(base::Error("roto"));
    if (o == World::Nothing) return std::optional<codec::EncodedFrame>();
    return std::optional(codec::EncodedFrame{{0, 0, 0, 1, 0x65}, force});
  }
  void set_bitrate(std::uint32_t kbps) override { w_.bitrates.push_back(kbps); }

 private:
  World& w_;
};

class FakeSource : public camera::CameraSource {
 public:
  explicit FakeSource(World& w) : w_(w) {}
  base::Result<std::optional<yuv::TilePicture>> read_frame(std::chrono::milliseconds) override {
    if (w_.frames.empty()) return std::optional(picture(640, 360));
    auto r = std::move(w_.frames.front());
    w_.frames.pop_front();
    return r;
  }

 private:
  World& w_;
};

video::VideoEnv World::env() {
  video::VideoEnv e;
  e.open_camera = [this](std::optional<std::string>, bool, std::uint32_t, std::uint32_t,
                         std::uint32_t) -> base::Result<camera::Camera> {
    ++camera_opens;
    if (!camera_answers.empty()) {
      auto r = std::move(camera_answers.front());
      camera_answers.pop_front();
      return r;
    }
    return camera::Camera{std::make_unique<FakeSource>(*this), "cam-" + std::to_string(camera_opens)};
  };
  e.open_encoder = [this](const codec::EncodeParams& p) -> base::Result<std::unique_ptr<codec::Encoder>> {
    ++encoder_opens;
    opened_with.push_back(p);
    if (encoder_open_fails) return base::fail(base::Error("no hay codificador H.264: nada"));
    return std::make_unique<FakeEncoder>(*this);
  };
  e.open_decoder = [] { return base::Result<std::unique_ptr<codec::Decoder>>(base::fail(base::Error("x"))); };
  e.send_event = [this](const json::Value& v) { events.push_back(v.to_string()); };
  e.send_video = [this](helper_pipe::FramedPayload r) {
    records.push_back(*base::read_media_header(r.payload()));
    return accept_records;
  };
  e.publish_tile = [this](std::uint16_t t, yuv::TilePicture) { shown.push_back(t); };
  e.tile_gone = [this](std::uint16_t t) { gone.push_back(t); };
  e.send_devices = [this](CallShared&) { ++devices_sent; };
  e.mono_now = [this] { return now; };
  e.wall_now_us = [] { return std::uint64_t{1'000'000}; };
  e.sleep = [this](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    now += d;
  };
  // Nobody hands a picture over while the encoder waits: it waits its whole limit.
  e.wait_counter = [this](std::atomic<std::uint32_t>&, std::uint32_t, std::chrono::milliseconds d) {
    now += d;
  };
  return e;
}

struct EncoderFixture : ::testing::Test {
  World world;
  std::shared_ptr<VideoShared> video = std::make_shared<VideoShared>();
  std::optional<video::EncodeLoop> loop;

  void SetUp() override {
    video->send = true;
    loop.emplace(video, world.env());
  }
  // Hands one picture over and lets the encoder take it, 33 ms later.
  void picture_in(std::uint32_t w = 640, std::uint32_t h = 360) {
    world.now += 33ms;
    {
      std::lock_guard lock(video->latest.mutex);
      video->latest.value.picture = picture(w, h);
      video->latest.value.capture_us = 5;
    }
    loop->step();
  }
  int codec_errors() const {
    int n = 0;
    for (const auto& e : world.events) n += e.find(R"("what":"codec")") != std::string::npos;
    return n;
  }
};

TEST_F(EncoderFixture, RecordsFiguresAndAKeyAtEachOpen) {
  for (int i = 0; i < 70; ++i) picture_in();
  ASSERT_EQ(world.records.size(), 70u);
  EXPECT_TRUE(world.records[0].key);
  EXPECT_FALSE(world.records[1].key);
  EXPECT_EQ(world.records[69].seq, 69u);
  EXPECT_EQ(world.records[0], (base::MediaHeader{0, 5, true, 640, 360}));
  EXPECT_EQ(world.opened_with[0].kbps, 600u);
  EXPECT_TRUE(world.opened_with[0].prefer_hardware);
  EXPECT_TRUE(world.opened_with[0].camera);
  {
    std::lock_guard lock(video->stats.mutex);
    EXPECT_NEAR(video->stats.value.fps, 30.3, 0.5);
    EXPECT_EQ(video->stats.value.kbps, 1u);  // 61 pictures of 5 bytes in 2 s: 1.2 kbit/s
    EXPECT_EQ(video->stats.value.w, 640u);
  }

  // Only the rate changes: the same encoder; a new size: a new one, forced, the sequence on.
  video->kbps = 900;
  picture_in();
  EXPECT_EQ(world.encoder_opens, 1);
  EXPECT_EQ(world.bitrates, std::vector<std::uint32_t>{900});
  EXPECT_FALSE(world.forces.back());
  picture_in(1280, 720);
  EXPECT_EQ(world.encoder_opens, 2);
  EXPECT_TRUE(world.forces.back());
  EXPECT_EQ(world.records.back().seq, 71u);
  EXPECT_EQ(world.records.back().width, 1280u);

  // No pictures: the figures hold for 2 s, then read 0.
  for (int i = 0; i < 3; ++i) loop->step();  // 1.5 s
  {
    std::lock_guard lock(video->stats.mutex);
    EXPECT_GT(video->stats.value.fps, 0);
  }
  loop->step();
  loop->step();
  {
    std::lock_guard lock(video->stats.mutex);
    EXPECT_EQ(video->stats.value.fps, 0);
    EXPECT_EQ(video->stats.value.kbps, 0u);
    EXPECT_EQ(video->stats.value.w, 0u);
    EXPECT_EQ(video->stats.value.h, 0u);
  }
}

TEST_F(EncoderFixture, AnEncoderThatCannotOpenIsReportedOnce) {
  world.encoder_open_fails = true;
  for (int i = 0; i < 3; ++i) picture_in();
  EXPECT_EQ(codec_errors(), 1);
  EXPECT_EQ(world.encoder_opens, 3);
  EXPECT_EQ(world.sleeps, (std::vector<std::chrono::milliseconds>{500ms, 500ms, 500ms}));
  EXPECT_TRUE(world.records.empty());
  world.encoder_open_fails = false;
  picture_in();
  ASSERT_EQ(world.records.size(), 1u);
  EXPECT_EQ(world.records[0].seq, 0u);
  EXPECT_EQ(codec_errors(), 1);
}

TEST_F(EncoderFixture, LossesAreRepairedWithKeys) {
  picture_in();
  // A refused record: the next picture is forced, and its number is not reused.
  world.accept_records = false;
  picture_in();
  world.accept_records = true;
  picture_in();
  EXPECT_TRUE(world.forces.back());
  EXPECT_EQ(world.records.back().seq, 2u);
  picture_in();
  EXPECT_FALSE(world.forces.back());

  // A forced picture without output: the next one is forced again.
  video->key_request = true;
  world.outcomes = {World::Nothing};
  picture_in();
  picture_in();
  EXPECT_EQ(world.forces.size(), 6u);
  EXPECT_TRUE(world.forces[4]);
  EXPECT_TRUE(world.forces[5]);

  // An encoding error: the encoder goes and the next picture opens a new one, forced.
  world.outcomes = {World::Error};
  picture_in();
  EXPECT_EQ(world.encoder_opens, 1);
  picture_in();
  EXPECT_EQ(world.encoder_opens, 2);
  EXPECT_TRUE(world.forces.back());

  // Not sending: pictures are dropped, the encoder stays.
  video->send = false;
  const auto encoded = world.forces.size();
  picture_in();
  EXPECT_EQ(world.forces.size(), encoded);
  EXPECT_EQ(world.encoder_opens, 2);
}

struct CameraFixture : ::testing::Test {
  World world;
  std::shared_ptr<CallShared> shared = std::make_shared<CallShared>();
  std::shared_ptr<VideoShared> video = std::make_shared<VideoShared>();
  std::shared_ptr<CameraChannel> control = std::make_shared<CameraChannel>();
  std::optional<video::CameraLoop> loop;

  void start(bool on = true) {
    loop.emplace(video::CameraStart{shared, video, nullptr, control, on, std::nullopt}, world.env());
  }
  int cam_errors() const {
    int n = 0;
    for (const auto& e : world.events) n += e.find(R"("what":"cam")") != std::string::npos;
    return n;
  }
  std::string cam() {
    std::lock_guard lock(shared->cam.mutex);
    return shared->cam.value;
  }
};

TEST_F(CameraFixture, PreviewAlwaysHandOverWhileSending) {
  start();
  ASSERT_TRUE(loop->step());
  EXPECT_EQ(world.camera_opens, 1);
  EXPECT_EQ(cam(), "cam-1");
  EXPECT_EQ(world.devices_sent, 0);  // the first camera is no change
  EXPECT_EQ(world.shown, std::vector<std::uint16_t>{0});
  EXPECT_EQ(video->frame_counter.load(), 0u);
  video->send = true;
  loop->step();
  EXPECT_EQ(video->frame_counter.load(), 1u);
  {
    std::lock_guard lock(video->latest.mutex);
    ASSERT_TRUE(video->latest.value.picture);
    EXPECT_EQ(video->latest.value.capture_us, 1'000'000u);
  }

  // Select: closed and opened anew, and the new id reported.
  control->try_send(camera_msg::Select{"otra"});
  loop->step();
  EXPECT_FALSE(loop->camera_open());
  loop->step();
  EXPECT_EQ(world.camera_opens, 2);
  EXPECT_EQ(cam(), "cam-2");
  EXPECT_EQ(world.devices_sent, 1);

  // Off: closed and tile 0 gone.
  control->try_send(camera_msg::On{false});
  loop->step();
  EXPECT_FALSE(loop->camera_open());
  EXPECT_EQ(world.gone, std::vector<std::uint16_t>{0});
  control->close();
  EXPECT_FALSE(loop->step());
}

TEST_F(CameraFixture, FailuresWaitForACommand) {
  start();
  // A read error: closed, one error, tile 0 kept.
  world.frames.push_back(base::fail(base::Error("la cámara se ha parado")));
  loop->step();
  EXPECT_FALSE(loop->camera_open());
  EXPECT_EQ(cam_errors(), 1);
  EXPECT_TRUE(world.gone.empty());

  // On(true) while on changes nothing: no new attempt.
  control->try_send(camera_msg::On{true});
  loop->step();
  loop->step();  // waits 500 ms for a command
  EXPECT_EQ(world.camera_opens, 1);

  // A Select tries again; an open that fails is reported and not retried.
  world.camera_answers.push_back(base::fail(base::Error("no hay cámara")));
  control->try_send(camera_msg::Select{""});
  loop->step();
  loop->step();
  EXPECT_EQ(world.camera_opens, 2);
  EXPECT_EQ(cam_errors(), 2);
  control->try_send(camera_msg::On{true});
  loop->step();
  EXPECT_EQ(world.camera_opens, 2);

  // Off then on does retry; turning off removes tile 0 even without a camera.
  control->try_send(camera_msg::On{false});
  control->try_send(camera_msg::On{true});
  loop->step();
  EXPECT_EQ(world.gone, std::vector<std::uint16_t>{0});
  loop->step();
  loop->step();
  EXPECT_EQ(world.camera_opens, 3);
  EXPECT_TRUE(loop->camera_open());
}

TEST_F(CameraFixture, TheTestCameraFollowsTheSize) {
  shared->fake = true;
  for (int i = 0; i < 2; ++i) {
    world.camera_answers.push_back(camera::Camera{std::make_unique<FakeSource>(world), "fake"});
  }
  start();
  loop->step();
  {
    std::lock_guard lock(video->size.mutex);
    video->size.value = {1280, 720};
  }
  loop->step();
  EXPECT_EQ(world.camera_opens, 2);
  EXPECT_EQ(world.devices_sent, 0);  // the same id
  shared->fake = false;
  {
    std::lock_guard lock(video->size.mutex);
    video->size.value = {640, 360};
  }
  loop->step();
  EXPECT_EQ(world.camera_opens, 2);
}

// A decoder that gives a 2×2 NV12 picture for every unit except those starting with 0 (none
// yet) or 1 (an error).
class FakeDecoder : public codec::Decoder {
 public:
  std::string name() const override { return "fake"; }
  base::Result<std::optional<codec::DecodedPicture>> decode(std::span<const std::uint8_t> unit) override {
    if (!unit.empty() && unit[0] == 1) return base::fail(base::Error("roto"));
    if (!unit.empty() && unit[0] == 0) return std::optional<codec::DecodedPicture>();
    codec::DecodedPicture p;
    p.y = std::vector<std::uint8_t>{1, 2, 3, 4};
    p.u = std::vector<std::uint8_t>{5, 6};
    p.stride_y = p.stride_u = 2;
    p.width = p.height = 2;
    p.layout = codec::PlaneLayout::nv12;
    return std::optional(std::move(p));
  }
};

TEST(ReceiveLoopTest, DecodesInOrderAndWaitsForKeys) {
  World world;
  video::VideoEnv env = world.env();
  env.open_decoder = [] { return base::Result<std::unique_ptr<codec::Decoder>>(std::make_unique<FakeDecoder>()); };
  TileChannel frames(32);
  auto frame = [&](std::uint64_t seq, bool key, std::uint8_t first = 9) {
    frames.try_send(TileFrame{seq, 0, 2, 2, key, {first}});
  };
  frame(4, false);      // no key yet: skipped, a request
  frame(5, true, 0);    // a key without a picture: still waiting
  frame(6, false);      // skipped; the clock stands still, so no further request
  frame(7, true);       // shown
  frame(8, false);      // shown
  frame(10, false);     // a gap: skipped
  frame(11, true, 1);   // an error: waiting again
  frame(12, true);      // shown
  frames.close();
  video::receive_loop(frames, 7, env);
  EXPECT_EQ(world.shown, (std::vector<std::uint16_t>{7, 7, 7}));
  EXPECT_EQ(world.events, std::vector<std::string>{R"({"ev":"key_needed","peer":7})"});
}

TEST(ReceiveLoopTest, WithoutADecoderFramesAreDropped) {
  World world;
  const video::VideoEnv env = world.env();
  TileChannel frames(8);
  frames.try_send(TileFrame{0, 0, 2, 2, true, {9}});
  frames.try_send(TileFrame{2, 0, 2, 2, false, {9}});
  frames.close();
  video::receive_loop(frames, 3, env);
  EXPECT_EQ(world.events, std::vector<std::string>{R"({"ev":"error","msg":"x","what":"codec"})"});
  EXPECT_TRUE(world.shown.empty());
}

TEST(RequestKeyTest, OncePerHalfSecondAndAClockGoingBackIsTooSoon) {
  World world;
  const video::VideoEnv env = world.env();
  std::optional<Mono> last;
  video::request_key(5, last, env);
  world.now += 499ms;
  video::request_key(5, last, env);
  world.now += 1ms;
  video::request_key(5, last, env);
  world.now -= 10s;
  video::request_key(5, last, env);
  EXPECT_EQ(world.events, (std::vector<std::string>{R"({"ev":"key_needed","peer":5})",
                                                    R"({"ev":"key_needed","peer":5})"}));
}

}  // namespace
}  // namespace call::video_test
