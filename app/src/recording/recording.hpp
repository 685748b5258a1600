// Session recording on the controlling side: the one running recording of the app, its file in
// the recordings folder, the moments on its time line, the front-end's start / chunk / stop
// commands, and the manifest that lets a stopped recording be proven unaltered later.
//
// The recording area has one blocking mutex; nothing holds it across a wait. A chunk is
// written and hashed with the lock held, so chunks and moments are strictly ordered.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "commands/commands.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "shell/bridge.hpp"

namespace qfh::app {

struct AppState;

inline constexpr const char* kManifestFormat = "quillfernharbor-recording/1";
inline constexpr const char* kRecordingsSubfolder = "QuillFernHarbor";

// What the front-end says about the recorded session; stored as given.
struct SessionLabel {
  std::string protocol;
  std::string peer;
  std::string peer_id;
  std::string security;
};

// One event on the recording's time line, in milliseconds since the start.
struct Moment {
  std::string what;
  std::uint64_t at_ms = 0;
};

// Milliseconds from `start` to `now`: 0 when `now` is earlier, saturating at the u64 maximum.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now);

// A running SHA-256 (copyable state is not needed: the sink owns it).
class RunningSha256 {
 public:
  RunningSha256();
  ~RunningSha256();
  RunningSha256(RunningSha256&&) noexcept;
  RunningSha256& operator=(RunningSha256&&) noexcept;
  void update(base::ByteView data);
  // 64 lower-case hex digits of everything fed so far.
  std::string hex() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An open file descriptor, closed when dropped.
class RecordingFile {
 public:
  RecordingFile() = default;
  explicit RecordingFile(int fd) : fd_(fd) {}
  ~RecordingFile() { close(); }
  RecordingFile(RecordingFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RecordingFile& operator=(RecordingFile&& o) noexcept {
    if (this != &o) { close(); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor; the close's own failure is returned.
  std::expected<void, std::error_code> close();

 private:
  int fd_ = -1;
};

// A recording whose bytes the front-end sends in numbered chunks.
struct ChunkSink {
  RecordingFile file;
  RunningSha256 sha;
  std::uint64_t bytes = 0;
  std::uint64_t next_seq = 0;
};

// A recording the back-end draws itself from the session's pictures. Until pictures are
// drawn into it, it only holds its (empty) file.
struct FrameSink {
  RecordingFile file;
  bool got_picture = false;
  bool stopped = false;
};

struct SessionRecording {
  std::uint64_t id = 0;
  std::string media_type;
  std::filesystem::path path;
  std::string file_name;
  SessionLabel session;
  std::uint64_t started_ms = 0;
  std::chrono::steady_clock::time_point start_instant;
  std::vector<Moment> events;
  std::variant<FrameSink, ChunkSink> sink;
};

// The recording area of the application state: at most one recording in the whole app.
struct RecordingArea {
  std::mutex mutex;
  std::optional<SessionRecording> current;
  std::atomic<std::uint64_t> counter{0};  // the last id handed out
};

// The extension of a media type (the part before ";", trimmed, any ASCII case), or none.
std::optional<std::string> recording_extension(std::string_view media_type);

// The user's Videos folder joined with "QuillFernHarbor" (the profile's "Videos" as fallback);
// not created here.
std::expected<std::filesystem::path, std::string> recordings_folder();

// The file name for a label's peer and the front-end's stamp: "QuillFernHarbor <peer> <stamp>"
// reduced to at most 100 safe characters, with the extension; never a path.
std::string recording_file_name(std::string_view peer, std::string_view stamp,
                                std::string_view extension);

// The first name in `folder` that no entry uses yet: the name, else "stem (n).ext".
std::expected<std::filesystem::path, std::string> free_recording_path(
    const std::filesystem::path& folder, std::string_view name);

// A request header read as an unsigned 64-bit decimal (visible ASCII, one leading "+");
// fails with "missing <name>".
std::expected<std::uint64_t, std::string> required_header(const shell::RawBody& body,
                                                           std::string_view name);

// Adds a moment to the running recording; dropped when none runs.
void note_recording_moment(AppState& state, std::string what);

// ---- manifest ----

struct Manifest {
  std::string format;
  std::string file;
  std::string media_type;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t started_ms = 0;
  std::uint64_t ended_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string recorded_by;
  std::string app_version;
  SessionLabel session;
  std::vector<Moment> events;
};

// Pretty-printed with two spaces, members in their fixed order, no final line break.
std::string manifest_text(const Manifest& m);
// A manifest from its text: every member required once with its type; unknown ones ignored.
std::optional<Manifest> parse_manifest(std::string_view text);
// The manifest's place: the recording's path with the extension "json".
std::filesystem::path manifest_path(const std::filesystem::path& recording);
// Creates or truncates the file and writes the whole text; any failure is returned.
std::expected<void, std::string> write_manifest(const std::filesystem::path& path,
                                                const Manifest& m);

// Length and lower-case hex SHA-256 of a file, read in pieces of 256 KiB. Blocking.
struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};
std::expected<FileDigest, std::error_code> hash_recording_file(const std::filesystem::path& path);

// ---- listing ----

inline constexpr std::size_t kMaxListedRecordings = 50;
// The entries of the manifests in `folder`, newest start first, at most 50; a folder that
// cannot be listed gives none. Blocking.
Json collect_recording_entries(const std::filesystem::path& folder);

// ---- command bodies ----

struct RecordingStartArgs {
  std::string media_type;
  SessionLabel session;
  std::string stamp;
  std::optional<std::string> source;
};

// {id, file}. `folder` is where the file goes (recordings_folder() for the command).
base::Task<CommandResult> recording_start(AppHandle& app, AppState& state, RecordingStartArgs args,
                                          std::expected<std::filesystem::path, std::string> folder);
// Null, or the chunk's failure text; the file and the counters change only on success.
CommandResult recording_chunk(AppState& state, const shell::Payload& payload);
// {file, folder, bytes, sha256, duration_ms}.
base::Task<CommandResult> recording_stop(AppHandle& app, AppState& state, base::Runtime& runtime,
                                         std::uint64_t id, std::string reason);

base::Task<CommandResult> cmd_recording_start(Invocation& inv);
CommandResult cmd_recording_chunk(Invocation& inv);
base::Task<CommandResult> cmd_recording_stop(Invocation& inv);
base::Task<CommandResult> cmd_list_recordings(Invocation& inv);

}  // namespace qfh::app
