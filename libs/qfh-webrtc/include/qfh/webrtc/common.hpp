// Types every module of the WebRTC stack shares: the caller's time and UDP endpoints.
#pragma once
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace qfh::webrtc {

// Monotonic time handed in by the caller; the stack never reads a clock itself.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Endpoint = boost::asio::ip::udp::endpoint;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// "1.2.3.4:5" or "[::1]:5".
std::string to_string(const Endpoint& ep);

}  // namespace qfh::webrtc
