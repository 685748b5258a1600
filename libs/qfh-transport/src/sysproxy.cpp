#include "qfh/transport/sysproxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "qfh/base/log.hpp"
#include "qfh/base/text.hpp"

extern char** environ;

namespace qfh::transport {

namespace {

constexpr const char* kLogTarget = "qfh_transport::sysproxy";
// A setting longer than this is treated as missing, like a damaged value.
constexpr std::size_t kMaxSettingBytes = 65536;
constexpr std::chrono::milliseconds kGsettingsTimeout{2000};

// "*" stands for any run of characters (the empty run included); all else for itself.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view host_lower, std::string_view override_list) {
  std::size_t start = 0;
  while (start <= override_list.size()) {
    std::size_t end = override_list.find_first_of(";, ", start);
    if (end == std::string_view::npos) end = override_list.size();
    std::string_view entry = trim_unicode_space(override_list.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    if (base::ascii_lower(entry) == "<local>") {
      if (host_lower.find_first_of(".:") == std::string_view::npos) return true;
      continue;
    }
    if (wildcard_match(base::ascii_lower(entry), host_lower)) return true;
  }
  return false;
}

// The proxy text of a ProxyServer value: the "https" entry of a protocol list, or the part
// before the first ";" of a plain value.
std::optional<std::string> proxy_text_of(std::string_view server) {
  server = trim_unicode_space(server);
  if (server.find('=') == std::string_view::npos)
    return std::string(server.substr(0, server.find(';')));
  std::size_t start = 0;
  while (start <= server.size()) {
    std::size_t end = server.find(';', start);
    if (end == std::string_view::npos) end = server.size();
    std::string_view piece = server.substr(start, end - start);
    start = end + 1;
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::ascii_lower(trim_unicode_space(piece.substr(0, eq))) == "https")
      return std::string(piece.substr(eq + 1));
  }
  return std::nullopt;
}

// Runs gsettings with an argument vector; its output, or nothing when it cannot run, fails or
// takes too long.
std::optional<std::string> run_gsettings(std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), "gsettings");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "gsettings", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool too_long = false;
  auto deadline = std::chrono::steady_clock::now() + kGsettingsTimeout;
  // Bounded by the deadline and by the output size limit.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      too_long = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      too_long = true;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingBytes) {
      too_long = true;
      break;
    }
  }
  ::close(out[0]);
  if (too_long) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (too_long || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

std::optional<std::string> gsetting(const char* schema, const char* key) {
  return run_gsettings({"get", schema, key});
}

}  // namespace

std::string redact_userinfo(std::string_view text) {
  std::size_t authority = 0;
  if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos)
    authority = scheme + 3;
  std::size_t end = text.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = text.size();
  std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < authority || at >= end) return std::string(text);
  return std::string(text.substr(0, authority)) + std::string(text.substr(at + 1));
}

std::optional<std::string> parse_gvariant_string(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.size() < 2) return std::nullopt;
  char quote = text.front();
  if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

std::optional<std::uint32_t> parse_gvariant_uint(std::string_view text) {
  text = trim_unicode_space(text);
  if (std::size_t space = text.rfind(' '); space != std::string_view::npos)
    text.remove_prefix(space + 1);
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

std::optional<std::string> parse_gvariant_string_list(std::string_view text, char joiner) {
  text = trim_unicode_space(text);
  if (text.starts_with("@as")) text = trim_unicode_space(text.substr(3));
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::string out;
  bool first = true;
  for (std::size_t i = 1; i + 1 < text.size();) {
    char quote = text[i];
    if (quote != '\'' && quote != '"') {
      ++i;
      continue;
    }
    std::string item;
    std::size_t j = i + 1;
    for (; j + 1 < text.size() && text[j] != quote; ++j) {
      if (text[j] == '\\' && j + 2 < text.size()) ++j;
      item += text[j];
    }
    if (!first) out += joiner;
    out += item;
    first = false;
    i = j + 1;
  }
  return out;
}

SystemProxyValues GnomeProxySource::read() const {
  SystemProxyValues values;
  auto mode = gsetting("org.gnome.system.proxy", "mode");
  if (!mode) return values;
  auto mode_text = parse_gvariant_string(*mode);
  values.proxy_enable = (mode_text && *mode_text == "manual") ? 1u : 0u;
  if (*values.proxy_enable == 0) return values;
  auto host = gsetting("org.gnome.system.proxy.https", "host");
  auto port = gsetting("org.gnome.system.proxy.https", "port");
  auto host_text = host ? parse_gvariant_string(*host) : std::nullopt;
  auto port_value = port ? parse_gvariant_uint(*port) : std::nullopt;
  if (host_text && !host_text->empty()) {
    std::string server = "https=" + *host_text;
    if (port_value && *port_value > 0 && *port_value <= 65535)
      server = "https=" + format_host_port(*host_text, static_cast<std::uint16_t>(*port_value));
    values.proxy_server = server;
  }
  if (auto ignore = gsetting("org.gnome.system.proxy", "ignore-hosts")) {
    auto list = parse_gvariant_string_list(*ignore, ';');
    if (list && !list->empty()) values.proxy_override = *list;
  }
  return values;
}

const SystemProxySource& default_system_proxy_source() {
  static const GnomeProxySource source;
  return source;
}

std::optional<HostPort> read_system_proxy(std::string_view relay_host,
                                          const SystemProxySource& source) {
  SystemProxyValues values = source.read();
  if (!values.proxy_enable || *values.proxy_enable == 0) return std::nullopt;
  auto usable = [](const std::optional<std::string>& v) {
    return v && !v->empty() && v->size() <= kMaxSettingBytes;
  };
  if (!usable(values.proxy_server)) return std::nullopt;
  std::string server = values.proxy_server->substr(0, values.proxy_server->find('\0'));
  std::string override_list;
  if (usable(values.proxy_override))
    override_list = values.proxy_override->substr(0, values.proxy_override->find('\0'));
  if (bypassed(base::ascii_lower(relay_host), override_list)) return std::nullopt;
  auto text = proxy_text_of(server);
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  auto parsed = parse_host_port(trimmed, 80);
  if (!parsed) {
    log::warn(kLogTarget, "ignoring an unusable system proxy setting",
              {{"proxy", redact_userinfo(trimmed)}});
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace qfh::transport
