#include "qfh/base/file_read.hpp"
#include "qfh/base/os_error.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qfh::base {

namespace fs = std::filesystem;

namespace {

class FileReadCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "file read"; }
  std::string message(int value) const override {
    switch (static_cast<FileReadError>(value)) {
      case FileReadError::not_regular:
        return "not a regular file";
      case FileReadError::too_large:
        return "file too large";
      case FileReadError::changed:
        return "the file changed while it was read";
    }
    return "unknown file read error";
  }
};

struct OpenFile {
  int fd = -1;
  std::size_t size = 0;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// O_NONBLOCK: a named pipe without a writer opens at once instead of waiting for one, and is
// then refused by the type check before any read.
std::expected<void, std::error_code> open_regular(const fs::path& path,
                                                  const FileReadOptions& options, OpenFile& file) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.follow_links ? 0 : O_NOFOLLOW);
  file.fd = ::open(path.c_str(), flags);
  if (file.fd < 0) return std::unexpected(os_error());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileReadError::not_regular));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > options.limit)
    return std::unexpected(make_error_code(FileReadError::too_large));
  file.size = static_cast<std::size_t>(st.st_size);
  return {};
}

// Fills `buffer` exactly and then expects the end of the file.
std::expected<void, std::error_code> read_exactly(int fd, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  for (;;) {
    std::uint8_t probe = 0;
    bool probing = got == buffer.size();
    ssize_t n =
        probing ? ::read(fd, &probe, 1) : ::read(fd, buffer.data() + got, buffer.size() - got);
    secure_wipe(&probe, sizeof probe);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0 && probing) return {};
    if (n == 0 || probing) return std::unexpected(make_error_code(FileReadError::changed));
    got += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::error_code make_error_code(FileReadError e) {
  static const FileReadCategory category;
  return {static_cast<int>(e), category};
}

std::expected<Bytes, std::error_code> read_regular_file(const fs::path& path,
                                                        FileReadOptions options) {
  OpenFile file;
  if (auto r = open_regular(path, options, file); !r) return std::unexpected(r.error());
  Bytes out(file.size);
  if (auto r = read_exactly(file.fd, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<SecretBytes, std::error_code> read_secret_file(const fs::path& path,
                                                             FileReadOptions options) {
  OpenFile file;
  if (auto r = open_regular(path, options, file); !r) return std::unexpected(r.error());
  SecretBytes out(file.size);
  if (auto r = read_exactly(file.fd, out.span()); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace qfh::base
