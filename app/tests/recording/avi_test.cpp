#include "recording/avi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/mman.h>

#include "controller/session_pictures.hpp"
#include "file_size_limit.hpp"
#include "qfh/codec/decoder.hpp"
#include "qfh/codec/encoder.hpp"
#include "qfh/media/jpeg.hpp"
#include "qfh/media/units.hpp"
#include "recording/recording_fixture.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::run;

std::uint32_t u32_at(const std::string& b, std::size_t off) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(off + i));
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t off) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(off)) |
                                    (static_cast<unsigned char>(b.at(off + 1)) << 8));
}
std::string tag_at(const std::string& b, std::size_t off) { return b.substr(off, 4); }

// A smooth picture that moves with `seed`, so JPEG keeps it close and pictures differ.
base::Bytes picture(std::uint32_t w, std::uint32_t h, int seed) {
  base::Bytes p(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p[(std::size_t{y} * w + x) * 4];
      px[0] = static_cast<std::uint8_t>((x + 8u * seed) * 255 / (w + 8u * 8));
      px[1] = static_cast<std::uint8_t>(y * 255 / h);
      px[2] = static_cast<std::uint8_t>(40 + 25 * (seed % 8));
      px[3] = 0xFF;
    }
  return p;
}

base::Bytes jpeg_of(const base::Bytes& bgra, std::uint32_t w, std::uint32_t h) {
  base::Bytes out;
  EXPECT_TRUE(media::encode_jpeg(bgra, w, h, media::JpegInput::Bgrx, kAviJpegQuality, out));
  return out;
}

struct Chunk {
  std::uint32_t offset = 0;  // from the "movi" tag
  std::string data;
};

// Walks a finished file and checks what every finished AVI must hold; the chunks in order.
std::vector<Chunk> finished_avi_chunks(const std::string& b) {
  std::vector<Chunk> chunks;
  EXPECT_GE(b.size(), kAviHeaderSize + 8);
  if (b.size() < kAviHeaderSize + 8) return chunks;
  EXPECT_EQ(tag_at(b, 0), "RIFF");
  EXPECT_EQ(u32_at(b, 4), b.size() - 8) << "RIFF size";
  EXPECT_EQ(tag_at(b, 220), "movi");
  std::size_t at = kAviHeaderSize;
  while (at + 8 <= b.size() && tag_at(b, at) == "00dc") {
    const std::uint32_t size = u32_at(b, at + 4);
    chunks.push_back({static_cast<std::uint32_t>(at - kAviMoviOffset), b.substr(at + 8, size)});
    at += 8 + size + (size & 1);
  }
  EXPECT_EQ(u32_at(b, 216), at - kAviMoviOffset) << "movi list size";
  EXPECT_EQ(tag_at(b, at), "idx1");
  EXPECT_EQ(u32_at(b, at + 4), 16 * chunks.size());
  EXPECT_EQ(b.size(), at + 8 + 16 * chunks.size()) << "nothing after the index";
  std::uint32_t largest = 0;
  for (std::size_t i = 0; i < chunks.size() && at + 24 + 16 * i <= b.size(); ++i) {
    const std::size_t e = at + 8 + 16 * i;
    EXPECT_EQ(tag_at(b, e), "00dc");
    EXPECT_EQ(u32_at(b, e + 4), 0x10u);
    EXPECT_EQ(u32_at(b, e + 8), chunks[i].offset) << "offset of chunk " << i;
    EXPECT_EQ(u32_at(b, e + 12), chunks[i].data.size()) << "size of chunk " << i;
    largest = std::max<std::uint32_t>(largest, static_cast<std::uint32_t>(chunks[i].data.size()));
  }
  EXPECT_EQ(u32_at(b, 48), chunks.size()) << "total frames";
  EXPECT_EQ(u32_at(b, 140), chunks.size()) << "stream length";
  EXPECT_EQ(u32_at(b, 60), largest);
  EXPECT_EQ(u32_at(b, 144), largest);
  EXPECT_EQ(u32_at(b, 36), largest * 10u);
  return chunks;
}

TEST(AviHeader, FirstPictureSetsSizesAndConstants) {
  const std::string h = [] {
    auto v = avi_header_bytes(1920, 1080);
    return std::string(v.begin(), v.end());
  }();
  ASSERT_EQ(h.size(), 224u);
  EXPECT_EQ(u32_at(h, 64), 1920u);
  EXPECT_EQ(u32_at(h, 68), 1080u);
  EXPECT_EQ(u32_at(h, 176), 1920u);
  EXPECT_EQ(u32_at(h, 180), 1080u);
  EXPECT_EQ(u16_at(h, 160), 1920u);
  EXPECT_EQ(u16_at(h, 162), 1080u);
  EXPECT_EQ(u32_at(h, 192), 6'220'800u);
  EXPECT_EQ(tag_at(h, 112), "MJPG");
  EXPECT_EQ(tag_at(h, 188), "MJPG");
  EXPECT_EQ(u32_at(h, 32), 100000u);
  EXPECT_EQ(u32_at(h, 44), 0x10u);
  EXPECT_EQ(u32_at(h, 148), 0xFFFFFFFFu);
  for (std::size_t off : {4, 36, 48, 60, 140, 144, 216}) EXPECT_EQ(u32_at(h, off), 0u) << off;
  EXPECT_EQ(tag_at(h, 0) + tag_at(h, 8) + tag_at(h, 108) + tag_at(h, 212) + tag_at(h, 220),
            "RIFFAVI vidsLISTmovi");

  struct Case {
    std::uint32_t w, h;
    std::uint16_t right, bottom;
    std::uint32_t image_size;
  } cases[] = {{70000, 10, 65535, 10, 2'100'000},
               {10, 65536, 10, 65535, 1'966'080},
               {65536, 65536, 65535, 65535, 0xFFFFFFFFu}};  // × 3 passes 32 bits
  for (const auto& c : cases) {
    auto v = avi_header_bytes(c.w, c.h);
    const std::string b(v.begin(), v.end());
    EXPECT_EQ(u32_at(b, 64), c.w);
    EXPECT_EQ(u16_at(b, 160), c.right) << c.w << "x" << c.h;
    EXPECT_EQ(u16_at(b, 162), c.bottom) << c.w << "x" << c.h;
    EXPECT_EQ(u32_at(b, 192), c.image_size) << c.w << "x" << c.h;
  }
}

TEST(AviWriter, OddChunksArePaddedAndIndexed) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "a.avi";
  AviWriter w;
  w.file = RecordingFile(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(w.file.is_open());
  w.width = 2;
  w.height = 2;
  ASSERT_TRUE(write_avi_header(w.file.fd(), 2, 2));
  const std::string abc = "abc", defg = "defg";
  auto view = [](const std::string& s) {
    return base::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  ASSERT_TRUE(write_avi_frame(w, view(abc)));
  ASSERT_TRUE(write_avi_chunk(w, {}));
  ASSERT_TRUE(write_avi_frame(w, view(defg)));
  EXPECT_EQ(w.size, 224u + 12 + 8 + 12);
  ASSERT_TRUE(finish_avi(w));
  ASSERT_TRUE(w.file.close());

  const std::string b = read_text(path);
  auto chunks = finished_avi_chunks(b);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].data, "abc");
  EXPECT_EQ(b[224 + 8 + 3], '\0') << "the pad byte";
  EXPECT_EQ(chunks[1].offset, 4u + 12) << "the offset after an odd chunk counts its pad byte";
  EXPECT_EQ(chunks[2].offset, 4u + 12 + 8);
  EXPECT_EQ(chunks[2].data, "defg");
}

TEST(AviWriter, SizesBeyond32BitsAreRefused) {
  // Writes to /dev/null succeed at any offset, so the limits are reached without a file.
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  auto writer_at = [](std::uint64_t size) {
    AviWriter w;
    w.file = RecordingFile(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    w.size = size;
    return w;
  };
  AviWriter last = writer_at(kAviMoviOffset + kU32);
  ASSERT_TRUE(write_avi_chunk(last, {}));
  EXPECT_EQ(last.index.back().offset, kU32);
  EXPECT_EQ(write_avi_chunk(last, {}).error(), "file too large");
  EXPECT_EQ(last.chunk_count, 1u) << "a refused chunk is not counted";
  EXPECT_EQ(last.index.size(), 1u);
  EXPECT_EQ(finish_avi(last).error(), "file too large for AVI");

  AviWriter fits = writer_at(kU32 - 8 - 16);
  ASSERT_TRUE(write_avi_chunk(fits, {}));
  EXPECT_TRUE(finish_avi(fits)) << "size + index = 2^32 - 1 still fits";

  // A picture of 2^32 bytes: an address range that is reserved but never touched.
  const std::size_t big = std::size_t{1} << 32;
  void* range = ::mmap(nullptr, big, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(range, MAP_FAILED);
  AviWriter w = writer_at(kAviHeaderSize);
  EXPECT_EQ(
      write_avi_frame(w, base::ByteView(static_cast<const std::uint8_t*>(range), big)).error(),
      "picture too large");
  EXPECT_EQ(w.chunk_count, 0u);
  ::munmap(range, big);
}

// Frames recordings driven through the commands, the pictures placed on the time line by hand.
class AviRecording : public test_support::Recording {
 protected:
  // The pictures' times are the test's own: by default the start is moved an hour ahead of the
  // clock, so the stop comes before every picture and adds no slot; a start moved back makes
  // the recording as long as that, and more.
  fs::path start_frames(std::chrono::milliseconds move_start = std::chrono::hours(1)) {
    open_session();
    auto started = call("recording_start", start_args("video/x-msvideo", "frames"));
    EXPECT_TRUE(started.ok) << started.payload;
    if (!started.ok) return {};
    id_ = started.value()["id"].get<std::uint64_t>();
    {
      std::lock_guard lock(state().recording.mutex);
      state().recording.current->start_instant += move_start;
    }
    return folder() / started.value()["file"].get<std::string>();
  }
  void draw(std::uint64_t ms, const base::Bytes& bgra, std::uint32_t w, std::uint32_t h) {
    record_frame_at(state().recording, bgra, w, h, start_instant() + std::chrono::milliseconds(ms));
  }
  Json stop() {
    auto stopped = call("recording_stop", Json{{"id", id_}, {"reason", "stopped by the user"}});
    EXPECT_TRUE(stopped.ok) << stopped.payload;
    return stopped.ok ? stopped.value() : Json();
  }
  std::vector<std::string> early_stops() {
    std::vector<std::string> out;
    for (auto& m : moments())
      if (m.starts_with("recording stopped early: ")) out.push_back(m);
    return out;
  }
  std::uint64_t id_ = 0;
};

TEST_F(AviRecording, PicturesArePlacedOnTheTimeLine) {
  struct Case {
    std::vector<std::uint64_t> at_ms;
    std::vector<int> chunks;  // the picture in each chunk, -1 for an empty chunk
  } cases[] = {
      {{0, 50, 99, 100, 350}, {0, 3, -1, 4}},
      // The first picture's slot is the base: 370 ms shares it, 720 ms is four slots on.
      {{350, 370, 720}, {0, -1, -1, -1, 2}},
  };
  constexpr std::uint32_t kW = 32, kH = 24;
  for (const auto& c : cases) {
    const fs::path file = start_frames();
    std::vector<base::Bytes> jpegs;
    for (std::size_t i = 0; i < c.at_ms.size(); ++i) {
      auto p = picture(kW, kH, static_cast<int>(i));
      jpegs.push_back(jpeg_of(p, kW, kH));
      draw(c.at_ms[i], p, kW, kH);
    }
    EXPECT_TRUE(early_stops().empty()) << early_stops().front();
    stop();
    auto chunks = finished_avi_chunks(read_text(file));
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.at_ms.size() << " pictures";
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto& want =
          c.chunks[i] < 0 ? base::Bytes{} : jpegs[static_cast<std::size_t>(c.chunks[i])];
      EXPECT_EQ(chunks[i].data, std::string(want.begin(), want.end())) << "chunk " << i;
    }
  }
}

TEST_F(AviRecording, ErrorsEndTheDrawingAndKeepWhatWasWritten) {
  constexpr std::uint32_t kW = 100, kH = 100;
  const auto good0 = picture(kW, kH, 0), good1 = picture(kW, kH, 1);
  const auto jpeg0 = jpeg_of(good0, kW, kH), jpeg1 = jpeg_of(good1, kW, kH);
  const auto wide = picture(70000, 10, 0);
  base::Bytes refused_jpeg;
  auto refusal =
      media::encode_jpeg(wide, 70000, 10, media::JpegInput::Bgrx, kAviJpegQuality, refused_jpeg);
  ASSERT_FALSE(refusal) << "the encoder takes 70000 pixels";
  ASSERT_FALSE(refusal.error().empty());
  const base::Bytes short_picture(39996);
  const auto other = picture(120, 100, 0);
  const std::uint64_t after_one = kAviHeaderSize + 8 + jpeg0.size() + (jpeg0.size() & 1);

  struct Picture {
    std::uint64_t ms;
    const base::Bytes* bytes;
    std::uint32_t w, h;
  };
  struct Case {
    std::vector<Picture> pictures;  // an error comes with the last one
    std::uint64_t limit;
    std::string error;
    std::size_t chunks;   // in the file when stopped
    std::uint32_t width;  // of the header
  } cases[] = {
      {{{0, &short_picture, kW, kH}}, kAviSizeLimit, "39996 bytes for 100×100", 0, kW},
      {{{0, &good0, kW, kH}, {100, &other, 120, 100}},
       kAviSizeLimit,
       "the screen changed from 100×100 to 120×100; an AVI holds one size",
       1,
       kW},
      // Room for one byte less than the second picture needs (16 bytes counted per chunk).
      {{{0, &good0, kW, kH}, {100, &good1, kW, kH}},
       after_one + 16 + jpeg1.size() - 1,
       "the file reached the AVI size limit (1.9 GB)",
       1,
       kW},
      {{{0, &wide, 70000, 10}}, kAviSizeLimit, refusal.error(), 0, 70000},
  };
  for (const auto& c : cases) {
    const fs::path file = start_frames();
    state().recording.avi_size_limit = c.limit;
    for (const auto& p : c.pictures) draw(p.ms, *p.bytes, p.w, p.h);
    draw(500, good0, kW, kH);  // ended for good: ignored
    EXPECT_EQ(early_stops(), std::vector<std::string>{"recording stopped early: " + c.error});
    auto stopped = stop();
    const std::string b = read_text(file);
    EXPECT_EQ(stopped["bytes"], b.size());
    EXPECT_EQ(u32_at(b, 64), c.width);
    auto chunks = finished_avi_chunks(b);
    EXPECT_EQ(chunks.size(), c.chunks) << c.error;
    if (!chunks.empty()) {
      EXPECT_EQ(chunks[0].data, std::string(jpeg0.begin(), jpeg0.end()));
    }
  }
}

TEST_F(AviRecording, FailedHeaderCountsAsNoPicture) {
  const fs::path file = start_frames();
  const auto p = picture(16, 16, 0);
  {
    testing::FileSizeLimit limit(100);
    draw(0, p, 16, 16);
  }
  draw(100, p, 16, 16);
  EXPECT_EQ(early_stops(), std::vector<std::string>{"recording stopped early: File too large"});
  auto stopped = stop();
  auto m = parse_manifest(read_text(manifest_path(file)));
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->events.empty());
  EXPECT_EQ(m->events.back().what, "no picture was received");
  EXPECT_EQ(stopped["bytes"], fs::file_size(file));
  EXPECT_LT(fs::file_size(file), kAviHeaderSize) << "no chunk follows a header cut short";
}

// The index cannot be appended: the stop fails, the recording is gone, the chunks stay.
TEST_F(AviRecording, StopThatCannotFinishTheFile) {
  const fs::path file = start_frames();
  draw(0, picture(16, 16, 0), 16, 16);
  const auto written = fs::file_size(file);
  test_support::Answer stopped;
  {
    testing::FileSizeLimit limit(written);
    stopped = call("recording_stop", Json{{"id", id_}, {"reason", "r"}});
  }
  EXPECT_EQ(stopped.error(), "cannot save the recording: File too large");
  EXPECT_EQ(fs::file_size(file), written);
  EXPECT_FALSE(fs::exists(manifest_path(file)));
  EXPECT_EQ(call("recording_stop", Json{{"id", id_}, {"reason", "r"}}).error(),
            "no such recording");
}

TEST_F(AviRecording, NothingIsWrittenWithoutAFramesRecordingOrWithoutSize) {
  const auto p = picture(16, 16, 0);
  record_frame(state().recording, p, 16, 16);  // no recording at all

  open_session();
  auto started = call("recording_start", start_args("video/webm"));
  ASSERT_TRUE(started.ok) << started.payload;
  const fs::path chunks_file = folder() / started.value()["file"].get<std::string>();
  record_frame(state().recording, p, 16, 16);
  EXPECT_EQ(fs::file_size(chunks_file), 0u);
  EXPECT_EQ(moments().size(), 1u);
  ASSERT_TRUE(call("recording_stop", Json{{"id", 1}, {"reason", "r"}}).ok);

  const fs::path file = start_frames();
  draw(0, {}, 0, 16);
  draw(0, {}, 16, 0);
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(moments(), std::vector<std::string>{"recording started"});
  auto stopped = stop();
  EXPECT_EQ(stopped["bytes"], 0);
  EXPECT_EQ(stopped["sha256"], test_support::kSha256Empty);
}

// The picture on the screen when Record is pressed is the first slot, whoever holds it (the
// session's FrameWatch, as a picture or a DEFLATE unit, or the own-protocol decoder), and the
// file plays until the stop: empty slots up to the slot boundary nearest the stop.
TEST_F(AviRecording, StartsWithTheShownPictureAndLastsUntilTheStop) {
  constexpr std::uint32_t kW = 70, kH = 45;
  const base::Bytes shown = picture(kW, kH, 1), live = picture(kW, kH, 5);
  const auto shown_frame = media::Frame::create(kW, kH, shown).value();
  auto qfhc = codec::QfhcEncoder::create({.threads = 1});
  ASSERT_TRUE(qfhc);
  auto packet = qfhc->encode(shown, kW, kH, 0);
  ASSERT_TRUE(packet && *packet);
  struct Case {
    const char* name;
    std::optional<Picture> watched;  // the newest picture of the session's FrameWatch
    bool decoded;                    // the own-protocol decoder holds a picture
    std::uint64_t live_ms;           // a change of the screen
    std::size_t live_chunk;
  } cases[] = {
      {"a picture of the watch", Picture{shown_frame}, false, 1000, 10},
      {"a DEFLATE unit of the watch",
       Picture{DeflatePicture{
           std::make_shared<const base::Bytes>(media::encode_deflate_frame(shown_frame).value())}},
       false, 1000, 10},
      {"the decoder's picture", std::nullopt, true, 1000, 10},
      {"nothing shown yet: the file begins with the first change", std::nullopt, false, 500, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& slots = state().client_session;
    auto [tx, rx] = FrameWatch::make(runtime_.executor());
    if (c.watched) {
      ASSERT_TRUE(tx.send(*c.watched));
    }
    slots.pictures.set(rx);
    base::Bytes expected_first = jpeg_of(shown, kW, kH);
    slots.qfhc_decoder.with([&](DecoderSlot& d) {
      d = DecoderSlot{};
      if (!c.decoded) return;
      d.decoder = std::make_unique<codec::QfhcDecoder>(1);
      ASSERT_TRUE(d.decoder->decode_packet((*packet)->bytes));
      expected_first =
          jpeg_of(base::Bytes(d.decoder->picture().begin(), d.decoder->picture().end()), kW, kH);
    });
    if (!c.watched && !c.decoded) expected_first = jpeg_of(live, kW, kH);

    const fs::path file = start_frames(-std::chrono::milliseconds(2000));
    draw(c.live_ms, live, kW, kH);
    Json stopped = stop();
    slots.pictures.set(FrameWatch::Receiver{});
    slots.qfhc_decoder.set(DecoderSlot{});

    const std::uint64_t duration = stopped["duration_ms"].get<std::uint64_t>();
    ASSERT_GE(duration, 2000u);
    const std::size_t base_slot = c.watched || c.decoded ? 0 : c.live_ms / 100;
    const std::size_t n = (duration + 50) / 100 - base_slot;
    auto chunks = finished_avi_chunks(read_text(file));
    ASSERT_EQ(chunks.size(), n) << "a recording of " << duration << " ms from slot " << base_slot;
    const base::Bytes live_jpeg = jpeg_of(live, kW, kH);
    for (std::size_t i = 0; i < n; ++i) {
      const base::Bytes want = i == 0              ? expected_first
                               : i == c.live_chunk ? live_jpeg
                                                   : base::Bytes{};
      EXPECT_EQ(chunks[i].data, std::string(want.begin(), want.end())) << "chunk " << i;
    }
  }
}

// The stop pads nothing past the size limit, and a drawing that ended early stays as it was.
TEST_F(AviRecording, PaddingKeepsToTheLimitAndToAnEarlyEnd) {
  constexpr std::uint32_t kW = 16, kH = 16;
  const auto p = picture(kW, kH, 0);
  const std::uint64_t one = kAviHeaderSize + 8 + jpeg_of(p, kW, kH).size();
  struct Case {
    const char* name;
    std::uint64_t limit;
    bool break_drawing;
    std::size_t chunks;
  } cases[] = {{"room for three empty chunks", one + 3 * 16 + 15, false, 4},
               {"a drawing that ended early", kAviSizeLimit, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = start_frames(-std::chrono::milliseconds(2000));
    state().recording.avi_size_limit = c.limit;
    draw(0, p, kW, kH);
    if (c.break_drawing) draw(100, picture(kW + 2, kH, 0), kW + 2, kH);
    Json stopped = stop();
    ASSERT_GE(stopped["duration_ms"].get<std::uint64_t>(), 2000u);
    EXPECT_EQ(finished_avi_chunks(read_text(file)).size(), c.chunks);
  }
}

TEST_F(AviRecording, StoppedFileIsReadByFfmpeg) {
  constexpr std::uint32_t kW = 160, kH = 120;
  const fs::path file = start_frames();
  const std::vector<std::uint64_t> at_ms = {0, 100, 300, 420, 510};  // slots 0 1 3 4 5
  const std::vector<std::uint64_t> slots = {0, 1, 3, 4, 5};
  std::vector<base::Bytes> pictures;
  for (std::size_t i = 0; i < at_ms.size(); ++i) {
    pictures.push_back(picture(kW, kH, static_cast<int>(i)));
    draw(at_ms[i], pictures.back(), kW, kH);
  }
  Json stopped = stop();
  const std::size_t n = 6;
  ASSERT_EQ(finished_avi_chunks(read_text(file)).size(), n);
  auto digest = hash_recording_file(file);
  ASSERT_TRUE(digest);
  auto m = parse_manifest(read_text(manifest_path(file)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes, digest->bytes);
  EXPECT_EQ(m->sha256, digest->sha256);
  EXPECT_EQ(stopped["sha256"], digest->sha256);

  const std::string quoted = "'" + file.string() + "'";
  auto probe = run(home_.path(), "ffprobe -v error -of json -show_streams " + quoted);
  ASSERT_EQ(probe.status, 0) << probe.err;
  Json streams = Json::parse(probe.out)["streams"];
  ASSERT_EQ(streams.size(), 1u) << probe.out;
  EXPECT_EQ(streams[0]["codec_name"], "mjpeg");
  EXPECT_EQ(streams[0]["width"], kW);
  EXPECT_EQ(streams[0]["height"], kH);
  EXPECT_EQ(streams[0]["r_frame_rate"], "10/1");
  EXPECT_EQ(streams[0]["nb_frames"], std::to_string(n));
  EXPECT_NEAR(std::stod(streams[0]["duration"].get<std::string>()), n * 0.1, 1e-6);

  auto packets = run(home_.path(), "ffprobe -v error -of json -show_packets " + quoted);
  ASSERT_EQ(packets.status, 0) << packets.err;
  std::vector<double> pts;
  const Json listed = Json::parse(packets.out)["packets"];
  for (const auto& p : listed)
    if (std::stoul(p["size"].get<std::string>()) > 0)
      pts.push_back(std::stod(p["pts_time"].get<std::string>()));
  ASSERT_EQ(pts.size(), slots.size()) << packets.out;
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_NEAR(pts[i], slots[i] * 0.1, 1e-6) << i;

  auto decoded =
      run(home_.path(), "ffmpeg -nostdin -v error -i " + quoted + " -f rawvideo -pix_fmt bgra -");
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(decoded.err, "");
  const std::size_t frame = std::size_t{kW} * kH * 4;
  ASSERT_EQ(decoded.out.size() % frame, 0u);
  ASSERT_EQ(decoded.out.size() / frame, n) << "one picture per slot";
  // Each picture at its slot (the empty chunk repeats the one before it).
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::size_t at = slots[i] * frame;
    double error = 0;
    for (std::size_t k = 0; k < frame; ++k)
      if (k % 4 != 3)
        error += std::abs(static_cast<unsigned char>(decoded.out[at + k]) - pictures[i][k]);
    EXPECT_LT(error / (std::size_t{kW} * kH * 3), 3.0) << "picture " << i;
  }
}

}  // namespace
}  // namespace qfh::app
