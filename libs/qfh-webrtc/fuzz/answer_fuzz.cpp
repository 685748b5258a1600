// Feeds arbitrary text to the SDP answer reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qfh/webrtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = qfh::webrtc::parse_answer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (a) {
    for (const auto& c : a->codecs) (void)qfh::webrtc::codec_matches(c, c);
  }
  return 0;
}
