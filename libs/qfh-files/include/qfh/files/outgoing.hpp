// The sending half of file transfer: prepare one file, offer it, check the receiver's kept part,
// send it in chunks while hashing it and close with the digest.
//
// The two senders reach their peer through small interfaces: the controller's upload goes
// through the session registry (send to the host, wait for a reply by id, the record of the
// transfer list), the host's download through the host session's outgoing queues.
#pragma once
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qfh/base/runtime.hpp"
#include "qfh/base/sha256.hpp"
#include "qfh/files/pacing.hpp"
#include "qfh/files/transfer.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::files {

struct OutgoingLimits {
  std::chrono::milliseconds answer_timeout{30000};   // for the answer to an offer
  std::chrono::milliseconds result_timeout{120000};  // for the result after FileEnd (upload)
  int max_attempts = 2;                              // uploads whose held part differs
};

// One prepared file.
struct OutgoingFile {
  OutgoingFile() = default;
  ~OutgoingFile();
  OutgoingFile(OutgoingFile&& o) noexcept;
  OutgoingFile& operator=(OutgoingFile&& o) noexcept;

  int fd = -1;  // open for reading
  std::string name;
  std::vector<std::string> folders;
  std::uint64_t size = 0;
  Id16 key{};
  std::uint32_t id = 0;
  qfh::base::Bytes buffer;   // min(size, 60000) bytes, reused for every read
  qfh::base::Sha256 hasher;  // every byte read, from the first byte of the file
  std::uint64_t chunk_index = 0;
  std::uint64_t sent = 0;  // bytes covered so far, a resumed prefix included
  bool done = false;       // the last chunk has been produced
  // The file's modification and change times when it was opened, in nanoseconds: after its
  // last read the file must still show them and its size, or it changed while being sent.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // The system time when it was opened: times this close to it may hide a later change.
  std::int64_t opened_ns = 0;
};

// The first 16 bytes of SHA-256 over the file's identity: its absolute path, size, last-write
// time (nanoseconds since 1970, 0 before) and the folders it is offered into.
Id16 file_key(const std::filesystem::path& path, std::uint64_t size, unsigned __int128 modified_ns,
              const std::vector<std::string>& folders);

// Opens and checks the file (blocking: run it on the blocking pool). A random id when none
// is given.
std::expected<OutgoingFile, TransferError> prepare_outgoing_file(
    const std::filesystem::path& path, std::vector<std::string> folders, std::uint64_t limit,
    std::optional<std::uint32_t> id = std::nullopt);
// The same, but a link as the file itself is refused ("not a regular file"): the host sends a
// path it checked earlier, and a link put in its place since must not lead anywhere else.
std::expected<OutgoingFile, TransferError> prepare_outgoing_file_no_link(
    const std::filesystem::path& path, std::vector<std::string> folders, std::uint64_t limit,
    std::optional<std::uint32_t> id = std::nullopt);

qfh::transport::msg::FileOffer file_offer_message(const OutgoingFile& file);

// Reads until the first n bytes of the buffer are filled.
std::expected<void, TransferError> fill_from_file(OutgoingFile& file, std::size_t n);

// Checks the receiver's answer: true when its held part (offset, digest) is the file's own
// prefix, which then counts as sent; false when it differs.
std::expected<bool, TransferError> check_held_part(OutgoingFile& file, std::uint64_t offset,
                                                   const Digest32& held);

// The next chunk of file data; none once the last chunk has been produced. An empty rest is
// one empty chunk with the last flag. The last chunk is ChangedWhileSending instead when the
// file's size, modification or change time differs from when it was opened.
std::expected<std::optional<qfh::transport::Chunk>, TransferError> next_file_chunk(
    OutgoingFile& file);

struct FileEndMessage {
  qfh::transport::msg::FileEnd message;
  std::string name;
  std::uint64_t size = 0;
  Digest32 digest{};
};
// The closing message; Protocol unless every byte has been sent.
std::expected<FileEndMessage, TransferError> file_end_message(OutgoingFile& file);

// Before FileEnd (blocking: on the blocking pool): ChangedWhileSending unless the file still
// is what was sent. Size and times must be as when it was opened; a file changed within a
// timestamp tick of its opening can change again without moving them (coarse or 2 s clocks),
// so such a file is read once more and must give `digest`. The tick is the file system's: one
// of the kernel's clock on the common local ones, 2 s and more on FAT and unknown ones.
std::expected<void, TransferError> confirm_sent_unchanged(const OutgoingFile& file,
                                                          const Digest32& digest);

// ---------------------------------------------------------------- controller: upload

// How an upload reaches the host and its record in the transfer list.
class UploadLink {
 public:
  virtual ~UploadLink() = default;
  // Registers the waiter for replies carrying `id` (before the offer is sent).
  virtual std::expected<void, std::string> expect_reply(std::uint32_t id) = 0;
  virtual void forget_reply(std::uint32_t id) = 0;
  // Sends one message or chunk to the host; the error is the text to end the upload with.
  virtual qfh::base::Task<std::expected<void, std::string>> send(
      qfh::transport::ChannelPayload item) = 0;
  virtual qfh::base::Task<std::expected<qfh::transport::ChannelMessage, std::string>> reply(
      std::uint32_t id, std::chrono::milliseconds limit) = 0;
  // The user cancelled the transfer, or its record is gone.
  virtual bool cancelled() = 0;
  virtual void started(std::uint32_t wire_id, std::uint64_t size) = 0;
  virtual void resumed(std::uint64_t offset) = 0;
  virtual void progress(std::uint64_t done) = 0;
  // The end-to-end bound on the file data this upload has on its way, where the path needs
  // one (the relay path, to a host that answers Pings); none: the path's own bound suffices.
  virtual std::shared_ptr<UploadPacing> pacing() { return nullptr; }
};

struct UploadRequest {
  std::filesystem::path path;
  std::vector<std::string> folders;
  std::optional<std::vector<std::string>> target;  // a folder of the host's shared area
  bool target_ready = false;                       // the host takes offers into a target folder
};

struct UploadDone {
  std::string detail;  // the host's name of the stored file
  std::string name;
  std::uint64_t size = 0;
  Digest32 digest{};
};

// One upload with at most `max_attempts` offers; the error is the text for the record.
qfh::base::Task<std::expected<UploadDone, std::string>> send_upload(UploadLink& link,
                                                                    UploadRequest request,
                                                                    boost::asio::thread_pool& pool,
                                                                    OutgoingLimits limits = {});

// ---------------------------------------------------------------- host: download

// The host session's two outgoing queues; false when the session has ended.
class DownloadLink {
 public:
  virtual ~DownloadLink() = default;
  virtual qfh::base::Task<bool> send_control(qfh::transport::ChannelMessage message) = 0;
  // File data and every message that must not overtake it.
  virtual qfh::base::Task<bool> send_data(qfh::transport::ChannelPayload item) = 0;
};

// Filled in once the last chunk has been queued; read by the host session on FileResult.
struct OutgoingFileStatus {
  struct Sent {
    std::string name;
    std::uint64_t size = 0;
    Digest32 digest{};
  };
  std::mutex mutex;
  std::optional<Sent> sent;
};

// Sends one file the controller asked for (a link as the file is refused). The session forwards the
// controller's FileAnswer for `id` into `replies`. Every failure is reported to the controller by a
// FileResult; the error text is returned for the host's own log.
qfh::base::Task<std::expected<void, std::string>> send_file_to_controller(
    std::filesystem::path path, std::vector<std::string> folders, std::uint32_t id,
    DownloadLink& link, qfh::base::BoundedQueue<qfh::transport::ChannelMessage>& replies,
    std::shared_ptr<OutgoingFileStatus> status, boost::asio::thread_pool& pool,
    OutgoingLimits limits = {});

}  // namespace qfh::files
