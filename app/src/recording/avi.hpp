// The AVI file of a recording drawn by the back-end: one MJPEG video stream at 10 pictures a
// second, a fixed 224-byte header written with the first picture, one chunk per 100 ms slot
// (empty chunks repeat the previous picture) and the index appended when the recording stops.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "recording/recording_file.hpp"

namespace qfh::app {

inline constexpr std::uint64_t kAviHeaderSize = 224;
inline constexpr std::uint64_t kAviMoviOffset = 220;  // where chunk offsets count from
inline constexpr std::uint32_t kAviFrameRate = 10;
inline constexpr std::uint64_t kAviSlotMs = 1000 / kAviFrameRate;
inline constexpr int kAviJpegQuality = 75;
// The default limit of a recording's file; the check counts 16 bytes per chunk about to be
// written on top of the JPEG and the size so far.
inline constexpr std::uint64_t kAviSizeLimit = 1'900'000'000;

struct AviIndexEntry {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct AviWriter {
  RecordingFile file;
  std::vector<AviIndexEntry> index;
  std::uint64_t size = kAviHeaderSize;  // bytes written, also where the next chunk goes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = kAviFrameRate;
  std::uint32_t chunk_count = 0;
  std::uint32_t largest_chunk = 0;
};

// The header for pictures of this size, with every count still 0.
std::vector<std::uint8_t> avi_header_bytes(std::uint32_t width, std::uint32_t height);
// Writes the header at the start of `fd`; the error is the operating system's text.
std::expected<void, std::string> write_avi_header(int fd, std::uint32_t width,
                                                  std::uint32_t height);
// Appends one chunk (no data: an empty chunk) and its index entry.
std::expected<void, std::string> write_avi_chunk(AviWriter& w, base::ByteView data);
// A JPEG picture as a chunk; 2^32 bytes or more are refused.
std::expected<void, std::string> write_avi_frame(AviWriter& w, base::ByteView jpeg);
// Appends the index and writes the sizes and counts into the header.
std::expected<void, std::string> finish_avi(AviWriter& w);

}  // namespace qfh::app
