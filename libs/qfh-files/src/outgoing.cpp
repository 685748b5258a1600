#include "qfh/files/outgoing.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/os_error.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/base/utf8.hpp"

namespace qfh::files {

namespace fs = std::filesystem;
using qfh::base::Task;
using qfh::transport::ChannelMessage;
using qfh::transport::ChannelPayload;
using qfh::transport::Chunk;
using qfh::transport::ChunkKind;
using qfh::transport::kChunkMaxData;
namespace msg = qfh::transport::msg;

namespace {

using qfh::base::os_error;

void append_u64(base::Sha256& h, std::uint64_t v) {
  std::array<std::uint8_t, 8> b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b);
}

std::uint32_t random_id() {
  std::array<std::uint8_t, 4> b{};
  qfh::base::random_bytes(b);
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

}  // namespace

OutgoingFile::~OutgoingFile() {
  if (fd >= 0) ::close(fd);
}
OutgoingFile::OutgoingFile(OutgoingFile&& o) noexcept
    : fd(std::exchange(o.fd, -1)),
      name(std::move(o.name)),
      folders(std::move(o.folders)),
      size(o.size),
      key(o.key),
      id(o.id),
      buffer(std::move(o.buffer)),
      hasher(std::move(o.hasher)),
      chunk_index(o.chunk_index),
      sent(o.sent),
      done(o.done),
      modified_ns(o.modified_ns),
      changed_ns(o.changed_ns),
      opened_ns(o.opened_ns) {}
OutgoingFile& OutgoingFile::operator=(OutgoingFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    name = std::move(o.name);
    folders = std::move(o.folders);
    size = o.size;
    key = o.key;
    id = o.id;
    buffer = std::move(o.buffer);
    hasher = std::move(o.hasher);
    chunk_index = o.chunk_index;
    sent = o.sent;
    done = o.done;
    modified_ns = o.modified_ns;
    changed_ns = o.changed_ns;
    opened_ns = o.opened_ns;
  }
  return *this;
}

Id16 file_key(const fs::path& path, std::uint64_t size, unsigned __int128 modified_ns,
              const std::vector<std::string>& folders) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  base::Sha256 h;
  h.update(std::string_view("qfh-file-v1"));
  h.update(base::utf8_lossy(ec ? path.string() : abs.string()));
  append_u64(h, size);
  std::array<std::uint8_t, 16> t{};
  for (int i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(modified_ns >> (8 * i));
  h.update(t);
  for (const auto& f : folders) {
    append_u64(h, f.size());
    h.update(f);
  }
  Digest32 d = h.digest();
  Id16 key{};
  std::copy_n(d.begin(), 16, key.begin());
  return key;
}

namespace {

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Whether the open file still has the size and times it had when it was opened: a file grown,
// shrunk or rewritten in place meanwhile would arrive as a mixture of two versions.
std::expected<void, TransferError> unchanged_since_opened(const OutgoingFile& file) {
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(TransferError::io(os_error()));
  if (static_cast<std::uint64_t>(st.st_size) != file.size ||
      nanoseconds(st.st_mtim) != file.modified_ns || nanoseconds(st.st_ctim) != file.changed_ns)
    return std::unexpected(TransferError::of(TransferError::Kind::ChangedWhileSending));
  return {};
}

std::expected<OutgoingFile, TransferError> prepare_file(const fs::path& path,
                                                        std::vector<std::string> folders,
                                                        std::uint64_t limit,
                                                        std::optional<std::uint32_t> id,
                                                        bool refuse_link) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !base::is_utf8(name))
    return std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
  // Non-blocking, so that a named pipe or device given as the path cannot hold the open.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (refuse_link) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (refuse_link && errno == ELOOP)
      return std::unexpected(TransferError::of(TransferError::Kind::NotAFile));
    return std::unexpected(TransferError::io(os_error()));
  }
  OutgoingFile file;
  file.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(TransferError::io(os_error()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(TransferError::of(TransferError::Kind::NotAFile));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t max = std::min(limit, kMaxFileSize);
  if (size > max) return std::unexpected(TransferError::too_large(size, max));
  unsigned __int128 ns = 0;
  if (st.st_mtim.tv_sec >= 0)
    ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  file.name = std::move(name);
  file.folders = std::move(folders);
  file.size = size;
  file.modified_ns = nanoseconds(st.st_mtim);
  file.changed_ns = nanoseconds(st.st_ctim);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  file.opened_ns = nanoseconds(now);
  file.id = id ? *id : random_id();
  file.key = file_key(path, size, ns, file.folders);
  file.buffer.assign(static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkMaxData)), 0);
  return file;
}

}  // namespace

std::expected<OutgoingFile, TransferError> prepare_outgoing_file(const fs::path& path,
                                                                 std::vector<std::string> folders,
                                                                 std::uint64_t limit,
                                                                 std::optional<std::uint32_t> id) {
  return prepare_file(path, std::move(folders), limit, id, false);
}

std::expected<OutgoingFile, TransferError> prepare_outgoing_file_no_link(
    const fs::path& path, std::vector<std::string> folders, std::uint64_t limit,
    std::optional<std::uint32_t> id) {
  return prepare_file(path, std::move(folders), limit, id, true);
}

msg::FileOffer file_offer_message(const OutgoingFile& file) {
  return msg::FileOffer{file.id, file.name, file.size, file.folders, file.key};
}

std::expected<void, TransferError> fill_from_file(OutgoingFile& file, std::size_t n) {
  n = std::min(n, file.buffer.size());
  std::size_t have = 0;
  while (have < n) {
    ssize_t got = ::read(file.fd, file.buffer.data() + have, n - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TransferError::io(os_error()));
    }
    if (got == 0)
      return std::unexpected(TransferError::of(TransferError::Kind::ChangedWhileSending));
    have += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<bool, TransferError> check_held_part(OutgoingFile& file, std::uint64_t offset,
                                                   const Digest32& held) {
  if (offset == 0) return true;
  if (offset > file.size || file.sent > 0) return false;
  std::uint64_t read = 0;
  while (read < offset) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(offset - read, file.buffer.size()));
    if (auto r = fill_from_file(file, n); !r) return std::unexpected(r.error());
    file.hasher.update(qfh::base::ByteView(file.buffer.data(), n));
    read += n;
  }
  if (!qfh::base::constant_time_equal(file.hasher.digest(), held)) return false;
  file.sent = offset;
  return true;
}

namespace {

// One read fills this many chunks (about 1 MB), each straight into its own buffer.
constexpr std::size_t kChunksPerRead = 16;
// Reads queued ahead of the sends: the file is read at most about 4 MB ahead of the channel.
constexpr std::size_t kReadsAhead = 4;

// The next chunks of the file, at most `most`, read by one gathered read; none once the last
// chunk has been produced. An empty rest is one empty last chunk. The chunks still have to be
// fed to the file's hasher, in order (hash_chunks).
std::expected<std::vector<Chunk>, TransferError> read_chunks(OutgoingFile& file, std::size_t most) {
  std::vector<Chunk> chunks;
  if (file.done || most == 0) return chunks;
  std::uint64_t left = file.size - file.sent;
  const std::uint64_t whole = left / kChunkMaxData + (left % kChunkMaxData != 0);
  chunks.resize(
      static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(most, whole))));
  std::vector<iovec> iov;
  iov.reserve(chunks.size());
  for (Chunk& c : chunks) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkMaxData));
    c.data.resize(n);
    if (n > 0) iov.push_back({c.data.data(), n});
    left -= n;
  }
  for (std::size_t first = 0; first < iov.size();) {
    ssize_t got = ::readv(file.fd, iov.data() + first, static_cast<int>(iov.size() - first));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TransferError::io(os_error()));
    }
    if (got == 0)
      return std::unexpected(TransferError::of(TransferError::Kind::ChangedWhileSending));
    auto n = static_cast<std::size_t>(got);
    while (first < iov.size() && n >= iov[first].iov_len) n -= iov[first++].iov_len;
    if (n > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + n;
      iov[first].iov_len -= n;
    }
  }
  for (Chunk& c : chunks) {
    c.kind = ChunkKind::FileData;
    c.id = file.id;
    c.index = static_cast<std::uint16_t>(file.chunk_index % 65536);
    file.chunk_index += 1;
    file.sent += c.data.size();
    file.done = file.sent == file.size;
    c.last = file.done;
  }
  if (file.done)
    if (auto same = unchanged_since_opened(file); !same) return std::unexpected(same.error());
  return chunks;
}

// Times at least this far before the opening moved for any change after it: more than the
// coarsest tick of a file system's clock (2 s on FAT).
constexpr std::int64_t kTimestampTrustNs = 3'000'000'000;
// The same on the local file systems that stamp times from the kernel's clock, whose tick is
// at most 10 ms: a freshly written file is then not read a second time.
constexpr std::int64_t kKernelClockTrustNs = 100'000'000;

// How long after its last change the times of the file open as `fd` move for any new change.
std::int64_t timestamp_trust_ns(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return kTimestampTrustNs;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return kKernelClockTrustNs;
    default:  // FAT, network and user-space file systems, overlays: their own clocks
      return kTimestampTrustNs;
  }
}

void hash_chunks(base::Sha256& hasher, const std::vector<Chunk>& chunks) {
  for (const Chunk& c : chunks) hasher.update(c.data);
}

}  // namespace

std::expected<std::optional<Chunk>, TransferError> next_file_chunk(OutgoingFile& file) {
  auto chunks = read_chunks(file, 1);
  if (!chunks) return std::unexpected(chunks.error());
  hash_chunks(file.hasher, *chunks);
  if (chunks->empty()) return std::optional<Chunk>();
  return std::optional<Chunk>(std::move(chunks->front()));
}

std::expected<FileEndMessage, TransferError> file_end_message(OutgoingFile& file) {
  if (!file.done) return std::unexpected(TransferError::of(TransferError::Kind::Protocol));
  Digest32 d = file.hasher.digest();
  return FileEndMessage{msg::FileEnd{file.id, d}, file.name, file.size, d};
}

std::expected<void, TransferError> confirm_sent_unchanged(const OutgoingFile& file,
                                                          const Digest32& digest) {
  if (auto same = unchanged_since_opened(file); !same) return same;
  if (file.opened_ns - std::max(file.modified_ns, file.changed_ns) >= timestamp_trust_ns(file.fd))
    return {};
  const auto changed = TransferError::of(TransferError::Kind::ChangedWhileSending);
  std::vector<std::uint8_t> block(
      static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kChunksPerRead * kChunkMaxData)));
  base::Sha256 again;
  std::uint64_t offset = 0;
  while (offset < file.size) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(file.size - offset, block.size()));
    ssize_t got = ::pread(file.fd, block.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(TransferError::io(os_error()));
    }
    if (got == 0) return std::unexpected(changed);
    again.update(qfh::base::ByteView(block.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  if (!qfh::base::constant_time_equal(again.digest(), digest)) return std::unexpected(changed);
  return {};
}

// ---------------------------------------------------------------- controller: upload

namespace {

const char kUnexpectedReply[] = "unexpected reply from the host";

// Removes the reply waiter of one offer whatever way the attempt ends.
struct ReplyGuard {
  UploadLink& link;
  std::uint32_t id;
  ~ReplyGuard() { link.forget_reply(id); }
};

struct Attempt {
  std::optional<UploadDone> done;  // set on success
  std::optional<std::string> error;
  bool retry = false;  // the host's part differs: offer afresh
};

Task<std::expected<OutgoingFile, TransferError>> prepare_on_pool(boost::asio::thread_pool& pool,
                                                                 fs::path path,
                                                                 std::vector<std::string> folders,
                                                                 std::optional<std::uint32_t> id,
                                                                 bool refuse_link = false) {
  auto job = [path = std::move(path), folders = std::move(folders), id, refuse_link]() {
    return refuse_link ? prepare_outgoing_file_no_link(path, folders, kMaxFileSize, id)
                       : prepare_outgoing_file(path, folders, kMaxFileSize, id);
  };
  try {
    co_return co_await qfh::base::run_blocking(pool, std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(TransferError::io_text("background task failed"));
  }
}

// Checks the receiver's held part on the blocking pool: a long prefix is read there, not on
// the session's task.
Task<std::expected<bool, TransferError>> check_on_pool(boost::asio::thread_pool& pool,
                                                       std::shared_ptr<OutgoingFile> file,
                                                       std::uint64_t offset, Digest32 held) {
  auto job = [file = std::move(file), offset, held] {
    return check_held_part(*file, offset, held);
  };
  try {
    co_return co_await qfh::base::run_blocking(pool, std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(TransferError::io_text("background task failed"));
  }
}

// The last look at the file before its FileEnd, on the blocking pool.
Task<std::expected<void, TransferError>> confirm_on_pool(boost::asio::thread_pool& pool,
                                                         std::shared_ptr<OutgoingFile> file,
                                                         Digest32 digest) {
  auto job = [file = std::move(file), digest] { return confirm_sent_unchanged(*file, digest); };
  try {
    co_return co_await qfh::base::run_blocking(pool, std::move(job));
  } catch (const std::exception&) {
    co_return std::unexpected(TransferError::io_text("background task failed"));
  }
}

// Reads a file ahead of its sends on the blocking pool, many chunks per read, and hashes each
// read while the next one runs: the channel never waits for the disk or the digest, and the
// disk never runs more than a few reads ahead. The jobs share the file and their chunks, so
// they stay sound when the sender is dropped.
class ReadAhead {
 public:
  ReadAhead(std::shared_ptr<OutgoingFile> file, boost::asio::thread_pool& pool,
            qfh::base::Executor ex)
      : queue_(std::make_shared<Queue>(ex, kReadsAhead)) {
    auto reading = produce(std::move(file), pool, queue_);
    task_ = qfh::base::spawn(ex, std::move(reading));
  }
  ~ReadAhead() {
    queue_->close();
    task_.stop();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next piece in order; none after the last one. Pieces are whole chunks until sent()
  // has measured a path slower than a whole chunk in kPieceTime.
  Task<std::expected<std::optional<Chunk>, TransferError>> next() {
    if (ready_.empty()) {
      if (ended_) co_return std::optional<Chunk>();
      auto batch = co_await queue_->receive();
      if (!batch) co_return std::unexpected(TransferError::io_text("background task failed"));
      if (!*batch) co_return std::unexpected(batch->error());
      if ((*batch)->empty()) co_return std::optional<Chunk>();
      for (Chunk& c : **batch) ready_.push_back(std::move(c));
    }
    Chunk& front = ready_.front();
    if (!next_index_) next_index_ = front.index;
    Chunk piece;
    if (offset_ == 0 && front.data.size() <= piece_) {
      piece = std::move(front);
      ready_.pop_front();
    } else {
      // Equal pieces of what is left of the chunk, none longer than piece_: no tiny rest.
      const std::size_t left = front.data.size() - offset_;
      const std::size_t count = (left + piece_ - 1) / piece_;
      const std::size_t n = (left + count - 1) / count;
      piece.kind = front.kind;
      piece.id = front.id;
      piece.data.assign(front.data.begin() + static_cast<std::ptrdiff_t>(offset_),
                        front.data.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
      offset_ += n;
      piece.last = front.last && offset_ == front.data.size();
      if (offset_ == front.data.size()) {
        offset_ = 0;
        ready_.pop_front();
      }
    }
    piece.index = *next_index_;
    next_index_ = static_cast<std::uint16_t>(*next_index_ + 1);
    ended_ = piece.last;
    co_return std::optional<Chunk>(std::move(piece));
  }
  // A piece of `bytes` has gone to the path: over windows of kRateWindow, the rate the path
  // takes file data sets the next pieces' size.
  void sent(std::size_t bytes) {
    const auto now = std::chrono::steady_clock::now();
    if (!window_start_) {
      window_start_ = now;  // the first piece may go into an empty path at once: not counted
      return;
    }
    window_bytes_ += bytes;
    const auto elapsed = now - *window_start_;
    if (elapsed < kRateWindow) return;
    const double per_second =
        static_cast<double>(window_bytes_) / std::chrono::duration<double>(elapsed).count();
    const auto wanted =
        static_cast<std::size_t>(per_second * std::chrono::duration<double>(kPieceTime).count());
    piece_ = std::clamp(wanted / kPieceStep * kPieceStep, kPieceFloor, kChunkMaxData);
    window_start_ = now;
    window_bytes_ = 0;
  }
  // Waits until the reading has ended: the file's hasher then covers every chunk handed out.
  Task<void> finish() {
    queue_->close();
    co_await task_.join();
  }

 private:
  using Batch = std::expected<std::vector<Chunk>, TransferError>;
  using Queue = qfh::base::BoundedQueue<Batch>;

  static Task<Batch> read_on_pool(boost::asio::thread_pool& pool,
                                  std::shared_ptr<OutgoingFile> file) {
    auto job = [file = std::move(file)] { return read_chunks(*file, kChunksPerRead); };
    try {
      co_return co_await qfh::base::run_blocking(pool, std::move(job));
    } catch (const std::exception&) {
      co_return std::unexpected(TransferError::io_text("background task failed"));
    }
  }
  static Task<void> hash_on_pool(boost::asio::thread_pool& pool, std::shared_ptr<OutgoingFile> file,
                                 std::shared_ptr<const std::vector<Chunk>> chunks) {
    auto job = [file = std::move(file), chunks = std::move(chunks)] {
      hash_chunks(file->hasher, *chunks);
    };
    try {
      co_await qfh::base::run_blocking(pool, std::move(job));
    } catch (
        const std::exception&) {  // the hasher is then short, and the receiver refuses the file
    }
  }
  static bool is_over(const Batch& batch) { return !batch || batch->empty() || batch->back().last; }

  static Task<void> produce(std::shared_ptr<OutgoingFile> file, boost::asio::thread_pool& pool,
                            std::shared_ptr<Queue> queue) {
    using namespace boost::asio::experimental::awaitable_operators;
    Batch batch = co_await read_on_pool(pool, file);
    for (;;) {
      const bool over = is_over(batch);
      if (batch) {
        auto chunks = std::make_shared<std::vector<Chunk>>(std::move(*batch));
        auto hashing = hash_on_pool(pool, file, chunks);
        Batch next;
        if (over) {
          co_await std::move(hashing);
        } else {
          auto reading = read_on_pool(pool, file);
          next = co_await (std::move(hashing) && std::move(reading));
        }
        batch = std::move(*chunks);
        if (!co_await queue->send(std::move(batch)) || over) co_return;
        batch = std::move(next);
      } else {
        co_await queue->send(std::move(batch));
        co_return;
      }
    }
  }

  // File data goes in pieces of about this long at the path's rate, so on a slow path a key
  // press or a picture written after one waits behind little of it; the receiver takes
  // pieces of any size in order. Fast paths keep whole chunks.
  static constexpr auto kPieceTime = std::chrono::milliseconds(20);
  static constexpr auto kRateWindow = std::chrono::milliseconds(200);
  static constexpr std::size_t kPieceFloor = 4096;
  static constexpr std::size_t kPieceStep = 1024;

  std::shared_ptr<Queue> queue_;
  qfh::base::TaskHandle task_;
  std::deque<Chunk> ready_;
  std::size_t offset_ = 0;  // into the front chunk, once pieces are cut from it
  std::optional<std::uint16_t> next_index_;
  std::size_t piece_ = kChunkMaxData;
  std::optional<std::chrono::steady_clock::time_point> window_start_;
  std::uint64_t window_bytes_ = 0;
  bool ended_ = false;
};

Task<std::expected<void, std::string>> send_mark(UploadLink& link, std::uint32_t sequence) {
  ChannelPayload mark(ChannelMessage(msg::Ping{sequence}));
  co_return co_await link.send(std::move(mark));
}

// Waits until the file data on its way to the host is within the bound: the host's answers
// to the marks sent after earlier pieces say what it has read. The link is asked again on
// every turn: a session that ended or moved off the relay path ends the wait.
Task<std::expected<void, std::string>> pace(UploadLink& link) {
  for (;;) {
    auto pacing = link.pacing();
    if (!pacing || link.cancelled()) break;
    const bool unpaced_before = pacing->given_up();
    auto look = pacing->look(UploadPacing::Clock::now());
    if (look.mark)
      if (auto r = co_await send_mark(link, *look.mark); !r) co_return r;
    if (!unpaced_before && pacing->given_up())
      qfh::log::warn("qfh::files",
                     "the host does not answer the upload's marks: it goes on unpaced");
    if (look.may_send) break;
    co_await pacing->wait_answer(std::chrono::milliseconds(50));
  }
  co_return std::expected<void, std::string>{};
}

Task<Attempt> upload_attempt(UploadLink& link, const UploadRequest& req,
                             boost::asio::thread_pool& pool, const OutgoingLimits& limits,
                             bool last_attempt) {
  auto fail = [](std::string text) { return Attempt{std::nullopt, std::move(text), false}; };
  std::optional<std::uint32_t> no_id;
  auto prepared = co_await prepare_on_pool(pool, req.path, req.folders, no_id);
  if (!prepared) co_return fail(prepared.error().display());
  auto shared = std::make_shared<OutgoingFile>(std::move(*prepared));
  OutgoingFile& file = *shared;
  link.started(file.id, file.size);
  if (auto r = link.expect_reply(file.id); !r) co_return fail(r.error());
  ReplyGuard guard{link, file.id};

  ChannelMessage offer = file_offer_message(file);
  if (req.target && req.target_ready)
    offer = msg::FileOfferInto{file.id, file.name, file.size, file.folders, file.key, *req.target};
  ChannelPayload offer_item(std::move(offer));
  if (auto r = co_await link.send(std::move(offer_item)); !r) co_return fail(r.error());
  auto reply = co_await link.reply(file.id, limits.answer_timeout);
  if (!reply) co_return fail(reply.error());
  const auto* answer = std::get_if<msg::FileAnswer>(&reply->value);
  if (answer == nullptr) co_return fail(kUnexpectedReply);
  if (!answer->accepted) co_return fail("the host refused it: " + answer->reason);

  auto held = co_await check_on_pool(pool, shared, answer->resume_offset, answer->held_digest);
  if (!held) co_return fail(held.error().display());
  if (!*held) {
    // The host deletes its part on the cancel; the next offer starts from nothing.
    ChannelPayload cancel_item(ChannelMessage(msg::FileCancel{file.id}));
    if (auto r = co_await link.send(std::move(cancel_item)); !r) co_return fail(r.error());
    if (last_attempt)
      co_return fail(TransferError::of(TransferError::Kind::ChangedWhileSending).display());
    co_return Attempt{std::nullopt, std::nullopt, true};
  }
  link.resumed(answer->resume_offset);

  auto cancel = [&]() -> Task<Attempt> {
    ChannelPayload item(ChannelMessage(msg::FileCancel{file.id}));
    if (auto r = co_await link.send(std::move(item)); !r) co_return fail(r.error());
    co_return fail("cancelled");
  };
  std::uint64_t sent = file.sent;  // the reading owns the file's counters from here on
  ReadAhead reading(shared, pool, co_await boost::asio::this_coro::executor);
  for (;;) {
    if (link.cancelled()) co_return co_await cancel();
    auto next = co_await reading.next();
    if (!next) {
      ChannelPayload item(ChannelMessage(msg::FileCancel{file.id}));
      if (auto r = co_await link.send(std::move(item)); !r) co_return fail(r.error());
      co_return fail("reading the file failed: " + next.error().display());
    }
    if (!*next) break;
    const std::size_t bytes = (*next)->data.size();
    sent += bytes;
    // Paths without pacing (direct TCP, QUIC) skip the wait's coroutine altogether.
    auto pacing = link.pacing();
    if (pacing)
      if (auto r = co_await pace(link); !r) co_return fail(r.error());
    ChannelPayload item(std::move(**next));
    if (auto r = co_await link.send(std::move(item)); !r) co_return fail(r.error());
    if (auto mark = pacing ? pacing->sent(bytes, UploadPacing::Clock::now()) : std::nullopt)
      if (auto r = co_await send_mark(link, *mark); !r) co_return fail(r.error());
    reading.sent(bytes);
    link.progress(sent);
  }
  if (auto pacing = link.pacing())
    if (auto mark = pacing->closing_mark(UploadPacing::Clock::now()))
      if (auto r = co_await send_mark(link, *mark); !r) co_return fail(r.error());
  co_await reading.finish();
  if (link.cancelled()) co_return co_await cancel();
  auto end = file_end_message(file);
  if (!end) co_return fail(end.error().display());
  if (auto same = co_await confirm_on_pool(pool, shared, end->digest); !same) {
    ChannelPayload item(ChannelMessage(msg::FileCancel{file.id}));
    if (auto r = co_await link.send(std::move(item)); !r) co_return fail(r.error());
    co_return fail("reading the file failed: " + same.error().display());
  }
  ChannelPayload end_item(ChannelMessage(end->message));
  if (auto r = co_await link.send(std::move(end_item)); !r) co_return fail(r.error());
  auto result = co_await link.reply(file.id, limits.result_timeout);
  if (!result) co_return fail(result.error());
  const auto* res = std::get_if<msg::FileResult>(&result->value);
  if (res == nullptr) co_return fail(kUnexpectedReply);
  if (!res->ok) co_return fail("the host could not store it: " + res->detail);
  if (auto pacing = link.pacing())
    qfh::log::debug("qfh::files", "upload paced end to end",
                    {{"answers", pacing->answers()},
                     {"bound", pacing->bound(UploadPacing::Clock::now())},
                     {"unpaced", pacing->given_up()}});
  co_return Attempt{UploadDone{res->detail, end->name, end->size, end->digest}, std::nullopt,
                    false};
}

}  // namespace

Task<std::expected<UploadDone, std::string>> send_upload(UploadLink& link, UploadRequest request,
                                                         boost::asio::thread_pool& pool,
                                                         OutgoingLimits limits) {
  const int attempts = std::max(1, limits.max_attempts);
  for (int attempt = 1;; ++attempt) {
    Attempt a = co_await upload_attempt(link, request, pool, limits, attempt >= attempts);
    if (a.done) co_return std::move(*a.done);
    if (a.error) co_return std::unexpected(std::move(*a.error));
  }
}

// ---------------------------------------------------------------- host: download

namespace {

const char kSessionEnded[] = "the session ended";

Task<std::expected<void, std::string>> download_steps(
    std::shared_ptr<OutgoingFile> shared, DownloadLink& link,
    qfh::base::BoundedQueue<ChannelMessage>& replies, OutgoingFileStatus& status,
    boost::asio::thread_pool& pool, const OutgoingLimits& limits, bool& accepted) {
  OutgoingFile& file = *shared;
  ChannelMessage offer(file_offer_message(file));
  if (!co_await link.send_control(std::move(offer)))
    co_return std::unexpected(std::string(kSessionEnded));
  auto waiting = replies.receive();
  auto reply = co_await qfh::base::with_timeout(std::move(waiting), limits.answer_timeout);
  const msg::FileAnswer* answer =
      reply && *reply ? std::get_if<msg::FileAnswer>(&(**reply).value) : nullptr;
  if (answer == nullptr || answer->id != file.id)
    co_return std::unexpected(std::string("the controller did not answer the offer"));
  if (!answer->accepted) co_return std::unexpected("the controller refused it: " + answer->reason);
  accepted = true;
  auto held = co_await check_on_pool(pool, shared, answer->resume_offset, answer->held_digest);
  if (!held) co_return std::unexpected(held.error().display());
  if (!*held)
    co_return std::unexpected(
        std::string("the part the controller held differs from the file now; ask for it again"));
  ReadAhead reading(shared, pool, co_await boost::asio::this_coro::executor);
  for (;;) {
    auto next = co_await reading.next();
    if (!next) co_return std::unexpected(next.error().display());
    if (!*next) break;
    const std::size_t bytes = (*next)->data.size();
    ChannelPayload item(std::move(**next));
    if (!co_await link.send_data(std::move(item)))
      co_return std::unexpected(std::string(kSessionEnded));
    reading.sent(bytes);
  }
  co_await reading.finish();
  auto end = file_end_message(file);
  if (!end) co_return std::unexpected(end.error().display());
  if (auto same = co_await confirm_on_pool(pool, shared, end->digest); !same)
    co_return std::unexpected(same.error().display());
  {
    std::lock_guard lock(status.mutex);
    status.sent = OutgoingFileStatus::Sent{end->name, end->size, end->digest};
  }
  ChannelPayload end_item(ChannelMessage(end->message));
  if (!co_await link.send_data(std::move(end_item)))
    co_return std::unexpected(std::string(kSessionEnded));
  co_return std::expected<void, std::string>{};
}

}  // namespace

Task<std::expected<void, std::string>> send_file_to_controller(
    fs::path path, std::vector<std::string> folders, std::uint32_t id, DownloadLink& link,
    qfh::base::BoundedQueue<ChannelMessage>& replies, std::shared_ptr<OutgoingFileStatus> status,
    boost::asio::thread_pool& pool, OutgoingLimits limits) {
  bool accepted = false;
  std::expected<void, std::string> outcome;
  auto prepared = co_await prepare_on_pool(pool, std::move(path), std::move(folders), id, true);
  if (!prepared) {
    outcome = std::unexpected(prepared.error().display());
  } else {
    auto file = std::make_shared<OutgoingFile>(std::move(*prepared));
    outcome =
        co_await download_steps(std::move(file), link, replies, *status, pool, limits, accepted);
  }
  if (!outcome) {
    // Behind any chunks already queued, so the controller sees them after the data.
    if (accepted) {
      ChannelPayload cancel_item(ChannelMessage(msg::FileCancel{id}));
      co_await link.send_data(std::move(cancel_item));
    }
    ChannelPayload result_item(ChannelMessage(msg::FileResult{id, false, outcome.error()}));
    co_await link.send_data(std::move(result_item));
  }
  co_return outcome;
}

}  // namespace qfh::files
