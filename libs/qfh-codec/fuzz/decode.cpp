// Feeds a chain of QFHC packets to one decoder. Input: packets back to back, each behind a
// little-endian u16 length (a length past the end takes the rest).
#include <cstddef>
#include <cstdint>
#include <span>

#include "qfh/codec/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qfh::codec::QfhcDecoder decoder(2);
  std::span<const std::uint8_t> rest(data, size);
  for (int i = 0; i < 8 && rest.size() >= 2; ++i) {
    const std::size_t len =
        std::min<std::size_t>(rest[0] | std::size_t{rest[1]} << 8, rest.size() - 2);
    auto result = decoder.decode_packet(rest.subspan(2, len));
    if (result) {
      // Every reported rectangle lies inside the picture.
      for (const auto& r : result->changed)
        if (r.x + r.w > decoder.width() || r.y + r.h > decoder.height()) __builtin_trap();
    }
    rest = rest.subspan(2 + len);
  }
  return 0;
}
