#include "qfh/files/incoming.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "incoming_parts.hpp"
#include "incoming_writer.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/os_error.hpp"
#include "qfh/base/sha256.hpp"

// The receiver's state: offers, chunks, the end of a transfer and its part file.
namespace qfh::files {

namespace fs = std::filesystem;
using detail::candidate_name;
using detail::ChunkWriter;
using detail::Fd;
using detail::join_display;
using detail::kMaxFreeNameTries;
using detail::PartKey;
using detail::write_all;
using qfh::transport::Chunk;
using qfh::transport::ChunkKind;
using qfh::transport::msg::FileOffer;

namespace {

using qfh::base::os_error;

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

// Gives `from` a second name, the first free candidate, never replacing an existing entry; none
// (errno set) on a file system without hard links, or after the last candidate.
std::optional<std::string> link_to_free_name(int dirfd, const std::string& from,
                                             std::string_view name) {
  for (int n = 0; n <= kMaxFreeNameTries; ++n) {
    std::string cand = candidate_name(name, n);
    if (::linkat(dirfd, from.c_str(), dirfd, cand.c_str(), 0) == 0) return cand;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The other name in `dirfd` of the plain file `part` (a part that also has a stored name).
std::optional<std::string> other_name_of(int dirfd, const struct stat& part,
                                         const std::string& part_name) {
  const int copy = ::dup(dirfd);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_ino != part.st_ino || part_name == e->d_name) continue;
    struct stat st {};
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        same_file(st, part)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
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

namespace detail {
namespace {
struct PartsInUse {
  std::mutex mutex;
  std::multiset<PartKey> keys;
};
// Never destroyed, as closing_parts below.
PartsInUse& parts_in_use() {
  static auto* parts = new PartsInUse();
  return *parts;
}
}  // namespace

void use_part(const PartKey& key) {
  std::lock_guard lock(parts_in_use().mutex);
  parts_in_use().keys.insert(key);
}
void release_part(const PartKey& key) {
  std::lock_guard lock(parts_in_use().mutex);
  if (auto it = parts_in_use().keys.find(key); it != parts_in_use().keys.end())
    parts_in_use().keys.erase(it);
}
void unlink_unused_part(int dirfd, const PartKey& key) {
  std::lock_guard lock(parts_in_use().mutex);
  if (!parts_in_use().keys.contains(key)) ::unlinkat(dirfd, key.name.c_str(), 0);
}
}  // namespace detail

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
  // The start of the part known to be on the disk, and whether the disk lost data after it.
  std::uint64_t confirmed = 0;
  bool lost_data = false;
  std::optional<PartKey> in_use;  // held from before the part is opened until it is let go
  // The name a file stored before has beside this part, which is a second name of it: the
  // process ended before that file's decision was taken.
  std::optional<std::string> stored_as;
  bool linked = false;  // stored: the part's name still links the file until it is recorded

  std::string display_name() const { return join_display(folders, name); }

  // The writer, started when there is none yet; false when chunks are to be written inline.
  bool start_writer(const IncomingLimits& limits) {
    if (writer) return true;
    if (write_here) return false;
    try {
      writer = std::make_unique<ChunkWriter>(file.get(), hasher, received, display_name(), limits);
    } catch (const std::system_error&) {
      write_here = true;  // out of threads: slower, but the file still arrives
    }
    return writer != nullptr;
  }

  // Ends the writer: a kept part gets every chunk queued, any other part is deleted, so its
  // queue is not. The first failure of a write, if one failed.
  std::optional<TransferError> end_writer(bool drain) {
    if (!writer) return std::nullopt;
    std::optional<TransferError> failed;
    if (drain)
      failed = writer->finish();
    else
      writer->abandon();
    confirmed = std::max(confirmed, writer->confirmed());
    lost_data = lost_data || writer->lost_data();
    writer.reset();
    return failed;
  }

  // Whether closing this transfer may wait for the disk.
  bool slow_to_close() const { return !finished && (writer || keep); }

  ~IncomingTransfer() {
    close();
    if (in_use) detail::release_part(*in_use);
  }

 private:
  void close() {
    if (finished) return;
    (void)end_writer(keep);
    if (keep) {
      keep_part();
      return;  // the part stays where it is for a later resume
    }
    file.reset();
    if (dir.valid() && !part_name.empty()) ::unlinkat(dir.get(), part_name.c_str(), 0);
  }

  // A kept part holds only what the disk is known to hold: after a lost write-back it is cut
  // back to the confirmed start, and its pages leave the cache, so that the resume's hash is
  // taken of what the disk returns.
  void keep_part() {
    if (!file.valid()) return;
    if (::fsync(file.get()) != 0) lost_data = true;
    if (lost_data) {
      if (::ftruncate(file.get(), static_cast<off_t>(confirmed)) == 0) ::fsync(file.get());
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
};

namespace {

// Part files being closed on a thread of their own, by path: an offer that continues one of
// them waits until its closing has written what it keeps. It also counts the finishings whose
// decision is still to be taken, so that an exiting process can wait for both.
class ClosingParts {
 public:
  void add(const std::string& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }
  void done(const std::string& path) {
    std::lock_guard lock(mutex_);
    if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
    closed_.notify_all();
  }
  bool wait_closed(const std::string& path, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, limit, [&] { return !paths_.contains(path); });
  }
  void finishing(int change) {
    std::lock_guard lock(mutex_);
    finishing_ += change;
    closed_.notify_all();
  }
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return closed_.wait_for(lock, limit, [&] { return paths_.empty() && finishing_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  std::multiset<std::string> paths_;
  int finishing_ = 0;
};

// Never destroyed: a closing thread may outlive every static of an exiting process.
ClosingParts& closing_parts() {
  static auto* parts = new ClosingParts();
  return *parts;
}

}  // namespace

// What the session and the thread finishing a transfer share; `id` and `display_name` are set
// before the thread starts.
struct IncomingFinishing {
  IncomingFinishing() { closing_parts().finishing(1); }
  ~IncomingFinishing() { closing_parts().finishing(-1); }
  IncomingFinishing(const IncomingFinishing&) = delete;
  IncomingFinishing& operator=(const IncomingFinishing&) = delete;

  std::mutex mutex;
  std::uint32_t id = 0;
  std::string display_name;
  std::optional<ReceiveDecision> decision;
  bool abandoned = false;
  std::function<void()> ready;
  // A stored file's part name, kept beside its final name until its decision is taken: a
  // process that ends before leaves the part, and the retry of the file finds it stored.
  Fd part_dir;
  std::string part_name;
  struct stat part_stat {};

  // After the decision has been taken.
  void unlink_part() {
    if (!part_dir.valid()) return;
    struct stat st {};
    if (::fstatat(part_dir.get(), part_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(st, part_stat))
      ::unlinkat(part_dir.get(), part_name.c_str(), 0);
    part_dir.reset();
  }

  bool wanted() {
    std::lock_guard lock(mutex);
    return !abandoned;
  }
  // False when the transfer was let go: nobody takes the decision any more.
  bool publish(ReceiveDecision d) {
    std::lock_guard lock(mutex);
    if (abandoned) return false;
    decision = std::move(d);
    if (ready) ready();
    return true;
  }
};

// A transfer whose writer or part may have to wait for the disk is closed on a thread of its
// own; the session that drops it goes on at once.
void IncomingTransferDrop::operator()(IncomingTransfer* t) const {
  if (t == nullptr) return;
  if (!t->slow_to_close()) {
    delete t;
    return;
  }
  std::string path = t->part_path.string();
  closing_parts().add(path);
  try {
    std::thread([t, path] {
      delete t;
      closing_parts().done(path);
    }).detach();
  } catch (const std::system_error&) {
    delete t;
    closing_parts().done(path);
  }
}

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
// A receiver dropped while a transfer is being finished lets it go: nothing is stored that its
// session could no longer report.
IncomingFiles::~IncomingFiles() { (void)abandon_finishing(); }
IncomingFiles::IncomingFiles(IncomingFiles&&) noexcept = default;
IncomingFiles& IncomingFiles::operator=(IncomingFiles&& o) noexcept {
  if (this == &o) return *this;
  (void)abandon_finishing();
  receive_folder_ = std::move(o.receive_folder_);
  sender_identity_ = std::move(o.sender_identity_);
  size_limit_ = o.size_limit_;
  limits_ = std::move(o.limits_);
  last_activity_ = o.last_activity_;
  active_ = std::move(o.active_);
  failed_ = std::move(o.failed_);
  finishing_ = std::move(o.finishing_);
  opening_ = std::move(o.opening_);
  return *this;
}

IncomingFiles::State IncomingFiles::state() const {
  if (active_) return State::Active;
  if (failed_) return State::Failed;
  if (finishing_) return State::Finishing;
  if (opening_) return State::Opening;
  return State::Idle;
}

std::optional<fs::path> IncomingFiles::active_part_path() const {
  if (!active_) return std::nullopt;
  return active_->part_path;
}

std::optional<std::uint32_t> IncomingFiles::transfer_id() const {
  if (active_) return active_->id;
  if (failed_) return failed_->id;
  if (finishing_) return finishing_->id;
  if (opening_) return opening_->id;
  return std::nullopt;
}

std::uint64_t IncomingFiles::received() const { return active_ ? active_->received : 0; }

std::size_t IncomingFiles::peak_write_queue() const {
  return active_ && active_->writer ? active_->writer->peak() : 0;
}

bool IncomingFiles::write_queue_full() const {
  return active_ && active_->writer && active_->writer->full();
}

bool IncomingFiles::wait_for_write_room(std::chrono::milliseconds limit) const {
  if (!active_ || !active_->writer) return true;
  return active_->writer->wait_for_room(limit);
}

std::optional<std::string> IncomingFiles::failure() const {
  if (!failed_) return std::nullopt;
  return failed_->reason;
}

// ---------------------------------------------------------------------------------------------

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
  if (st.st_nlink > 1) {
    if (auto other = other_name_of(t.dir.get(), st, t.part_name)) {
      // A whole file stored under `other` whose decision was never taken: its FileEnd decides
      // it again under that name. Any other size means the file was changed since: it is left
      // as it is, only the part's name goes.
      if (static_cast<std::uint64_t>(st.st_size) != t.size) {
        f.reset();
        if (::unlinkat(t.dir.get(), t.part_name.c_str(), 0) != 0)
          return std::unexpected(TransferError::io(os_error()));
        return false;
      }
      t.stored_as = std::move(*other);
    }
  }
  if (static_cast<std::uint64_t>(st.st_size) > t.size) {
    f.reset();
    if (::unlinkat(t.dir.get(), t.part_name.c_str(), 0) != 0)
      return std::unexpected(TransferError::io(os_error()));
    return false;
  }
  // Hashed as the disk holds it, not as the cache may still remember it.
  ::posix_fadvise(f.get(), 0, 0, POSIX_FADV_DONTNEED);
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
  t.received = t.resumed_offset = t.confirmed = length;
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

std::expected<IncomingTransferPtr, TransferError> open_transfer(const fs::path& receive_folder,
                                                                std::string_view identity,
                                                                std::uint64_t max,
                                                                const IncomingLimits& limits,
                                                                const FileOffer& offer) {
  const std::size_t max_folders = limits.max_folders;
  if (offer.size > max) return std::unexpected(TransferError::too_large(offer.size, max));
  const auto unsafe = TransferError::of(TransferError::Kind::UnsafeName);
  auto name = validate_file_name(offer.name);
  if (!name) return std::unexpected(unsafe);
  if (offer.folders.size() > max_folders) return std::unexpected(unsafe);
  for (const auto& f : offer.folders)
    if (!validate_file_name(f)) return std::unexpected(unsafe);
  if (limits.before_open) limits.before_open();

  IncomingTransferPtr t(new IncomingTransfer());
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
  if (struct stat st{}; ::fstat(t->dir.get(), &st) == 0) {
    t->in_use = PartKey{st.st_dev, st.st_ino, t->part_name};
    detail::use_part(*t->in_use);
  }
  bool resumed = false;
  if (resumable && !closing_parts().wait_closed(t->part_path.string(), limits.closing_wait)) {
    t->part_name.clear();
    TransferError busy = TransferError::of(TransferError::Kind::Disk);
    busy.text = "the disk is still writing what arrived of this file before; try again soon";
    return std::unexpected(busy);
  }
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

std::variant<ReceiveDecision, IncomingOpenJob> begin_accept_incoming(IncomingFiles& r,
                                                                     const FileOffer& offer) {
  if (r.state() != IncomingFiles::State::Idle)
    return ReceiveDecision{ReceiveDecision::Refused{offered_display_name(offer.folders, offer.name),
                                                    offer.id, "another transfer is in progress"}};
  r.opening_ =
      IncomingFiles::FailedTransfer{offered_display_name(offer.folders, offer.name), "", offer.id};
  return IncomingOpenJob{r.receive_folder_, r.sender_identity_,
                         std::min(r.size_limit_, kMaxFileSize), r.limits_, offer};
}

IncomingOpened open_incoming(const IncomingOpenJob& job) {
  IncomingOpened opened;
  opened.id_ = job.offer.id;
  opened.display_name = offered_display_name(job.offer.folders, job.offer.name);
  opened.transfer =
      open_transfer(job.receive_folder, job.sender_identity, job.max_size, job.limits, job.offer);
  return opened;
}

void IncomingOpened::let_go(bool keep_part) {
  if (transfer && *transfer) {
    (*transfer)->keep = (*transfer)->keep && keep_part;
    transfer->reset();
  }
}

std::optional<ReceiveDecision> complete_accept_incoming(IncomingFiles& r, IncomingOpened&& opened,
                                                        Clock::time_point now) {
  if (!r.opening_ || r.opening_->id != opened.id_ || r.active_) return std::nullopt;
  r.opening_.reset();
  if (!opened.transfer)
    return ReceiveDecision{ReceiveDecision::Refused{std::move(opened.display_name), opened.id_,
                                                    opened.transfer.error().display()}};
  IncomingTransferPtr t = std::move(*opened.transfer);
  ReceiveDecision::Accepted acc{t->display_name(), opened.id_, t->resumed_offset, t->held_digest};
  r.active_ = std::move(t);
  r.last_activity_ = now;
  return ReceiveDecision{std::move(acc)};
}

ReceiveDecision accept_incoming_file(IncomingFiles& r, const FileOffer& offer,
                                     Clock::time_point now) {
  auto begun = begin_accept_incoming(r, offer);
  if (auto* refused = std::get_if<ReceiveDecision>(&begun)) return std::move(*refused);
  auto decision = complete_accept_incoming(r, open_incoming(std::get<IncomingOpenJob>(begun)), now);
  return std::move(*decision);  // nothing can let go of the offer in between
}

void receive_chunk(IncomingFiles& r, const Chunk& chunk, Clock::time_point now) {
  Chunk copy = chunk;
  receive_chunk(r, std::move(copy), now);
}

void IncomingFiles::fail_active(const TransferError& e) {
  IncomingTransfer& t = *active_;
  t.keep = t.keep && e.kind == TransferError::Kind::Disk;
  failed_ = FailedTransfer{t.display_name(), e.display(), t.id};
  active_.reset();
}

void receive_chunk(IncomingFiles& r, Chunk&& chunk, Clock::time_point now) {
  if (!r.active_ || chunk.id != r.active_->id) return;
  r.last_activity_ = now;
  IncomingTransfer& t = *r.active_;
  auto fail = [&](const TransferError& e) { r.fail_active(e); };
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
    if (auto w = write_all(t.file.get(), chunk.data); !w) {
      const int e = w.error().value();
      t.lost_data = t.lost_data || (e != ENOSPC && e != EDQUOT && e != EFBIG);
      return fail(TransferError::disk_write(t.display_name(), w.error(), t.file.get()));
    }
    t.hasher.update(chunk.data);
  } else if (!t.writer->push(std::move(chunk.data))) {
    return fail(t.writer->error().value_or(TransferError::of(TransferError::Kind::Protocol)));
  }
  t.received += n;
  t.chunk_count += 1;
}

namespace {

// Moves a stored file back out of sight once its transfer was let go while the new name went
// to the disk: a resumable one to its part name, for a retry, any other is deleted.
void unstore(IncomingTransfer& t, const std::string& final_name, bool resumable) {
  if (t.linked && ::unlinkat(t.dir.get(), final_name.c_str(), 0) == 0) {
    t.finished = false;
    t.keep = true;
    return;
  }
  if (resumable && ::renameat2(t.dir.get(), final_name.c_str(), t.dir.get(), t.part_name.c_str(),
                               RENAME_NOREPLACE) == 0) {
    t.finished = false;
    t.keep = true;
    return;
  }
  if (!resumable && ::unlinkat(t.dir.get(), final_name.c_str(), 0) == 0) return;
  qfh::log::event(qfh::log::Level::Warn, "qfh_files",
                  "a file whose transfer was let go stays under its name",
                  {{"file", clean_peer_text(join_display(t.folders, final_name))},
                   {"error", std::strerror(errno)}});
}

// Drains the writer, checks size and digest, syncs, renames and syncs the folder: every step
// that may wait for the disk. A Stored decision is published here, as the last step, unless
// the transfer was let go meanwhile; any other decision is returned for the caller to publish
// once the transfer is dropped.
std::optional<ReceiveDecision> finish_transfer(IncomingTransfer& t, const Digest32& digest,
                                               IncomingFinishing& f) {
  const bool resumable = t.keep;
  t.keep = false;  // a failure below deletes the part file, unless the disk failed (not full)
  auto not_stored = [&](const TransferError& e) {
    t.keep = resumable && e.kind == TransferError::Kind::Disk;
    return ReceiveDecision{ReceiveDecision::NotStored{t.display_name(), e.display(), t.id}};
  };
  if (auto failed = t.end_writer(true)) return not_stored(*failed);
  if (t.received != t.size) return not_stored(TransferError::of(TransferError::Kind::SizeMismatch));
  Digest32 got = t.hasher.digest();
  if (!qfh::base::constant_time_equal(got, digest))
    return not_stored(TransferError::of(TransferError::Kind::HashMismatch));
  // On disk before it gets its final name, so a crash cannot leave a complete-looking stub; a
  // write-back error shows here unless a write-behind wait has reported it already.
  if (::fsync(t.file.get()) != 0) {
    t.lost_data = true;
    return not_stored(TransferError::disk(t.display_name(), os_error()));
  }
  t.confirmed = t.received;
  // Let go while the disk held it up: the part goes as any dropped transfer's does.
  if (!f.wanted()) {
    t.keep = resumable;
    return std::nullopt;
  }
  // A resumable part keeps its name beside the final one until the decision is taken, so that
  // a process ending before its record leaves the file to be found again by the retry.
  std::expected<std::string, TransferError> final_name =
      std::unexpected(TransferError::of(TransferError::Kind::UnsafeName));
  if (struct stat st{}, named{};
      t.stored_as && ::fstat(t.file.get(), &st) == 0 &&
      ::fstatat(t.dir.get(), t.stored_as->c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(st, named)) {
    final_name = *t.stored_as;
    t.linked = true;
  } else if (auto linked =
                 resumable ? link_to_free_name(t.dir.get(), t.part_name, t.name) : std::nullopt) {
    final_name = std::move(*linked);
    t.linked = true;
  } else {
    final_name = move_to_free_name(t.dir.get(), t.part_name, t.name);
  }
  if (!final_name) return not_stored(final_name.error());
  t.finished = true;
  // Marked through the still open descriptor: the file just moved, whatever takes its name.
  mark_as_downloaded(t.file.get(), *final_name);
  t.file.reset();
  // The new name on the disk too, so that a crash now cannot leave the file under its part
  // name; a folder that cannot be synced leaves nothing stored.
  if (::fsync(t.dir.get()) != 0) {
    const auto error = TransferError::disk(join_display(t.folders, *final_name), os_error());
    ::unlinkat(t.dir.get(), final_name->c_str(), 0);
    if (t.linked) t.finished = false;  // the part stays under its own name
    return not_stored(error);
  }
  if (t.linked) {
    std::lock_guard lock(f.mutex);
    f.part_dir = Fd(::dup(t.dir.get()));
    f.part_name = t.part_name;
    if (::fstatat(t.dir.get(), t.part_name.c_str(), &f.part_stat, AT_SYMLINK_NOFOLLOW) != 0)
      f.part_dir.reset();
  }
  ReceiveDecision::Stored stored{t.target_folder / *final_name,
                                 join_display(t.folders, *final_name), t.received, got, t.id};
  if (!f.publish(ReceiveDecision{std::move(stored)})) unstore(t, *final_name, resumable);
  return std::nullopt;
}

// The whole finishing of one transfer, which it owns: the decision is published once the
// transfer has been dropped (a kept part synced, any other deleted).
void finish_and_drop(IncomingTransfer* t, const Digest32& digest, IncomingFinishing& f) {
  const std::string path = t->part_path.string();
  auto decision = finish_transfer(*t, digest, f);
  delete t;
  closing_parts().done(path);
  if (decision) (void)f.publish(std::move(*decision));
}

}  // namespace

bool IncomingFiles::begin_finish(std::uint32_t id, const Digest32& digest,
                                 std::function<void()> ready, bool own_thread) {
  if (finishing_) return false;  // held until its decision is taken
  auto f = std::make_shared<IncomingFinishing>();
  f->id = id;
  if (failed_ && failed_->id == id) {
    f->display_name = failed_->display_name;
    f->decision =
        ReceiveDecision{ReceiveDecision::NotStored{failed_->display_name, failed_->reason, id}};
    failed_.reset();
    finishing_ = std::move(f);
    return true;
  }
  if (!active_ || active_->id != id) return false;
  f->display_name = active_->display_name();
  f->ready = std::move(ready);
  IncomingTransfer* t = active_.release();
  finishing_ = f;
  // An offer that continues this part waits until it is kept or gone.
  closing_parts().add(t->part_path.string());
  if (own_thread) {
    try {
      std::thread([t, digest, f] { finish_and_drop(t, digest, *f); }).detach();
      return true;
    } catch (const std::system_error&) {
      // Out of threads: finished here, as it would be without a session to keep going.
    }
  }
  finish_and_drop(t, digest, *f);
  return true;
}

bool IncomingFiles::abandon_finishing() {
  if (!finishing_) return true;
  {
    std::lock_guard lock(finishing_->mutex);
    if (finishing_->decision) return false;
    finishing_->abandoned = true;
    finishing_->ready = nullptr;
  }
  finishing_.reset();
  return true;
}

bool IncomingFiles::finish_ready() const {
  if (!finishing_) return false;
  std::lock_guard lock(finishing_->mutex);
  return finishing_->decision.has_value();
}

std::optional<ReceiveDecision> finish_incoming(IncomingFiles& r, std::uint32_t id,
                                               const Digest32& digest) {
  if (!r.begin_finish(id, digest, {}, false)) return std::nullopt;
  return take_finished_incoming(r);
}

bool start_finishing_incoming(IncomingFiles& r, std::uint32_t id, const Digest32& digest,
                              std::function<void()> ready) {
  return r.begin_finish(id, digest, std::move(ready), true);
}

std::optional<ReceiveDecision> take_finished_incoming(IncomingFiles& r) {
  std::shared_ptr<IncomingFinishing> f = r.finishing_;
  if (!f) return std::nullopt;
  std::optional<ReceiveDecision> decision;
  {
    std::lock_guard lock(f->mutex);
    if (!f->decision) return std::nullopt;
    decision = std::move(f->decision);
    f->unlink_part();
  }
  r.finishing_.reset();
  return decision;
}

std::optional<std::string> cancel_incoming(IncomingFiles& r, std::uint32_t id) {
  if (r.opening_ && r.opening_->id == id) {
    std::string name = std::move(r.opening_->display_name);
    r.opening_.reset();
    return name;
  }
  if (r.finishing_ && r.finishing_->id == id) {
    std::string name = r.finishing_->display_name;
    if (r.abandon_finishing()) return name;
    return std::nullopt;  // too late: its decision stays to be taken
  }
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
  if (!r.active_ && !r.failed_) return std::nullopt;  // a finishing transfer is not idle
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

void fail_stalled_incoming(IncomingFiles& r) {
  if (!r.active_) return;
  TransferError stalled = TransferError::of(TransferError::Kind::Disk);
  stalled.text = std::string(kWriteStalled);
  r.fail_active(stalled);
}

std::optional<std::string> take_incoming_transfer(IncomingFiles& r) {
  if (r.opening_) {  // what the opening holds goes when its job's outcome is dropped
    std::string name = std::move(r.opening_->display_name);
    r.opening_.reset();
    return name;
  }
  if (r.finishing_) {
    std::string name = r.finishing_->display_name;
    // A file stored already goes unreported here: its part's name stays, for its retry to
    // find it and have it recorded.
    if (!r.abandon_finishing()) r.finishing_.reset();
    return name;
  }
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

bool wait_for_file_threads(std::chrono::milliseconds limit) {
  return closing_parts().wait_idle(limit);
}

std::variant<std::monostate, std::string, ReceiveDecision> end_incoming(IncomingFiles& r) {
  if (r.finishing_) {
    std::string name = r.finishing_->display_name;
    if (r.abandon_finishing()) return name;
    return *take_finished_incoming(r);
  }
  if (auto name = take_incoming_transfer(r)) return *name;
  return std::monostate{};
}

}  // namespace qfh::files
