// The kernel's count of bytes received on a TCP socket. Its own file: the kernel's tcp_info,
// which has the count, clashes with the C library's older copy that the socket headers bring.
#pragma once
#include <cstdint>
#include <optional>

namespace qfh::ssh {

// Bytes received so far on the connected TCP socket `fd`; nullopt when the kernel cannot tell.
std::optional<std::uint64_t> tcp_received_bytes(int fd);

}  // namespace qfh::ssh
