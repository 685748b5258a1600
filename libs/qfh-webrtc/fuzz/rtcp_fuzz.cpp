// Feeds arbitrary bytes to the RTCP compound reader.
#include <cstddef>
#include <cstdint>

#include "qfh/webrtc/rtcp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qfh::webrtc::parse_rtcp(qfh::webrtc::ByteView(data, size));
  return 0;
}
