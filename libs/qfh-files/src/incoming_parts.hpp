// What the receiver's sources share: an owned descriptor, the display name of an offer and the
// candidate names a stored file may take.
#pragma once
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfh::files::detail {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The folders and the name joined by "/".
std::string join_display(const std::vector<std::string>& folders, std::string_view name);

// Candidate names for a file: the name, then "stem (n).ext" for n = 1 … 9999, the stem
// shortened (the extension kept) where the suffix would pass the longest name allowed.
std::string candidate_name(std::string_view name, int n);
inline constexpr int kMaxFreeNameTries = 9999;

// Part files a transfer holds open, by their folder and name. The sweep runs beside offers, so
// it deletes a stale part only under the lock that an opening takes before it opens one.
struct PartKey {
  unsigned long dev = 0;
  unsigned long ino = 0;
  std::string name;
  auto operator<=>(const PartKey&) const = default;
};
void use_part(const PartKey& key);
void release_part(const PartKey& key);
// Deletes `name` in `dirfd` (whose folder `key` names with it) unless a transfer holds it.
void unlink_unused_part(int dirfd, const PartKey& key);

}  // namespace qfh::files::detail
