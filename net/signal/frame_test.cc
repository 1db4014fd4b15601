/*
 * Table-driven checks of frame encoding, frame decoding and relay URL splitting. The encode test
 * tries each frame kind at the body-size limit and just past it, and compares the header bytes in
 * hex. The decode table feeds hex input through decode_frame and turns each outcome into one
 * string: the fields, "more" or the error text. The URL table compares parse_url's fields, joined
 * into one string, or expects a refusal.
 */
#include "net/signal/frame.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "net/signal/url.h"

namespace {

using relay_signal::RelayFrame;
using Bytes = std::vector<std::uint8_t>;

TEST(EncodeFrameTest, LimitsAndLayout) {
  auto ka = relay_signal::encode_frame(RelayFrame{RelayFrame::KeepAlive{}});
  ASSERT_TRUE(ka);
  // A keep-alive frame is only its 5-byte header, with a zero length.
  EXPECT_EQ(base::hex_encode(*ka), "0300000000");
  auto text = relay_signal::encode_frame(RelayFrame{RelayFrame::Text{std::string(65536, 'x')}});
  ASSERT_TRUE(text);
  // A body of exactly 65536 bytes is allowed; its length field reads 00010000.
  EXPECT_EQ(base::hex_encode(std::span(*text).first(5)), "0100010000");
  EXPECT_EQ(text->size(), 5u + 65536);
  auto big = relay_signal::encode_frame(RelayFrame{RelayFrame::Text{std::string(65537, 'x')}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "trama demasiado grande");
  // 8 channel bytes plus 65528 data bytes reach the limit exactly; one more data byte fails in the
  // next check.
  auto data = relay_signal::encode_frame(RelayFrame{RelayFrame::Data{0x0102030405060708, Bytes(65528, 7)}});
  ASSERT_TRUE(data);
  EXPECT_EQ(base::hex_encode(std::span(*data).first(13)), "02000100000102030405060708");
  EXPECT_FALSE(relay_signal::encode_frame(RelayFrame{RelayFrame::Data{1, Bytes(65529, 7)}}));
  auto empty = relay_signal::encode_frame(RelayFrame{RelayFrame::Data{9, {}}});
  ASSERT_TRUE(empty);
  // Even with no data, the body holds the 8-byte channel, so the length is 8.
  EXPECT_EQ(base::hex_encode(*empty), "02000000080000000000000009");
}

struct DecodeCase {
  const char* hex;
  // want gives the kind, channel and payload hex separated by spaces, "more" for an input that
  // ends inside the frame, or the error message.
  const char* want;  // "kind chan payload-hex", "more" when the input ends inside, or the error
};

class DecodeFrameTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFrameTest, ReadsOrRefuses) {
  auto bytes = base::hex_decode(GetParam().hex);
  ASSERT_TRUE(bytes);
  std::size_t used = 0;
  auto f = relay_signal::decode_frame(*bytes, used);
  std::string got;
  if (!f) {
    got = f.error().message();
  } else if (!*f) {
    got = "more";
  } else {
    got = std::to_string((*f)->kind) + " " + std::to_string((*f)->chan) + " " +
          base::hex_encode((*f)->payload);
    // Each successful case holds exactly one frame, so every byte should be consumed.
    EXPECT_EQ(used, bytes->size());
  }
  EXPECT_EQ(got, GetParam().want) << GetParam().hex;
}

// Kinds 0, 4, 9 and 255 have empty bodies, so the kind check is reached. The oversize lengths fail
// at the header even though their bodies are absent. The last three inputs end inside the header
// or inside the body.
INSTANTIATE_TEST_SUITE_P(Table, DecodeFrameTest, ::testing::Values(
    DecodeCase{"0300000000", "3 0 "},
    DecodeCase{"01000000027b7d", "1 0 7b7d"},
    DecodeCase{"0200000008ffffffffffffffff", "2 18446744073709551615 "},
    DecodeCase{"020000000900000000000000050a", "2 5 0a"},
    DecodeCase{"02000000070000000000000005", "trama desconocida 2"},
    DecodeCase{"0000000000", "trama desconocida 0"},
    DecodeCase{"0400000000", "trama desconocida 4"},
    DecodeCase{"ff00000000", "trama desconocida 255"},
    DecodeCase{"0900000000", "trama desconocida 9"},
    DecodeCase{"0100010001", "trama demasiado grande (65537)"},
    DecodeCase{"01ffffffff", "trama demasiado grande (4294967295)"},
    DecodeCase{"", "more"},
    DecodeCase{"01000000", "more"},
    DecodeCase{"01000000027b", "more"}));

struct UrlCase {
  const char* text;
  // secure is printed as 1 or 0; nullptr means parse_url must refuse the text.
  const char* want;  // "secure host port path", or nullptr
};

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, SplitsOrRefuses) {
  auto u = relay_signal::parse_url(GetParam().text);
  if (!GetParam().want) {
    EXPECT_FALSE(u) << GetParam().text;
    return;
  }
  ASSERT_TRUE(u) << GetParam().text;
  EXPECT_EQ(std::to_string(u->secure) + " " + u->host + " " + std::to_string(u->port) + " " + u->path,
            GetParam().want);
}

// The expected results give ports 443 for wss and https and 80 for ws and http, and "/" as the
// path when none is given. A colon without a valid port stays part of the host. A port above
// 65535, an unknown or upper-case scheme, an empty host and leading space are all refused.
INSTANTIATE_TEST_SUITE_P(Table, ParseUrlTest, ::testing::Values(
    UrlCase{"wss://h/relay", "1 h 443 /relay"},
    UrlCase{"ws://10.0.0.1:8080", "0 10.0.0.1 8080 /"},
    UrlCase{"http://10.0.0.1/a/b?c", "0 10.0.0.1 80 /a/b?c"},
    UrlCase{"https://h:99999", nullptr},
    UrlCase{"https://h:65535", "1 h 65535 /"},
    UrlCase{"wss://h:", "1 h: 443 /"},
    UrlCase{"wss://[::1]:9000", "1 [::1] 9000 /"},
    UrlCase{"wss://[::1]", "1 [::1] 443 /"},
    UrlCase{"ws://h:1x/p", "0 h:1x 80 /p"},
    UrlCase{"ws://a/b://c", "0 a 80 /b://c"},
    UrlCase{"ftp://h", nullptr},
    UrlCase{"WSS://h", nullptr},
    UrlCase{"wss://:443", nullptr},
    UrlCase{"wss:///p", nullptr},
    UrlCase{"h:443", nullptr},
    UrlCase{" wss://h", nullptr}));

}  // namespace
