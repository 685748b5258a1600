// Feeds arbitrary bytes to the STUN reader and both checks.
#include <cstddef>
#include <cstdint>

#include "qfh/webrtc/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qfh::webrtc::ByteView d(data, size);
  auto m = qfh::webrtc::decode_stun(d);
  if (m) {
    (void)qfh::webrtc::verify_integrity(d, *m, "password");
    (void)qfh::webrtc::verify_fingerprint(d, *m);
    (void)m->message.xor_address();
    (void)m->message.error_code();
    (void)qfh::webrtc::encode_stun(m->message, "password", true);
  }
  return 0;
}
