// The activity log file: reading it line by line, repairing a torn tail, appending entries
// and setting a broken file aside.
#include "qfh/audit/audit.hpp"

#include "line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/os_error.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::audit {

namespace {

namespace fs = std::filesystem;

using qfh::base::os_error;

// ---- files ----

std::expected<void, std::error_code> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void drop_carriage_return(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Parses and chains one line against `state`; the error is only whether it failed.
bool line_fits(const std::string& line, const AuditChainState& state, AuditHash& hash_out) {
  auto entry = parse_audit_entry(line);
  if (!entry || !check_audit_line(state, *entry)) return false;
  hash_out = entry->hash;
  return true;
}

// Cuts a torn last line (no line feed, unreadable or not chaining) back to the end of the
// last good line. A last line that is sound but lacks its line feed gets one, so that the
// next appended entry starts on a line of its own.
std::expected<void, AuditError> repair_torn_tail(const fs::path& path) {
  std::uint64_t good_end = 0;
  bool cut = false;
  bool add_newline = false;
  {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(AuditError::io(os_error()));
    }
    AuditLineReader reader(in.get());
    AuditChainState state;
    std::string line;
    for (;;) {
      auto r = reader.next(line);
      if (r.status != AuditLineReader::Status::Line) break;  // end, or a read error: no change
      drop_carriage_return(line);
      AuditHash hash{};
      bool fits = line_fits(line, state, hash);
      if (r.ended_with_newline) {
        if (!fits) break;  // a bad line inside the file is for verification to report
        state.seq += 1;
        state.prev_hash = hash;
        good_end = reader.consumed();
        continue;
      }
      if (fits)
        add_newline = true;
      else
        cut = true;
      break;
    }
  }
  if (cut) {
    Fd out(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (out.get() < 0 || ::ftruncate(out.get(), static_cast<off_t>(good_end)) != 0 ||
        ::fsync(out.get()) != 0)
      return std::unexpected(AuditError::io(os_error()));
  } else if (add_newline) {
    Fd out(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (out.get() < 0) return std::unexpected(AuditError::io(os_error()));
    if (auto w = write_all(out.get(), "\n"); !w) return std::unexpected(AuditError::io(w.error()));
    if (::fsync(out.get()) != 0) return std::unexpected(AuditError::io(os_error()));
  }
  return {};
}

}  // namespace

AuditLineReader::Result AuditLineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    if (pos_ == end_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return {Status::Error, false, os_error()};
      if (n == 0) {
        if (line.empty()) return {Status::End, false, {}};
        return {Status::Line, false, {}};
      }
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const char* start = buffer_.data() + pos_;
    const std::size_t avail = end_ - pos_;
    if (const void* lf = std::memchr(start, '\n', avail)) {
      std::size_t len = static_cast<const char*>(lf) - start;
      line.append(start, len);
      pos_ += len + 1;
      consumed_ += len + 1;
      return {Status::Line, true, {}};
    }
    line.append(start, avail);
    pos_ = end_;
    consumed_ += avail;
    // Checked once per buffer without a line feed, so a line may pass the limit by less than
    // one buffer before it is refused.
    if (line.size() > kAuditMaxLine) return {Status::TooLong, false, {}};
  }
}

// ---- AuditLog ----

AuditLog::AuditLog(AuditLog&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      entries_(std::move(o.entries_)),
      total_(std::exchange(o.total_, 0)),
      last_hash_(std::exchange(o.last_hash_, AuditHash{})),
      anchor_(std::exchange(o.anchor_, AuditHash{})),
      windowed_(std::exchange(o.windowed_, false)) {
  o.entries_.clear();
}

AuditLog& AuditLog::operator=(AuditLog&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    entries_ = std::move(o.entries_);
    o.entries_.clear();
    total_ = std::exchange(o.total_, 0);
    last_hash_ = std::exchange(o.last_hash_, AuditHash{});
    anchor_ = std::exchange(o.anchor_, AuditHash{});
    windowed_ = std::exchange(o.windowed_, false);
  }
  return *this;
}

AuditLog::~AuditLog() {
  if (fd_ >= 0) ::close(fd_);
}

void AuditLog::hold(AuditEntry entry) {
  if (entries_.empty()) anchor_ = entry.prev_hash;
  total_ = entry.seq + 1;
  last_hash_ = entry.hash;
  entries_.push_back(std::move(entry));
  if (windowed_ && entries_.size() > kAuditWindowMax) {
    entries_.erase(entries_.begin(),
                   entries_.end() - static_cast<std::ptrdiff_t>(kAuditWindowKeep));
    anchor_ = entries_.front().prev_hash;
  }
}

std::expected<AuditLog, AuditError> open_audit_log(const std::filesystem::path& path) {
  AuditLog log;
  log.windowed_ = true;
  {
    Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0 && errno != ENOENT) return std::unexpected(AuditError::io(os_error()));
    if (in.get() >= 0) {
      AuditLineReader reader(in.get());
      std::string line;
      std::uint64_t number = 0;
      for (;;) {
        auto r = reader.next(line);
        if (r.status == AuditLineReader::Status::End) break;
        if (r.status == AuditLineReader::Status::Error)
          return std::unexpected(AuditError::io(r.error));
        ++number;
        if (r.status == AuditLineReader::Status::TooLong)
          return std::unexpected(AuditError::file_integrity(
              number, "entry exceeds " + std::to_string(kAuditMaxLine) + " bytes"));
        drop_carriage_return(line);
        auto entry = parse_audit_entry(line);
        if (!entry)
          return std::unexpected(
              AuditError::file_integrity(number, "unreadable entry (" + entry.error() + ")"));
        if (auto ok = check_audit_line({log.total_, log.last_hash_}, *entry); !ok)
          return std::unexpected(AuditError::file_integrity(number, std::string(ok.error())));
        log.hold(std::move(*entry));
      }
    }
  }
  if (path.has_parent_path()) {
    if (auto made = qfh::base::create_folders(path.parent_path()); !made)
      return std::unexpected(AuditError::io(made.error()));
  }
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, qfh::base::kPrivateFileMode);
  if (fd < 0) return std::unexpected(AuditError::io(os_error()));
  log.fd_ = fd;
  return log;
}

std::expected<void, AuditError> append_audit_entry(AuditLog& log, AuditEvent event) {
  // Texts that are not UTF-8 are refused before anything is cut.
  if (auto compact = audit_event_compact(event); !compact) return std::unexpected(compact.error());
  if (auto fits = fit_reader_limit(event); !fits) return std::unexpected(fits.error());
  const AuditTime now = audit_now_ms();
  const std::uint64_t seq = log.total_;
  const AuditHash prev = log.last_hash_;
  auto hash = entry_hash(seq, now, event, prev);
  if (!hash) return std::unexpected(hash.error());
  AuditEntry entry{seq, now, std::move(event), prev, *hash};
  if (log.fd_ >= 0) {
    auto line = audit_entry_json(entry);
    if (!line) return std::unexpected(line.error());
    line->push_back('\n');
    if (auto w = write_all(log.fd_, *line); !w) return std::unexpected(AuditError::io(w.error()));
    // Each entry reaches the disk before the next one is accepted.
    if (::fdatasync(log.fd_) != 0) return std::unexpected(AuditError::io(os_error()));
  }
  log.hold(std::move(entry));
  return {};
}

std::error_code rename_without_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return os_error();
  // A file system without the no-replace rename: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return os_error();
  if (::unlink(from.c_str()) != 0) {
    std::error_code ec = os_error();
    ::unlink(to.c_str());
    return ec;
  }
  return {};
}

std::uint64_t audit_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<AuditLog, AuditError> load_activity_log(const std::filesystem::path& path) {
  return load_activity_log(path, audit_now_ms());
}

std::expected<AuditLog, AuditError> load_activity_log(const std::filesystem::path& path,
                                                      std::uint64_t set_aside_ms) {
  if (auto repaired = repair_torn_tail(path); !repaired) return std::unexpected(repaired.error());
  auto opened = open_audit_log(path);
  if (opened || opened.error().kind != AuditError::Kind::FileIntegrity) return opened;
  const AuditError broken = opened.error();

  // Set the file aside under a name nobody holds yet; an earlier set-aside file stays.
  const std::string base = path.native() + ".broken-" + std::to_string(set_aside_ms);
  constexpr int kNameAttempts = 1000;
  fs::path aside;
  std::error_code ec;
  for (int n = 0; n < kNameAttempts; ++n) {
    aside = n == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(n));
    ec = rename_without_replacing(path, aside);
    if (ec != std::errc::file_exists) break;
  }
  if (ec) return std::unexpected(AuditError::io(ec));

  auto fresh = open_audit_log(path);
  if (!fresh) return std::unexpected(fresh.error());
  AuditEvent reset{AuditEvent::AuditLogReset{
      "line " + std::to_string(broken.line) + ": " + broken.text, aside.native()}};
  if (auto appended = append_audit_entry(*fresh, std::move(reset)); !appended)
    return std::unexpected(appended.error());
  return fresh;
}

}  // namespace qfh::audit
