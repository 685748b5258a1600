// The pieces of a recording every part uses: the time line and the
// names and place of the files (recording.hpp).
#include "recording/recording.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <sys/stat.h>

#include "qfh/base/fs.hpp"
#include "qfh/base/text.hpp"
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

namespace {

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
    struct stat st {};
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

void note_recording_moment(RecordingArea& area, std::string what) {
  std::lock_guard lock(area.mutex);
  auto& rec = area.current;
  if (!rec) return;
  rec->events.push_back(
      Moment{std::move(what), elapsed_ms(rec->start_instant, std::chrono::steady_clock::now())});
}

}  // namespace qfh::app
