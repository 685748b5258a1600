// The recording commands of the front-end: start, chunk, stop, list and verify.
#include "recording/recording.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "activity/activity.hpp"
#include "app_state.hpp"
#include "qfh/base/fs.hpp"
#include "controller/session.hpp"
#include "controller/session_pictures.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

namespace {

std::uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

base::Task<bool> has_session_to_record(AppState& state) {
  {
    auto guard = co_await state.client_session.record_lock.lock();
    if (state.client_session.record.active()) co_return true;
  }
  // An open SSH terminal is a session too (its recording comes from the page as asciicast).
  auto guard = co_await state.ssh_session.lock.lock();
  co_return state.ssh_session.session.has_value();
}

base::Task<CommandResult> recording_start(AppHandle& app, AppState& state, base::Runtime& runtime,
                                          RecordingStartArgs args,
                                          std::expected<fs::path, std::string> folder) {
  if (!co_await has_session_to_record(state))
    co_return std::unexpected(std::string("there is no session to record"));
  auto extension = recording_extension(args.media_type);
  if (!extension) co_return std::unexpected("cannot record as " + args.media_type);
  if (!folder) co_return std::unexpected(folder.error());
  // Recordings hold other people's screens: a folder we make is the user's alone (the Videos
  // folder above it, when we make that too, is an ordinary one).
  auto made = base::create_folders(folder->parent_path(), 0755);
  if (made) made = base::create_folders(*folder, base::kPrivateFolderMode);
  if (!made)
    co_return std::unexpected("cannot create " + folder->string() + ": " +
                              base::error_text(made.error()));
  auto path =
      free_recording_path(*folder, recording_file_name(args.session.peer, args.stamp, *extension));
  if (!path) co_return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0)
    co_return std::unexpected("cannot create " + path->string() + ": " +
                              base::error_text(base::os_error()));

  SessionRecording rec;
  rec.id = state.recording.counter.fetch_add(1) + 1;
  rec.media_type = args.media_type;
  rec.path = *path;
  rec.file_name = path->filename().string();
  rec.session = std::move(args.session);
  if (args.source && *args.source == "frames") {
    rec.sink = FrameSink{RecordingFile(fd)};
  } else {
    rec.sink = ChunkSink{RecordingFile(fd)};
  }
  rec.started_ms = unix_ms_now();
  rec.start_instant = std::chrono::steady_clock::now();
  rec.events.push_back(Moment{"recording started", 0});
  const std::uint64_t id = rec.id;
  const std::string file_name = rec.file_name;
  const bool drawn = std::holds_alternative<FrameSink>(rec.sink);
  {
    std::unique_lock lock(state.recording.mutex);
    if (state.recording.current) {
      lock.unlock();
      fs::path made = rec.path;
      rec = SessionRecording{};  // closes the new file
      std::error_code ignored;
      fs::remove(made, ignored);
      co_return std::unexpected(std::string("a recording is already running"));
    }
    state.recording.current = std::move(rec);
  }
  // What the screen shows now is the first slot; the session's pictures only come on change.
  if (drawn) {
    AppState* held = &state;
    auto first = [held, id] {
      // Taken before the recording's lock: the session's slots are never locked inside it.
      std::optional<media::Frame> shown = latest_session_picture(held->client_session);
      if (shown) record_start_picture(held->recording, id, *shown);
    };
    co_await base::run_blocking(runtime.blocking_pool(), std::move(first));
  }
  // Named first: g++ 12 may destroy a temporary argument of a coroutine call twice.
  transport::ChannelMessage started{transport::msg::RecordingState{true}};
  co_await send_to_session_host(app, state, std::move(started));
  Json out = Json::object();
  out["id"] = id;
  out["file"] = file_name;
  co_return out;
}

CommandResult recording_chunk(RecordingState& state, const shell::Payload& payload) {
  const auto* body = std::get_if<shell::RawBody>(&payload);
  if (body == nullptr)
    return std::unexpected(std::string("a recording chunk is sent as raw bytes"));
  auto id = required_header(*body, "x-recording-id");
  if (!id) return std::unexpected(id.error());
  auto seq = required_header(*body, "x-recording-seq");
  if (!seq) return std::unexpected(seq.error());

  std::lock_guard lock(state.recording.mutex);
  auto& rec = state.recording.current;
  if (!rec || rec->id != *id) return std::unexpected(std::string("no such recording"));
  auto* sink = std::get_if<ChunkSink>(&rec->sink);
  if (sink == nullptr)
    return std::unexpected(
        std::string("this recording is drawn by the backend, not sent in chunks"));
  if (*seq != sink->next_seq)
    return std::unexpected("recording chunk " + std::to_string(*seq) + " out of order (expected " +
                           std::to_string(sink->next_seq) + ")");
  // Written at the counted length, and a failed write is cut back off, so that the file
  // always holds exactly the bytes the running digest covers and the chunk can be re-sent.
  if (auto w = write_all_at(sink->file.fd(), body->bytes, sink->bytes); !w) {
    (void)::ftruncate(sink->file.fd(), static_cast<off_t>(sink->bytes));
    return std::unexpected("cannot write the recording: " + base::error_text(w.error()));
  }
  sink->sha.update(body->bytes);
  sink->bytes += body->bytes.size();
  sink->next_seq += 1;
  return Json(nullptr);
}

base::Task<CommandResult> recording_stop(AppHandle& app, AppState& state, base::Runtime& runtime,
                                         std::uint64_t id, std::string reason) {
  std::optional<SessionRecording> taken;
  {
    std::lock_guard lock(state.recording.mutex);
    auto& rec = state.recording.current;
    if (!rec || rec->id != id) co_return std::unexpected(std::string("no such recording"));
    taken = std::move(rec);
    rec.reset();
  }
  SessionRecording& rec = *taken;
  const auto now = std::chrono::steady_clock::now();
  rec.events.push_back(Moment{"recording stopped: " + reason, elapsed_ms(rec.start_instant, now)});
  if (auto* frames = std::get_if<FrameSink>(&rec.sink); frames && !frames->writer)
    rec.events.push_back(Moment{"no picture was received", elapsed_ms(rec.start_instant, now)});
  transport::ChannelMessage stopping{transport::msg::RecordingState{false}};
  co_await send_to_session_host(app, state, std::move(stopping));

  const std::uint64_t ended_ms = unix_ms_now();
  const std::uint64_t duration_ms = elapsed_ms(rec.start_instant, std::chrono::steady_clock::now());
  FileDigest digest;
  if (auto* chunks = std::get_if<ChunkSink>(&rec.sink)) {
    int rc = ::fsync(chunks->file.fd());
    std::error_code synced = rc != 0 ? base::os_error() : std::error_code{};
    auto closed = chunks->file.close();
    if (synced) co_return std::unexpected("cannot save the recording: " + base::error_text(synced));
    if (!closed)
      co_return std::unexpected("cannot save the recording: " + base::error_text(closed.error()));
    digest = FileDigest{chunks->bytes, base::to_hex(chunks->sha.digest())};
  } else {
    auto& frames = std::get<FrameSink>(rec.sink);
    if (frames.writer) {
      // Empty slots up to the stop, the index and the header's counts, then the disk; the
      // file is closed either way.
      RecordingFile& file = frames.writer->file;
      std::optional<std::string> failed;
      if (auto p = pad_to_stop(frames, state.recording.avi_size_limit, duration_ms); !p)
        failed = p.error();
      if (!failed)
        if (auto f = finish_avi(*frames.writer); !f) failed = f.error();
      if (!failed && ::fsync(file.fd()) != 0) failed = base::error_text(base::os_error());
      auto closed = file.close();
      if (!failed && !closed) failed = base::error_text(closed.error());
      if (failed) co_return std::unexpected("cannot save the recording: " + *failed);
    } else if (auto closed = frames.file.close(); !closed) {
      co_return std::unexpected("cannot save the recording: " + base::error_text(closed.error()));
    }
    fs::path path = rec.path;
    auto hash = [path] { return hash_recording_file(path); };
    auto hashed = co_await base::run_blocking(runtime.blocking_pool(), std::move(hash));
    if (!hashed) co_return std::unexpected("cannot read the recording back: " + hashed.error());
    digest = *hashed;
  }

  Manifest m;
  m.format = kManifestFormat;
  m.file = rec.file_name;
  m.media_type = rec.media_type;
  m.bytes = digest.bytes;
  m.sha256 = digest.sha256;
  m.started_ms = rec.started_ms;
  m.ended_ms = ended_ms;
  m.duration_ms = duration_ms;
  m.recorded_by = state.identity->device_id().to_hex();
  m.app_version = app.version();
  m.session = rec.session;
  m.events = rec.events;
  if (auto w = write_manifest(manifest_path(rec.path), m); !w)
    co_return std::unexpected("cannot write the recording's manifest: " + w.error());

  record_controller_action(state.activity, std::nullopt,
                           recording_action_text(rec.session.peer, rec.file_name, digest));
  Json out = Json::object();
  out["file"] = rec.file_name;
  out["folder"] = rec.path.has_parent_path() ? rec.path.parent_path().string() : std::string();
  out["bytes"] = digest.bytes;
  out["sha256"] = digest.sha256;
  out["duration_ms"] = duration_ms;
  co_return out;
}

base::Task<CommandResult> verify_recording(AppHandle& app, RecordingState& state,
                                           base::Runtime& runtime,
                                           std::optional<fs::path> start_folder) {
  OpenDialogRequest request{kVerifyTitle,
                            {shell::FileFilter{"Recordings", {"mp4", "webm", "avi", "cast"}}},
                            start_folder ? std::optional(start_folder->string()) : std::nullopt};
  OpenDialogAnswer answer = co_await ask_open_file(app, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return Json(nullptr);
  fs::path chosen(**answer);
  auto check = [chosen] { return verify_recording_file(chosen); };
  auto verified = co_await base::run_blocking(runtime.blocking_pool(), std::move(check));
  if (!verified) co_return std::unexpected(verified.error());
  const LogLookup logged = look_up_recording(state.activity, *verified);
  Json out = Json::object();
  out["file"] = chosen.filename().string();
  out["bytes"] = verified->digest.bytes;
  out["sha256"] = verified->digest.sha256;
  out["manifest"] = verified->manifest;
  out["logged_at_ms"] = logged.logged_at_ms ? Json(*logged.logged_at_ms) : Json(nullptr);
  out["log_intact"] = logged.log_intact;
  co_return out;
}

// ---- handlers of the command table ----

base::Task<CommandResult> cmd_recording_start(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  std::shared_ptr<AppState> held = *state;
  auto args = inv.args();
  RecordingStartArgs a;
  auto media = args.text("mediaType");
  if (!media) co_return std::unexpected(media.error());
  auto session = args.object("session");
  if (!session) co_return std::unexpected(session.error());
  // The label's four texts are all required.
  for (auto [key, field] :
       {std::pair{"protocol", &a.session.protocol}, std::pair{"peer", &a.session.peer},
        std::pair{"peer_id", &a.session.peer_id}, std::pair{"security", &a.session.security}}) {
    const std::string bad = "invalid args `session` for command `" + inv.call.name + "`: ";
    auto it = session->find(key);
    if (it == session->end()) co_return std::unexpected(bad + "missing field `" + key + "`");
    if (!it->is_string()) co_return std::unexpected(bad + json_type_mismatch(*it, "a string"));
    *field = it->get<std::string>();
  }
  auto stamp = args.text("stamp");
  if (!stamp) co_return std::unexpected(stamp.error());
  auto source = args.optional_text("source");
  if (!source) co_return std::unexpected(source.error());
  a.media_type = std::move(*media);
  a.stamp = std::move(*stamp);
  a.source = std::move(*source);
  auto folder = recordings_folder();
  co_return co_await recording_start(*inv.app, *held, *inv.runtime, std::move(a),
                                     std::move(folder));
}

CommandResult cmd_recording_chunk(Invocation& inv) {
  auto state = inv.state();
  if (!state) return std::unexpected(state.error());
  return recording_chunk(**state, inv.call.payload);
}

base::Task<CommandResult> cmd_recording_stop(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  std::shared_ptr<AppState> held = *state;
  auto args = inv.args();
  auto id = args.u64("id");
  if (!id) co_return std::unexpected(id.error());
  auto reason = args.text("reason");
  if (!reason) co_return std::unexpected(reason.error());
  co_return co_await recording_stop(*inv.app, *held, *inv.runtime, *id, std::move(*reason));
}

base::Task<CommandResult> cmd_list_recordings(Invocation& inv) {
  auto folder = recordings_folder();
  if (!folder) co_return std::unexpected(folder.error());
  fs::path where = *folder;
  auto collect = [where] { return collect_recording_entries(where); };
  Json entries = co_await base::run_blocking(inv.runtime->blocking_pool(), std::move(collect));
  Json out = Json::object();
  out["folder"] = where.string();
  out["entries"] = std::move(entries);
  co_return out;
}

base::Task<CommandResult> cmd_verify_recording(Invocation& inv) {
  auto state = inv.state();
  if (!state) co_return std::unexpected(state.error());
  std::shared_ptr<AppState> held = *state;
  auto folder = recordings_folder();
  std::optional<fs::path> start = folder ? std::optional(*folder) : std::nullopt;
  co_return co_await verify_recording(*inv.app, *held, *inv.runtime, std::move(start));
}

}  // namespace qfh::app
