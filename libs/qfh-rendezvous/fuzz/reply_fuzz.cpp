// Feeds arbitrary plaintexts to the relay reply decoder. Every decoded reply must encode and
// decode back to itself; every refusal must be a serialization fault.
#include <cstdint>
#include <cstdlib>

#include "qfh/rendezvous/relay_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh::rendezvous;
  using qfh::transport::FramingError;
  auto decoded = decode_relay_reply({data, size});
  if (!decoded) {
    if (decoded.error().kind != TransportError::Kind::Protocol ||
        decoded.error().framing_error.kind != FramingError::Kind::Serialization) {
      std::abort();
    }
    return 0;
  }
  qfh::base::Bytes again;
  encode_relay_reply(*decoded, again);
  if (again.size() > size) std::abort();
  auto twice = decode_relay_reply(again);
  if (!twice || !(*twice == *decoded)) std::abort();
  return 0;
}
