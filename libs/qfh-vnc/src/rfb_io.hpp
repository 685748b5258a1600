// Unbuffered reads and writes on the connection's stream, for the handshake, the security
// types and the writer (which sends each message whole, then flushes).
#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "qfh/vnc/client.hpp"

namespace qfh::vnc {

template <class T>
using Result = std::expected<T, VncError>;
using Status = std::expected<void, VncError>;

base::Task<Status> read_exact(ByteStream& s, std::span<std::uint8_t> out);
base::Task<Status> write_all(ByteStream& s, base::ByteView data, bool flush = true);
base::Task<Result<std::uint8_t>> read_u8(ByteStream& s);
base::Task<Result<std::uint32_t>> read_u32(ByteStream& s);
// A u32 length, then that many Latin-1 bytes (at most kMaxRfbString), as UTF-8.
base::Task<Result<std::string>> read_rfb_string(ByteStream& s);

}  // namespace qfh::vnc
