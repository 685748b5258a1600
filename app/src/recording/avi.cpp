#include "recording/avi.hpp"

#include <cstring>
#include <limits>

namespace qfh::app {

namespace {

constexpr std::uint32_t kIndexKeyFrame = 0x10;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void tag(std::uint8_t* p, const char* t) { std::memcpy(p, t, 4); }

std::uint32_t clamp32(std::uint64_t v) {
  return v > kU32Max ? kU32Max : static_cast<std::uint32_t>(v);
}
std::uint16_t clamp16(std::uint32_t v) {
  return v > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(v);
}

std::expected<void, std::string> write_at(int fd, base::ByteView data, std::uint64_t offset) {
  auto r = write_all_at(fd, data, offset);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

std::expected<void, std::string> write_u32_at(int fd, std::uint64_t offset, std::uint32_t v) {
  std::uint8_t b[4];
  put32(b, v);
  return write_at(fd, b, offset);
}

}  // namespace

std::vector<std::uint8_t> avi_header_bytes(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> h(kAviHeaderSize, 0);
  std::uint8_t* p = h.data();
  tag(p + 0, "RIFF");
  tag(p + 8, "AVI ");
  tag(p + 12, "LIST");
  put32(p + 16, 192);
  tag(p + 20, "hdrl");
  tag(p + 24, "avih");
  put32(p + 28, 56);
  put32(p + 32, 1'000'000 / kAviFrameRate);
  put32(p + 44, 0x10);  // the file has an index
  put32(p + 56, 1);
  put32(p + 64, width);
  put32(p + 68, height);
  tag(p + 88, "LIST");
  put32(p + 92, 116);
  tag(p + 96, "strl");
  tag(p + 100, "strh");
  put32(p + 104, 56);
  tag(p + 108, "vids");
  tag(p + 112, "MJPG");
  put32(p + 128, 1);
  put32(p + 132, kAviFrameRate);
  put32(p + 148, kU32Max);
  put16(p + 160, clamp16(width));
  put16(p + 162, clamp16(height));
  tag(p + 164, "strf");
  put32(p + 168, 40);
  put32(p + 172, 40);
  put32(p + 176, width);
  put32(p + 180, height);
  put16(p + 184, 1);
  put16(p + 186, 24);
  tag(p + 188, "MJPG");
  put32(p + 192, clamp32(std::uint64_t{width} * height * 3));
  tag(p + 212, "LIST");
  tag(p + 220, "movi");
  return h;
}

std::expected<void, std::string> write_avi_header(int fd, std::uint32_t width,
                                                  std::uint32_t height) {
  return write_at(fd, avi_header_bytes(width, height), 0);
}

std::expected<void, std::string> write_avi_chunk(AviWriter& w, base::ByteView data) {
  const std::uint64_t offset = w.size - kAviMoviOffset;
  if (offset > kU32Max) return std::unexpected(std::string("file too large"));
  const auto size = static_cast<std::uint32_t>(data.size());
  std::uint8_t head[8];
  tag(head, "00dc");
  put32(head + 4, size);
  const int fd = w.file.fd();
  if (auto r = write_at(fd, head, w.size); !r) return r;
  if (!data.empty())
    if (auto r = write_at(fd, data, w.size + 8); !r) return r;
  const bool pad = (size & 1u) != 0;
  if (pad) {
    const std::uint8_t zero = 0;
    if (auto r = write_at(fd, base::ByteView(&zero, 1), w.size + 8 + size); !r) return r;
  }
  w.size += 8 + std::uint64_t{size} + (pad ? 1 : 0);
  w.chunk_count += 1;
  if (size > w.largest_chunk) w.largest_chunk = size;
  w.index.push_back(AviIndexEntry{static_cast<std::uint32_t>(offset), size});
  return {};
}

std::expected<void, std::string> write_avi_frame(AviWriter& w, base::ByteView jpeg) {
  if (std::uint64_t{jpeg.size()} > kU32Max)
    return std::unexpected(std::string("picture too large"));
  return write_avi_chunk(w, jpeg);
}

std::expected<void, std::string> finish_avi(AviWriter& w) {
  const std::uint64_t index_len = 16 * std::uint64_t{w.index.size()};
  std::vector<std::uint8_t> idx(8 + index_len);
  tag(idx.data(), "idx1");
  put32(idx.data() + 4, clamp32(index_len));
  std::uint8_t* p = idx.data() + 8;
  for (const auto& e : w.index) {
    tag(p, "00dc");
    put32(p + 4, kIndexKeyFrame);
    put32(p + 8, e.offset);
    put32(p + 12, e.size);
    p += 16;
  }
  const int fd = w.file.fd();
  if (auto r = write_at(fd, idx, w.size); !r) return r;
  if (w.size + index_len > kU32Max || w.size - kAviMoviOffset > kU32Max)
    return std::unexpected(std::string("file too large for AVI"));
  const std::uint64_t rate = std::uint64_t{w.largest_chunk} * w.frame_rate;
  const std::pair<std::uint64_t, std::uint32_t> fields[] = {
      {4, static_cast<std::uint32_t>(w.size + index_len)},
      {36, clamp32(rate)},
      {48, w.chunk_count},
      {60, w.largest_chunk},
      {140, w.chunk_count},
      {144, w.largest_chunk},
      {216, static_cast<std::uint32_t>(w.size - kAviMoviOffset)},
  };
  for (const auto& [off, v] : fields)
    if (auto r = write_u32_at(fd, off, v); !r) return r;
  // Writes go by offset, so the descriptor's position is never relied on.
  return {};
}

}  // namespace qfh::app
