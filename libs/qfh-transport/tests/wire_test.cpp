#include "qfh/transport/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace qfh::transport::wire {
namespace {

using qfh::base::Bytes;

TEST(WireTest, Leb128AndZigzagEncoding) {
  struct Case {
    std::function<void(Writer&)> write;
    Bytes bytes;
  };
  const Case cases[] = {
      {[](Writer& w) { w.u32(0); }, {0x00}},
      {[](Writer& w) { w.u32(127); }, {0x7F}},
      {[](Writer& w) { w.u32(128); }, {0x80, 0x01}},
      {[](Writer& w) { w.u32(300); }, {0xAC, 0x02}},
      {[](Writer& w) { w.u16(65535); }, {0xFF, 0xFF, 0x03}},
      {[](Writer& w) { w.u32(123456789); }, {0x95, 0x9A, 0xEF, 0x3A}},
      {[](Writer& w) { w.u32(0xFFFFFFFF); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {[](Writer& w) { w.u64(~0ull); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {[](Writer& w) { w.i32(0); }, {0x00}},
      {[](Writer& w) { w.i32(-1); }, {0x01}},
      {[](Writer& w) { w.i32(1); }, {0x02}},
      {[](Writer& w) { w.i32(2); }, {0x04}},
      {[](Writer& w) { w.i32(std::numeric_limits<std::int32_t>::max()); },
       {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}},
      {[](Writer& w) { w.i32(std::numeric_limits<std::int32_t>::min()); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {[](Writer& w) { w.boolean(true); }, {0x01}},
      {[](Writer& w) { w.option(false); }, {0x00}},
      {[](Writer& w) { w.text("hé"); }, {0x03, 'h', 0xC3, 0xA9}},
      {[](Writer& w) { w.byte_string(Bytes{0xAA}); }, {0x01, 0xAA}},
      {[](Writer& w) {
         w.socket_address({boost::asio::ip::make_address("192.168.1.5"), 50000});
       },
       {0x00, 0xC0, 0xA8, 0x01, 0x05, 0xD0, 0x86, 0x03}},
      {[](Writer& w) {
         w.socket_address({boost::asio::ip::make_address("::1"), 9000});
       },
       {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xA8, 0x46}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Bytes out;
    Writer w(out);
    cases[i].write(w);
    EXPECT_EQ(out, cases[i].bytes) << "case " << i;
  }
}

TEST(WireTest, ReaderWidthLimits) {
  struct Case {
    Bytes bytes;
    int width;  // 16, 32 or 64
    std::uint64_t value;
    std::string_view fault;  // empty: success
  };
  const Case cases[] = {
      {{0xFF, 0xFF, 0x03}, 16, 65535, {}},
      {{0xFF, 0xFF, 0x04}, 16, 0, kVarintOverlong},
      {{0xFF, 0xFF, 0x83, 0x00}, 16, 0, kVarintOverlong},
      {{0x80, 0x00}, 16, 0, {}},
      {{0x80, 0x80, 0x00}, 16, 0, {}},
      {{0xFF, 0xFF}, 16, 0, kEndOfBuffer},
      {{}, 16, 0, kEndOfBuffer},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 32, 0xFFFFFFFF, {}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 32, 0, kVarintOverlong},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 32, 0, kVarintOverlong},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 64, ~0ull, {}},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 64, 0, kVarintOverlong},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 64, 0, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Reader r(c.bytes);
    std::uint64_t v = c.width == 16 ? r.u16() : c.width == 32 ? r.u32() : r.u64();
    EXPECT_EQ(r.fault(), c.fault) << "case " << i;
    if (c.fault.empty()) {
      EXPECT_EQ(v, c.value) << "case " << i;
    }
  }
}

TEST(WireTest, ReaderRoundTripAndFaults) {
  Bytes out;
  Writer w(out);
  w.i32(-123456);
  w.text("ok");
  w.socket_address({boost::asio::ip::make_address("2001:db8::7"), 443});
  w.variant(3);
  Reader r(out);
  EXPECT_EQ(r.i32(), -123456);
  EXPECT_EQ(r.text(), "ok");
  auto addr = r.socket_address();
  EXPECT_EQ(addr.display(), "[2001:db8::7]:443");
  EXPECT_EQ(r.variant(4), 3u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);

  // The first fault sticks; later reads do nothing.
  const Bytes bad = {0x02, 0x01, 0x01};
  Reader s(bad);
  s.boolean();
  EXPECT_EQ(s.fault(), kBadBool);
  s.option();
  s.u8();
  EXPECT_EQ(s.fault(), kBadBool);

  const Bytes opt = {0x02};
  Reader o(opt);
  o.option();
  EXPECT_EQ(o.fault(), kBadOption);

  const Bytes idx = {0x04};
  Reader v(idx);
  v.variant(4);
  EXPECT_EQ(v.fault(), kDecodeFailed);

  const Bytes kind = {0x02, 1, 2, 3, 4, 0, 0};
  Reader k(kind);
  k.socket_address();
  EXPECT_EQ(k.fault(), kDecodeFailed);

  const Bytes big_count = {0xC0, 0x84, 0x3D, 0x01};  // 1000000
  Reader c(big_count);
  EXPECT_EQ(c.count(), 0u);
  EXPECT_EQ(c.fault(), kEndOfBuffer);

  const Bytes long_text = {0x05, 'a', 'b'};
  Reader t(long_text);
  t.text();
  EXPECT_EQ(t.fault(), kEndOfBuffer);

  EXPECT_EQ(counted_trailing_text(1), "1 trailing byte(s) after message");
  EXPECT_EQ(counted_trailing_text(12), "12 trailing byte(s) after message");
}

TEST(WireTest, Utf8Validation) {
  struct Case {
    Bytes bytes;
    bool valid;
  };
  const Case cases[] = {
      {{}, true},
      {{'a', 'b'}, true},
      {{0xC3, 0xA9}, true},
      {{0xE2, 0x82, 0xAC}, true},
      {{0xF0, 0x9F, 0x98, 0x80}, true},
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},
      {{0xC3, 0x28}, false},
      {{0xC0, 0x80}, false},
      {{0xE0, 0x80, 0x80}, false},
      {{0xED, 0xA0, 0x80}, false},
      {{0xF4, 0x90, 0x80, 0x80}, false},
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0xE2, 0x82}, false},
      {{0x80}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(is_valid_utf8(cases[i].bytes), cases[i].valid) << "case " << i;
  }
}

TEST(WireTest, ReserveIsBoundedByInputAndCap) {
  const Bytes few(5, 0);
  Reader r(few);
  std::vector<std::uint64_t> small;
  reserve_for(small, 1000000, r);
  EXPECT_LE(small.capacity(), 5u);

  const Bytes many(4 << 20, 0);
  Reader m(many);
  std::vector<std::uint64_t> capped;
  reserve_for(capped, many.size(), m);
  EXPECT_LE(capped.capacity() * sizeof(std::uint64_t), std::size_t{1} << 20);
}

}  // namespace
}  // namespace qfh::transport::wire
