#include "qfh/webrtc/peer.hpp"

namespace qfh::webrtc {

std::string WebRtcError::display() const {
  switch (kind) {
    case Kind::Socket:
      return "socket: " + text;
    case Kind::Rtc:
      return "webrtc: " + text;
    case Kind::Ice:
      return "ice: " + text;
    case Kind::Sdp:
      return "sdp: " + text;
    case Kind::SessionEnded:
      return "the session ended";
  }
  return "the session ended";
}

std::string format_webrtc_error(const WebRtcError& e) { return e.display(); }

base::Task<void> WebRtcPeerHandle::stop() {
  if (signals) signals->close();
  auto task_handle = std::move(task);
  co_await task_handle.join();
  signals.reset();
  state.reset();
}

}  // namespace qfh::webrtc
