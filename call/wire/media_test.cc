/*
 * Checks the audio datagram and video stream layouts by building each with the writer and reading
 * it back. The tests also probe the byte counts at which reading starts to fail.
 */
#include "call/wire/media.h"

#include <string>

#include <gtest/gtest.h>

namespace call::wire {
namespace {

TEST(AudioDatagramTest, KeptFromFourteenBytesWithTheAudioKind) {
  // An empty packet still gets its kind byte, but that one-byte datagram is below kMinAudio and
  // would be dropped on reading.
  EXPECT_EQ(*audio_datagram({}), base::Bytes{kAudioKind});
  const base::Bytes packet(13, 0xab);
  auto d = audio_datagram(packet);
  ASSERT_EQ(d->size(), 14u);
  auto payload = audio_payload(*d);
  ASSERT_TRUE(payload);
  EXPECT_EQ(base::Bytes(payload->begin(), payload->end()), packet);

  // Thirteen bytes is one short of kMinAudio, so the same datagram cut by one byte is dropped.
  EXPECT_FALSE(audio_payload(std::span(*d).first(13)));
  // This is a copy with only the kind byte changed, to show that the kind byte alone decides the
  // drop.
  base::Bytes other = *d;
  other[0] = 0x02;
  EXPECT_FALSE(audio_payload(other));
}

TEST(VideoTest, SplitsTheTrackTheHeaderAndThePicture) {
  const VideoHead head{7, {.seq = 1, .capture_us = 2, .key = true, .width = 640, .height = 480}};
  auto prefix = video_prefix(head);
  base::Bytes stream(prefix.begin(), prefix.end());
  EXPECT_EQ(stream[0], 7);
  EXPECT_EQ(stream[17], 1);  // the key byte

  auto empty_picture = parse_video(stream);
  ASSERT_TRUE(empty_picture);
  EXPECT_EQ(empty_picture->head, head);
  EXPECT_TRUE(empty_picture->picture.empty());

  // Only zero reads as false, so the 2 written here still reads back as a key picture.
  stream[17] = 2;  // any non-zero key byte
  stream.insert(stream.end(), {9, 8, 7});
  auto v = parse_video(stream);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->head.header.key);
  EXPECT_EQ(v->picture, (base::Bytes{9, 8, 7}));

  // Twenty-five bytes is one short of the 26-byte prefix, and one byte is the track alone; both
  // fail as a short header rather than as an empty frame.
  EXPECT_EQ(parse_video(std::span(stream).first(25)).error().display(), "cabecera corta");
  EXPECT_EQ(parse_video(std::span(stream).first(1)).error().display(), "cabecera corta");
  EXPECT_EQ(parse_video({}).error().display(), "fotograma vacío");
}

}  // namespace
}  // namespace call::wire
