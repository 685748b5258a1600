// Feeds arbitrary plaintexts to the payload decoder. Every decoded payload must encode and
// decode back to itself; every refusal must be a serialization fault.
#include <cstdint>
#include <cstdlib>

#include "qfh/transport/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh::transport;
  auto decoded = decode_payload({data, size});
  if (!decoded) {
    if (decoded.error().kind != TransportError::Kind::Protocol ||
        decoded.error().framing_error.kind != FramingError::Kind::Serialization) {
      std::abort();
    }
    return 0;
  }
  qfh::base::Bytes again;
  encode_payload(*decoded, again);
  if (again.size() > size) std::abort();  // the shortest form is never longer than the input
  auto twice = decode_payload(again);
  if (!twice || !(*twice == *decoded)) std::abort();
  return 0;
}
