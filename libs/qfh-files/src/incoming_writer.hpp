// The receiver's writer: the chunks of one transfer go to disk and into the digest on threads
// of their own while the session reads on.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "qfh/base/bytes.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/files/incoming.hpp"
#include "qfh/files/transfer.hpp"

namespace qfh::files::detail {

// Writes all of `data`, retrying interrupted and partial writes.
std::expected<void, std::error_code> write_all(int fd, qfh::base::ByteView data);

// Writes and hashes the chunks of one transfer in order, each on a thread of its own, so that
// the session reads the next chunk while this one goes to disk and into the digest. A chunk
// stays queued until both are done with it. Queueing never waits for the disk: the session
// stops reading the transfer while the queue is full.
//
// Every write-behind window is waited for and its result checked: a write-back error is
// reported once per open file, so a wait that ignored it would leave the final sync nothing to
// report. After any failure nothing is queued or written any more.
class ChunkWriter {
 public:
  // `name` is the transfer's display name, for the disk's error text.
  ChunkWriter(int fd, base::Sha256& hasher, std::uint64_t offset, std::string name,
              const IncomingLimits& limits);
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues one chunk's bytes; never waits. False once a write has failed.
  bool push(qfh::base::Bytes data);
  // The queue holds its capacity or more: no more chunks should come until it has room.
  bool full() const;
  // Waits at most `limit` until the queue has room or a write failed; false when still full.
  bool wait_for_room(std::chrono::milliseconds limit);
  std::optional<TransferError> error() const;
  std::size_t peak() const;
  // The length of the file's start that a checked write-back confirmed on the disk.
  std::uint64_t confirmed() const;
  // Whether the disk lost data already written: a write-back failed, or a write failed for
  // another reason than a lack of space.
  bool lost_data() const;
  // Writes and hashes everything queued, then ends the threads; the failure of a write, if one
  // failed.
  std::optional<TransferError> finish();
  // Ends the threads after the step under way; what is still queued is dropped.
  void abandon();

 private:
  enum class Role { Write, Hash };

  void stop(bool drain);
  // The next chunks for one role, by sequence number from `from`; none when it is to end.
  // Chunks stay in place (a deque keeps its elements where they are) until both roles pass.
  std::vector<const qfh::base::Bytes*> next_for(std::uint64_t from);
  // Marks chunks up to `next` done for one role; frees what both roles have passed.
  void passed(Role role, std::uint64_t next);
  void write_loop();
  void hash_loop();
  bool write_behind();  // false once it failed

  void fail(const std::error_code& ec, bool lost);

  const int fd_;
  const std::string name_;
  base::Sha256& hasher_;   // touched only by the hashing thread while it runs
  std::uint64_t offset_;   // the file's length; the writing thread's own
  std::uint64_t started_;  // written out up to here was asked for
  std::uint64_t waited_;   // written out up to here was waited for, without an error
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
  bool lost_ = false;
  std::thread writing_thread_, hashing_thread_;
};

}  // namespace qfh::files::detail
