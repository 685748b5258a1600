#include "qfh/service/settings.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qfh/base/fatal.hpp"
#include "qfh/base/file_read.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/json.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/os_error.hpp"
#include "qfh/base/text.hpp"

namespace qfh::service {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kSettingsMode = 0644;

// Decodes one UTF-8 code point at `text[i]`; nullopt for a broken sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || i + n > text.size()) return std::nullopt;
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(text[i + k]);
    if ((c >> 6) != 0x2) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  return std::pair{cp, n};
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the white space at the end of `text`.
std::size_t trailing_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) >> 6) == 0x2 && end - start < 4)
      --start;
    auto cp = decode_at(text, start);
    if (!cp || start + cp->second != end || !is_unicode_space(cp->first)) break;
    end = start;
  }
  return text.size() - end;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = decode_at(text, i);
    if (!cp || !is_unicode_space(cp->first)) break;
    i += cp->second;
  }
  text.remove_prefix(i);
  text.remove_suffix(trailing_space(text));
  return text;
}

std::string json_string(std::string_view s) {
  return base::Json(std::string(s)).dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = base::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Settings s;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const auto& v = it.value();
    if (it.key() == "relay") {
      if (!v.is_string()) return std::nullopt;
      s.relay = v.get<std::string>();
    } else if (it.key() == "trusted") {
      if (!v.is_array()) return std::nullopt;
      for (const auto& e : v) {
        if (!e.is_string()) return std::nullopt;
        s.trusted.push_back(e.get<std::string>());
      }
    } else if (it.key() == "sas_policy_previous") {
      if (v.is_null()) continue;
      if (v.is_number_integer() && !v.is_number_unsigned())
        s.sas_policy_previous = v.get<std::int64_t>();
      else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX)
        s.sas_policy_previous = static_cast<std::int64_t>(v.get<std::uint64_t>());
      else
        return std::nullopt;  // too large, a fraction or exponent, or not a number
    } else if (it.key() == "password") {
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      s.password = v.get<std::string>();
    }
  }
  return s;
}

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fs::path data_dir() { return base::service_data_dir(); }

std::string os_error_text(const std::error_code& ec) {
  const std::string message =
      ec.category() == std::system_category() ? std::strerror(ec.value()) : ec.message();
  return std::string(base::trim_ascii(message)) + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int errno_value) { return os_error_text(base::os_error(errno_value)); }

std::expected<std::vector<std::uint8_t>, std::string> read_regular_file(const fs::path& path,
                                                                        std::size_t limit,
                                                                        bool follow_links) {
  auto bytes = base::read_regular_file(path, {.limit = limit, .follow_links = follow_links});
  if (bytes) return std::move(*bytes);
  const std::error_code& ec = bytes.error();
  if (ec == base::FileReadError::too_large)
    return std::unexpected("larger than " + std::to_string(limit) + " bytes");
  if (ec.category() == std::system_category()) return std::unexpected(os_error_text(ec));
  return std::unexpected(ec.message());
}

std::expected<void, std::error_code> replace_file(const fs::path& dir, std::string_view name,
                                                  std::string_view content, unsigned mode) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (d.fd < 0) return std::unexpected(base::os_error());
  const std::string target(name);
  const std::string fresh = target + ".new";
  if (::unlinkat(d.fd, fresh.c_str(), 0) != 0 && errno != ENOENT)
    return std::unexpected(base::os_error());
  Fd f(::openat(d.fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return std::unexpected(base::os_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::unlinkat(d.fd, fresh.c_str(), 0);
    return std::unexpected(ec);
  };
  if (::geteuid() == 0 && ::fchown(f.fd, 0, 0) != 0) return fail(base::os_error());
  if (::fchmod(f.fd, static_cast<mode_t>(mode)) != 0) return fail(base::os_error());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::os_error());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return fail(base::os_error());
  if (::renameat(d.fd, fresh.c_str(), d.fd, target.c_str()) != 0) return fail(base::os_error());
  return {};
}

Settings load_settings(const fs::path& dir) {
  auto bytes = read_regular_file(dir / kSettingsFile, base::kSettingsFileLimit, false);
  if (!bytes) return {};
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_settings(text).value_or(Settings{});
}

std::string settings_text(const Settings& s) {
  std::string out = "{\n  \"relay\": " + json_string(s.relay) + ",\n  \"trusted\": ";
  if (s.trusted.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < s.trusted.size(); ++i) {
      out += "    " + json_string(s.trusted[i]);
      out += i + 1 < s.trusted.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"sas_policy_previous\": ";
  out += s.sas_policy_previous ? std::to_string(*s.sas_policy_previous) : "null";
  out += ",\n  \"password\": ";
  out += s.password ? json_string(*s.password) : "null";
  out += "\n}";
  return out;
}

std::expected<void, std::error_code> save_settings(const Settings& settings, const fs::path& dir) {
  if (auto r = base::create_folders(dir, kFolderMode); !r) return r;
  return replace_file(dir, kSettingsFile, settings_text(settings), kSettingsMode);
}

std::optional<DeviceId> read_device_id(std::string_view text) {
  return DeviceId::from_hex(trim_unicode(text));
}

bool denotes(std::string_view entry, const DeviceId& device) {
  auto id = read_device_id(entry);
  return id && *id == device;
}

bool add_trusted_id(Settings& settings, const DeviceId& device) {
  for (const auto& entry : settings.trusted)
    if (denotes(entry, device)) return false;
  settings.trusted.push_back(device.to_hex());
  return true;
}

std::expected<DeviceId, std::string> parse_device_id_arg(std::string_view text) {
  if (auto id = read_device_id(text)) return *id;
  return std::unexpected("not a device id: " + std::string(text));
}

// ---- logging ----

namespace {

class ServiceLogFile {
 public:
  explicit ServiceLogFile(int fd) : fd_(fd) {}
  ~ServiceLogFile() { ::close(fd_); }
  void write(std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // that line is lost; the role goes on
      line.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

}  // namespace

void init_logging(const fs::path& dir, std::string_view file_name) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const fs::path logs = dir / kLogsFolder;
  if (!base::create_folders(logs, kFolderMode)) return;
  const fs::path file = logs / std::string(file_name);
  struct stat fst {};
  if (::lstat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode) &&
      static_cast<std::uint64_t>(fst.st_size) > kLogRotateBytes) {
    fs::path rotated = file;
    rotated += ".1";
    (void)::rename(file.c_str(), rotated.c_str());
  }
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  auto sink = std::make_shared<ServiceLogFile>(fd);
  auto fallback = *log::Filter::parse(kServiceLogFilter);
  if (!log::install(log::Filter::from_env(fallback),
                    [sink](std::string_view line) { sink->write(line); }))
    return;
  base::install_fatal_error_exit();
  // Logged only; the service runs with no terminal to print to.
  base::set_fatal_handler([](const base::FatalReport& report) {
    log::error("qfh_service", "stopped on an internal error", {{"info", report.text()}});
  });
}

}  // namespace qfh::service
