#include "qfh/files/incoming.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "incoming_parts.hpp"

// The sweep of abandoned part files below a receive folder.
namespace qfh::files {

namespace fs = std::filesystem;
using detail::Fd;

namespace {

bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !text.empty();
}

// The part name of an offer that cannot be resumed: ".qfh-", the transfer id as 8 hex digits,
// "-", 16 random hex digits, ".part". Nothing continues such a part, so one left behind (by a
// crash) is only ever debris of this program.
bool is_random_part_name(std::string_view name) {
  constexpr std::string_view head = ".qfh-", tail = ".part";
  if (name.size() != head.size() + 8 + 1 + 16 + tail.size()) return false;
  if (!name.starts_with(head) || !name.ends_with(tail)) return false;
  std::string_view middle = name.substr(head.size(), 8 + 1 + 16);
  return middle[8] == '-' && is_lower_hex(middle.substr(0, 8)) && is_lower_hex(middle.substr(9));
}

void sweep_dir(int dirfd, int depth, std::chrono::system_clock::time_point now,
               const IncomingLimits& limits) {
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  struct stat self {};
  if (::fstat(dirfd, &self) != 0) {
    ::closedir(d);
    return;
  }
  const auto cutoff = now - limits.stale_part_age;
  const auto random_cutoff = now - limits.stale_random_part_age;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= limits.max_sweep_depth) continue;
      Fd sub(::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) sweep_dir(sub.get(), depth + 1, now, limits);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const bool resumable = name.starts_with(".qfh-resume-");
    if (!resumable && !is_random_part_name(name)) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) continue;  // a time in the future is left alone
    if (mtime <= (resumable ? cutoff : random_cutoff))
      detail::unlink_unused_part(dirfd, {self.st_dev, self.st_ino, e->d_name});
  }
  ::closedir(d);
}

}  // namespace

void sweep_stale_resume_files(const fs::path& folder, int depth,
                              std::chrono::system_clock::time_point now,
                              const IncomingLimits& limits) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  sweep_dir(dir.get(), depth, now, limits);
}

}  // namespace qfh::files
