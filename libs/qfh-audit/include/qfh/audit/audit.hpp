// The tamper-evident audit log that both programs keep: events bound into a SHA-256 hash
// chain, stored as one compact JSON line per entry, each line written and flushed before the
// next is accepted, and verified whenever a file is opened.
//
//   AuditEvent         the 14 kinds of event (variant index = position in Value)
//   AuditEntry         seq, timestamp_ms (128-bit), event, prev_hash, hash
//   AuditError         Serialization | Chain | FileIntegrity(line, detail) | Io; display()
//   AuditLog           one open log: optional file, the entries held (a window of at most
//                      2000 for a file-backed log), total, last_hash, anchor
//   load_activity_log  start-up open: cuts a torn last line, verifies, and sets a broken file
//                      aside under "<path>.broken-<ms>" with a reset entry in a new chain
//   open_audit_log / append_audit_entry / verify_audit_chain / entry_hash / check_audit_line
//   AuditLineReader    the bounded line reader (8 KiB reads, lines up to about 256 KiB)
//
// The engine takes no lock: the owner serialises every operation on one AuditLog.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "qfh/base/bytes.hpp"
#include "qfh/admission/ids.hpp"

namespace qfh::audit {

using AuditHash = std::array<std::uint8_t, 32>;
using AuditTime = unsigned __int128;  // Unix milliseconds; what this system writes fits 64 bits

inline constexpr std::size_t kAuditReadBuffer = 8192;
inline constexpr std::size_t kAuditMaxLine = 262144;
// A file-backed log holds at most kAuditWindowMax entries; past that it drops back to the
// newest kAuditWindowKeep.
inline constexpr std::size_t kAuditWindowMax = 2000;
inline constexpr std::size_t kAuditWindowKeep = 1000;

struct AuditEvent {
  struct SessionRequested {
    admission::SessionId session;
    admission::DeviceId controller;
    bool operator==(const SessionRequested&) const = default;
  };
  struct ConsentGranted {
    admission::SessionId session;
    admission::Permissions permissions;
    bool operator==(const ConsentGranted&) const = default;
  };
  struct ConsentDenied {
    admission::SessionId session;
    admission::DeviceId controller;
    bool operator==(const ConsentDenied&) const = default;
  };
  struct SessionStarted {
    admission::SessionId session;
    bool operator==(const SessionStarted&) const = default;
  };
  struct FileReceived {
    admission::SessionId session;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const FileReceived&) const = default;
  };
  struct FileRejected {
    admission::SessionId session;
    std::string name;
    std::string reason;
    bool operator==(const FileRejected&) const = default;
  };
  struct SessionEnded {
    admission::SessionId session;
    std::string reason;
    bool operator==(const SessionEnded&) const = default;
  };
  struct ControllerAction {
    std::optional<admission::DeviceId> peer;
    std::string action;
    bool operator==(const ControllerAction&) const = default;
  };
  struct HostPolicyChanged {
    std::string change;
    bool operator==(const HostPolicyChanged&) const = default;
  };
  struct AuditLogReset {
    std::string reason;
    std::string preserved_as;
    bool operator==(const AuditLogReset&) const = default;
  };
  struct RecordingChanged {
    admission::SessionId session;
    bool active = false;
    bool operator==(const RecordingChanged&) const = default;
  };
  struct FileSent {
    admission::SessionId session;
    std::string name;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const FileSent&) const = default;
  };
  struct FileSendFailed {
    admission::SessionId session;
    std::string name;
    std::string reason;
    bool operator==(const FileSendFailed&) const = default;
  };
  struct PasswordLogin {
    admission::SessionId session;
    admission::DeviceId controller;
    bool accepted = false;
    bool operator==(const PasswordLogin&) const = default;
  };

  // The controller left while the person at the host was still being asked.
  struct ConsentCancelled {
    admission::SessionId session;
    admission::DeviceId controller;
    bool operator==(const ConsentCancelled&) const = default;
  };

  // New variants go last: an entry's variant index is part of its hashed form.
  using Value =
      std::variant<SessionRequested, ConsentGranted, ConsentDenied, SessionStarted, FileReceived,
                   FileRejected, SessionEnded, ControllerAction, HostPolicyChanged, AuditLogReset,
                   RecordingChanged, FileSent, FileSendFailed, PasswordLogin, ConsentCancelled>;
  Value value;

  AuditEvent() = default;
  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::decay_t<T>, AuditEvent>)
  AuditEvent(T&& v) : value(std::forward<T>(v)) {}

  std::size_t index() const { return value.index(); }
  // The variant's name as the JSON form writes it ("SessionStarted").
  std::string_view name() const;
  // Diagnostic form: "FileRejected { session: SessionId(..), name: \"a\", reason: \"b\" }".
  std::string debug() const;
  bool operator==(const AuditEvent&) const = default;
};

struct AuditEntry {
  std::uint64_t seq = 0;
  AuditTime timestamp_ms = 0;
  AuditEvent event;
  AuditHash prev_hash{};
  AuditHash hash{};
  bool operator==(const AuditEntry&) const = default;
};

struct AuditError {
  enum class Kind { Serialization, Chain, FileIntegrity, Io };
  Kind kind = Kind::Io;
  std::string text;        // the inner text; for FileIntegrity the detail
  std::uint64_t line = 0;  // FileIntegrity: 1-based line number

  static AuditError serialization(std::string text) {
    return {Kind::Serialization, std::move(text), 0};
  }
  static AuditError chain(std::string text) { return {Kind::Chain, std::move(text), 0}; }
  static AuditError file_integrity(std::uint64_t line, std::string detail) {
    return {Kind::FileIntegrity, std::move(detail), line};
  }
  static AuditError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
  static AuditError io(const std::error_code& ec);

  std::string display() const;
  bool operator==(const AuditError&) const = default;
};

std::string format_audit_error(const AuditError& error);

// The texts of check_audit_line and verify_audit_chain.
inline constexpr std::string_view kSeqMismatch = "sequence number mismatch";
inline constexpr std::string_view kBrokenChain = "broken hash chain";
inline constexpr std::string_view kCannotRehash = "entry cannot be re-hashed";
inline constexpr std::string_view kHashMismatch = "entry hash mismatch";

// The compact form E that the hash covers (variant index, then the fields in order). Texts
// must be UTF-8: anything else cannot be stored and gives Serialization.
std::expected<qfh::base::Bytes, AuditError> audit_event_compact(const AuditEvent& event);
// SHA-256 of seq (8 bytes BE) | timestamp_ms (16 bytes BE) | len(E) (8 bytes BE) | E | prev_hash.
std::expected<AuditHash, AuditError> entry_hash(std::uint64_t seq, AuditTime timestamp_ms,
                                                const AuditEvent& event,
                                                const AuditHash& prev_hash);

// The entry as its stored line: compact JSON, keys in order, without the line feed.
std::expected<std::string, AuditError> audit_entry_json(const AuditEntry& entry);
// Reads one stored line (without its line feed); the error is the reader's description.
std::expected<AuditEntry, std::string> parse_audit_entry(std::string_view line);

// Where the next entry of a chain must fit.
struct AuditChainState {
  std::uint64_t seq = 0;
  AuditHash prev_hash{};
};
// Success, or the first failing check's text (one of the four k* texts above).
std::expected<void, std::string_view> check_audit_line(const AuditChainState& state,
                                                       const AuditEntry& entry);

// Reads lines from an open file descriptor through an 8 KiB buffer.
class AuditLineReader {
 public:
  enum class Status { Line, End, TooLong, Error };
  struct Result {
    Status status = Status::End;
    bool ended_with_newline = false;  // Line: false for a final line cut off by the end of file
    std::error_code error;            // Error
  };

  explicit AuditLineReader(int fd) : fd_(fd) {}
  // Fills `line` with the next line, without its line feed.
  Result next(std::string& line);
  // Bytes taken from the file so far (the line feeds included).
  std::uint64_t consumed() const { return consumed_; }

 private:
  int fd_;
  std::array<char, kAuditReadBuffer> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
};

class AuditLog;
std::expected<AuditLog, AuditError> open_audit_log(const std::filesystem::path& path);
std::expected<void, AuditError> append_audit_entry(AuditLog& log, AuditEvent event);

class AuditLog {
 public:
  // A log kept only in memory: no file, no entries, zero hashes, no window.
  AuditLog() = default;
  AuditLog(AuditLog&& other) noexcept;
  AuditLog& operator=(AuditLog&& other) noexcept;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  ~AuditLog();

  const std::deque<AuditEntry>& entries() const { return entries_; }  // oldest first
  std::uint64_t total() const { return total_; }
  const AuditHash& last_hash() const { return last_hash_; }
  const AuditHash& anchor() const { return anchor_; }
  bool has_file() const { return fd_ >= 0; }
  bool windowed() const { return windowed_; }

 private:
  friend std::expected<AuditLog, AuditError> open_audit_log(const std::filesystem::path& path);
  friend std::expected<void, AuditError> append_audit_entry(AuditLog& log, AuditEvent event);
  void hold(AuditEntry entry);  // adds an entry that chains onto the newest and applies the window

  int fd_ = -1;
  std::deque<AuditEntry> entries_;
  std::uint64_t total_ = 0;
  AuditHash last_hash_{};
  AuditHash anchor_{};
  bool windowed_ = false;
};

// Re-verifies the entries held in memory (not the file); Chain with the first failing text.
std::expected<void, AuditError> verify_audit_chain(const AuditLog& log);

// Opens the log at start-up. A file that fails verification is renamed to its path with
// ".broken-<set_aside_ms>" appended (a name already taken gets "-1", "-2", ... after it, so
// an earlier set-aside file is never replaced) and a new chain starts with an AuditLogReset.
std::expected<AuditLog, AuditError> load_activity_log(const std::filesystem::path& path);
std::expected<AuditLog, AuditError> load_activity_log(const std::filesystem::path& path,
                                                      std::uint64_t set_aside_ms);

// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise).
std::error_code rename_without_replacing(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Unix time in milliseconds, 0 for a clock before 1970.
std::uint64_t audit_now_ms();

// Decimal text of a 128-bit value.
std::string audit_time_text(AuditTime value);

}  // namespace qfh::audit
