#include "state/identity_store.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/file_read.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::app {

namespace fs = std::filesystem;
using base::SecretBytes;

namespace {

std::atomic<std::uint64_t> g_temp_counter{0};

std::expected<SecretBytes, std::string> use_existing(const fs::path& file,
                                                     const IdentityKeys& keys) {
  auto stored = base::read_secret_file(file);
  if (!stored) return std::unexpected(base::error_text(stored.error()));
  if (auto ok = keys.check(stored->view()); !ok) return std::unexpected(ok.error());
  return std::move(*stored);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

fs::path temporary_name(const fs::path& file) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  fs::path tmp = file;
  tmp += "." + std::to_string(::getpid()) + "." + std::to_string(ns) + "." +
         std::to_string(g_temp_counter.fetch_add(1)) + ".tmp";
  return tmp;
}

// Writes `content` to a new file that nobody else can have opened: exclusive, 0600, on disk.
std::expected<void, int> write_new_file(const fs::path& path, base::ByteView content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  base::kPrivateFileMode);
  if (fd < 0) return std::unexpected(errno);
  // The umask may have taken bits away; the file is exactly 0600.
  if (::fchmod(fd, base::kPrivateFileMode) != 0 || !write_all(fd, content.data(), content.size()) ||
      ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return {};
}

bool name_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<SecretBytes, std::string> create_identity_file(const fs::path& file,
                                                             const IdentityKeys& keys) {
  if (auto r = base::create_folders(file.parent_path(), base::kPrivateFolderMode); !r)
    return std::unexpected(base::error_text(r.error()));
  SecretBytes generated = keys.generate();
  fs::path tmp = temporary_name(file);
  if (auto r = write_new_file(tmp, generated.view()); !r)
    return std::unexpected(base::error_text(base::os_error(r.error())));

  // A hard link never replaces an existing file, so of several instances exactly one wins and
  // the others see "already exists"; the file appears only with its whole content.
  bool someone_else_won = false;
  std::string failure;
  if (::link(tmp.c_str(), file.c_str()) != 0) {
    int err = errno;
    if (err == EEXIST || name_exists(file)) {
      someone_else_won = true;
    } else if (::rename(tmp.c_str(), file.c_str()) != 0) {
      failure =
          base::error_text(base::os_error(errno));  // file systems without hard links end up here
    }
  }
  (void)::unlink(tmp.c_str());
  if (!failure.empty()) return std::unexpected(failure);
  if (someone_else_won) return use_existing(file, keys);
  return generated;
}

LoadedIdentity load_or_create_identity(const fs::path& file, const IdentityKeys& keys) {
  LoadedIdentity out;
  std::expected<SecretBytes, std::string> result;
  auto stored = base::read_secret_file(file);
  if (stored) {
    if (auto ok = keys.check(stored->view()); ok)
      result = std::move(*stored);
    else
      result = std::unexpected(ok.error());
  } else if (stored.error() == std::errc::no_such_file_or_directory) {
    result = create_identity_file(file, keys);
  } else {
    result = std::unexpected(base::error_text(stored.error()));
  }
  if (result) {
    out.stored = std::move(*result);
    out.persistent = true;
    return out;
  }
  out.warning = "warning: cannot use identity at " + file.string() + ": " + result.error() +
                "; using a temporary one";
  out.stored = keys.generate();
  return out;
}

}  // namespace qfh::app
