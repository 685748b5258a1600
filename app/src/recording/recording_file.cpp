#include "recording/recording_file.hpp"
#include "qfh/base/os_error.hpp"

#include <cerrno>

#include <unistd.h>

namespace qfh::app {

std::expected<void, std::error_code> RecordingFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  // After EINTR the descriptor is gone on Linux; retrying could close another file.
  if (rc != 0 && errno != EINTR) return std::unexpected(base::os_error());
  return {};
}

std::expected<void, std::error_code> write_all_at(int fd, base::ByteView data,
                                                  std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::os_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace qfh::app
