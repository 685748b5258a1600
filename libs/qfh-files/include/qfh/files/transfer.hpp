// What both halves of file transfer share: the error type and the digest text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "qfh/base/bytes.hpp"
#include "qfh/transport/error.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::files {

using qfh::transport::Digest32;
using qfh::transport::Id16;

// The largest file either side sends or accepts, whatever a caller's own limit says.
inline constexpr std::uint64_t kMaxFileSize = 1099511627776ULL;  // 1 TiB

struct TransferError {
  enum class Kind {
    Io,
    Transport,
    TooLarge,
    UnsafeName,
    NotAFile,
    ChangedWhileSending,
    Rejected,
    PeerFailed,
    Protocol,
    SizeMismatch,
    HashMismatch,
    Timeout,
    Disk,      // a write or its write-back failed: `text` is the whole display text
    DiskFull,  // the disk ran out of space (or quota): `text` is the whole display text
  };
  Kind kind = Kind::Protocol;
  std::string text;                          // Io: the system's text; Rejected/PeerFailed: reason
  qfh::transport::TransportError transport;  // Transport
  std::uint64_t size = 0;                    // TooLarge
  std::uint64_t max = 0;                     // TooLarge

  static TransferError io(const std::error_code& ec);
  static TransferError io_text(std::string text);
  static TransferError from_transport(qfh::transport::TransportError e);
  static TransferError too_large(std::uint64_t size, std::uint64_t max);
  static TransferError of(Kind kind);
  static TransferError rejected(std::string reason);
  static TransferError peer_failed(std::string reason);
  // "the disk reported an error while writing <name>: <the system's text>"
  static TransferError disk(std::string_view name, const std::error_code& ec);
  // "the disk filled up while writing <name> (<stored> bytes were stored); what arrived was
  // deleted to give the space back"
  static TransferError disk_full(std::string_view name, std::uint64_t stored);
  // disk_full when `ec` tells of no space or no quota left, with the length of the file `fd`,
  // else disk.
  static TransferError disk_write(std::string_view name, const std::error_code& ec, int fd);

  std::string display() const;
  bool operator==(const TransferError&) const = default;
};

std::string format_transfer_error(const TransferError& error);

// The 32 bytes of a digest as 64 lower-case hex digits.
std::string sha256_hex(const Digest32& digest);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace qfh::files
