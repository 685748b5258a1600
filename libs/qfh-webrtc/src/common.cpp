#include "qfh/webrtc/common.hpp"

namespace qfh::webrtc {

std::string to_string(const Endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace qfh::webrtc
