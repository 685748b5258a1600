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

#include "activity/activity.hpp"
#include "core/args.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/media/frame.hpp"
#include "recording/avi.hpp"
#include "recording/recording_file.hpp"
#include "shell/bridge.hpp"
#include "qfh/base/sha256.hpp"

namespace qfh::app {

struct AppState;
class ActivityRecorder;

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

// A recording whose bytes the front-end sends in numbered chunks.
struct ChunkSink {
  RecordingFile file;
  base::Sha256 sha;
  std::uint64_t bytes = 0;
  std::uint64_t next_seq = 0;
};

// A recording the back-end draws itself from the session's pictures: its file until the
// first picture, then the AVI writer that owns it. The JPEG buffer is reused and only grows.
struct FrameSink {
  RecordingFile file;
  std::optional<AviWriter> writer;  // none: no picture was received
  base::Bytes jpeg;
  std::optional<std::uint32_t> base_slot;  // the 100 ms slot of the first picture
  bool stopped = false;                    // set by the first error: drawing ended for good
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
  // The AVI file stays well below the 4 GiB its 32-bit sizes allow; tests lower it.
  std::uint64_t avi_size_limit = kAviSizeLimit;
};

// The recording area's state: the activity area's, and the one running recording with the
// ids handed out.
struct RecordingState : ActivityState {
  using ActivityState::ActivityState;
  RecordingArea recording;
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
void note_recording_moment(RecordingArea& area, std::string what);

// Draws one BGRA picture (4 bytes a pixel, rows top-down) into a running `Frames` recording;
// does nothing otherwise. Problems never reach the caller: the first one ends the drawing and
// becomes the moment "recording stopped early: ...". Blocks while it encodes and writes.
void record_frame(RecordingArea& area, base::ByteView bgra, std::uint32_t width,
                  std::uint32_t height);
// The same with the time of the picture given (tests drive the time line with it).
void record_frame_at(RecordingArea& area, base::ByteView bgra, std::uint32_t width,
                     std::uint32_t height, std::chrono::steady_clock::time_point now);

// Draws `shown`, the picture the session shows now (the newest the viewer holds), as the first
// slot of the `Frames` recording `id`, unless a picture of the session was drawn already.
// Blocking.
void record_start_picture(RecordingArea& area, std::uint64_t id, const media::Frame& shown);
// Writes empty chunks up to the slot boundary nearest `stop_ms` (since the start), so that the
// file plays for as long as it recorded; nothing when the drawing ended early or never began.
std::expected<void, std::string> pad_to_stop(FrameSink& sink, std::uint64_t limit,
                                             std::uint64_t stop_ms);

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

inline constexpr const char* kNotRegularFile = "not a regular file";
// Manifests are small; anything larger is not read.
inline constexpr std::uint64_t kMaxManifestBytes = 16 * 1024 * 1024;
// The whole text of a manifest file, when it is a regular file of at most 16 MiB. Blocking.
std::optional<std::string> read_manifest_file(const std::filesystem::path& path);

// Length and lower-case hex SHA-256 of a regular file, read in pieces of 256 KiB; the error
// is the operating system's text (or "not a regular file"). Blocking.
struct FileDigest {
  std::uint64_t bytes = 0;
  std::string sha256;
};
std::expected<FileDigest, std::string> hash_recording_file(const std::filesystem::path& path);

// ---- verification ----

inline constexpr const char* kVerifyTitle = "Choose a recording to verify";

// The activity entry a stopped recording leaves.
std::string recording_action_text(std::string_view peer, std::string_view file,
                                  const FileDigest& digest);

// A chosen file against its manifest: "match", "differs" or "missing".
struct VerifiedFile {
  FileDigest digest;
  std::string manifest;
  std::optional<Manifest> read;  // the manifest, when it could be read as one
};
// Hashes the file ("cannot read <path>: <reason>") and reads its manifest. Blocking.
std::expected<VerifiedFile, std::string> verify_recording_file(const std::filesystem::path& path);

// The time of the activity entry that logged this file, and whether the entries held in
// memory form an intact chain.
struct LogLookup {
  std::optional<std::uint64_t> logged_at_ms;
  bool log_intact = false;
};
LogLookup look_up_recording(ActivityRecorder& recorder, const VerifiedFile& verified);

// ---- listing ----

inline constexpr std::size_t kMaxListedRecordings = 50;
// The entries of the manifests in `folder`, newest start first, at most 50; a folder that
// cannot be listed gives none. Blocking.
Json collect_recording_entries(const std::filesystem::path& folder);

// ---- command bodies ----

// Whether a session is open that a recording could show: a viewer session of the client.
base::Task<bool> has_session_to_record(AppState& state);

struct RecordingStartArgs {
  std::string media_type;
  SessionLabel session;
  std::string stamp;
  std::optional<std::string> source;
};

// {id, file}. `folder` is where the file goes (recordings_folder() for the command). A `Frames`
// recording starts with the picture on the screen, drawn on the runtime's blocking pool.
base::Task<CommandResult> recording_start(AppHandle& app, AppState& state, base::Runtime& runtime,
                                          RecordingStartArgs args,
                                          std::expected<std::filesystem::path, std::string> folder);
// Null, or the chunk's failure text; the file and the counters change only on success.
CommandResult recording_chunk(RecordingState& state, const shell::Payload& payload);
// {file, folder, bytes, sha256, duration_ms}.
base::Task<CommandResult> recording_stop(AppHandle& app, AppState& state, base::Runtime& runtime,
                                         std::uint64_t id, std::string reason);

// Null when the dialog was cancelled, else {file, bytes, sha256, manifest, logged_at_ms,
// log_intact}. The dialog starts in `start_folder` when given.
base::Task<CommandResult> verify_recording(AppHandle& app, RecordingState& state,
                                           base::Runtime& runtime,
                                           std::optional<std::filesystem::path> start_folder);

base::Task<CommandResult> cmd_recording_start(Invocation& inv);
CommandResult cmd_recording_chunk(Invocation& inv);
base::Task<CommandResult> cmd_recording_stop(Invocation& inv);
base::Task<CommandResult> cmd_list_recordings(Invocation& inv);
base::Task<CommandResult> cmd_verify_recording(Invocation& inv);

}  // namespace qfh::app
