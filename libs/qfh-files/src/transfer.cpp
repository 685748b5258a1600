#include "qfh/files/transfer.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "qfh/base/utf8.hpp"

#include "qfh/base/fs.hpp"

namespace qfh::files {

TransferError TransferError::io(const std::error_code& ec) {
  return io_text(qfh::base::error_text(ec));
}
TransferError TransferError::io_text(std::string text) {
  TransferError e;
  e.kind = Kind::Io;
  e.text = std::move(text);
  return e;
}
TransferError TransferError::from_transport(qfh::transport::TransportError t) {
  TransferError e;
  e.kind = Kind::Transport;
  e.transport = std::move(t);
  return e;
}
TransferError TransferError::too_large(std::uint64_t size, std::uint64_t max) {
  TransferError e;
  e.kind = Kind::TooLarge;
  e.size = size;
  e.max = max;
  return e;
}
TransferError TransferError::of(Kind kind) {
  TransferError e;
  e.kind = kind;
  return e;
}
TransferError TransferError::rejected(std::string reason) {
  TransferError e;
  e.kind = Kind::Rejected;
  e.text = std::move(reason);
  return e;
}
TransferError TransferError::peer_failed(std::string reason) {
  TransferError e;
  e.kind = Kind::PeerFailed;
  e.text = std::move(reason);
  return e;
}

TransferError TransferError::disk(std::string_view name, const std::error_code& ec) {
  TransferError e;
  e.kind = Kind::Disk;
  e.text = "the disk reported an error while writing " + std::string(name) + ": " +
           qfh::base::error_text(ec);
  return e;
}

TransferError TransferError::disk_full(std::string_view name, std::uint64_t stored) {
  TransferError e;
  e.kind = Kind::DiskFull;
  e.text = "the disk filled up while writing " + std::string(name) + " (" + std::to_string(stored) +
           " bytes were stored); what arrived was deleted to give the " + "space back";
  return e;
}

TransferError TransferError::disk_write(std::string_view name, const std::error_code& ec, int fd) {
  if (ec.value() != ENOSPC && ec.value() != EDQUOT) return disk(name, ec);
  struct stat st {};
  const std::uint64_t stored = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return disk_full(name, stored);
}

std::string TransferError::display() const {
  switch (kind) {
    case Kind::Io:
      return "io error: " + text;
    case Kind::Transport:
      return transport.display();
    case Kind::TooLarge:
      return "file exceeds maximum size: " + std::to_string(size) + " > " + std::to_string(max);
    case Kind::UnsafeName:
      return "unusable or unsafe file name";
    case Kind::NotAFile:
      return "not a regular file";
    case Kind::ChangedWhileSending:
      return "the file changed while it was being sent";
    case Kind::Rejected:
      return "peer rejected the transfer: " + text;
    case Kind::PeerFailed:
      return "peer reported the transfer failed: " + text;
    case Kind::Protocol:
      return "protocol violation during transfer";
    case Kind::SizeMismatch:
      return "received size did not match the offer";
    case Kind::HashMismatch:
      return "content hash did not match";
    case Kind::Timeout:
      return "timed out waiting for the peer";
    case Kind::Disk:
    case Kind::DiskFull:
      return text;
  }
  return "protocol violation during transfer";
}

std::string format_transfer_error(const TransferError& error) { return error.display(); }

std::string sha256_hex(const Digest32& digest) { return qfh::base::to_hex(digest); }

bool is_valid_utf8(std::string_view text) { return base::is_utf8(text); }

}  // namespace qfh::files
