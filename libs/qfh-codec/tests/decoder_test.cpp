#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <system_error>
#include <thread>

#include "helpers.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/codec/encoder.hpp"

using namespace qfh::codec;
using namespace qfh::codec::test;

namespace {

// 32x32 picture of four 16-pixel blocks, every block solid.
Bytes keyframe(std::uint32_t seq, std::uint8_t colour = 1, std::uint16_t w = 32) {
  const std::uint32_t blocks = (w / 16) * 2;
  Bytes data;
  for (std::uint32_t i = 0; i < blocks; ++i) data.insert(data.end(), {0, colour, colour, colour});
  return packet(header(w, 32, 16, blocks, true, 2, seq), {0, static_cast<std::uint8_t>(blocks)},
                {band(0, blocks, static_cast<std::uint32_t>(data.size()), data)});
}

Bytes delta(std::uint32_t seq, std::uint8_t colour = 2, std::uint16_t w = 32,
            std::uint32_t count = 1) {
  Bytes data;
  for (std::uint32_t i = 0; i < count; ++i) data.insert(data.end(), {0, colour, colour, colour});
  return packet(header(w, 32, 16, count, false, 2, seq), {0, static_cast<std::uint8_t>(count)},
                {band(0, count, static_cast<std::uint32_t>(data.size()), data)});
}

}  // namespace

TEST(Decoder, ChainErrors) {
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    const char* last_error;
  };
  auto broken = keyframe(0);
  broken.resize(broken.size() - 1);
  const Case cases[] = {
      {"new decoder", {delta(0)}, "a keyframe is needed: no keyframe yet"},
      {"chain", {keyframe(0), delta(1), delta(2)}, nullptr},
      {"gap", {keyframe(0), delta(2)}, "a keyframe is needed: packet 2 came, 1 was expected"},
      {"after a failure",
       {keyframe(0), delta(2), delta(1)},
       "a keyframe is needed: waiting for a keyframe"},
      {"keyframe resets the chain",
       {keyframe(0), delta(1), delta(2), keyframe(7), delta(8)},
       nullptr},
      {"old sequence after a new keyframe",
       {keyframe(0), delta(1), keyframe(7), delta(2)},
       "a keyframe is needed: packet 2 came, 8 was expected"},
      {"wrap", {keyframe(4294967295u), delta(0), delta(1)}, nullptr},
      {"wrap expected",
       {keyframe(4294967294u), delta(4294967295u), delta(1)},
       "a keyframe is needed: packet 1 came, 0 was expected"},
      {"size change",
       {keyframe(0), delta(1, 2, 48)},
       "a keyframe is needed: the frame or block size changed without a keyframe"},
      {"more blocks",
       {keyframe(0), delta(1, 2, 32, 5)},
       "malformed packet: more blocks than the frame has"},
      {"failed keyframe of a new size leaves no picture",
       {keyframe(0),
        [] {
          auto k = keyframe(1, 1, 48);
          k.back() = 9;  // mode byte of the last block... of the last band's data: a colour byte
          k[k.size() - 4] = 9;
          return k;
        }(),
        delta(2)},
       "a keyframe is needed: no keyframe yet"},
      {"copy source outside the frame",
       {keyframe(0),
        packet(header(32, 32, 16, 1, false, 2, 1), {0, 1}, {band(0, 1, 5, {8, 0xf0, 0xff, 0, 0})})},
       "malformed packet: copy source outside the frame"},
      {"copy inside the frame",
       {keyframe(0),
        packet(header(32, 32, 16, 1, false, 2, 1), {0, 1}, {band(0, 1, 5, {8, 16, 0, 16, 0})})},
       nullptr},
      {"truncated keyframe, then recovery",
       {keyframe(0), broken, delta(1), keyframe(5), delta(6)},
       nullptr},
  };
  for (const auto& c : cases) {
    QfhcDecoder d(1);
    std::optional<CodecError> last;
    for (const auto& p : c.packets) {
      auto r = d.decode_packet(p);
      last = r ? std::nullopt : std::optional<CodecError>(r.error());
    }
    if (c.last_error) {
      ASSERT_TRUE(last) << c.name;
      EXPECT_EQ(last->display(), c.last_error) << c.name;
    } else {
      EXPECT_FALSE(last) << c.name << ": " << last->display();
    }
  }
}

TEST(Decoder, RefusesDamagedPacketsAndRecoversAtTheNextKeyframe) {
  constexpr std::uint32_t w = 320, h = 240;
  QfhcEncoderConfig c;
  c.threads = 1;
  c.version = 2;
  c.motion_level = 0;
  auto enc = QfhcEncoder::create(c).value();
  QfhcDecoder dec(1);
  Bytes a = screen(w, h, 1), b = screen(w, h, 2), e = screen(w, h, 3);
  ASSERT_TRUE(dec.decode_packet(enc.encode(a, w, h, 0).value()->bytes));
  auto p = enc.encode(b, w, h, 1).value()->bytes;
  auto truncated = p;
  truncated.resize(truncated.size() - 10);
  auto r = dec.decode_packet(truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed packet: band data ends early");
  auto r2 = dec.decode_packet(p);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "a keyframe is needed: waiting for a keyframe");
  // A corrupted payload: the band no longer reads back to its size.
  enc.request_keyframe();
  auto k = enc.encode(e, w, h, 2).value()->bytes;
  auto corrupt = k;
  corrupt[corrupt.size() - 20] ^= 0x5a;
  corrupt[corrupt.size() - 21] ^= 0xa5;
  EXPECT_FALSE(dec.decode_packet(corrupt));
  auto ok = dec.decode_packet(k);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(std::equal(e.begin(), e.end(), dec.picture().begin(), dec.picture().end()));
}

TEST(Decoder, ChangedRectanglesMergePerRowRun) {
  // 256 x 64 with blocks of 32: 8 columns, 2 rows.
  auto rects = [](std::vector<std::uint32_t> blocks) {
    QfhcDecoder d(1);
    Bytes key;
    {
      Bytes data;
      for (int i = 0; i < 16; ++i) data.insert(data.end(), {0, 1, 1, 1});
      key = packet(header(256, 64, 32, 16, true), {0, 16}, {band(0, 16, 64, data)});
    }
    EXPECT_TRUE(d.decode_packet(key));
    Bytes list, data;
    write_block_list(list, blocks);
    for (std::size_t i = 0; i < blocks.size(); ++i) data.insert(data.end(), {0, 2, 2, 2});
    auto r = d.decode_packet(
        packet(header(256, 64, 32, static_cast<std::uint32_t>(blocks.size()), false, 2, 1), list,
               {band(0, static_cast<std::uint32_t>(blocks.size()),
                     static_cast<std::uint32_t>(data.size()), data)}));
    EXPECT_TRUE(r) << r.error().display();
    return r ? r->changed : std::vector<BlockRect>{};
  };
  EXPECT_EQ(rects({0, 1, 2}), (std::vector<BlockRect>{{0, 0, 96, 32}}));
  EXPECT_EQ(rects({7, 8}), (std::vector<BlockRect>{{224, 0, 32, 32}, {0, 32, 32, 32}}));
  EXPECT_EQ(rects({1, 3, 4, 9}),
            (std::vector<BlockRect>{{32, 0, 32, 32}, {96, 0, 64, 32}, {32, 32, 32, 32}}));
}

TEST(Decoder, ParallelOnlyForLargeUpdates) {
  struct Case {
    std::uint32_t w, h;
    std::uint64_t threads;
    bool parallel;
  };
  const Case cases[] = {{513, 511, 2, false}, {512, 512, 2, true}, {512, 512, 1, false}};
  for (const auto& c : cases) {
    QfhcEncoderConfig cfg;
    cfg.threads = 2;
    cfg.parallel_min_pixels = 0;
    auto enc = QfhcEncoder::create(cfg).value();
    auto p = enc.encode(screen(c.w, c.h, 1), c.w, c.h, 0).value();
    ASSERT_EQ(p->summary.bands, 2u);
    QfhcDecoder d(c.threads);
    ASSERT_TRUE(d.decode_packet(p->bytes));
    // Never more threads than the machine has processors.
    EXPECT_EQ(d.last_run_parallel(), c.parallel && BandWorkers::processors() > 1)
        << c.w << "x" << c.h << " threads " << c.threads;
  }
}

namespace {

// A keyframe of 255 bands, one block row each: 64 x 255 solid blocks of 16 pixels whose colour
// follows from the block's place. Returns the packet and the picture it must give.
std::pair<Bytes, Bytes> many_bands() {
  constexpr std::uint32_t columns = 64, rows = 255, bs = 16, w = columns * bs, h = rows * bs;
  auto colour = [](std::uint32_t c, std::uint32_t r) {
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(r),
                                       static_cast<std::uint8_t>(c * 3),
                                       static_cast<std::uint8_t>(r ^ c)};
  };
  std::vector<Bytes> bands;
  for (std::uint32_t r = 0; r < rows; ++r) {
    Bytes data;
    for (std::uint32_t c = 0; c < columns; ++c) {
      const auto bgr = colour(c, r);
      data.insert(data.end(), {0, bgr[0], bgr[1], bgr[2]});
    }
    bands.push_back(band(0, columns, static_cast<std::uint32_t>(data.size()), data));
  }
  Bytes list;
  const std::vector<std::uint32_t> all = [] {
    std::vector<std::uint32_t> v(columns * rows);
    for (std::uint32_t i = 0; i < v.size(); ++i) v[i] = i;
    return v;
  }();
  write_block_list(list, all);
  Bytes picture(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto bgr = colour(x / bs, y / bs);
      std::memcpy(&picture[(std::size_t{y} * w + x) * 4], bgr.data(), 3);
      picture[(std::size_t{y} * w + x) * 4 + 3] = 255;
    }
  return {packet(header(w, h, bs, columns * rows, true, 2, 0, 255), list, bands),
          std::move(picture)};
}

}  // namespace

TEST(Decoder, TwoHundredFiftyFiveBandsOnFewerThreads) {
  const auto [p, want] = many_bands();
  for (std::uint64_t threads : {1, 8}) {
    QfhcDecoder d(threads);
    for (int round = 0; round < 3; ++round) {  // the same workers serve packet after packet
      auto r = d.decode_packet(p);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(d.last_run_parallel(), threads > 1 && BandWorkers::processors() > 1);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), d.picture().begin(), d.picture().end()))
          << threads;
    }
  }
}

// With no new threads allowed the bands are decoded and encoded on the calling thread.
TEST(Decoder, DecodesWhenNoThreadCanStart) {
  const auto [p, want] = many_bands();
  QfhcEncoderConfig cfg;
  cfg.threads = 8;
  cfg.parallel_min_pixels = 0;
  const Bytes px = screen(640, 480, 4);
  const Bytes expected = QfhcEncoder::create(cfg).value().encode(px, 640, 480, 0).value()->bytes;

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit binds only an ordinary user; root first becomes nobody.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    const rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(11);
    try {
      std::thread t([] {});
      t.join();
      _exit(12);  // the limit did not hold
    } catch (const std::system_error&) {}
    QfhcDecoder d(8);
    auto r = d.decode_packet(p);
    if (!r || d.last_run_parallel()) _exit(13);
    if (!std::equal(want.begin(), want.end(), d.picture().begin(), d.picture().end())) _exit(14);
    auto enc = QfhcEncoder::create(cfg).value();
    auto e = enc.encode(px, 640, 480, 0);
    if (!e || !*e || (*e)->summary.bands < 2 || (*e)->bytes != expected) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
