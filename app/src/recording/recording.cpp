#include "recording/recording.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "activity/activity.hpp"
#include "state/app_state.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/text.hpp"
#include "client/session.hpp"
#include "client/session_pictures.hpp"
#include "qfh/files/incoming.hpp"
#include "qfh/media/jpeg.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Small pieces

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         std::chrono::steady_clock::time_point now) {
  if (now <= start) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

struct RunningSha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

RunningSha256::RunningSha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
RunningSha256::~RunningSha256() = default;
RunningSha256::RunningSha256(RunningSha256&&) noexcept = default;
RunningSha256& RunningSha256::operator=(RunningSha256&&) noexcept = default;

void RunningSha256::update(base::ByteView data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string RunningSha256::hex() const {
  // Finish a copy, so the running state can go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, impl_->ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, out, &len);
  EVP_MD_CTX_free(copy);
  return base::to_hex(base::ByteView(out, len));
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::optional<std::string> recording_extension(std::string_view media_type) {
  std::string_view essence = media_type.substr(0, media_type.find(';'));
  std::string t = base::ascii_lower(base::trim_ascii(essence));
  if (t == "video/mp4") return "mp4";
  if (t == "video/webm") return "webm";
  if (t == "video/x-msvideo") return "avi";
  if (t == "application/x-asciicast") return "cast";
  return std::nullopt;
}

std::expected<fs::path, std::string> recordings_folder() {
  // user_folder already falls back to the profile's "Videos".
  auto videos = base::user_folder("VIDEOS", "Videos");
  if (!videos) return std::unexpected(std::string(base::kUnknownPathText));
  return *videos / kRecordingsSubfolder;
}

std::string recording_file_name(std::string_view peer, std::string_view stamp,
                                std::string_view extension) {
  std::string raw = "QuillFernHarbor " + std::string(peer) + " " + std::string(stamp);
  // Characters, not bytes: each non-ASCII character becomes one "-".
  std::string stem;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < raw.size() && chars < 100; ++chars) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : std::min(utf8_length(c), raw.size() - i);
    bool keep = len == 1 && c < 0x80 &&
                (std::isalnum(c) != 0 || c == ' ' || c == '-' || c == '.' || c == '_');
    stem += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  std::string_view s = base::trim_ascii(stem);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (!s.empty()) {
    std::string name = std::string(s) + "." + std::string(extension);
    // A recording's name keeps to the rules of a received file's name.
    if (files::validate_file_name(name)) return name;
  }
  return "QuillFernHarbor recording." + std::string(extension);
}

std::expected<fs::path, std::string> free_recording_path(const fs::path& folder,
                                                         std::string_view name) {
  // Recordings of one stem share the manifest name ("X.webm" and "X.mp4" both have
  // "X.json"), so a name whose manifest exists is taken as well.
  auto path = files::free_file_name(folder, name, [](const fs::path& cand) {
    struct stat st{};
    return ::lstat(cand.c_str(), &st) == 0 || ::lstat(manifest_path(cand).c_str(), &st) == 0;
  });
  if (!path) return std::unexpected(path.error().display());
  return *path;
}

std::expected<std::uint64_t, std::string> required_header(const shell::RawBody& body,
                                                           std::string_view name) {
  auto missing = std::unexpected("missing " + std::string(name));
  auto it = body.headers.find(std::string(name));
  if (it == body.headers.end()) return missing;
  std::string_view v = it->second;
  for (char c : v)
    if (c < 0x21 || c > 0x7E) return missing;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return missing;
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return missing;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return missing;
    n = n * 10 + d;
  }
  return n;
}

void note_recording_moment(AppState& state, std::string what) {
  std::lock_guard lock(state.recording.mutex);
  auto& rec = state.recording.current;
  if (!rec) return;
  rec->events.push_back(Moment{std::move(what), elapsed_ms(rec->start_instant,
                                                           std::chrono::steady_clock::now())});
}

// ---------------------------------------------------------------------------------------
// Drawing a Frames recording

namespace {

std::string size_text(std::uint32_t w, std::uint32_t h) {
  return std::to_string(w) + "×" + std::to_string(h);
}

// One picture into the sink; an error ends the drawing (the caller notes it).
std::expected<void, std::string> draw_picture(FrameSink& sink, std::uint64_t limit,
                                              base::ByteView bgra, std::uint32_t width,
                                              std::uint32_t height, std::uint32_t slot) {
  if (!sink.writer) {
    if (!sink.file.is_open()) return std::unexpected(std::string("no file"));
    RecordingFile file = std::move(sink.file);
    if (auto h = write_avi_header(file.fd(), width, height); !h) return std::unexpected(h.error());
    sink.writer.emplace();
    sink.writer->file = std::move(file);
    sink.writer->width = width;
    sink.writer->height = height;
  } else if (sink.writer->width != width || sink.writer->height != height) {
    return std::unexpected("the screen changed from " + size_text(sink.writer->width, sink.writer->height) +
                           " to " + size_text(width, height) + "; an AVI holds one size");
  }
  AviWriter& w = *sink.writer;
  if (bgra.size() != std::uint64_t{width} * height * 4)
    return std::unexpected(std::to_string(bgra.size()) + " bytes for " + size_text(width, height));
  // A picture for a slot already filled (or older than the first one) is dropped; it is not
  // encoded, since it would not be written anyway.
  const std::uint32_t base_slot = sink.base_slot.value_or(slot);
  if (slot < base_slot) return {};
  const std::uint32_t relative = slot - base_slot;
  if (sink.base_slot && relative < w.chunk_count) return {};
  if (auto e = media::encode_jpeg(bgra, width, height, media::JpegInput::Bgrx, kAviJpegQuality,
                                  sink.jpeg);
      !e)
    return std::unexpected(e.error());
  sink.base_slot = base_slot;
  const std::uint64_t chunks = std::uint64_t{relative} - w.chunk_count + 1;
  if (chunks * 16 + sink.jpeg.size() + w.size > limit)
    return std::unexpected(std::string("the file reached the AVI size limit (1.9 GB)"));
  while (w.chunk_count < relative)
    if (auto c = write_avi_chunk(w, {}); !c) return c;
  return write_avi_frame(w, sink.jpeg);
}

}  // namespace

void record_frame(AppState& state, base::ByteView bgra, std::uint32_t width, std::uint32_t height) {
  record_frame_at(state, bgra, width, height, std::chrono::steady_clock::now());
}

namespace {

// One picture of the time `now` into a running recording, the area's lock held. The first
// problem ends the drawing for good and becomes a moment.
void draw_into(SessionRecording& rec, std::uint64_t limit, base::ByteView bgra, std::uint32_t width,
               std::uint32_t height, std::chrono::steady_clock::time_point now) {
  const std::uint64_t ms = elapsed_ms(rec.start_instant, now);
  const std::uint64_t slot64 = ms / kAviSlotMs;
  const auto slot = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(slot64, std::numeric_limits<std::uint32_t>::max()));
  auto* sink = std::get_if<FrameSink>(&rec.sink);
  if (sink == nullptr || width == 0 || height == 0 || sink->stopped) return;
  auto drawn = draw_picture(*sink, limit, bgra, width, height, slot);
  if (drawn) return;
  sink->stopped = true;
  rec.events.push_back(Moment{"recording stopped early: " + drawn.error(), ms});
}

}  // namespace

void record_frame_at(AppState& state, base::ByteView bgra, std::uint32_t width,
                     std::uint32_t height, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(state.recording.mutex);
  auto& rec = state.recording.current;
  if (!rec) return;
  draw_into(*rec, state.recording.avi_size_limit, bgra, width, height, now);
}

void record_start_picture(AppState& state, std::uint64_t id) {
  // Taken before the lock: the session's slots are never locked inside the recording's.
  std::optional<media::Frame> shown = latest_session_picture(state.client_session);
  if (!shown) return;
  std::lock_guard lock(state.recording.mutex);
  auto& rec = state.recording.current;
  if (!rec || rec->id != id) return;
  // A picture of the session that came first is newer than this one and holds the start.
  const auto* sink = std::get_if<FrameSink>(&rec->sink);
  if (sink == nullptr || sink->base_slot) return;
  draw_into(*rec, state.recording.avi_size_limit, shown->pixels(), shown->width(), shown->height(),
            rec->start_instant);
}

std::expected<void, std::string> pad_to_stop(FrameSink& sink, std::uint64_t limit,
                                             std::uint64_t stop_ms) {
  if (!sink.writer || !sink.base_slot || sink.stopped) return {};
  AviWriter& w = *sink.writer;
  // The slot boundary nearest the stop; slots before the first picture are not in the file.
  const std::uint64_t end_slot = (stop_ms + kAviSlotMs / 2) / kAviSlotMs;
  if (end_slot <= *sink.base_slot) return {};
  std::uint64_t chunks = end_slot - *sink.base_slot;
  // Within the size limit, counted as for a picture (16 bytes a chunk), and the 32-bit count.
  const std::uint64_t room = w.size < limit ? (limit - w.size) / 16 : 0;
  chunks = std::min({chunks, std::uint64_t{w.chunk_count} + room,
                     std::uint64_t{std::numeric_limits<std::uint32_t>::max()}});
  while (w.chunk_count < chunks)
    if (auto c = write_avi_chunk(w, {}); !c) return c;
  return {};
}

base::Task<bool> has_session_to_record(AppState& state) {
  {
    auto guard = co_await state.client_session.record_lock.lock();
    if (state.client_session.record.active()) co_return true;
  }
  // An open SSH terminal is a session too (its recording comes from the page as asciicast).
  auto guard = co_await state.ssh_session.lock.lock();
  co_return state.ssh_session.session.has_value();
}

// ---------------------------------------------------------------------------------------
// Manifest

namespace {

Json label_json(const SessionLabel& l) {
  Json j = Json::object();
  j["protocol"] = l.protocol;
  j["peer"] = l.peer;
  j["peer_id"] = l.peer_id;
  j["security"] = l.security;
  return j;
}

// The member `key` of `obj`, when present with the wanted type.
const Json* typed(const Json& obj, const char* key, Json::value_t kind) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  if (kind == Json::value_t::number_unsigned ? !it->is_number_unsigned() : it->type() != kind)
    return nullptr;
  return &*it;
}

bool read_text(const Json& obj, const char* key, std::string& out) {
  const Json* v = typed(obj, key, Json::value_t::string);
  if (v == nullptr) return false;
  out = v->get<std::string>();
  return true;
}
bool read_u64(const Json& obj, const char* key, std::uint64_t& out) {
  const Json* v = typed(obj, key, Json::value_t::number_unsigned);
  if (v == nullptr) return false;
  out = v->get<std::uint64_t>();
  return true;
}

}  // namespace

std::string manifest_text(const Manifest& m) {
  Json j = Json::object();
  j["format"] = m.format;
  j["file"] = m.file;
  j["media_type"] = m.media_type;
  j["bytes"] = m.bytes;
  j["sha256"] = m.sha256;
  j["started_ms"] = m.started_ms;
  j["ended_ms"] = m.ended_ms;
  j["duration_ms"] = m.duration_ms;
  j["recorded_by"] = m.recorded_by;
  j["app_version"] = m.app_version;
  j["session"] = label_json(m.session);
  Json events = Json::array();
  for (const auto& e : m.events) {
    Json ev = Json::object();
    ev["at_ms"] = e.at_ms;
    ev["what"] = e.what;
    events.push_back(std::move(ev));
  }
  j["events"] = std::move(events);
  // Texts from the front-end may hold broken UTF-8: replaced, never a failed stop.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<Manifest> parse_manifest(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  Manifest m;
  if (!read_text(j, "format", m.format) || !read_text(j, "file", m.file) ||
      !read_text(j, "media_type", m.media_type) || !read_u64(j, "bytes", m.bytes) ||
      !read_text(j, "sha256", m.sha256) || !read_u64(j, "started_ms", m.started_ms) ||
      !read_u64(j, "ended_ms", m.ended_ms) || !read_u64(j, "duration_ms", m.duration_ms) ||
      !read_text(j, "recorded_by", m.recorded_by) || !read_text(j, "app_version", m.app_version))
    return std::nullopt;
  const Json* session = typed(j, "session", Json::value_t::object);
  if (session == nullptr || !read_text(*session, "protocol", m.session.protocol) ||
      !read_text(*session, "peer", m.session.peer) ||
      !read_text(*session, "peer_id", m.session.peer_id) ||
      !read_text(*session, "security", m.session.security))
    return std::nullopt;
  const Json* events = typed(j, "events", Json::value_t::array);
  if (events == nullptr) return std::nullopt;
  for (const auto& ev : *events) {
    Moment mo;
    if (!ev.is_object() || !read_u64(ev, "at_ms", mo.at_ms) || !read_text(ev, "what", mo.what))
      return std::nullopt;
    m.events.push_back(std::move(mo));
  }
  return m;
}

fs::path manifest_path(const fs::path& recording) {
  fs::path p = recording;
  p.replace_extension("json");
  return p;
}

std::expected<void, std::string> write_manifest(const fs::path& path, const Manifest& m) {
  std::string text = manifest_text(m);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0) return std::unexpected(base::error_text(last_error()));
  RecordingFile file(fd);
  // A manifest that was there already keeps no wider mode than a new one.
  if (::fchmod(fd, base::kPrivateFileMode) != 0) return std::unexpected(base::error_text(last_error()));
  auto written = write_all_at(fd, base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size()), 0);
  if (!written) return std::unexpected(base::error_text(written.error()));
  if (auto closed = file.close(); !closed) return std::unexpected(base::error_text(closed.error()));
  return {};
}

namespace {

// Opens `path` for reading only when it is a regular file: a FIFO would block the reader
// for ever and a device could be endless. Opened without blocking, then checked again on
// the descriptor, so a file swapped in between is caught too.
std::expected<RecordingFile, std::string> open_regular(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::error_text(last_error()));
  RecordingFile file(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(base::error_text(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  return file;
}

}  // namespace

std::optional<std::string> read_manifest_file(const fs::path& path) {
  auto file = open_regular(path);
  if (!file) return std::nullopt;
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0 || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxManifestBytes)
    return std::nullopt;
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // A file that grew past the limit while it was read is not a manifest either.
    if (text.size() + static_cast<std::size_t>(n) > kMaxManifestBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::expected<FileDigest, std::string> hash_recording_file(const fs::path& path) {
  auto file = open_regular(path);
  if (!file) return std::unexpected(file.error());
  const int fd = file->fd();
  constexpr std::size_t kPiece = 262144;
  std::vector<std::uint8_t> buffer(kPiece);
  RunningSha256 sha;
  FileDigest out;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::error_text(last_error()));
    }
    if (n == 0) break;
    sha.update(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
  out.sha256 = sha.hex();
  return out;
}

// ---------------------------------------------------------------------------------------
// Verification

std::string recording_action_text(std::string_view peer, std::string_view file,
                                  const FileDigest& digest) {
  return "Recorded the session with " + std::string(peer) + " to " + std::string(file) + " (" +
         std::to_string(digest.bytes) + " bytes, sha256 " + digest.sha256 + ")";
}

std::expected<VerifiedFile, std::string> verify_recording_file(const fs::path& path) {
  auto digest = hash_recording_file(path);
  if (!digest) return std::unexpected("cannot read " + path.string() + ": " + digest.error());
  VerifiedFile out;
  out.digest = std::move(*digest);
  auto text = read_manifest_file(manifest_path(path));
  if (!text) {
    out.manifest = "missing";
    return out;
  }
  out.read = parse_manifest(*text);
  out.manifest = out.read && out.read->sha256 == out.digest.sha256 && out.read->bytes == out.digest.bytes
                     ? "match"
                     : "differs";
  return out;
}

LogLookup look_up_recording(ActivityRecorder& recorder, const VerifiedFile& verified) {
  // Only the exact entry recording_stop writes vouches for the file: other actions carry
  // texts the user chose (an export's file name could hold any digest). With a readable
  // manifest its peer and file must be the ones logged, too.
  const std::string tail = " (" + std::to_string(verified.digest.bytes) + " bytes, sha256 " +
                           verified.digest.sha256 + ")";
  const std::optional<std::string> exact =
      verified.read ? std::optional(recording_action_text(verified.read->session.peer,
                                                          verified.read->file, verified.digest))
                    : std::nullopt;
  auto matches = [&](const std::string& action) {
    if (exact) return action == *exact;
    return action.starts_with("Recorded the session with ") && action.ends_with(tail);
  };
  return recorder.with_log([&](const session::AuditLog& log) {
    LogLookup out;
    for (const auto& entry : log.entries()) {
      const auto* action = std::get_if<session::AuditEvent::ControllerAction>(&entry.event.value);
      if (action == nullptr || action->peer || !matches(action->action)) continue;
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      out.logged_at_ms = entry.timestamp_ms > kMax ? 0 : static_cast<std::uint64_t>(entry.timestamp_ms);
      break;
    }
    out.log_intact = session::verify_audit_chain(log).has_value();
    return out;
  });
}

// ---------------------------------------------------------------------------------------
// Commands

base::Task<CommandResult> recording_start(AppHandle& app, AppState& state, base::Runtime& runtime,
                                          RecordingStartArgs args,
                                          std::expected<fs::path, std::string> folder) {
  if (!co_await has_session_to_record(state)) co_return std::unexpected(std::string("there is no session to record"));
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
  auto path = free_recording_path(*folder, recording_file_name(args.session.peer, args.stamp,
                                                               *extension));
  if (!path) co_return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, base::kPrivateFileMode);
  if (fd < 0)
    co_return std::unexpected("cannot create " + path->string() + ": " + base::error_text(last_error()));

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
    auto first = [held, id] { record_start_picture(*held, id); };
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

CommandResult recording_chunk(AppState& state, const shell::Payload& payload) {
  const auto* body = std::get_if<shell::RawBody>(&payload);
  if (body == nullptr) return std::unexpected(std::string("a recording chunk is sent as raw bytes"));
  auto id = required_header(*body, "x-recording-id");
  if (!id) return std::unexpected(id.error());
  auto seq = required_header(*body, "x-recording-seq");
  if (!seq) return std::unexpected(seq.error());

  std::lock_guard lock(state.recording.mutex);
  auto& rec = state.recording.current;
  if (!rec || rec->id != *id) return std::unexpected(std::string("no such recording"));
  auto* sink = std::get_if<ChunkSink>(&rec->sink);
  if (sink == nullptr)
    return std::unexpected(std::string("this recording is drawn by the backend, not sent in chunks"));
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
    std::error_code synced = rc != 0 ? last_error() : std::error_code{};
    auto closed = chunks->file.close();
    if (synced) co_return std::unexpected("cannot save the recording: " + base::error_text(synced));
    if (!closed) co_return std::unexpected("cannot save the recording: " + base::error_text(closed.error()));
    digest = FileDigest{chunks->bytes, chunks->sha.hex()};
  } else {
    auto& frames = std::get<FrameSink>(rec.sink);
    if (frames.writer) {
      // Empty slots up to the stop, the index and the header's counts, then the disk; the
      // file is closed either way.
      RecordingFile& file = frames.writer->file;
      std::optional<std::string> failed;
      if (auto p = pad_to_stop(frames, state.recording.avi_size_limit, duration_ms); !p) failed = p.error();
      if (!failed)
        if (auto f = finish_avi(*frames.writer); !f) failed = f.error();
      if (!failed && ::fsync(file.fd()) != 0) failed = base::error_text(last_error());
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

Json collect_recording_entries(const fs::path& folder) {
  std::vector<std::pair<std::uint64_t, Json>> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    // Exactly ".json": a name that only begins with a dot has no extension.
    if (p.extension() != ".json") continue;
    auto text = read_manifest_file(p);
    if (!text) continue;
    auto m = parse_manifest(*text);
    if (!m || m->format != kManifestFormat) continue;
    Json e = Json::object();
    e["file"] = m->file;
    e["protocol"] = m->session.protocol;
    e["peer"] = m->session.peer;
    e["started_ms"] = m->started_ms;
    e["duration_ms"] = m->duration_ms;
    e["bytes"] = m->bytes;
    e["sha256"] = m->sha256;
    found.emplace_back(m->started_ms, std::move(e));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  Json entries = Json::array();
  for (std::size_t i = 0; i < found.size() && i < kMaxListedRecordings; ++i)
    entries.push_back(std::move(found[i].second));
  return entries;
}

base::Task<CommandResult> verify_recording(AppHandle& app, AppState& state, base::Runtime& runtime,
                                           std::optional<fs::path> start_folder) {
  OpenDialogRequest request{kVerifyTitle, {shell::FileFilter{"Recordings", {"mp4", "webm", "avi", "cast"}}},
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
  for (auto [key, field] : {std::pair{"protocol", &a.session.protocol},
                            std::pair{"peer", &a.session.peer},
                            std::pair{"peer_id", &a.session.peer_id},
                            std::pair{"security", &a.session.security}}) {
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
  co_return co_await recording_start(*inv.app, *held, *inv.runtime, std::move(a), std::move(folder));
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
