#include "transfers/local_list.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "qfh/base/fs.hpp"
#include "qfh/session/shared_folder.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/winrm/http.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

namespace {

// Names that are no UTF-8 show U+FFFD in place of each bad byte.
std::string path_text(const fs::path& path) { return winrm::utf8_lossy(path.native()); }

std::uint64_t unix_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Decodes the octal escapes (\040 for a space, ...) of a mount table's fields.
std::string mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(field[i + 1]) && digit(field[i + 2]) && digit(field[i + 3])) {
        out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                 (field[i + 3] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool strictly_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return p != path.end();
}

std::string read_mount_table() {
  auto bytes = base::read_file("/proc/self/mounts");
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// The absolute form of `text`: relative to the current folder, "." and ".." resolved by name
// alone, no trailing separator.
std::expected<fs::path, std::string> absolute_path(std::string_view text) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(text)), ec);
  if (ec) return std::unexpected(std::string(text) + ": " + base::error_text(ec));
  std::string normal = abs.lexically_normal().native();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return fs::path(std::move(normal));
}

}  // namespace

base::Json serialize_local_listing(const LocalListing& listing) {
  base::Json out = base::Json::object();
  out["path"] = listing.path;
  out["parent"] = listing.parent ? base::Json(*listing.parent) : base::Json(nullptr);
  base::Json entries = base::Json::array();
  for (const auto& e : listing.entries) {
    base::Json item = base::Json::object();
    item["name"] = e.name;
    item["path"] = e.path;
    item["is_dir"] = e.is_dir;
    item["size"] = e.size;
    item["modified"] = e.modified;
    entries.push_back(std::move(item));
  }
  out["entries"] = std::move(entries);
  return out;
}

std::optional<LocalEntry> probe_drive(const fs::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::string text = path_text(root);
  return LocalEntry{text, text, true, 0, 0};
}

std::vector<fs::path> drive_roots(std::string_view mount_table,
                                  const std::vector<fs::path>& bases) {
  std::vector<fs::path> mounts;
  std::istringstream lines{std::string(mount_table)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string device, where;
    if (!(fields >> device >> where)) continue;
    fs::path point = fs::path(mount_field(where)).lexically_normal();
    if (!point.is_absolute()) continue;
    if (std::any_of(bases.begin(), bases.end(),
                    [&](const fs::path& b) { return strictly_inside(point, b); }))
      mounts.push_back(std::move(point));
  }
  std::sort(mounts.begin(), mounts.end());
  mounts.erase(std::unique(mounts.begin(), mounts.end()), mounts.end());
  mounts.insert(mounts.begin(), fs::path("/"));
  return mounts;
}

std::vector<fs::path> default_drive_bases() {
  std::vector<fs::path> bases;
  std::string user;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr)
    user = found->pw_name;
  if (!user.empty() && user.find('/') == std::string::npos) {
    bases.push_back(fs::path("/media") / user);
    bases.push_back(fs::path("/run/media") / user);
  }
  bases.emplace_back("/mnt");
  return bases;
}

LocalListing list_drives(const std::vector<fs::path>& roots) {
  LocalListing out{std::string(kDrivesPath), std::nullopt, {}};
  for (const auto& root : roots)
    if (auto entry = probe_drive(root)) out.entries.push_back(std::move(*entry));
  return out;
}

std::expected<LocalListing, std::string> list_folder_blocking(std::string_view text) {
  auto abs = absolute_path(text);
  if (!abs) return std::unexpected(abs.error());
  const std::string abs_text = path_text(*abs);
  int fd = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(abs_text + ": " + base::error_text(base::os_error(errno)));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    int error = errno;
    ::close(fd);
    return std::unexpected(abs_text + ": " + base::error_text(base::os_error(error)));
  }

  std::vector<std::pair<std::string, LocalEntry>> keyed;  // (lower-cased name, entry)
  // The cap counts listed entries only: devices, pipes and sockets skipped below leave room.
  while (keyed.size() < kLocalListMaxEntries) {
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    LocalEntry entry;
    struct stat st {};
    bool is_dir = false;
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0) {
      // A link whose target could be read counts as its target.
      is_dir = S_ISDIR(st.st_mode);
      if (!is_dir && !S_ISREG(st.st_mode)) continue;  // devices, pipes and sockets are never listed
      entry.size = is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      entry.modified = unix_seconds(st);
    } else if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A link whose target is gone is listed as a file of its own, with nothing in it.
      is_dir = S_ISDIR(st.st_mode);
      entry.size = is_dir || S_ISLNK(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
      entry.modified = unix_seconds(st);
    } else {
      is_dir = e->d_type == DT_DIR;  // vanished meanwhile: what the enumeration said
    }
    entry.is_dir = is_dir;
    entry.name = winrm::utf8_lossy(raw);
    entry.path = path_text(*abs / fs::path(std::string(raw)));
    std::string key = session::listing_lower_case(entry.name);
    keyed.emplace_back(std::move(key), std::move(entry));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;  // unsigned bytes; a prefix sorts first
  });

  LocalListing out;
  out.path = abs_text;
  out.parent = *abs == abs->root_path() ? std::string(kDrivesPath) : path_text(abs->parent_path());
  out.entries.reserve(keyed.size());
  for (auto& [key, entry] : keyed) out.entries.push_back(std::move(entry));
  return out;
}

base::Task<std::expected<LocalListing, std::string>> local_list(base::Runtime& runtime,
                                                                std::string path) {
  std::string text(transport::trim_unicode_space(path));
  if (text == kDrivesPath)
    co_return list_drives(drive_roots(read_mount_table(), default_drive_bases()));
  if (text.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0' || !fs::path(home).is_absolute())
      co_return std::unexpected(std::string(base::kUnknownPathText));
    text = home;
  }
  auto work = [text]() -> std::expected<LocalListing, std::string> {
    try {
      return list_folder_blocking(text);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  co_return co_await base::run_blocking(runtime.blocking_pool(), std::move(work));
}

}  // namespace qfh::app
