#include <gtest/gtest.h>
#include <lz4.h>

#include "helpers.hpp"
#include "qfh/codec/decoder.hpp"

using namespace qfh::codec;
using namespace qfh::codec::test;

TEST(Packet, HeaderLayout) {
  auto p = packet(header(1, 1, 16, 1, true, 2, 0x01020304), {0, 1}, {band(0, 1, 4, {0, 1, 2, 3})});
  const Bytes head(p.begin(), p.begin() + 16);
  const Bytes expect = {0x51, 0x43, 2, 1, 4, 3, 2, 1, 1, 0, 1, 0, 16, 0, 1, 0};
  EXPECT_EQ(head, expect);
  auto h = read_header(p).value();
  EXPECT_TRUE(h.keyframe());
  EXPECT_EQ(h.sequence, 0x01020304u);
  EXPECT_EQ(h.block_list_len, 2u);
  // The 1x1 picture: one solid block of 4 bytes, block list 00 01.
  QfhcDecoder d(1);
  auto r = d.decode_packet(p);
  ASSERT_TRUE(r) << r.error().display();
  const Bytes pixel(d.picture().begin(), d.picture().end());
  EXPECT_EQ(pixel, (Bytes{1, 2, 3, 255}));
}

TEST(Packet, BlockListRuns) {
  Bytes list;
  const std::uint32_t blocks[] = {0, 1, 2, 5, 6};
  write_block_list(list, blocks);
  EXPECT_EQ(list, (Bytes{0, 3, 2, 2}));
  Bytes big;
  put_varint(big, 300);
  EXPECT_EQ(big, (Bytes{0xac, 0x02}));
}

TEST(Packet, Geometry) {
  const auto g = Geometry::make(100, 50, 32);
  EXPECT_EQ(g.columns, 4u);
  EXPECT_EQ(g.rows, 2u);
  EXPECT_EQ(g.rect(3), (BlockRect{96, 0, 4, 32}));
  EXPECT_EQ(g.rect(7), (BlockRect{96, 32, 4, 18}));
  EXPECT_EQ(g.rect(4), (BlockRect{0, 32, 32, 18}));
  // 40000000 pixels is the largest accepted picture.
  EXPECT_TRUE(read_header(packet(header(8000, 5000, 64, 1, true), {}, {})));
}

// One broken rule per row, in the order a reader checks them; rows with two broken rules show
// that the earlier one is reported.
TEST(Packet, ValidityRules) {
  const Bytes solid = {0, 10, 20, 30};
  const auto ok_band = band(0, 1, 4, solid);
  Bytes lz4(64);
  lz4.resize(LZ4_compress_default(reinterpret_cast<const char*>(solid.data()),
                                  reinterpret_cast<char*>(lz4.data()), 4, 64));
  auto bad_magic = packet(header(16, 16, 16, 1, true), {0, 1}, {ok_band});
  bad_magic[0] = 0x52;
  auto with = [](PacketHeader h, auto f) {
    f(h);
    return h;
  };
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;
  };
  const Case cases[] = {
      {"short", Bytes(31, 0), "malformed packet: 31 bytes is shorter than a header"},
      {"magic", bad_magic, "malformed packet: not an QFHC packet"},
      {"version 0", packet(header(16, 16, 16, 1, true, 0), {0, 1}, {ok_band}), "malformed packet: QFHC version 0"},
      {"version 3", packet(header(16, 16, 16, 1, true, 3), {0, 1}, {ok_band}),
       "QFHC version 3 is not supported here (this build reads up to version 2)"},
      {"block size", packet(header(16, 16, 8, 1, true), {0, 1}, {ok_band}), "malformed packet: block size 8"},
      {"quality", packet(with(header(16, 16, 16, 1, true), [](auto& h) { h.quality = 4; }), {0, 1}, {ok_band}),
       "malformed packet: quality 4"},
      {"no bands", packet(header(16, 16, 16, 1, true, 2, 0, 0), {0, 1}, {ok_band}), "malformed packet: no bands"},
      {"no bands before empty", packet(header(0, 16, 16, 1, true, 2, 0, 0), {}, {}), "malformed packet: no bands"},
      {"empty", packet(header(0, 16, 16, 1, true), {0, 1}, {ok_band}), "malformed packet: empty frame"},
      {"too large", packet(header(65535, 611, 64, 1, true), {}, {}), "malformed packet: 65535\u00d7611 is too large"},
      {"keyframe short", packet(header(32, 16, 16, 1, true), {0, 1}, {ok_band}),
       "malformed packet: a keyframe carries every block"},
      {"delta first", packet(header(16, 16, 16, 1, false), {0, 1}, {ok_band}), "a keyframe is needed: no keyframe yet"},
      {"list length", packet(header(16, 16, 16, 1, true), {0, 1}, {ok_band}, 100), "malformed packet: block list ends early"},
      {"varint ends", packet(header(16, 16, 16, 1, true), {0x80}, {ok_band}), "malformed packet: varint ends early"},
      {"varint missing", packet(header(16, 16, 16, 1, true), {0}, {ok_band}), "malformed packet: varint ends early"},
      {"varint large", packet(header(16, 16, 16, 1, true), {0xff, 0xff, 0xff, 0xff, 0x10, 1}, {ok_band}),
       "malformed packet: varint too large"},
      {"overflow", packet(header(32, 16, 16, 2, true), {0, 1, 0xff, 0xff, 0xff, 0xff, 0x0f, 1}, {ok_band}),
       "malformed packet: block index overflow"},
      {"run 0", packet(header(16, 16, 16, 1, true), {0, 0}, {ok_band}), "malformed packet: block list does not fit the frame"},
      {"run past count", packet(header(32, 16, 16, 2, true), {0, 3}, {ok_band}),
       "malformed packet: block list does not fit the frame"},
      {"run past frame", packet(header(32, 16, 16, 2, true), {1, 2}, {ok_band}),
       "malformed packet: block list does not fit the frame"},
      {"list trailing", packet(header(16, 16, 16, 1, true), {0, 1, 0}, {ok_band}),
       "malformed packet: trailing bytes after the block list"},
      {"band header", packet(header(16, 16, 16, 1, true), {0, 1}, {Bytes(12, 0)}), "malformed packet: band header ends early"},
      {"compression", packet(header(16, 16, 16, 1, true), {0, 1}, {band(3, 1, 4, solid)}), "malformed packet: band compression 3"},
      {"band data", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 4, solid, 5)}), "malformed packet: band data ends early"},
      {"band count 0", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 0, 4, solid)}),
       "malformed packet: band does not match the block list"},
      {"band past list", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 2, 4, solid)}),
       "malformed packet: band does not match the block list"},
      {"overlap", packet(header(32, 16, 16, 2, true, 2, 0, 2), {0, 2}, {ok_band, ok_band}), "malformed packet: bands overlap"},
      {"claims", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 1536, Bytes(1536, 0))}),
       "malformed packet: band claims too many bytes"},
      {"uncovered", packet(header(16, 32, 16, 2, true), {0, 2}, {ok_band}), "malformed packet: blocks not covered by any band"},
      {"trailing", [&] { auto p = packet(header(16, 16, 16, 1, true), {0, 1}, {ok_band}); p.push_back(0); return p; }(),
       "malformed packet: trailing bytes"},
      {"raw length", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 5, solid)}), "malformed packet: raw band length"},
      {"lz4 expands", packet(header(16, 16, 16, 1, true), {0, 1}, {band(1, 1, 5, lz4)}),
       "malformed packet: band expands to 4 bytes, not 5"},
      {"mode", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 4, {9, 0, 0, 0})}), "malformed packet: block mode"},
      {"no mode byte", packet(header(32, 16, 16, 2, true), {0, 2}, {band(0, 2, 4, solid)}), "malformed packet: block mode"},
      {"v2 mode in v1", packet(header(16, 16, 16, 1, true, 1), {0, 1}, {band(0, 1, 5, {7, 1, 0, 0, 0})}),
       "malformed packet: an QFHC 1 packet uses an QFHC 2 block mode"},
      {"copy in keyframe", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 5, {8, 0, 0, 0, 0})}),
       "malformed packet: a keyframe cannot copy from the previous frame"},
      {"no count", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 1, {2})}), "malformed packet: block data ends early"},
      {"palette 17", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 2, {2, 17})}),
       "malformed packet: palette of 17 colours"},
      {"palette 0", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 2, {7, 0})}), "malformed packet: palette of 0 colours"},
      {"short data", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 4, {3, 0, 0, 0})}),
       "malformed packet: block data ends early"},
      {"index", [] {
         Bytes d = {2, 1, 5, 5, 5};
         d.resize(d.size() + 128, 0);
         d[5] = 0x01;
         return packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, static_cast<std::uint32_t>(d.size()), d)});
       }(), "malformed packet: palette index out of range"},
      {"left over", packet(header(16, 16, 16, 1, true), {0, 1}, {band(0, 1, 5, {0, 1, 2, 3, 9})}),
       "malformed packet: bytes left over in a band"},
  };
  for (const auto& c : cases) {
    QfhcDecoder d(1);
    auto r = d.decode_packet(c.packet);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_TRUE(d.waiting_for_keyframe()) << c.name;
  }
}

TEST(Packet, DecompressorErrorsNameTheirLibrary) {
  const Bytes garbage = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  for (auto [comp, prefix] :
       {std::pair{1, "malformed packet: lz4: "}, std::pair{2, "malformed packet: zstd: "}}) {
    QfhcDecoder d(1);
    auto r =
        d.decode_packet(packet(header(16, 16, 16, 1, true), {0, 1}, {band(comp, 1, 4, garbage)}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display().rfind(prefix, 0), 0u) << r.error().display();
  }
}
