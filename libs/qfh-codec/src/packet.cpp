#include "qfh/codec/packet.hpp"

#include <algorithm>
#include <string>

namespace qfh::codec {

std::string CodecError::display() const {
  switch (kind) {
    case Kind::InvalidFrame:
      return "invalid frame: " + text;
    case Kind::Malformed:
      return "malformed packet: " + text;
    case Kind::NeedKeyframe:
      return "a keyframe is needed: " + text;
    case Kind::UnsupportedVersion:
      return "QFHC version " + std::to_string(version) +
             " is not supported here (this build reads up to version " +
             std::to_string(kMaxVersion) + ")";
    case Kind::Other:
      return text;
  }
  return text;
}

Geometry Geometry::make(std::uint32_t width, std::uint32_t height, std::uint32_t block_size) {
  return {width, height, block_size, (width + block_size - 1) / block_size,
          (height + block_size - 1) / block_size};
}

BlockRect Geometry::rect(std::uint32_t index) const {
  const std::uint32_t x = (index % columns) * block_size, y = (index / columns) * block_size;
  return {x, y, std::min(block_size, width - x), std::min(block_size, height - y)};
}

namespace {

template <typename T>
void put_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <typename T>
T get_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

std::unexpected<CodecError> bad(std::string text) {
  return std::unexpected(CodecError::malformed(std::move(text)));
}

// Reads one varint of the block list; the error names the broken rule.
std::expected<std::uint32_t, CodecError> read_varint(std::span<const std::uint8_t> list,
                                                     std::size_t& pos) {
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= list.size()) return bad("varint ends early");
    const std::uint8_t b = list[pos++];
    if (i == 4 && b > 15) return bad("varint too large");
    v |= std::uint32_t{static_cast<std::uint8_t>(b & 0x7f)} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return bad("varint too large");  // unreachable: a fifth byte above 15 is caught above
}

}  // namespace

void write_header(std::vector<std::uint8_t>& out, const PacketHeader& h) {
  put_le<std::uint16_t>(out, kMagic);
  out.push_back(h.version);
  out.push_back(h.flags);
  put_le(out, h.sequence);
  put_le(out, h.width);
  put_le(out, h.height);
  out.push_back(h.block_size);
  out.push_back(h.quality);
  out.push_back(h.band_count);
  out.push_back(0);
  put_le(out, h.timestamp_us);
  put_le(out, h.block_count);
  put_le(out, h.block_list_len);
}

std::expected<PacketHeader, CodecError> read_header(std::span<const std::uint8_t> p) {
  if (p.size() < kHeaderSize)
    return bad(std::to_string(p.size()) + " bytes is shorter than a header");
  if (get_le<std::uint16_t>(p.data()) != kMagic) return bad("not an QFHC packet");
  PacketHeader h;
  h.version = p[2];
  h.flags = p[3];
  h.sequence = get_le<std::uint32_t>(p.data() + 4);
  h.width = get_le<std::uint16_t>(p.data() + 8);
  h.height = get_le<std::uint16_t>(p.data() + 10);
  h.block_size = p[12];
  h.quality = p[13];
  h.band_count = p[14];
  h.timestamp_us = get_le<std::uint64_t>(p.data() + 16);
  h.block_count = get_le<std::uint32_t>(p.data() + 24);
  h.block_list_len = get_le<std::uint32_t>(p.data() + 28);
  if (h.version == 0) return bad("QFHC version 0");
  if (h.version > kMaxVersion) return std::unexpected(CodecError::unsupported_version(h.version));
  if (h.block_size != 16 && h.block_size != 32 && h.block_size != 64)
    return bad("block size " + std::to_string(h.block_size));
  if (h.quality > 3) return bad("quality " + std::to_string(h.quality));
  if (h.band_count < 1) return bad("no bands");
  if (h.width == 0 || h.height == 0) return bad("empty frame");
  if (std::uint64_t{h.width} * h.height > kMaxPixels)
    return bad(std::to_string(h.width) + "\u00d7" + std::to_string(h.height) + " is too large");
  return h;
}

void put_varint(std::vector<std::uint8_t>& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void write_block_list(std::vector<std::uint8_t>& out, std::span<const std::uint32_t> blocks) {
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < blocks.size();) {
    std::size_t j = i + 1;
    while (j < blocks.size() && blocks[j] == blocks[j - 1] + 1) ++j;
    put_varint(out, blocks[i] - next);
    put_varint(out, static_cast<std::uint32_t>(j - i));
    next = blocks[j - 1] + 1;
    i = j;
  }
}

void write_band_record(std::vector<std::uint8_t>& out, std::uint8_t compression,
                       std::uint32_t block_count, std::uint32_t raw_size,
                       std::span<const std::uint8_t> payload) {
  out.push_back(compression);
  put_le(out, block_count);
  put_le(out, raw_size);
  put_le(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

std::expected<void, CodecError> read_layout(std::span<const std::uint8_t> p, const PacketHeader& h,
                                            const Geometry& g, PacketLayout& out) {
  out.blocks.clear();
  out.bands.clear();
  if (kHeaderSize + std::uint64_t{h.block_list_len} > p.size()) return bad("block list ends early");
  const auto list = p.subspan(kHeaderSize, h.block_list_len);
  const std::uint64_t total = g.blocks();
  out.blocks.reserve(std::min<std::uint64_t>(h.block_count, total));
  std::size_t pos = 0;
  std::uint64_t next = 0;
  while (out.blocks.size() < h.block_count) {
    auto gap = read_varint(list, pos);
    if (!gap) return std::unexpected(gap.error());
    auto run = read_varint(list, pos);
    if (!run) return std::unexpected(run.error());
    const std::uint64_t start = next + *gap;
    if (start > 0xffffffffull || start + *run > 0xffffffffull) return bad("block index overflow");
    if (*run == 0 || out.blocks.size() + *run > h.block_count || start + *run > total)
      return bad("block list does not fit the frame");
    for (std::uint64_t b = start; b < start + *run; ++b)
      out.blocks.push_back(static_cast<std::uint32_t>(b));
    next = start + *run;
  }
  if (pos != list.size()) return bad("trailing bytes after the block list");

  std::size_t at = kHeaderSize + h.block_list_len;
  std::size_t consumed = 0;
  const std::uint64_t per_block = std::uint64_t{h.block_size} * h.block_size * 3 + 767;
  for (unsigned i = 0; i < h.band_count; ++i) {
    if (p.size() - at < kBandHeaderSize) return bad("band header ends early");
    BandRecord band;
    band.compression = p[at];
    const auto count = get_le<std::uint32_t>(p.data() + at + 1);
    band.raw_size = get_le<std::uint32_t>(p.data() + at + 5);
    const auto len = get_le<std::uint32_t>(p.data() + at + 9);
    if (band.compression > 2) return bad("band compression " + std::to_string(band.compression));
    if (p.size() - at - kBandHeaderSize < len) return bad("band data ends early");
    if (count == 0 || consumed + count > out.blocks.size())
      return bad("band does not match the block list");
    band.first = consumed;
    band.count = count;
    band.first_row = out.blocks[consumed] / g.columns;
    band.last_row = out.blocks[consumed + count - 1] / g.columns;
    if (!out.bands.empty() && band.first_row <= out.bands.back().last_row)
      return bad("bands overlap");
    if (band.raw_size > count * per_block) return bad("band claims too many bytes");
    band.payload = p.subspan(at + kBandHeaderSize, len);
    out.bands.push_back(band);
    consumed += count;
    at += kBandHeaderSize + len;
  }
  if (consumed != out.blocks.size()) return bad("blocks not covered by any band");
  if (at != p.size()) return bad("trailing bytes");
  return {};
}

}  // namespace qfh::codec
