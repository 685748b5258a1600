#include "qfh/rendezvous/relay_messages.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qfh::rendezvous {
namespace {

using qfh::base::Bytes;
using qfh::transport::wire::kBadBool;
using qfh::transport::wire::kBadUtf8;
using qfh::transport::wire::kDecodeFailed;
using qfh::transport::wire::kEndOfBuffer;
using qfh::transport::wire::kVarintOverlong;

SocketAddress addr(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address(ip), port};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kToken(32, 0x33);
Bytes device_bytes() {
  Bytes b(16);
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(RelayMessagesTest, RequestEncodings) {
  std::vector<SocketAddress> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(addr("10.0.0.1", static_cast<std::uint16_t>(i + 1)));
  auto scoped = boost::asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(7);

  Bytes ten_bytes = {0x00, 0x01, 0x08};
  for (int i = 0; i < 8; ++i)
    ten_bytes.insert(ten_bytes.end(), {0x00, 10, 0, 0, 1, static_cast<std::uint8_t>(i + 1)});
  struct Case {
    RelayRequest request;
    Bytes bytes;
  };
  const Case cases[] = {
      {RelayRequest::Ping{}, {0x02}},
      {RelayRequest::Connect{1, NookId{123456789}}, {0x01, 0x01, 0x95, 0x9A, 0xEF, 0x3A}},
      {RelayRequest::Register{1, {addr("192.168.1.5", 9000)}},
       {0x00, 0x01, 0x01, 0x00, 0xC0, 0xA8, 0x01, 0x05, 0xA8, 0x46}},
      {RelayRequest::Register{1, {addr("192.168.1.20", 9000)}},
       {0x00, 0x01, 0x01, 0x00, 0xC0, 0xA8, 0x01, 0x14, 0xA8, 0x46}},
      {RelayRequest::Register{1, {}}, {0x00, 0x01, 0x00}},
      {RelayRequest::Register{1, ten}, ten_bytes},
      {RelayRequest::Register{1, {{scoped, 9000}}},
       concat({{0x00, 0x01, 0x01, 0x01, 0xFE, 0x80}, Bytes(13, 0), {0x01, 0xA8, 0x46}})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Bytes out;
    encode_relay_request(cases[i].request, out);
    EXPECT_EQ(out, cases[i].bytes) << "case " << i;
  }
}

TEST(RelayMessagesTest, ReplyDecodings) {
  RelayReply::Offer offer{};
  offer.token.fill(0x33);
  for (int i = 0; i < 16; ++i) offer.device.bytes[i] = static_cast<std::uint8_t>(i);
  RelayReply::Join join{offer.token, offer.device};
  RelayReply::Offer with_addrs = offer;
  with_addrs.addrs = {addr("192.168.1.20", 9000)};
  with_addrs.same_network = true;

  struct Case {
    Bytes bytes;
    RelayReply reply;
  };
  const Case cases[] = {
      {{0x00, 0x95, 0x9A, 0xEF, 0x3A}, RelayReply::Registered{NookId{123456789}}},
      {{0x00, 0x80, 0xC2, 0xD7, 0x2F}, RelayReply::Registered{NookId{100000000}}},
      {{0x00, 0xFF, 0x93, 0xEB, 0xDC, 0x03}, RelayReply::Registered{NookId{999999999}}},
      {concat({{0x01}, kToken, device_bytes()}), join},
      {concat({{0x02}, kToken, device_bytes(), {0x00, 0x00}}), offer},
      {concat({{0x02},
               kToken,
               device_bytes(),
               {0x01, 0x00, 0xC0, 0xA8, 0x01, 0x14, 0xA8, 0x46, 0x01}}),
       with_addrs},
      {{0x03, 0x00}, RelayReply::Refused{""}},
      {{0x03, 0x04, 'f', 'u', 'l', 'l'}, RelayReply::Refused{"full"}},
      {{0x04}, RelayReply::Pong{}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = decode_relay_reply(cases[i].bytes);
    ASSERT_TRUE(got) << "case " << i << ": " << got.error().display();
    EXPECT_EQ(*got, cases[i].reply) << "case " << i;
    Bytes again;
    encode_relay_reply(cases[i].reply, again);
    EXPECT_EQ(again, cases[i].bytes) << "case " << i;
  }
}

TEST(RelayMessagesTest, ReplyRefusals) {
  const std::string prefix = "message serialization failed: ";
  const Bytes join = concat({{0x01}, kToken, device_bytes()});
  struct Case {
    Bytes bytes;
    std::string_view fault;
  };
  const Case cases[] = {
      {{}, kEndOfBuffer},
      {{0x04, 0x00}, "trailing bytes after message"},
      {{0x00, 0x95, 0x9A, 0xEF, 0x3A, 0x00, 0x00}, "trailing bytes after message"},
      {{0x05}, kDecodeFailed},
      {{0x00, 0xFF, 0xC1, 0xD7, 0x2F}, kDecodeFailed},        // 99999999
      {{0x00, 0x80, 0x94, 0xEB, 0xDC, 0x03}, kDecodeFailed},  // 1000000000
      {{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, kVarintOverlong},
      {concat({{0x02}, kToken, device_bytes(), {0x00, 0x02}}), kBadBool},
      {concat({{0x02}, kToken, device_bytes(), {0x01, 0x02, 1, 2, 3, 4, 0x00, 0x00}}),
       kDecodeFailed},
      {concat({{0x02}, kToken, device_bytes(), {0x01, 0x00, 1, 2, 3, 4, 0xFF, 0xFF, 0x04, 0x00}}),
       kVarintOverlong},
      {concat({{0x02}, kToken, device_bytes(), {0xC0, 0x84, 0x3D, 0x00}}), kEndOfBuffer},
      {Bytes(join.begin(), join.begin() + 40), kEndOfBuffer},
      {{0x03, 0x02, 0xC3, 0x28}, kBadUtf8},
      {{0x03, 0x09, 'x'}, kEndOfBuffer},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = decode_relay_reply(cases[i].bytes);
    ASSERT_FALSE(got) << "case " << i;
    EXPECT_EQ(got.error().kind, TransportError::Kind::Protocol) << "case " << i;
    EXPECT_EQ(got.error().display(), prefix + std::string(cases[i].fault)) << "case " << i;
  }
}

TEST(RelayMessagesTest, RequestRoundTrip) {
  const RelayRequest requests[] = {
      RelayRequest::Register{1, {addr("192.168.1.5", 9000), addr("2001:db8::5", 1)}},
      RelayRequest::Connect{1, NookId{987654321}},
      RelayRequest::Ping{},
  };
  for (const auto& r : requests) {
    Bytes bytes;
    encode_relay_request(r, bytes);
    auto back = decode_relay_request(bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, r);
  }
  auto bad = decode_relay_request(Bytes{0x01, 0x01, 0x00});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().framing_error.text, kDecodeFailed);
}

TEST(NookIdTest, ParseTable) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  const Case cases[] = {
      {"123456789", 123456789},
      {"123 456 789", 123456789},
      {"123-456-789", 123456789},
      {"1-2-3-4-5-6-7-8-9", 123456789},
      {"123--456--789", 123456789},
      {"123  456  789", 123456789},
      {"  123456789\n", 123456789},
      {"-123456789-", 123456789},
      {"\u3000123 456 789\u00a0", 123456789},
      {"100000000", 100000000},
      {"999999999", 999999999},
      {"012345678", std::nullopt},
      {"1234567890", std::nullopt},
      {"12345678", std::nullopt},
      {"12345678a", std::nullopt},
      {"1234\t56789", std::nullopt},
      {"\uff11\uff12\uff13456789", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"---", std::nullopt},
      {"relay.example.com:9000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_nook_id(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->value, *c.value) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

TEST(NookIdTest, DisplayAndRange) {
  EXPECT_EQ(NookId{123456789}.display(), "123 456 789");
  EXPECT_EQ(NookId{100002003}.display(), "100 002 003");
  EXPECT_EQ(NookId{123456789}.decimal(), "123456789");
  EXPECT_FALSE(NookId::from_value(99999999));
  EXPECT_FALSE(NookId::from_value(1000000000));
  EXPECT_TRUE(NookId::from_value(100000000));
  EXPECT_TRUE(NookId::from_value(999999999));
}

TEST(RendezvousErrorTest, DisplayTexts) {
  const std::string a(32, 'a'), b(32, 'b');
  struct Case {
    RendezvousError error;
    std::string text;
  };
  const Case cases[] = {
      {TransportError::tunnel("proxy closed the connection"),
       "tunnel: proxy closed the connection"},
      {TransportError::timeout(), "timed out waiting for the peer"},
      {TransportError(qfh::transport::FramingError::serialization("trailing bytes after message")),
       "message serialization failed: trailing bytes after message"},
      {RendezvousError::wrong_relay(a, b),
       "the relay presented key " + b + ", not the pinned " + a +
           ": refusing (intercepted, or the relay was reinstalled)"},
      {RendezvousError::refused(""), "the relay refused: "},
      {RendezvousError::refused("no such host"), "the relay refused: no such host"},
      {RendezvousError::protocol("expected an offer"),
       "the relay sent an unexpected message (expected an offer)"},
      {RendezvousError::host_mismatch(),
       "the host behind this Nook ID presented a different key than the relay announced"},
      {RendezvousError::timeout(), "timed out waiting for the relay"},
      {RendezvousError::unreachable("connection refused"),
       "the relay is unreachable on every route (connection refused)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
    EXPECT_EQ(format_rendezvous_error(c.error), c.text);
  }
}

TEST(RendezvousErrorTest, DebugAndCauses) {
  EXPECT_EQ(RendezvousError::wrong_relay("a", "b").debug(),
            "WrongRelay { expected: \"a\", presented: \"b\" }");
  EXPECT_EQ(RendezvousError(TransportError::closed()).debug(), "Transport(Closed)");
  EXPECT_EQ(RendezvousError::timeout().debug(), "Timeout");

  RendezvousError reset = TransportError::io(std::error_code(ECONNRESET, std::system_category()));
  ASSERT_NE(reset.io_cause(), nullptr);
  EXPECT_EQ(reset.io_cause()->code, std::errc::connection_reset);
  RendezvousError noise = TransportError(
      qfh::transport::SecureChannelError::noise(qfh::transport::NoiseError::decrypt()));
  ASSERT_NE(noise.noise_cause(), nullptr);
  EXPECT_EQ(noise.io_cause(), nullptr);
  EXPECT_EQ(RendezvousError::timeout().io_cause(), nullptr);
  EXPECT_EQ(RendezvousError(TransportError::timeout()).io_cause(), nullptr);
}

}  // namespace
}  // namespace qfh::rendezvous
