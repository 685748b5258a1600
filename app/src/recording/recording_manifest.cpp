// The manifest beside a stopped recording, the reading and hashing of recording files, and
// the listing of the recordings folder.
#include "recording/recording.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::app {

namespace fs = std::filesystem;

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
  if (fd < 0) return std::unexpected(base::error_text(base::os_error()));
  RecordingFile file(fd);
  // A manifest that was there already keeps no wider mode than a new one.
  if (::fchmod(fd, base::kPrivateFileMode) != 0)
    return std::unexpected(base::error_text(base::os_error()));
  auto written = write_all_at(
      fd, base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0);
  if (!written) return std::unexpected(base::error_text(written.error()));
  if (auto closed = file.close(); !closed) return std::unexpected(base::error_text(closed.error()));
  return {};
}

namespace {

// Opens `path` for reading only when it is a regular file: a FIFO would block the reader
// for ever and a device could be endless. Opened without blocking, then checked again on
// the descriptor, so a file swapped in between is caught too.
std::expected<RecordingFile, std::string> open_regular(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::error_text(base::os_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(base::error_text(base::os_error()));
  RecordingFile file(fd);
  if (::fstat(fd, &st) != 0) return std::unexpected(base::error_text(base::os_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegularFile));
  return file;
}

}  // namespace

std::optional<std::string> read_manifest_file(const fs::path& path) {
  auto file = open_regular(path);
  if (!file) return std::nullopt;
  struct stat st {};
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
  base::Sha256 sha;
  FileDigest out;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::error_text(base::os_error()));
    }
    if (n == 0) break;
    sha.update(base::ByteView(buffer.data(), static_cast<std::size_t>(n)));
    out.bytes += static_cast<std::uint64_t>(n);
  }
  out.sha256 = base::to_hex(sha.digest());
  return out;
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

}  // namespace qfh::app
