#include "incoming_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "qfh/base/os_error.hpp"

namespace qfh::files::detail {

using qfh::base::os_error;

namespace {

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

}  // namespace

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

ChunkWriter::ChunkWriter(int fd, base::Sha256& hasher, std::uint64_t offset, std::string name,
                         const IncomingLimits& limits)
    : fd_(fd),
      name_(std::move(name)),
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

ChunkWriter::~ChunkWriter() { stop(false); }

bool ChunkWriter::push(qfh::base::Bytes data) {
  std::lock_guard lock(mutex_);
  if (error_) return false;
  queued_ += data.size();
  peak_ = std::max(peak_, queued_);
  queue_.push_back(std::move(data));
  work_.notify_all();
  return true;
}

bool ChunkWriter::full() const {
  std::lock_guard lock(mutex_);
  return !error_ && queued_ >= capacity_;
}

bool ChunkWriter::wait_for_room(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return room_.wait_for(lock, limit, [&] { return error_ || queued_ < capacity_; });
}

std::uint64_t ChunkWriter::confirmed() const {
  std::lock_guard lock(mutex_);
  return waited_;
}

bool ChunkWriter::lost_data() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void ChunkWriter::fail(const std::error_code& ec, bool lost) {
  std::lock_guard lock(mutex_);
  // A write refused for lack of space is the full disk's; a failed write-back lost data.
  if (!error_)
    error_ = lost ? TransferError::disk(name_, ec) : TransferError::disk_write(name_, ec, fd_);
  lost_ = lost_ || lost;
  room_.notify_all();
  work_.notify_all();
}

std::optional<TransferError> ChunkWriter::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::size_t ChunkWriter::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::optional<TransferError> ChunkWriter::finish() {
  stop(true);
  return error_;
}

void ChunkWriter::abandon() { stop(false); }

void ChunkWriter::stop(bool drain) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropping_ = dropping_ || !drain;
    work_.notify_all();
  }
  if (writing_thread_.joinable()) writing_thread_.join();
  if (hashing_thread_.joinable()) hashing_thread_.join();
}

std::vector<const qfh::base::Bytes*> ChunkWriter::next_for(std::uint64_t from) {
  std::unique_lock lock(mutex_);
  work_.wait(lock,
             [&] { return dropping_ || error_ || from < front_seq_ + queue_.size() || stopping_; });
  std::vector<const qfh::base::Bytes*> out;
  if (dropping_ || error_) return out;
  for (std::uint64_t seq = from; seq < front_seq_ + queue_.size() && out.size() < kWriteBatch;
       ++seq)
    out.push_back(&queue_[static_cast<std::size_t>(seq - front_seq_)]);
  return out;
}

void ChunkWriter::passed(Role role, std::uint64_t next) {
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

void ChunkWriter::write_loop() {
  std::uint64_t next = front_seq_;
  for (;;) {
    auto batch = next_for(next);
    if (batch.empty()) return;
    if (before_write_) before_write_();
    auto written = write_buffers(fd_, batch);
    if (!written) {
      // Without space the bytes written before stay sound; any other failure may have cost some.
      const int e = written.error().value();
      fail(written.error(), e != ENOSPC && e != EDQUOT && e != EFBIG);
      return;
    }
    for (const auto* b : batch) offset_ += b->size();
    if (!write_behind()) return;
    next += batch.size();
    passed(Role::Write, next);
  }
}

void ChunkWriter::hash_loop() {
  std::uint64_t next = front_seq_;
  for (;;) {
    auto batch = next_for(next);
    if (batch.empty()) return;
    for (const auto* b : batch) hasher_.update(*b);
    next += batch.size();
    passed(Role::Hash, next);
  }
}

bool ChunkWriter::write_behind() {
  if (offset_ - started_ < kWriteBehindBytes) return true;
  if (::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(offset_ - started_),
                        SYNC_FILE_RANGE_WRITE) != 0) {
    fail(os_error(), true);
    return false;
  }
  // The wait reports any write-back error of the file so far, once: it decides here.
  if (started_ > waited_ &&
      ::sync_file_range(
          fd_, static_cast<off_t>(waited_), static_cast<off_t>(started_ - waited_),
          SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0) {
    fail(os_error(), true);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    waited_ = started_;
  }
  started_ = offset_;
  return true;
}

}  // namespace qfh::files::detail
