#include "qfh/media/units.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

#include "qfh/base/endian.hpp"

namespace qfh::media {

namespace {

std::string zlib_text(const z_stream& zs, int rc) {
  if (zs.msg) return std::string("inflate: ") + zs.msg;
  return std::string("inflate: ") + zError(rc);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MediaError> deflate_raw(std::span<const std::uint8_t> in,
                                                                 int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(
        MediaError::codec("deflate: " + std::string(z.msg ? z.msg : "cannot start")));
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::string msg = z.msg ? z.msg : "stream did not finish";
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(MediaError::codec("deflate: " + msg));
  return out;
}

std::expected<std::vector<std::uint8_t>, MediaError> encode_deflate_frame(const Frame& frame) {
  std::vector<std::uint8_t> out;
  base::append_be32(out, frame.width());
  base::append_be32(out, frame.height());
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(MediaError::codec("deflate: initialisation failed"));
  auto pixels = frame.pixels();
  const auto bound = deflateBound(&zs, static_cast<uLong>(pixels.size()));
  out.resize(8 + bound);
  zs.next_in = const_cast<Bytef*>(pixels.data());
  zs.avail_in = static_cast<uInt>(pixels.size());
  zs.next_out = out.data() + 8;
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  const auto produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END)
    return std::unexpected(MediaError::codec(std::string("deflate: ") + zError(rc)));
  out.resize(8 + produced);
  return out;
}

std::expected<Frame, MediaError> decode_deflate_frame(std::span<const std::uint8_t> unit) {
  if (unit.size() < 8) return std::unexpected(MediaError::codec("truncated frame header"));
  const std::uint32_t w = base::load_be32(unit.data()), h = base::load_be32(unit.data() + 4);
  const auto dims = std::to_string(w) + "x" + std::to_string(h);
  if (w < 1 || w > kDeflateMaxSide || h < 1 || h > kDeflateMaxSide)
    return std::unexpected(MediaError::codec("invalid frame dimensions " + dims));
  if (std::uint64_t{w} * h > kDeflateMaxPixels)
    return std::unexpected(
        MediaError::codec("frame too large: " + dims + " exceeds 40000000 pixels"));
  const std::size_t need = std::size_t{w} * h * 4;
  const std::size_t cap = need + 1;  // one byte more shows a stream that is too long
  std::vector<std::uint8_t> out;
  out.resize(std::min<std::size_t>(need, 33'554'432));
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK)
    return std::unexpected(MediaError::codec("inflate: initialisation failed"));
  auto input = unit.subspan(8);
  zs.next_in = const_cast<Bytef*>(input.data());
  zs.avail_in = static_cast<uInt>(input.size());
  std::size_t produced = 0;
  int rc = Z_OK;
  while (produced < cap) {
    if (produced == out.size())
      out.resize(std::min(cap, std::max<std::size_t>(out.size() * 2, 4096)));
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      // Input exhausted before the end of the stream.
      inflateEnd(&zs);
      return std::unexpected(MediaError::codec("inflate: unexpected end of stream"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string text = zlib_text(zs, rc);
      inflateEnd(&zs);
      return std::unexpected(MediaError::codec(std::move(text)));
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return Frame::create(w, h, std::move(out));
}

std::vector<std::uint8_t> encode_h264_unit(const H264Unit& header,
                                           std::span<const std::uint8_t> annex_b) {
  std::vector<std::uint8_t> out;
  out.reserve(H264Unit::kHeaderSize + annex_b.size());
  out.push_back(header.key_frame ? 1 : 0);
  base::append_be32(out, header.source_width);
  base::append_be32(out, header.source_height);
  base::append_be64(out, header.timestamp_us);
  out.insert(out.end(), annex_b.begin(), annex_b.end());
  return out;
}

std::uint64_t h264_timestamp_us(std::uint64_t seconds, std::uint32_t nanoseconds) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanoseconds / 1000;
  if (seconds > (max - extra) / 1'000'000) return max;
  return seconds * 1'000'000 + extra;
}

std::vector<std::uint8_t> encode_qfhc_unit(std::uint32_t source_width, std::uint32_t source_height,
                                           std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  out.reserve(QfhcUnit::kHeaderSize + packet.size());
  base::append_be32(out, source_width);
  base::append_be32(out, source_height);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

std::expected<QfhcUnit, MediaError> split_qfhc_unit(std::span<const std::uint8_t> unit) {
  if (unit.size() < QfhcUnit::kHeaderSize)
    return std::unexpected(MediaError::codec("QFHC unit of " + std::to_string(unit.size()) +
                                             " bytes is shorter than its header"));
  return QfhcUnit{base::load_be32(unit.data()), base::load_be32(unit.data() + 4),
                  unit.subspan(QfhcUnit::kHeaderSize)};
}

}  // namespace qfh::media
