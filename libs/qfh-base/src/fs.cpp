#include "qfh/base/fs.hpp"
#include "qfh/base/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qfh::base {

namespace fs = std::filesystem;

namespace {
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME, or else this user's home folder from the password database; empty when neither
// names one. Never another user's folder.
std::string home_folder() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
  return {};
}

// Writes all of `data` to `fd`, retrying interrupted and short writes.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}
// The locks of the targets being written now; an entry goes when its last holder does.
struct TargetLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<std::recursive_mutex>> by_path;
};
TargetLocks& target_locks() {
  static TargetLocks locks;
  return locks;
}

std::string target_key(const fs::path& target) {
  std::error_code ec;
  fs::path absolute = fs::absolute(target, ec);
  return (ec ? target : absolute).lexically_normal().native();
}
}  // namespace

WriteTargetLock::WriteTargetLock(const fs::path& target) {
  auto& locks = target_locks();
  {
    std::lock_guard guard(locks.mutex);
    auto& slot = locks.by_path[target_key(target)];
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::recursive_mutex>();
      slot = mutex_;
    }
  }
  mutex_->lock();
}

WriteTargetLock::~WriteTargetLock() {
  mutex_->unlock();
  auto& locks = target_locks();
  std::lock_guard guard(locks.mutex);
  mutex_.reset();
  std::erase_if(locks.by_path, [](const auto& entry) { return entry.second.expired(); });
}

std::expected<void, std::error_code> create_folders(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto r = create_folders(parent, mode);
    if (!r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && fs::is_directory(dir, ec)) return {};
    return std::unexpected(os_error(err));
  }
  // mkdir applies the umask; the folder must end up with exactly `mode`.
  ::chmod(dir.c_str(), mode);
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target, ByteView content,
                                                       mode_t mode) {
  if (auto r = create_folders(target.parent_path()); !r) return r;
  WriteTargetLock lock(target);
  fs::path tmp = target;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(os_error());
  // A stale .tmp from an earlier run may have other permissions.
  if (::fchmod(fd, mode) != 0 || !write_all(fd, content.data(), content.size()) ||
      ::fsync(fd) != 0) {
    auto ec = os_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::close(fd) != 0) {
    auto ec = os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto ec = os_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& target,
                                                       std::string_view content, mode_t mode) {
  return write_file_atomic(
      target, ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
      mode);
}

std::expected<Bytes, std::error_code> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error());
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = os_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

fs::path app_data_dir() {
  std::string appdata = env_or_empty("APPDATA");
  if (!appdata.empty()) return fs::path(appdata) / "QuillFernHarbor";
  std::string config = env_or_empty("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = home_folder();
    if (home.empty()) home = "/";
    config = (fs::path(home) / ".config").string();
  }
  return fs::path(config) / "QuillFernHarbor";
}

fs::path app_data_path(std::string_view name) { return app_data_dir() / fs::path(name); }

fs::path service_data_dir() {
  std::string program_data = env_or_empty("ProgramData");
  if (program_data.empty()) program_data = "/var/lib";
  return fs::path(program_data) / "QuillFernHarbor" / "service";
}

namespace {

// The value of `XDG_<name>_DIR="..."` in a user-dirs.dirs text: an absolute path or one
// relative to $HOME written as "$HOME/...". "$HOME" alone means the folder is switched off.
std::optional<fs::path> user_dirs_entry(const std::string& text, std::string_view xdg_name,
                                        const std::string& home) {
  const std::string key = "XDG_" + std::string(xdg_name) + "_DIR=";
  std::optional<fs::path> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    if (line.size() < 2 || line.front() != '"') continue;
    auto close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (home.empty() || rest.empty() || rest == "/") {
        found.reset();
        continue;
      }
      if (rest.front() != '/') continue;
      found = fs::path(home) / fs::path(rest.substr(1));
    } else if (value.starts_with("/")) {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

std::optional<fs::path> user_folder(std::string_view xdg_name, std::string_view fallback) {
  const std::string home = env_or_empty("HOME");
  std::string config = env_or_empty("XDG_CONFIG_HOME");
  if (config.empty() && !home.empty()) config = (fs::path(home) / ".config").string();
  if (!config.empty()) {
    if (auto text = read_file(fs::path(config) / "user-dirs.dirs")) {
      std::string content(text->begin(), text->end());
      if (auto entry = user_dirs_entry(content, xdg_name, home)) return entry;
    }
  }
  if (home.empty() || fs::path(home).is_relative()) return std::nullopt;
  return fs::path(home) / fs::path(fallback);
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace qfh::base
