#include "qfh/transport/messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>

// Records the largest single allocation while a test asks for it, so the allocation guard of the
// decoder can be checked directly.
namespace {
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

// Kept out of line: where a caller sees both the malloc() and the free() inside them, g++
// reports a mismatched release. The nothrow forms go to the same pair.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    std::size_t prev = g_largest.load();
    while (n > prev && !g_largest.compare_exchange_weak(prev, n)) {}
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n ? n : 1);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace qfh::transport {
namespace {

using qfh::base::Bytes;
using M = ChannelMessage;

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes seq(std::uint8_t from, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

DeviceId id_0_to_15() {
  DeviceId id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(i);
  return id;
}

Bytes encode(const ChannelPayload& p) {
  Bytes out;
  encode_payload(p, out);
  return out;
}

TEST(MessagesTest, EncodeVectors) {
  Permissions grant;
  grant.view_screen = true;
  grant.control_input = true;
  M::P2pOffer offer;
  offer.candidates.push_back({boost::asio::ip::make_address("192.168.1.5"), 50000});
  offer.check_id.fill(0x11);
  offer.cert_digest.fill(0x22);

  struct Case {
    ChannelPayload payload;
    Bytes bytes;
  };
  const Case cases[] = {
      {M{M::Keepalive{}}, {0x00, 0x09}},
      {M{M::Ping{300}}, {0x00, 0x1D, 0xAC, 0x02}},
      {M{M::CursorPosition{-1, 2, true}}, {0x00, 0x0B, 0x01, 0x04, 0x01}},
      {Chunk{ChunkKind::H264Unit, 7, 0, true, {0xAA, 0xBB, 0xCC}},
       {0x01, 0x02, 0x07, 0x00, 0x01, 0x03, 0xAA, 0xBB, 0xCC}},
      {M{M::Hello::current(id_0_to_15())},
       concat({{0x00, 0x00, 0x01, 0x0A}, seq(0, 16), {0x01, 0x00}})},
      {M{offer}, concat({{0x00, 0x1B, 0x01, 0x00, 0xC0, 0xA8, 0x01, 0x05, 0xD0, 0x86, 0x03},
                         Bytes(16, 0x11),
                         Bytes(32, 0x22)})},
      {M{M::ConsentResult{}}, {0x00, 0x02, 0x00}},
      {M{M::ConsentResult{grant}}, {0x00, 0x02, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {M{M::Input{InputEvent::Key{0x41, true}}}, {0x00, 0x03, 0x03, 0x41, 0x01}},
      {M{M::Input{InputEvent::MouseButton{InputEvent::Button::Middle, false}}},
       {0x00, 0x03, 0x01, 0x02, 0x00}},
      {M{M::CodecChoice{VideoCodec::Qfhc}}, {0x00, 0x18, 0x01}},
      {M{M::RecordingState{true}}, {0x00, 0x12, 0x01}},
      {M{M::LockScreenHost{}}, {0x00, 0x24}},
      {M{M::PasswordLoginResponse{{}, 30}}, {0x00, 0x22, 0x00, 0x1E}},
      {M{M::Bye{"bye"}}, {0x00, 0x0A, 0x03, 'b', 'y', 'e'}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(encode(cases[i].payload), cases[i].bytes) << "case " << i;
    auto back = decode_payload(cases[i].bytes);
    ASSERT_TRUE(back) << "case " << i << ": " << back.error().display();
    EXPECT_EQ(*back, cases[i].payload) << "case " << i;
  }
  EXPECT_EQ(encode(M{M::Hello::current(id_0_to_15())}).size(), 22u);
}

std::vector<ChannelMessage> one_of_each() {
  DeviceId dev = id_0_to_15();
  Permissions all{true, true, true, true, true, true};
  Permissions some{true, false, true, false, true, false};
  Id16 key = {};
  key.fill(0x5A);
  Digest32 digest = {};
  digest.fill(0xC4);
  std::vector<wire::SocketAddress> addrs = {
      {boost::asio::ip::make_address("10.1.2.3"), 1},
      {boost::asio::ip::make_address("fe80::1:2"), 65535},
  };
  return {
      M::Hello{1, 6, dev, {0, 4}},
      M::ConsentRequest{dev, some},
      M::ConsentResult{all},
      M::Input{InputEvent::MouseMove{-5, 70000}},
      M::FileOffer{9, "naïve.txt", 1ull << 40, {"a", "b c"}, key},
      M::FileAnswer{9, true, "", 4096, digest},
      M::FileEnd{9, digest},
      M::FileCancel{0xFFFFFFFF},
      M::FileResult{9, false, "digest mismatch"},
      M::Keepalive{},
      M::Bye{"the controller ended the session"},
      M::CursorPosition{std::numeric_limits<std::int32_t>::min(),
                        std::numeric_limits<std::int32_t>::max(), false},
      M::CursorImage{32, 32, 3, 65535, {1, 2, 3, 0, 0}},
      M::WebRtcOffer{"v=0\r\n"},
      M::WebRtcAnswer{"v=0\r\na=x\r\n"},
      M::WebRtcCandidate{"candidate:1 1 udp 1 1.2.3.4 5 typ host", "0"},
      M::WebRtcState{true},
      M::RecordingState{false},
      M::ListFolder{3, {"Documents", "Reports"}},
      M::FolderListing{3, {{"x.bin", false, 123, 1700000000}, {"sub", true, 0, 0}}, "", true},
      M::FetchPath{4, {"Documents"}},
      M::KeyframeRequest{},
      M::ViewSize{1920, 1080},
      M::CodecChoice{VideoCodec::H264},
      M::Chat{77, "hello 👋"},
      M::ChatAck{77},
      M::P2pOffer{addrs, key, digest},
      M::P2pAnswer{{}, key, digest},
      M::Ping{0},
      M::Pong{4000000000u},
      M::HostReport{30, 29, 1, 12345, 8000},
      M::FileOfferInto{10, "f", 0, {}, key, {"Shared", "In"}},
      M::PasswordLoginStart{{0xC3, 0x28, 0x00}},
      M::PasswordLoginResponse{Bytes(96, 0x07), 0},
      M::PasswordLoginFinish{Bytes(64, 0x08)},
      M::LockScreenHost{},
  };
}

TEST(MessagesTest, RoundTripOfEveryVariant) {
  auto messages = one_of_each();
  std::set<std::size_t> positions;
  std::set<std::uint32_t> indices;
  for (const auto& m : messages) {
    positions.insert(m.value.index());
    indices.insert(m.index());
    Bytes bytes = encode(ChannelPayload{m});
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], m.index()) << message_name(m);
    auto back = decode_payload(bytes);
    ASSERT_TRUE(back) << message_name(m) << ": " << back.error().display();
    EXPECT_EQ(*back, ChannelPayload{m}) << message_name(m);
  }
  EXPECT_EQ(positions.size(), std::variant_size_v<M::Variant>);
  EXPECT_EQ(indices.size(), 36u);
  EXPECT_EQ(indices.count(17), 0u);
  EXPECT_EQ(*indices.rbegin(), 36u);
  EXPECT_EQ(message_name(M{M::FileOfferInto{}}), "FileOfferInto");
  EXPECT_EQ(message_name(M{M::LockScreenHost{}}), "LockScreenHost");
}

TEST(MessagesTest, DecodeRefusals) {
  const std::string prefix = "message serialization failed: ";
  const std::string eob(wire::kEndOfBuffer), varint(wire::kVarintOverlong),
      generic(wire::kDecodeFailed), utf8(wire::kBadUtf8), boolean(wire::kBadBool),
      option(wire::kBadOption);
  struct Case {
    Bytes bytes;
    std::string fault;
  };
  const Case cases[] = {
      {{}, eob},
      {{0x00, 0x09, 0x00}, "1 trailing byte(s) after message"},
      {{0x00, 0x09, 0x00, 0x00, 0x00}, "3 trailing byte(s) after message"},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0xEE}, "1 trailing byte(s) after message"},
      {{0x00, 0x02, 0x02}, option},
      {{0x00, 0x10, 0x02}, boolean},
      {{0x00, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x05}, boolean},
      {{0x00, 0x0A, 0x02, 0xC3, 0x28}, utf8},
      {{0x00, 0x0C, 0xFF, 0xFF, 0x04}, varint},
      {{0x00, 0x1D, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, varint},
      {{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, varint},
      {{0x00, 0x25}, generic},
      {{0x00, 0x11}, generic},
      {{0x02}, generic},
      {{0x01, 0x04, 0x00, 0x00, 0x00, 0x00}, generic},
      {{0x00, 0x03, 0x04}, generic},
      {{0x00, 0x03, 0x01, 0x03, 0x01}, generic},
      {{0x00, 0x18, 0x02}, generic},
      {concat({{0x00, 0x00, 0x01, 0x0A}, Bytes(16, 0), {0x01, 0x05}}), generic},
      {{0x00, 0x1B, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 0x00}, generic},
      {{0x00, 0x13, 0x01, 0xC0, 0x84, 0x3D, 0x01, 0x61}, eob},
      {{0x00, 0x0A, 0x05, 'a', 'b'}, eob},
      {{0x00, 0x06, 0x01, 0xAA}, eob},
      {{0x01, 0x01, 0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
       varint},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = decode_payload(cases[i].bytes);
    ASSERT_FALSE(got) << "case " << i;
    EXPECT_EQ(got.error().kind, TransportError::Kind::Protocol) << "case " << i;
    EXPECT_EQ(got.error().framing_error.kind, FramingError::Kind::Serialization) << "case " << i;
    EXPECT_EQ(got.error().display(), prefix + cases[i].fault) << "case " << i;
  }
}

TEST(MessagesTest, AcceptedOddForms) {
  // Invalid UTF-8 is fine in a byte string, feature codes 1..4 are accepted, and a longer than
  // necessary LEB128 form decodes.
  auto login = decode_payload(Bytes{0x00, 0x21, 0x02, 0xC3, 0x28});
  ASSERT_TRUE(login);
  EXPECT_EQ(std::get<M::PasswordLoginStart>(std::get<M>(login->value).value).message,
            (Bytes{0xC3, 0x28}));

  auto hello = decode_payload(concat({{0x00, 0x00, 0x01, 0x0A}, Bytes(16, 0), {0x02, 0x01, 0x04}}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(std::get<M::Hello>(std::get<M>(hello->value).value).features,
            (std::vector<std::uint8_t>{1, 4}));

  auto ping = decode_payload(Bytes{0x00, 0x9D, 0x00, 0x80, 0x00});
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<M>(ping->value), M{M::Ping{0}});

  auto image = decode_payload(Bytes{0x00, 0x0C, 0xFF, 0xFF, 0x03, 0, 0, 0, 0x00});
  ASSERT_TRUE(image);
  EXPECT_EQ(std::get<M::CursorImage>(std::get<M>(image->value).value).width, 65535);

  M::FolderListing failed{8, {}, "permission denied", false};
  auto listing = decode_payload(encode(M{failed}));
  ASSERT_TRUE(listing);
  EXPECT_EQ(std::get<M>(listing->value), M{failed});
}

TEST(MessagesTest, HugeCountDoesNotAllocate) {
  // A FolderListing claiming a million entries, then a few bytes.
  const Bytes bytes = {0x00, 0x14, 0x01, 0xC0, 0x84, 0x3D, 0x01, 0x61, 0x00, 0x00};
  g_largest = 0;
  g_track = true;
  auto got = decode_payload(bytes);
  g_track = false;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(),
            "message serialization failed: Hit the end of buffer, expected more data");
  EXPECT_LT(g_largest.load(), 4096u);

  // A count that the input could hold reserves only what the input could hold.
  Bytes many = {0x00, 0x13, 0x01, 0xE8, 0x07};  // ListFolder with 1000 texts of "x"
  for (int i = 0; i < 1000; ++i) many.insert(many.end(), {0x01, 'x'});
  g_largest = 0;
  g_track = true;
  auto ok = decode_payload(many);
  g_track = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<M::ListFolder>(std::get<M>(ok->value).value).path.size(), 1000u);
  EXPECT_LE(g_largest.load(), 2000 * sizeof(std::string));
}

TEST(MessagesTest, LargestChunkFitsThePlaintextLimit) {
  Chunk c{ChunkKind::FileData, 0xFFFFFFFF, 0xFFFF, true, Bytes(kChunkMaxData, 0x3C)};
  Bytes bytes = encode(c);
  EXPECT_EQ(bytes.size(), kChunkMaxData + kChunkMaxOverhead);
  EXPECT_LE(bytes.size(), 65519u);
  auto back = decode_payload(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<Chunk>(back->value), c);
}

// A chunk encoded from lent data is byte for byte the chunk payload built from a Chunk.
TEST(MessagesTest, LentChunkEncodingMatchesTheChunkPayload) {
  const Chunk cases[] = {
      {ChunkKind::DeflateFrame, 0, 0, true, {}},
      {ChunkKind::H264Unit, 7, 1, false, {0xAA, 0xBB, 0xCC}},
      {ChunkKind::QfhcUnit, 0xFFFFFFFF, 0xFFFF, true, Bytes(kChunkMaxData, 0x3C)},
  };
  for (const auto& c : cases) {
    Bytes lent;
    encode_chunk_payload(c.kind, c.id, c.index, c.last, qfh::base::ByteView(c.data), lent);
    EXPECT_EQ(lent, encode(c)) << "id " << c.id;
    auto back = decode_payload(lent);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Chunk>(back->value), c);
  }
}

TEST(MessagesTest, HelloVersions) {
  auto h = M::Hello::current(DeviceId{});
  EXPECT_EQ(h.major, 1);
  EXPECT_EQ(h.minor, 10);
  EXPECT_EQ(h.features, (std::vector<std::uint8_t>{0}));
  EXPECT_TRUE(h.at_least(1, 6));
  EXPECT_TRUE(h.at_least(1, 10));
  EXPECT_FALSE(h.at_least(1, 11));
  EXPECT_FALSE((M::Hello{1, 5, {}, {}}.at_least(1, 6)));
  EXPECT_TRUE((M::Hello{2, 0, {}, {}}.at_least(1, 6)));
}

}  // namespace
}  // namespace qfh::transport
