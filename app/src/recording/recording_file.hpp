// An open recording file, closed when dropped.
#pragma once
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>

#include "qfh/base/bytes.hpp"

namespace qfh::app {

class RecordingFile {
 public:
  RecordingFile() = default;
  explicit RecordingFile(int fd) : fd_(fd) {}
  ~RecordingFile() { close(); }
  RecordingFile(RecordingFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RecordingFile& operator=(RecordingFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor; the close's own failure is returned.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// Writes all of `data` at `offset`, retrying interrupted and short writes.
std::expected<void, std::error_code> write_all_at(int fd, base::ByteView data,
                                                  std::uint64_t offset);

}  // namespace qfh::app
