#include <zlib.h>

#include <gtest/gtest.h>

#include "rfb_script_server.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::vnc {
namespace {

using namespace qfh::vnc::testing;

struct ReaderRun {
  std::string reason;
  std::vector<VncEvent> events;
  std::optional<media::Frame> picture;
  std::uint8_t request = 0;
  std::uint64_t size = 0;
};

// Feeds `server` bytes to a reader on a w x h framebuffer, then closes the server's end
// (or, with keep_open, releases the closed sender instead) and collects what came out.
ReaderRun read_all(const Bytes& server, std::uint32_t w, std::uint32_t h, bool keep_open = false) {
  base::Runtime rt(1, 1);
  FakeServer peer(rt.context());
  auto ex = rt.executor();
  auto fb = Framebuffer::create(w, h);
  EXPECT_TRUE(fb.has_value());
  auto pictures = std::make_shared<PictureWatch>(ex, std::nullopt);
  auto events = std::make_shared<base::BoundedQueue<VncEvent>>(ex, 64);
  auto request = std::make_shared<UpdateRequest>(ex);
  auto size = std::make_shared<SharedSize>(pack_size(w, h));
  auto [closed_tx, closed_rx] = base::OneShot<bool>::make(ex);
  VncTimings t;
  t.closed_send = std::chrono::milliseconds(500);
  ReaderParts parts{std::shared_ptr<ByteStream>(peer.take_client()),
                    std::move(*fb),
                    pictures,
                    events,
                    request,
                    size,
                    std::move(closed_rx),
                    {},
                    t};
  auto reader = base::spawn(ex, run_vnc_reader(std::move(parts)));
  peer.send(server);
  ReaderRun out;
  if (keep_open) {
    // Let the bytes be read first, then release the sender as a dropped client would.
    for (int i = 0; i < 100 && !reader.finished(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (i == 20) {
        auto drop = std::move(closed_tx);
      }
    }
  } else {
    peer.close();
  }
  run(rt, [](std::shared_ptr<base::BoundedQueue<VncEvent>> q, ReaderRun* out) -> base::Task<void> {
    for (int i = 0; i < 1000; ++i) {
      auto e = co_await base::with_timeout(q->receive(), std::chrono::seconds(5));
      if (!e || !*e) co_return;
      if (auto* c = std::get_if<VncEvent::Closed>(&(**e).value)) {
        out->reason = c->reason;
        co_return;
      }
      out->events.push_back(std::move(**e));
    }
  }(events, &out));
  out.picture = pictures->get();
  out.request = request->kind.load();
  out.size = size->load();
  return out;
}

Bytes rect(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::int32_t enc) {
  return u16(x) + u16(y) + u16(w) + u16(h) + u32(static_cast<std::uint32_t>(enc));
}
Bytes update(std::uint32_t count) { return bytes({0, 0}) + u16(count); }
Bytes px(int b, int g, int r) { return bytes({b, g, r, 0x77}); }  // the fourth byte is ignored

// BGRA of pixel (x, y) of the last picture, as hex.
std::string at(const ReaderRun& run, std::uint32_t x, std::uint32_t y) {
  if (!run.picture) return "none";
  auto p = run.picture->pixels().subspan((std::size_t{y} * run.picture->width() + x) * 4, 4);
  return base::to_hex(p);
}

const std::string kLost = "connection lost: the server closed the connection";

TEST(VncReader, RawCopyRectRreAndHextileDraw) {
  // 4x3: raw top row, RRE on row 1, CopyRect of the top row onto row 2 shifted by one.
  Bytes s = update(3) + rect(0, 0, 4, 1, 0) + px(1, 2, 3) + px(4, 5, 6) + px(7, 8, 9) +
            px(10, 11, 12) + rect(0, 1, 4, 1, 2) + u32(1) + px(0xA0, 0xA1, 0xA2) +
            px(0xB0, 0xB1, 0xB2) + u16(2) + u16(0) + u16(1) + u16(1) + rect(1, 2, 3, 1, 1) +
            u16(0) + u16(0);
  auto run = read_all(s, 4, 3);
  EXPECT_EQ(run.reason, kLost);
  EXPECT_EQ(at(run, 0, 0), "010203ff");
  EXPECT_EQ(at(run, 3, 0), "0a0b0cff");
  EXPECT_EQ(at(run, 1, 1), "a0a1a2ff");
  EXPECT_EQ(at(run, 2, 1), "b0b1b2ff");
  EXPECT_EQ(at(run, 0, 2), "00000000");  // never drawn
  EXPECT_EQ(at(run, 1, 2), "010203ff");
  EXPECT_EQ(at(run, 3, 2), "070809ff");
  EXPECT_EQ(run.request, 1);

  // Hextile 20x1: two tiles; tile 1 sub 0 (black), tile 2 background then two sub-rectangles.
  Bytes hx = update(1) + rect(0, 0, 20, 1, 5) + bytes({0}) + bytes({2 | 4 | 8}) + px(9, 9, 9) +
             px(1, 1, 1) + bytes({1}) + bytes({0x10, 0x00});
  auto h = read_all(hx, 20, 1);
  EXPECT_EQ(h.reason, kLost);
  EXPECT_EQ(at(h, 0, 0), "000000ff");
  EXPECT_EQ(at(h, 16, 0), "090909ff");
  EXPECT_EQ(at(h, 17, 0), "010101ff");  // x 1 inside the tile: foreground
  EXPECT_EQ(at(h, 18, 0), "090909ff");
  // Coloured sub-rectangle at x 15 of a 16-wide tile, then the carried background.
  Bytes hc = update(1) + rect(0, 0, 32, 1, 5) + bytes({2 | 8 | 16}) + px(3, 3, 3) + bytes({1}) +
             px(5, 6, 7) + bytes({0xF0, 0x00}) + bytes({0});
  auto c = read_all(hc, 32, 1);
  EXPECT_EQ(c.reason, kLost);
  EXPECT_EQ(at(c, 15, 0), "050607ff");
  EXPECT_EQ(at(c, 20, 0), "030303ff");
}

TEST(VncReader, CopyRectOverlapsLikeACopy) {
  // A 1x4 column 0..3, copied one row down, one row up, and sideways within the row.
  Bytes col =
      update(1) + rect(0, 0, 1, 4, 0) + px(0, 0, 0) + px(1, 1, 1) + px(2, 2, 2) + px(3, 3, 3);
  auto down = read_all(col + update(1) + rect(0, 1, 1, 3, 1) + u16(0) + u16(0), 1, 4);
  EXPECT_EQ(at(down, 0, 1) + at(down, 0, 2) + at(down, 0, 3), "000000ff010101ff020202ff");
  auto up = read_all(col + update(1) + rect(0, 0, 1, 3, 1) + u16(0) + u16(1), 1, 4);
  EXPECT_EQ(at(up, 0, 0) + at(up, 0, 1) + at(up, 0, 2), "010101ff020202ff030303ff");
  Bytes row =
      update(1) + rect(0, 0, 4, 1, 0) + px(0, 0, 0) + px(1, 1, 1) + px(2, 2, 2) + px(3, 3, 3);
  auto side = read_all(row + update(1) + rect(1, 0, 3, 1, 1) + u16(0) + u16(0), 4, 1);
  EXPECT_EQ(at(side, 1, 0) + at(side, 2, 0) + at(side, 3, 0), "000000ff010101ff020202ff");
}

TEST(VncReader, PseudoEncodingsAndMessages) {
  // Cursor 9x1: column 8 is bit 7 of the second mask byte.
  Bytes cur = rect(2, 0, 9, 1, -239);
  for (int i = 0; i < 9; ++i) cur = cur + px(i, 0x10, 0x20);
  cur = cur + bytes({0x80, 0x80});
  Bytes s = update(4) + cur + rect(5, 6, 0, 0, -232) + rect(0, 0, 0, 0, -239) +
            rect(0, 0, 8, 2, -223) + bytes({2}) + bytes({1, 0}) + u16(0) + u16(0) +
            bytes({3, 0, 0, 0}) + u32(4) + bytes({'c', 'a', 'f', 0xE9}) + update(0);
  auto run = read_all(s, 4, 4);
  EXPECT_EQ(run.reason, kLost);
  ASSERT_EQ(run.events.size(), 5u);
  auto& shape = std::get<VncEvent::CursorShape>(run.events[0].value).shape;
  EXPECT_EQ(shape.width, 9u);
  EXPECT_EQ(shape.hot_x, 2u);
  EXPECT_EQ(base::to_hex(std::span(shape.rgba).subspan(0, 8)), "201000ff20100100");
  EXPECT_EQ(base::to_hex(std::span(shape.rgba).subspan(32, 4)), "201008ff");
  auto& pos = std::get<VncEvent::CursorPosition>(run.events[1].value);
  EXPECT_EQ(pos.x + pos.y * 100, 605u);
  auto& rs = std::get<VncEvent::Resized>(run.events[2].value);
  EXPECT_EQ(rs.width * 100 + rs.height, 802u);
  EXPECT_TRUE(std::holds_alternative<VncEvent::Bell>(run.events[3].value));
  EXPECT_EQ(std::get<VncEvent::ClipboardText>(run.events[4].value).text, "caf\xC3\xA9");
  EXPECT_EQ(run.size, pack_size(8, 2));
  EXPECT_EQ(run.request, 2);  // the resize asked for a full update, and it stays full
  ASSERT_TRUE(run.picture.has_value());
  EXPECT_EQ(run.picture->width(), 8u);
  EXPECT_EQ(at(run, 7, 1), "00000000");

  auto quiet = read_all(update(1) + rect(1, 1, 0, 0, -232), 4, 4);
  EXPECT_FALSE(quiet.picture.has_value());  // no picture without pixels, but the next request
  EXPECT_EQ(quiet.request, 1);
}

TEST(VncReader, HostileOrBrokenInputEndsTheSession) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string reason;
  };
  Bytes big_cut = bytes({3, 0, 0, 0}) + u32(1048577);
  std::vector<Case> cases = {
      {"outside", update(1) + rect(3, 0, 2, 1, 0),
       "protocol: rectangle Rect { x: 3, y: 0, width: 2, height: 1 } outside the 4x2 framebuffer"},
      {"huge", update(1) + rect(65535, 65535, 65535, 65535, 0),
       "protocol: rectangle Rect { x: 65535, y: 65535, width: 65535, height: 65535 } outside the "
       "4x2 framebuffer"},
      {"empty", update(1) + rect(1, 1, 0, 1, 5),
       "protocol: empty rectangle Rect { x: 1, y: 1, width: 0, height: 1 }"},
      {"copy source outside", update(1) + rect(0, 0, 2, 2, 1) + u16(3) + u16(0),
       "protocol: rectangle Rect { x: 3, y: 0, width: 2, height: 2 } outside the 4x2 framebuffer"},
      {"encoding", update(1) + rect(0, 0, 1, 1, -224), "unsupported: encoding -224"},
      {"message type", bytes({9}), "protocol: server message type 9"},
      {"cut text", big_cut, "protocol: string too long"},
      {"rre count", update(1) + rect(0, 0, 2, 2, 2) + u32(1048577),
       "protocol: too many RRE sub-rectangles"},
      {"rre sub",
       update(1) + rect(0, 0, 2, 2, 2) + u32(1) + px(0, 0, 0) + px(0, 0, 0) + u16(1) + u16(0) +
           u16(2) + u16(1),
       "protocol: RRE sub-rectangle outside its rectangle"},
      {"hextile sub", update(1) + rect(0, 0, 4, 1, 5) + bytes({8, 1, 0xF0, 0x00}),
       "protocol: Hextile sub-rectangle outside its tile"},
      {"cursor", update(1) + rect(0, 0, 257, 1, -239), "protocol: cursor too large"},
      {"desktop size", update(1) + rect(0, 0, 0, 5, -223),
       "protocol: unusable framebuffer size 0x5"},
      {"cut inside", update(1) + rect(0, 0, 2, 1, 0) + px(1, 1, 1),
       "i/o: the server closed the connection"},
  };
  for (const auto& c : cases) {
    auto run = read_all(c.bytes, 4, 2);
    EXPECT_EQ(run.reason, c.reason) << c.name;
  }
  // Exactly 1 MiB of clipboard text is fine.
  auto ok = read_all(bytes({3, 0, 0, 0}) + u32(1048576) + Bytes(1048576, 'a'), 4, 2);
  EXPECT_EQ(ok.reason, kLost);
  ASSERT_EQ(ok.events.size(), 1u);
  EXPECT_EQ(std::get<VncEvent::ClipboardText>(ok.events[0].value).text.size(), 1048576u);
}

TEST(VncReader, ReleasedClientEndsWithClosed) {
  auto run = read_all(update(1) + rect(0, 0, 1, 1, 0) + px(1, 2, 3), 2, 2, true);
  EXPECT_EQ(run.reason, "closed");
  EXPECT_EQ(at(run, 0, 0), "010203ff");
}

// ---- ZRLE ----------------------------------------------------------------------------------

// One zlib stream across rectangles, as a server keeps it.
struct Deflater {
  z_stream z{};
  Deflater() { deflateInit(&z, 6); }
  ~Deflater() { deflateEnd(&z); }
  Bytes next(const Bytes& plain) {
    Bytes out(plain.size() + 1024);
    z.next_in = const_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  }
};
Bytes zrle(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
           const Bytes& compressed) {
  return update(1) + rect(x, y, w, h, 16) + u32(static_cast<std::uint32_t>(compressed.size())) +
         compressed;
}
Bytes cpx(int b, int g, int r) { return bytes({b, g, r}); }

TEST(VncZrle, TileKindsDrawAcrossOneStream) {
  Deflater d;
  // 100x70: tiles 64x64, 36x64, 64x6, 36x6, all solid in four colours.
  Bytes first = bytes({1}) + cpx(1, 0, 0) + bytes({1}) + cpx(2, 0, 0) + bytes({1}) + cpx(3, 0, 0) +
                bytes({1}) + cpx(4, 0, 0);
  // 5x2 at (0,0): packed palette N=3 (2 bits): row [0,1,2,1,0] → bytes 0b00011001 0b00000000
  Bytes packed =
      bytes({3}) + cpx(10, 0, 0) + cpx(11, 0, 0) + cpx(12, 0, 0) + bytes({0x19, 0x00, 0x19, 0x00});
  // 4x1 at (10,0): plain RLE: 3 of A then 1 of B.
  Bytes rle = bytes({128}) + cpx(20, 0, 0) + bytes({2}) + cpx(21, 0, 0) + bytes({0});
  // 4x1 at (20,0): palette RLE N=2: single index 1, then a run of 3 of index 0; then raw 1x1.
  Bytes prle = bytes({130}) + cpx(30, 0, 0) + cpx(31, 0, 0) + bytes({1, 0x80, 2});
  Bytes raw = bytes({0}) + cpx(40, 41, 42) + Bytes{9, 9, 9};  // trailing bytes are ignored
  Bytes s = zrle(0, 0, 100, 70, d.next(first));  // one at a time: the stream's order matters
  s = s + zrle(0, 0, 5, 2, d.next(packed));
  s = s + zrle(10, 0, 4, 1, d.next(rle));
  s = s + zrle(20, 0, 4, 1, d.next(prle));
  s = s + zrle(99, 69, 1, 1, d.next(raw));
  auto run = read_all(s, 100, 70);
  EXPECT_EQ(run.reason, kLost);
  EXPECT_EQ(at(run, 63, 63), "010000ff");
  EXPECT_EQ(at(run, 64, 0), "020000ff");
  EXPECT_EQ(at(run, 0, 64), "030000ff");
  EXPECT_EQ(at(run, 98, 69), "040000ff");
  std::string row;
  for (std::uint32_t x = 0; x < 5; ++x) row += at(run, x, 1).substr(0, 2);
  EXPECT_EQ(row, "0a0b0c0b0a");
  EXPECT_EQ(at(run, 12, 0) + at(run, 13, 0), "140000ff150000ff");
  EXPECT_EQ(at(run, 20, 0) + at(run, 21, 0) + at(run, 23, 0), "1f0000ff1e0000ff1e0000ff");
  EXPECT_EQ(at(run, 99, 69), "28292aff");
}

TEST(VncZrle, RunLengthsAndErrors) {
  struct Case {
    std::string name;
    std::uint32_t w, h;
    Bytes plain;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"run beyond a 64-wide tile", 514, 1, bytes({128}) + cpx(1, 1, 1) + bytes({255, 255, 3}),
       "protocol: ZRLE run overflows the tile"},
      {"palette index", 4, 1, bytes({130}) + cpx(0, 0, 0) + cpx(1, 1, 1) + bytes({0x82, 0}),
       "protocol: ZRLE palette index out of range"},
      {"packed index", 5, 1,
       bytes({3}) + cpx(0, 0, 0) + cpx(1, 1, 1) + cpx(2, 2, 2) + bytes({0xC0, 0}),
       "protocol: ZRLE palette index out of range"},
      {"run overflow", 4, 1, bytes({128}) + cpx(1, 1, 1) + bytes({4}),
       "protocol: ZRLE run overflows the tile"},
      {"undefined", 4, 1, bytes({129}), "protocol: ZRLE subencoding 129 is not defined"},
      {"short", 4, 1, bytes({1, 5}), "protocol: ZRLE data ends inside a tile"},
      {"nothing", 4, 1, {}, "protocol: ZRLE data ends inside a tile"},
  };
  for (const auto& c : cases) {
    Deflater d;
    auto run =
        read_all(zrle(0, 0, c.w, c.h, c.plain.empty() ? Bytes{} : d.next(c.plain)), c.w, c.h);
    EXPECT_EQ(run.reason, c.reason) << c.name;
  }
  {  // runs of 514 (255 255 3) and 3582 filling one 64x64 tile
    Deflater d;
    // 64x64 = 4096 = 514 + 3582; 3582 - 1 = 3581 = 14 * 255 + 11
    Bytes plain = bytes({128}) + cpx(7, 7, 7) + bytes({255, 255, 3}) + cpx(8, 8, 8) +
                  Bytes(14, 255) + bytes({11});
    auto run = read_all(zrle(0, 0, 64, 64, d.next(plain)), 64, 64);
    EXPECT_EQ(run.reason, kLost);
    EXPECT_EQ(at(run, 63, 7), "070707ff");  // pixel 511
    EXPECT_EQ(at(run, 1, 8), "070707ff");   // pixel 513, the last of the run
    EXPECT_EQ(at(run, 2, 8), "080808ff");
  }
  auto too_long = read_all(update(1) + rect(0, 0, 1, 1, 16) + u32(67108865), 1, 1);
  EXPECT_EQ(too_long.reason, "protocol: ZRLE rectangle too long");
  auto junk = read_all(zrle(0, 0, 1, 1, bytes({0x78, 0x9c, 0xff, 0xff, 0xff})), 1, 1);
  EXPECT_EQ(junk.reason.rfind("protocol: ZRLE zlib: ", 0), 0u) << junk.reason;
  // A stream that ends: the server finished its zlib stream.
  Bytes ended(64);
  uLongf n = ended.size();
  Bytes one = bytes({1}) + cpx(1, 2, 3);
  compress(ended.data(), &n, one.data(), one.size());
  ended.resize(n);
  auto end = read_all(zrle(0, 0, 1, 1, ended), 1, 1);
  EXPECT_EQ(end.reason, "protocol: ZRLE zlib stream ended");
}

}  // namespace
}  // namespace qfh::vnc
