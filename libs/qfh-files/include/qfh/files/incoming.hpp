// The receiving half of file transfer: one receiver per session, one file at a time.
//
// A file arrives in a hidden part file beside its final place while a running SHA-256 covers
// every byte held; only when the sender's closing digest matches is the part moved to a free
// final name. Names and sub-folders sent by the peer are checked so that nothing is written
// outside the receive folder, and every file operation after the check works relative to an
// opened folder that was reached without following links.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qfh/files/transfer.hpp"
#include "qfh/transport/messages.hpp"

namespace qfh::files {

using Clock = std::chrono::steady_clock;

struct IncomingLimits {
  std::chrono::seconds idle_expiry{30};         // an Active/Failed transfer this idle is dropped
  std::chrono::seconds stale_part_age{604800};  // resumable parts this old are swept (7 days)
  // Parts of offers that cannot be resumed this old are swept (1 day): left by a crash.
  std::chrono::seconds stale_random_part_age{86400};
  std::size_t max_folders = 32;  // folder components of one offer
  int max_sweep_depth = 32;      // folder levels the sweep enters
  // Chunk bytes received and not yet written. Queueing never waits: while the queue holds
  // this much the session reads no more of the transfer (write_queue_full), so a slow disk
  // holds the sender back through the channel, and Stop or the session's end act at once.
  std::size_t write_queue_bytes = 8u << 20;
  // A transfer whose queue stays full this long fails: the disk stopped taking its data.
  std::chrono::milliseconds write_stall_limit{20000};
  // An offer that continues a part still being closed after its last transfer waits this
  // long for it, then is refused.
  std::chrono::milliseconds closing_wait{2000};
  // Runs on the writer before each write of queued chunks; tests slow the disk down with it.
  std::function<void()> before_write;
  // Runs before an offer's folder and part file are opened; tests hold the disk with it.
  std::function<void()> before_open;
};

struct ReceiveDecision {
  struct Accepted {
    std::string display_name;
    std::uint32_t id = 0;
    std::uint64_t offset = 0;
    Digest32 held_digest{};
  };
  struct Refused {
    std::string display_name;
    std::uint32_t id = 0;
    std::string reason;
  };
  struct Stored {
    std::filesystem::path final_path;
    std::string display_name;  // folders joined by "/" with the final file name used
    std::uint64_t size = 0;
    Digest32 digest{};
    std::uint32_t id = 0;
  };
  struct NotStored {
    std::string display_name;
    std::string reason;
    std::uint32_t id = 0;
  };
  std::variant<Accepted, Refused, Stored, NotStored> value;
};

// The reply a session sends for a decision: FileAnswer for Accepted/Refused, FileResult else.
qfh::transport::ChannelMessage transfer_reply_message(const ReceiveDecision& decision);

class IncomingFiles;
class IncomingTransfer;  // one file being received (private to the receiver)
// Drops a transfer; one whose part may still wait for the disk is closed on a thread of its own,
// without waiting for it: an offer that continues that part waits for the closing instead.
struct IncomingTransferDrop {
  void operator()(IncomingTransfer* transfer) const;
};
using IncomingTransferPtr = std::unique_ptr<IncomingTransfer, IncomingTransferDrop>;
struct IncomingFinishing;  // a transfer being finished on a thread of its own

// What opening an offer's folder and part file needs, for a thread that may wait for the disk.
struct IncomingOpenJob {
  std::filesystem::path receive_folder;
  std::string sender_identity;
  std::uint64_t max_size = 0;
  IncomingLimits limits;
  qfh::transport::msg::FileOffer offer;
};
// The opened transfer of an offer, or why it could not be opened. Dropped untaken, it goes as an
// idle transfer does (a resumable part stays); let_go(false) deletes the part as a cancel does.
class IncomingOpened {
 public:
  std::uint32_t id() const { return id_; }
  void let_go(bool keep_part);

 private:
  friend IncomingOpened open_incoming(const IncomingOpenJob& job);
  friend std::optional<ReceiveDecision> complete_accept_incoming(IncomingFiles&, IncomingOpened&&,
                                                                 Clock::time_point);
  std::uint32_t id_ = 0;
  std::string display_name;  // of the offer as received, for a refusal
  std::expected<IncomingTransferPtr, TransferError> transfer =
      std::unexpected(TransferError::of(TransferError::Kind::Protocol));
};

class IncomingFiles {
 public:
  // Finishing: after its FileEnd the transfer is synced and moved to its name on a thread of
  // its own, until its decision is taken.
  // Opening: an offer's folder and part are being opened off the session's task.
  enum class State { Idle, Active, Failed, Finishing, Opening };

  // Sweeps stale resumable parts below `receive_folder` first, then builds an Idle receiver.
  // `sender_identity` is the peer's 16-byte device identifier as 32 lower-case hex digits.
  static IncomingFiles create(std::filesystem::path receive_folder, std::string sender_identity,
                              std::uint64_t size_limit, Clock::time_point now,
                              IncomingLimits limits = {});

  IncomingFiles(std::filesystem::path receive_folder, std::string sender_identity,
                std::uint64_t size_limit, Clock::time_point now, IncomingLimits limits = {});
  ~IncomingFiles();
  IncomingFiles(IncomingFiles&&) noexcept;
  IncomingFiles& operator=(IncomingFiles&&) noexcept;

  State state() const;
  const std::filesystem::path& receive_folder() const { return receive_folder_; }
  // The part file of the Active transfer (for notices and tests); none otherwise.
  std::optional<std::filesystem::path> active_part_path() const;
  // The id of the transfer held, active or failed; none while idle.
  std::optional<std::uint32_t> transfer_id() const;
  // Bytes of the active transfer held so far, a resumed part included; 0 otherwise.
  std::uint64_t received() const;
  // The most chunk bytes the active transfer has had waiting for its writer at once.
  std::size_t peak_write_queue() const;
  // The active transfer's writer holds as many bytes as it queues: the caller reads no more
  // chunks of it until there is room, or fails it with fail_stalled_incoming.
  bool write_queue_full() const;
  // Waits at most `limit` for room in the write queue, for callers that may block on the
  // disk; true when there is room (or nothing is being written).
  bool wait_for_write_room(std::chrono::milliseconds limit) const;
  const IncomingLimits& limits() const { return limits_; }
  // Why the transfer held failed, while it waits in Failed for its sender's end.
  std::optional<std::string> failure() const;
  // The finishing transfer's decision is ready to be taken.
  bool finish_ready() const;

 private:
  friend ReceiveDecision accept_incoming_file(IncomingFiles&, const qfh::transport::msg::FileOffer&,
                                              Clock::time_point);
  friend void receive_chunk(IncomingFiles&, qfh::transport::Chunk&&, Clock::time_point);
  friend std::optional<ReceiveDecision> finish_incoming(IncomingFiles&, std::uint32_t,
                                                        const Digest32&);
  friend bool start_finishing_incoming(IncomingFiles&, std::uint32_t, const Digest32&,
                                       std::function<void()>);
  friend std::optional<ReceiveDecision> take_finished_incoming(IncomingFiles&);
  friend std::variant<std::monostate, std::string, ReceiveDecision> end_incoming(IncomingFiles&);
  friend std::variant<ReceiveDecision, IncomingOpenJob> begin_accept_incoming(
      IncomingFiles&, const qfh::transport::msg::FileOffer&);
  friend std::optional<ReceiveDecision> complete_accept_incoming(IncomingFiles&, IncomingOpened&&,
                                                                 Clock::time_point);
  friend std::optional<std::string> cancel_incoming(IncomingFiles&, std::uint32_t);
  friend std::optional<std::string> expire_idle_incoming(IncomingFiles&, Clock::time_point);
  friend std::optional<std::string> take_incoming_transfer(IncomingFiles&);
  friend void fail_stalled_incoming(IncomingFiles&);

  // Moves the Active transfer to Failed. A disk's failure keeps a resumable part, cut to what
  // the disk is known to hold, for a retry; any other failure deletes it, a full disk's too:
  // kept, the part would hold the disk full for everyone else until it expires.
  void fail_active(const TransferError& error);
  // Lets go of a finishing transfer without its decision: its thread then leaves nothing
  // stored. False when its decision was ready already (it stays to be taken).
  bool abandon_finishing();
  // Starts finishing transfer `id`: on a thread of its own, or here when `own_thread` is false
  // (or no thread can be started). False when no transfer with that id is held.
  bool begin_finish(std::uint32_t id, const Digest32& digest, std::function<void()> ready,
                    bool own_thread);

  struct FailedTransfer {
    std::string display_name;
    std::string reason;
    std::uint32_t id = 0;
  };

  std::filesystem::path receive_folder_;
  std::string sender_identity_;
  std::uint64_t size_limit_ = 0;
  IncomingLimits limits_;
  Clock::time_point last_activity_;
  IncomingTransferPtr active_;
  std::optional<FailedTransfer> failed_;
  std::shared_ptr<IncomingFinishing> finishing_;
  std::optional<FailedTransfer> opening_;  // the offer being opened (its reason unused)
};

// Opens a transfer for an offer (FileOfferInto is handled as a FileOffer once the session has
// pointed the receiver at its folder). Accepted or Refused; a refusal leaves the state as it was.
// Blocking (it may wait up to the closing wait for a part still being closed): a session that
// must keep answering uses the three steps below instead.
ReceiveDecision accept_incoming_file(IncomingFiles& receiver,
                                     const qfh::transport::msg::FileOffer& offer,
                                     Clock::time_point now);
// The same in three steps, so that only the middle one touches the disk: the receiver's own
// refusal at once, or the job to run off the session's task (the receiver is then Opening)...
std::variant<ReceiveDecision, IncomingOpenJob> begin_accept_incoming(
    IncomingFiles& receiver, const qfh::transport::msg::FileOffer& offer);
// ... the job itself (blocking: on the blocking pool) ...
IncomingOpened open_incoming(const IncomingOpenJob& job);
// ... and, on the session's task, its outcome: Accepted or Refused, or none when the receiver
// no longer waits for that offer (cancelled, or ended): the opened transfer is then dropped.
std::optional<ReceiveDecision> complete_accept_incoming(IncomingFiles& receiver,
                                                        IncomingOpened&& opened,
                                                        Clock::time_point now);
// Takes one chunk of the Active transfer; chunks of other ids are ignored. A bad chunk deletes
// the part and moves the receiver to Failed, reported at the transfer's FileEnd. The chunk is
// written and hashed by the transfer's writer thread while the session reads on; a write that
// failed fails the transfer at the next chunk or at its end with the disk's error text, and a
// resumable part then stays, holding what the disk is known to hold, for a retry. A disk
// without space left keeps nothing: its text tells how much was stored before it filled.
void receive_chunk(IncomingFiles& receiver, qfh::transport::Chunk&& chunk, Clock::time_point now);
// The same for a chunk the caller keeps: its data is copied.
void receive_chunk(IncomingFiles& receiver, const qfh::transport::Chunk& chunk,
                   Clock::time_point now);
// The downloaded-file mark every stored file carries: an extended attribute standing in for
// the ":Zone.Identifier" stream, with the same 26 bytes.
inline constexpr const char* kDownloadMarkAttribute = "user.Zone.Identifier";
inline constexpr std::string_view kDownloadMark = "[ZoneTransfer]\r\nZoneId=3\r\n";
// On FileEnd: Stored or NotStored, or none when no transfer with that id is held. Waits for the
// writer to finish what is queued. Stored only once every byte is on the disk: the part is
// synced, moved to its final name, and the folder synced. A stored file gets the
// downloaded-file mark where the file system takes user attributes.
std::optional<ReceiveDecision> finish_incoming(IncomingFiles& receiver, std::uint32_t id,
                                               const Digest32& digest);
// The same for a session, which must not wait for the disk: false when no transfer with that
// id is held. The decision of a failed transfer is ready at once; an active one is finished on
// a thread of its own, which calls `ready` (on that thread) once its decision can be taken.
bool start_finishing_incoming(IncomingFiles& receiver, std::uint32_t id, const Digest32& digest,
                              std::function<void()> ready = {});
// The decision of the transfer whose finishing was started, once it is ready; none before. A
// resumable file stored keeps its part's name as a second name until this takes its decision,
// which the caller then records at once: should the process end before, the file's retry finds
// it whole and decides it again under its name.
std::optional<ReceiveDecision> take_finished_incoming(IncomingFiles& receiver);
// On FileCancel: the cancelled transfer's display name (its part is deleted). A finishing one is
// let go as at the session's end, unless its decision is ready already: that one stays.
std::optional<std::string> cancel_incoming(IncomingFiles& receiver, std::uint32_t id);
// Drops a transfer idle for the idle expiry or longer (a resumable part is kept).
std::optional<std::string> expire_idle_incoming(IncomingFiles& receiver, Clock::time_point now);

// Fails the active transfer whose write queue stayed full too long: the disk stopped taking
// its data. Reported at its FileEnd like any failed chunk; a resumable part is kept.
void fail_stalled_incoming(IncomingFiles& receiver);
inline constexpr std::string_view kWriteStalled =
    "the disk stopped taking the file's data, so the transfer was given up";

// Takes out whatever transfer the receiver holds and returns its display name: an Active one
// is dropped as an idle one is (a resumable part stays), a Failed one is forgotten unreported,
// and a finishing one is let go: when the disk answers, its thread leaves nothing stored. One
// stored already keeps its resumable part's name, so that its retry finds it.
std::optional<std::string> take_incoming_transfer(IncomingFiles& receiver);
// The same at a session's end, where a transfer finished meanwhile is still to be reported:
// nothing held, the display name of a transfer let go, or the ready decision of one finished.
std::variant<std::monostate, std::string, ReceiveDecision> end_incoming(IncomingFiles& receiver);

// Waits at most `limit` until no received file is being finished or closed on a thread of its
// own and every finished one's decision has been taken (or let go); false when one still is.
// For a process about to exit, after its sessions have ended.
bool wait_for_file_threads(std::chrono::milliseconds limit);

// Deletes resumable part files older than the stale age, and the random part files of offers
// that cannot be resumed older than a day, below `folder`, never following links.
void sweep_stale_resume_files(
    const std::filesystem::path& folder, int depth,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    const IncomingLimits& limits = {});

// The component unchanged when it is a safe single file or folder name, else none.
std::optional<std::string> validate_file_name(std::string_view component);

// 32 lower-case hex digits naming the part file of a resumable offer.
std::string resume_key(std::string_view identity, const qfh::transport::msg::FileOffer& offer,
                       const std::vector<std::string>& folders, std::string_view name);

// The first free path for `name` in `folder`: the name itself, else "stem (n).ext", n ≤ 9999.
std::expected<std::filesystem::path, TransferError> free_file_name(
    const std::filesystem::path& folder, std::string_view name);
// The same with `taken` telling whether a candidate path is in use (the plain form: any
// entry of that name, links included).
std::expected<std::filesystem::path, TransferError> free_file_name(
    const std::filesystem::path& folder, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& taken);

// The offer's folders and name joined by "/" and cleaned as clean_peer_text with at most 128
// characters kept: safe to show or log even when the offer is refused.
std::string offered_display_name(const std::vector<std::string>& folders, std::string_view name);

// A text chosen by the peer made safe to log and record: control and direction characters and
// malformed UTF-8 bytes dropped, at most `max_chars` characters kept. An activity-log line has
// a bounded length, so nothing the peer sends may reach it unbounded.
inline constexpr std::size_t kPeerTextMaxChars = 1024;
std::string clean_peer_text(std::string_view text, std::size_t max_chars = kPeerTextMaxChars);

}  // namespace qfh::files
