// Feeds arbitrary text to the candidate line reader, and what parses back through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qfh/webrtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c =
      qfh::webrtc::parse_candidate(std::string_view(reinterpret_cast<const char*>(data), size));
  if (c) {
    auto again = qfh::webrtc::parse_candidate(qfh::webrtc::format_candidate(*c));
    if (!again || again->address != c->address) std::abort();
  }
  return 0;
}
