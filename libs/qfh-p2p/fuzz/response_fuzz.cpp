// Feeds arbitrary datagrams to the STUN Binding response reader. The transaction id is taken
// from the datagram itself, so the reader's checks past the id are reached; a response for
// another transaction is never taken.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "qfh/p2p/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qfh::p2p;
  const qfh::base::ByteView datagram(data, size);
  StunTransactionId id{};
  if (size >= 20) std::copy(data + 8, data + 20, id.begin());
  (void)parse_stun_response(datagram, id);
  StunTransactionId other = id;
  other[0] ^= 0x01;
  if (parse_stun_response(datagram, other)) std::abort();
  return 0;
}
