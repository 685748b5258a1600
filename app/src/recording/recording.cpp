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
#include "client/session.hpp"
#include "qfh/files/incoming.hpp"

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

std::expected<void, std::error_code> RecordingFile::close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

std::uint64_t unix_ms_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Writes all of `data` at `offset`, retrying interrupted and short writes.
std::expected<void, std::error_code> write_all_at(int fd, base::ByteView data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool trim_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && trim_char(s.front())) s.remove_prefix(1);
  while (!s.empty() && trim_char(s.back())) s.remove_suffix(1);
  return s;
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
  std::string t = lower_ascii(trim_space(essence));
  if (t == "video/mp4") return "mp4";
  if (t == "video/webm") return "webm";
  if (t == "video/x-msvideo") return "avi";
  if (t == "application/x-asciicast") return "cast";
  return std::nullopt;
}

std::expected<fs::path, std::string> recordings_folder() {
  // user_folder already falls back to the profile's "Videos".
  auto videos = base::user_folder("VIDEOS", "Videos");
  if (!videos) return std::unexpected(std::string("cannot find the Videos folder"));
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
  std::string_view s = trim_space(stem);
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
  auto path = files::free_file_name(folder, name);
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::error_text(last_error()));
  RecordingFile file(fd);
  auto written = write_all_at(fd, base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                 text.size()), 0);
  if (!written) return std::unexpected(base::error_text(written.error()));
  if (auto closed = file.close(); !closed) return std::unexpected(base::error_text(closed.error()));
  return {};
}

std::expected<FileDigest, std::error_code> hash_recording_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  RecordingFile file(fd);
  constexpr std::size_t kPiece = 262144;
  std::vector<std::uint8_t> buffer(kPiece);
  RunningSha256 sha;
  FileDigest out;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    sha.update(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
  out.sha256 = sha.hex();
  return out;
}

// ---------------------------------------------------------------------------------------
// Commands

base::Task<CommandResult> recording_start(AppHandle& app, AppState& state, RecordingStartArgs args,
                                          std::expected<fs::path, std::string> folder) {
  bool have_session = false;
  {
    auto guard = co_await state.client_session.record_lock.lock();
    have_session = state.client_session.record.active();
  }
  if (!have_session) co_return std::unexpected(std::string("there is no session to record"));
  auto extension = recording_extension(args.media_type);
  if (!extension) co_return std::unexpected("cannot record as " + args.media_type);
  if (!folder) co_return std::unexpected(folder.error());
  if (auto made = base::create_folders(*folder, 0755); !made)
    co_return std::unexpected("cannot create " + folder->string() + ": " +
                              base::error_text(made.error()));
  auto path = free_recording_path(*folder, recording_file_name(args.session.peer, args.stamp,
                                                               *extension));
  if (!path) co_return std::unexpected(path.error());
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  if (auto* frames = std::get_if<FrameSink>(&rec.sink); frames && !frames->got_picture)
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
    if (auto closed = frames.file.close(); !closed)
      co_return std::unexpected("cannot save the recording: " + base::error_text(closed.error()));
    fs::path path = rec.path;
    auto hash = [path] { return hash_recording_file(path); };
    auto hashed = co_await base::run_blocking(runtime.blocking_pool(), std::move(hash));
    if (!hashed)
      co_return std::unexpected("cannot read the recording back: " + base::error_text(hashed.error()));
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
                           "Recorded the session with " + rec.session.peer + " to " + rec.file_name +
                               " (" + std::to_string(digest.bytes) + " bytes, sha256 " +
                               digest.sha256 + ")");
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
    auto bytes = base::read_file(p);
    if (!bytes) continue;
    auto m = parse_manifest(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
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
  co_return co_await recording_start(*inv.app, *held, std::move(a), std::move(folder));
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

}  // namespace qfh::app
