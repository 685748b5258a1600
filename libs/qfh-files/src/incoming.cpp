#include "qfh/files/incoming.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/os_error.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/base/utf8.hpp"
#include "qfh/base/endian.hpp"

namespace qfh::files {

namespace fs = std::filesystem;
using qfh::transport::Chunk;
using qfh::transport::ChunkKind;
using qfh::transport::msg::FileOffer;

using base::next_code_point;

namespace {

using qfh::base::os_error;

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

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Invisible and direction-changing characters that can make a name look like another.
bool is_format(char32_t c) {
  return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_reserved_device(std::string_view base) {
  std::string lower(base);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view n : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (lower == n) return true;
  for (std::string_view p : {"com", "lpt"}) {
    if (!lower.starts_with(p)) continue;
    std::string_view rest = std::string_view(lower).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

std::string join_display(const std::vector<std::string>& folders, std::string_view name) {
  std::string out;
  for (const auto& f : folders) {
    out += f;
    out += '/';
  }
  out += name;
  return out;
}

void append_u64(base::Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

// Writes all of `data`, retrying interrupted and partial writes.
std::expected<void, std::error_code> write_all(int fd, qfh::base::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Chunks written by one gathered write at most.
constexpr std::size_t kWriteBatch = 64;
// Every this many bytes written the kernel is asked to start writing them out, and the window
// before is waited for: the data goes to disk while the transfer runs, and the sync before the
// final rename finds little left to do.
constexpr std::uint64_t kWriteBehindBytes = 8u << 20;

// Writes all the buffers in order with gathered writes, retrying interrupted and partial ones.
std::expected<void, std::error_code> write_buffers(
    int fd, const std::vector<const qfh::base::Bytes*>& buffers) {
  std::vector<iovec> iov;
  iov.reserve(buffers.size());
  for (const auto* b : buffers)
    if (!b->empty()) iov.push_back({const_cast<std::uint8_t*>(b->data()), b->size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// Writes and hashes the chunks of one transfer in order, each on a thread of its own, so that
// the session reads the next chunk while this one goes to disk and into the digest. A chunk
// stays queued until both are done with it; the bytes queued are bounded, and a chunk that
// finds no room waits.
class ChunkWriter {
 public:
  ChunkWriter(int fd, base::Sha256& hasher, std::uint64_t offset, const IncomingLimits& limits)
      : fd_(fd),
        hasher_(hasher),
        offset_(offset),
        started_(offset),
        waited_(offset),
        capacity_(std::max<std::size_t>(limits.write_queue_bytes, 1)),
        before_write_(limits.before_write) {
    writing_thread_ = std::thread([this] { write_loop(); });
    try {
      hashing_thread_ = std::thread([this] { hash_loop(); });
    } catch (...) {
      stop(false);
      throw;
    }
  }
  ~ChunkWriter() { stop(false); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues one chunk's bytes, waiting for room. False once a write has failed.
  bool push(qfh::base::Bytes data) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return error_ || queued_ < capacity_; });
    if (error_) return false;
    queued_ += data.size();
    peak_ = std::max(peak_, queued_);
    queue_.push_back(std::move(data));
    work_.notify_all();
    return true;
  }
  std::optional<TransferError> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::size_t peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }
  // Writes and hashes everything queued, then ends the threads; the failure of a write, if one
  // failed.
  std::optional<TransferError> finish() {
    stop(true);
    return error_;
  }
  // Ends the threads after the step under way; what is still queued is dropped.
  void abandon() { stop(false); }

 private:
  enum class Role { Write, Hash };

  void stop(bool drain) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropping_ = dropping_ || !drain;
      work_.notify_all();
    }
    if (writing_thread_.joinable()) writing_thread_.join();
    if (hashing_thread_.joinable()) hashing_thread_.join();
  }

  // The next chunks for one role, by sequence number from `from`; none when it is to end.
  // Chunks stay in place (a deque keeps its elements where they are) until both roles pass.
  std::vector<const qfh::base::Bytes*> next_for(std::uint64_t from) {
    std::unique_lock lock(mutex_);
    work_.wait(lock, [&] {
      return dropping_ || error_ || from < front_seq_ + queue_.size() || stopping_;
    });
    std::vector<const qfh::base::Bytes*> out;
    if (dropping_ || error_) return out;
    for (std::uint64_t seq = from; seq < front_seq_ + queue_.size() && out.size() < kWriteBatch;
         ++seq)
      out.push_back(&queue_[static_cast<std::size_t>(seq - front_seq_)]);
    return out;
  }

  // Marks chunks up to `next` done for one role; frees what both roles have passed.
  void passed(Role role, std::uint64_t next) {
    std::deque<qfh::base::Bytes> freed;
    std::lock_guard lock(mutex_);
    (role == Role::Write ? written_ : hashed_) = next;
    while (!queue_.empty() && front_seq_ < std::min(written_, hashed_)) {
      queued_ -= queue_.front().size();
      freed.push_back(std::move(queue_.front()));
      queue_.pop_front();
      ++front_seq_;
    }
    room_.notify_all();
  }

  void write_loop() {
    std::uint64_t next = front_seq_;
    for (;;) {
      auto batch = next_for(next);
      if (batch.empty()) return;
      if (before_write_) before_write_();
      auto written = write_buffers(fd_, batch);
      if (!written) {
        std::lock_guard lock(mutex_);
        error_ = TransferError::io(written.error());
        room_.notify_all();
        work_.notify_all();
        return;
      }
      for (const auto* b : batch) offset_ += b->size();
      write_behind();
      next += batch.size();
      passed(Role::Write, next);
    }
  }

  void hash_loop() {
    std::uint64_t next = front_seq_;
    for (;;) {
      auto batch = next_for(next);
      if (batch.empty()) return;
      for (const auto* b : batch) hasher_.update(*b);
      next += batch.size();
      passed(Role::Hash, next);
    }
  }

  void write_behind() {
    if (offset_ - started_ < kWriteBehindBytes) return;
    // Errors here show again at the final sync, which decides.
    ::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(offset_ - started_),
                      SYNC_FILE_RANGE_WRITE);
    if (started_ > waited_)
      ::sync_file_range(
          fd_, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    waited_ = started_;
    started_ = offset_;
  }

  const int fd_;
  base::Sha256& hasher_;   // touched only by the hashing thread while it runs
  std::uint64_t offset_;   // the file's length; the writing thread's own
  std::uint64_t started_;  // written out up to here was asked for
  std::uint64_t waited_;   // written out up to here was waited for
  const std::size_t capacity_;
  const std::function<void()> before_write_;
  mutable std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<qfh::base::Bytes> queue_;
  std::uint64_t front_seq_ = 0;  // sequence number of the queue's first chunk
  std::uint64_t written_ = 0;    // chunks before this one are on disk
  std::uint64_t hashed_ = 0;     // chunks before this one are in the digest
  std::size_t queued_ = 0;       // bytes in the queue
  std::size_t peak_ = 0;
  bool stopping_ = false;  // no more chunks come: end once through
  bool dropping_ = false;  // end now, leaving what is queued
  std::optional<TransferError> error_;
  std::thread writing_thread_, hashing_thread_;
};

// The longest name a folder entry may have, in bytes.
constexpr std::size_t kNameMax = 255;

// `text` cut to at most `size` bytes, at a UTF-8 character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

// Candidate names for a file: the name, then "stem (n).ext" for n = 1 … 9999, the stem
// shortened (the extension kept) where the suffix would pass the longest name allowed.
std::string candidate_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  std::size_t dot = name.rfind('.');
  bool has_ext = dot != std::string_view::npos && dot != 0 && name != "..";
  std::string_view stem = has_ext ? name.substr(0, dot) : name;
  std::string_view ext = has_ext ? name.substr(dot) : std::string_view{};
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (stem.size() + suffix.size() + ext.size() > kNameMax) {
    if (suffix.size() + ext.size() >= kNameMax) {  // an extension that long is part of the stem
      stem = name;
      ext = {};
    }
    stem = cut_at_character(stem, kNameMax - suffix.size() - ext.size());
  }
  std::string out(stem);
  out += suffix;
  out += ext;
  return out;
}
constexpr int kMaxFreeNameTries = 9999;

// Best effort, as the mark is on a file system without alternate streams: a file system that
// refuses user attributes keeps the file unmarked, with a debug line.
void mark_as_downloaded(int fd, std::string_view name) {
  if (::fsetxattr(fd, kDownloadMarkAttribute, kDownloadMark.data(), kDownloadMark.size(), 0) == 0)
    return;
  const int error = errno;
  const bool refused = error == ENOTSUP || error == EPERM;  // no user attributes here
  qfh::log::event(refused ? qfh::log::Level::Debug : qfh::log::Level::Warn, "qfh_files",
                  "the received file carries no downloaded-file mark",
                  {{"file", clean_peer_text(name)}, {"error", std::strerror(error)}});
}

// Moves `from` to the first free candidate name in the same folder without ever replacing an
// existing entry, even one that appears between the check and the move.
std::expected<std::string, TransferError> move_to_free_name(int dirfd, const std::string& from,
                                                            std::string_view name) {
  for (int n = 0; n <= kMaxFreeNameTries; ++n) {
    std::string cand = candidate_name(name, n);
    if (::renameat2(dirfd, from.c_str(), dirfd, cand.c_str(), RENAME_NOREPLACE) == 0) return cand;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(TransferError::io(os_error()));
    // A file system without RENAME_NOREPLACE: a hard link fails the same way on a taken name.
    if (::linkat(dirfd, from.c_str(), dirfd, cand.c_str(), 0) == 0) {
      ::unlinkat(dirfd, from.c_str(), 0);
      return cand;
    }
    if (errno == EEXIST) continue;
    return std::unexpected(TransferError::io(os_error()));
  }
  return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
}

// Opens (creating when missing) each validated component below `base`, never following a link:
// what is reached this way lies inside `base` whatever else happens in the folder meanwhile.
std::expected<Fd, TransferError> open_target_folder(const fs::path& base,
                                                    const std::vector<std::string>& folders) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return std::unexpected(TransferError::io(ec));
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(TransferError::io(os_error()));
  for (const auto& comp : folders) {
    struct stat st {};
    if (::fstatat(dir.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode))
        return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
    } else if (errno == ENOENT) {
      if (::mkdirat(dir.get(), comp.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(TransferError::io(os_error()));
    } else {
      return std::unexpected(TransferError::io(os_error()));
    }
    Fd next(::openat(dir.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      if (errno == ELOOP || errno == ENOTDIR)
        return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
      return std::unexpected(TransferError::io(os_error()));
    }
    dir = std::move(next);
  }
  return dir;
}

std::string random_part_name(std::uint32_t id) {
  std::array<std::uint8_t, 8> r{};
  qfh::base::random_bytes(r);
  std::array<std::uint8_t, 4> idb{};
  qfh::base::store_be32(idb.data(), id);
  return ".qfh-" + qfh::base::to_hex(idb) + "-" + qfh::base::to_hex(r) + ".part";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class IncomingTransfer {
 public:
  Fd dir;   // the target folder, reached without following links
  Fd file;  // the part file, open for appending
  std::string name;
  std::vector<std::string> folders;
  fs::path target_folder;
  std::string part_name;
  fs::path part_path;
  std::uint64_t size = 0;
  std::uint64_t received = 0;
  std::uint64_t chunk_count = 0;
  base::Sha256 hasher;
  std::uint64_t resumed_offset = 0;
  Digest32 held_digest{};
  std::uint32_t id = 0;
  bool finished = false;
  bool keep = false;
  std::unique_ptr<ChunkWriter> writer;  // started by the first chunk that is not the last
  bool write_here = false;              // no thread could be started: chunks are written inline

  std::string display_name() const { return join_display(folders, name); }

  // The writer, started when there is none yet; false when chunks are to be written inline.
  bool start_writer(const IncomingLimits& limits) {
    if (writer) return true;
    if (write_here) return false;
    try {
      writer = std::make_unique<ChunkWriter>(file.get(), hasher, received, limits);
    } catch (const std::system_error&) {
      write_here = true;  // out of threads: slower, but the file still arrives
    }
    return writer != nullptr;
  }

  ~IncomingTransfer() {
    if (finished) return;
    // A kept part holds every chunk received; any other part is deleted, so its queue is not.
    if (writer) {
      if (keep) {
        (void)writer->finish();
      } else {
        writer->abandon();
      }
      writer.reset();
    }
    if (keep) {
      if (file.valid()) ::fsync(file.get());
      return;  // the part stays where it is for a later resume
    }
    file.reset();
    if (dir.valid() && !part_name.empty()) ::unlinkat(dir.get(), part_name.c_str(), 0);
  }
};

IncomingFiles IncomingFiles::create(fs::path receive_folder, std::string sender_identity,
                                    std::uint64_t size_limit, Clock::time_point now,
                                    IncomingLimits limits) {
  sweep_stale_resume_files(receive_folder, 0, std::chrono::system_clock::now(), limits);
  return IncomingFiles(std::move(receive_folder), std::move(sender_identity), size_limit, now,
                       limits);
}

IncomingFiles::IncomingFiles(fs::path receive_folder, std::string sender_identity,
                             std::uint64_t size_limit, Clock::time_point now, IncomingLimits limits)
    : receive_folder_(std::move(receive_folder)),
      sender_identity_(std::move(sender_identity)),
      size_limit_(size_limit),
      limits_(limits),
      last_activity_(now) {}
IncomingFiles::~IncomingFiles() = default;
IncomingFiles::IncomingFiles(IncomingFiles&&) noexcept = default;
IncomingFiles& IncomingFiles::operator=(IncomingFiles&&) noexcept = default;

IncomingFiles::State IncomingFiles::state() const {
  if (active_) return State::Active;
  if (failed_) return State::Failed;
  return State::Idle;
}

std::optional<fs::path> IncomingFiles::active_part_path() const {
  if (!active_) return std::nullopt;
  return active_->part_path;
}

std::optional<std::uint32_t> IncomingFiles::transfer_id() const {
  if (active_) return active_->id;
  if (failed_) return failed_->id;
  return std::nullopt;
}

std::uint64_t IncomingFiles::received() const { return active_ ? active_->received : 0; }

std::size_t IncomingFiles::peak_write_queue() const {
  return active_ && active_->writer ? active_->writer->peak() : 0;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> validate_file_name(std::string_view c) {
  if (c.empty() || c.size() > 255) return std::nullopt;
  if (c == "." || c == "..") return std::nullopt;
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < c.size();) {
    auto cp = next_code_point(c, i);
    if (!cp) return std::nullopt;
    cps.push_back(*cp);
  }
  for (char32_t ch : cps) {
    if (is_control(ch) || is_format(ch)) return std::nullopt;
    if (ch < 0x80 && std::strchr("\"*/:<>?\\|", static_cast<char>(ch)) != nullptr)
      return std::nullopt;
  }
  if (cps.front() == U' ' || cps.back() == U' ' || cps.back() == U'.') return std::nullopt;
  // The base name before the first ".", trailing white space removed, is not a device name.
  std::size_t dot = c.find('.');
  std::string_view base = c.substr(0, dot);
  std::vector<std::size_t> starts;  // byte offset of each code point of `base`
  for (std::size_t i = 0; i < base.size();) {
    starts.push_back(i);
    if (!next_code_point(base, i)) return std::nullopt;
  }
  std::size_t end = base.size();
  for (std::size_t k = starts.size(); k-- > 0;) {
    std::size_t i = starts[k];
    auto cp = next_code_point(base, i);
    if (!cp || !is_white_space(*cp)) break;
    end = starts[k];
  }
  if (is_reserved_device(base.substr(0, end))) return std::nullopt;
  // With no separator, colon, "." or ".." left, the name is one normal path component.
  return std::string(c);
}

std::string resume_key(std::string_view identity, const FileOffer& offer,
                       const std::vector<std::string>& folders, std::string_view name) {
  base::Sha256 h;
  h.update(std::string_view("qfh-resume-v1"));
  append_u64(h, identity.size());
  h.update(identity);
  h.update(offer.key);
  append_u64(h, offer.size);
  for (const auto& f : folders) {
    append_u64(h, f.size());
    h.update(f);
  }
  append_u64(h, name.size());
  h.update(name);
  Digest32 d = h.digest();
  return qfh::base::to_hex(qfh::base::ByteView(d.data(), 16));
}

std::expected<fs::path, TransferError> free_file_name(const fs::path& folder,
                                                      std::string_view name) {
  return free_file_name(folder, name, [](const fs::path& cand) {
    struct stat st {};
    return ::lstat(cand.c_str(), &st) == 0;
  });
}

std::expected<fs::path, TransferError> free_file_name(
    const fs::path& folder, std::string_view name,
    const std::function<bool(const fs::path&)>& taken) {
  for (int n = 0; n <= kMaxFreeNameTries; ++n) {
    fs::path cand = folder / candidate_name(name, n);
    if (!taken(cand)) return cand;
  }
  return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
}

std::string clean_peer_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < max_chars;) {
    std::size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) {
      ++i;  // a malformed byte is dropped like a control character
      continue;
    }
    if (is_control(*cp) || is_format(*cp)) continue;
    out.append(text, start, i - start);
    ++kept;
  }
  return out;
}

std::string offered_display_name(const std::vector<std::string>& folders, std::string_view name) {
  return clean_peer_text(join_display(folders, name), 128);
}

qfh::transport::ChannelMessage transfer_reply_message(const ReceiveDecision& decision) {
  using namespace qfh::transport::msg;
  return std::visit(
      [](const auto& d) -> qfh::transport::ChannelMessage {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, ReceiveDecision::Accepted>) {
          return FileAnswer{d.id, true, "", d.offset, d.held_digest};
        } else if constexpr (std::is_same_v<T, ReceiveDecision::Refused>) {
          return FileAnswer{d.id, false, d.reason, 0, Digest32{}};
        } else if constexpr (std::is_same_v<T, ReceiveDecision::Stored>) {
          return FileResult{d.id, true, d.display_name};
        } else {
          return FileResult{d.id, false, d.reason};
        }
      },
      decision.value);
}

// ---------------------------------------------------------------------------------------------

namespace {

// Opens the kept part of a resumable offer and restores the hasher from its bytes. False when
// there is none (or it was longer than the offer and has been deleted): a fresh part follows.
std::expected<bool, TransferError> resume_part(IncomingTransfer& t) {
  Fd f(::openat(t.dir.get(), t.part_name.c_str(),
                O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
    return std::unexpected(TransferError::io(os_error()));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(TransferError::io(os_error()));
  // Only a plain file we may have written ourselves is continued.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
  if (static_cast<std::uint64_t>(st.st_size) > t.size) {
    f.reset();
    if (::unlinkat(t.dir.get(), t.part_name.c_str(), 0) != 0)
      return std::unexpected(TransferError::io(os_error()));
    return false;
  }
  std::array<std::uint8_t, 8192> block{};
  std::uint64_t length = 0;
  for (;;) {
    ssize_t n = ::read(f.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TransferError::io(os_error()));
    }
    if (n == 0) break;
    length += static_cast<std::uint64_t>(n);
    if (length > t.size) {  // grew while being read: not a part we can trust
      f.reset();
      ::unlinkat(t.dir.get(), t.part_name.c_str(), 0);
      t.hasher = base::Sha256();
      return false;
    }
    t.hasher.update(qfh::base::ByteView(block.data(), static_cast<std::size_t>(n)));
  }
  t.file = std::move(f);
  t.received = t.resumed_offset = length;
  t.held_digest = t.hasher.digest();
  return true;
}

std::expected<void, TransferError> open_fresh_part(IncomingTransfer& t) {
  Fd f(::openat(t.dir.get(), t.part_name.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!f.valid()) return std::unexpected(TransferError::io(os_error()));
  t.file = std::move(f);
  return {};
}

std::expected<std::unique_ptr<IncomingTransfer>, TransferError> open_transfer(
    const fs::path& receive_folder, std::string_view identity, std::uint64_t max,
    std::size_t max_folders, const FileOffer& offer) {
  if (offer.size > max) return std::unexpected(TransferError::too_large(offer.size, max));
  const auto unsafe = TransferError::of(TransferError::Kind::UnsafeName);
  auto name = validate_file_name(offer.name);
  if (!name) return std::unexpected(unsafe);
  if (offer.folders.size() > max_folders) return std::unexpected(unsafe);
  for (const auto& f : offer.folders)
    if (!validate_file_name(f)) return std::unexpected(unsafe);

  auto t = std::make_unique<IncomingTransfer>();
  t->name = *name;
  t->folders = offer.folders;
  t->target_folder = receive_folder;
  for (const auto& f : offer.folders) t->target_folder /= f;
  t->size = offer.size;
  t->id = offer.id;
  auto dir = open_target_folder(receive_folder, offer.folders);
  if (!dir) return std::unexpected(dir.error());
  t->dir = std::move(*dir);

  bool resumable = offer.key != Id16{};
  if (resumable) {
    t->part_name = ".qfh-resume-" + resume_key(identity, offer, t->folders, t->name) + ".part";
  } else {
    t->part_name = random_part_name(offer.id);
  }
  t->part_path = t->target_folder / t->part_name;
  bool resumed = false;
  if (resumable) {
    auto r = resume_part(*t);
    if (!r) {
      t->part_name.clear();  // never delete a file this transfer did not create or resume
      return std::unexpected(r.error());
    }
    resumed = *r;
  }
  if (!resumed) {
    if (auto r = open_fresh_part(*t); !r) {
      t->part_name.clear();
      return std::unexpected(r.error());
    }
  }
  t->keep = resumable;
  return t;
}

}  // namespace

ReceiveDecision accept_incoming_file(IncomingFiles& r, const FileOffer& offer,
                                     Clock::time_point now) {
  auto refused = [&](std::string reason) {
    return ReceiveDecision{ReceiveDecision::Refused{offered_display_name(offer.folders, offer.name),
                                                    offer.id, std::move(reason)}};
  };
  if (r.state() != IncomingFiles::State::Idle) return refused("another transfer is in progress");
  auto t = open_transfer(r.receive_folder_, r.sender_identity_,
                         std::min(r.size_limit_, kMaxFileSize), r.limits_.max_folders, offer);
  if (!t) return refused(t.error().display());
  ReceiveDecision::Accepted acc{(*t)->display_name(), offer.id, (*t)->resumed_offset,
                                (*t)->held_digest};
  r.active_ = std::move(*t);
  r.last_activity_ = now;
  return ReceiveDecision{std::move(acc)};
}

void receive_chunk(IncomingFiles& r, const Chunk& chunk, Clock::time_point now) {
  Chunk copy = chunk;
  receive_chunk(r, std::move(copy), now);
}

void receive_chunk(IncomingFiles& r, Chunk&& chunk, Clock::time_point now) {
  if (!r.active_ || chunk.id != r.active_->id) return;
  r.last_activity_ = now;
  IncomingTransfer& t = *r.active_;
  auto fail = [&](const TransferError& e) {
    t.keep = false;
    IncomingFiles::FailedTransfer failed{t.display_name(), e.display(), t.id};
    r.active_.reset();  // deletes the part file
    r.failed_ = std::move(failed);
  };
  if (chunk.kind != ChunkKind::FileData ||
      chunk.index != static_cast<std::uint16_t>(t.chunk_count % 65536))
    return fail(TransferError::of(TransferError::Kind::Protocol));
  const std::uint64_t n = chunk.data.size();
  if (t.received + n > t.size || (chunk.last && t.received + n != t.size))
    return fail(TransferError::of(TransferError::Kind::SizeMismatch));
  if (!t.file.valid()) return fail(TransferError::of(TransferError::Kind::Protocol));
  if (t.writer) {
    if (auto failed = t.writer->error()) return fail(*failed);
  }
  // A file's only chunk is written here: a small file needs no thread.
  const bool inline_write = (!t.writer && chunk.last) || !t.start_writer(r.limits_);
  if (inline_write) {
    if (auto w = write_all(t.file.get(), chunk.data); !w) return fail(TransferError::io(w.error()));
    t.hasher.update(chunk.data);
  } else if (!t.writer->push(std::move(chunk.data))) {
    return fail(t.writer->error().value_or(TransferError::of(TransferError::Kind::Protocol)));
  }
  t.received += n;
  t.chunk_count += 1;
}

std::optional<ReceiveDecision> finish_incoming(IncomingFiles& r, std::uint32_t id,
                                               const Digest32& digest) {
  if (r.failed_ && r.failed_->id == id) {
    auto f = std::move(*r.failed_);
    r.failed_.reset();
    return ReceiveDecision{ReceiveDecision::NotStored{f.display_name, f.reason, f.id}};
  }
  if (!r.active_ || r.active_->id != id) return std::nullopt;
  std::unique_ptr<IncomingTransfer> t = std::move(r.active_);
  t->keep = false;  // every failure below deletes the part file
  auto not_stored = [&](const TransferError& e) {
    return ReceiveDecision{ReceiveDecision::NotStored{t->display_name(), e.display(), t->id}};
  };
  if (t->writer) {
    auto failed = t->writer->finish();
    t->writer.reset();
    if (failed) return not_stored(*failed);
  }
  if (t->received != t->size)
    return not_stored(TransferError::of(TransferError::Kind::SizeMismatch));
  Digest32 got = t->hasher.digest();
  if (!qfh::base::constant_time_equal(got, digest))
    return not_stored(TransferError::of(TransferError::Kind::HashMismatch));
  // On disk before it gets its final name, so a crash cannot leave a complete-looking stub.
  if (::fsync(t->file.get()) != 0) return not_stored(TransferError::io(os_error()));
  auto final_name = move_to_free_name(t->dir.get(), t->part_name, t->name);
  if (!final_name) return not_stored(final_name.error());
  t->finished = true;
  // Marked through the still open descriptor: the file just moved, whatever takes its name.
  mark_as_downloaded(t->file.get(), *final_name);
  t->file.reset();
  ReceiveDecision::Stored stored{t->target_folder / *final_name,
                                 join_display(t->folders, *final_name), t->received, got, t->id};
  return ReceiveDecision{std::move(stored)};
}

std::optional<std::string> cancel_incoming(IncomingFiles& r, std::uint32_t id) {
  if (r.active_ && r.active_->id == id) {
    r.active_->keep = false;
    std::string name = r.active_->display_name();
    r.active_.reset();
    return name;
  }
  if (r.failed_ && r.failed_->id == id) {
    std::string name = std::move(r.failed_->display_name);
    r.failed_.reset();
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> expire_idle_incoming(IncomingFiles& r, Clock::time_point now) {
  if (r.state() == IncomingFiles::State::Idle) return std::nullopt;
  if (now - r.last_activity_ < r.limits_.idle_expiry) return std::nullopt;
  std::string name;
  if (r.active_) {
    name = r.active_->display_name();
    r.active_.reset();  // a resumable part stays for a later offer
  } else {
    name = std::move(r.failed_->display_name);
    r.failed_.reset();
  }
  return name;
}

std::optional<std::string> take_incoming_transfer(IncomingFiles& r) {
  if (r.active_) {
    std::string name = r.active_->display_name();
    r.active_.reset();  // a resumable part stays for a later offer
    return name;
  }
  if (r.failed_) {
    std::string name = std::move(r.failed_->display_name);
    r.failed_.reset();
    return name;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

namespace {

void sweep_dir(int dirfd, int depth, std::chrono::system_clock::time_point now,
               const IncomingLimits& limits) {
  int dup = ::dup(dirfd);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  const auto cutoff = now - limits.stale_part_age;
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
    if (!S_ISREG(st.st_mode) || !name.starts_with(".qfh-resume-")) continue;
    auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) continue;  // a time in the future is left alone
    if (mtime <= cutoff) ::unlinkat(dirfd, e->d_name, 0);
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
