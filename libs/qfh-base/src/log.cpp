#include "qfh/base/log.hpp"

#include <atomic>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace qfh::log {

Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

Field Field::plain(std::string_view n, std::string_view text) {
  Field f;
  f.name = std::string(n);
  f.value = std::string(text);
  f.quoted = false;
  return f;
}

namespace {

std::optional<int> parse_level(std::string_view s) {
  auto eq = [&](const char* lower) {
    if (s.size() != std::char_traits<char>::length(lower)) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  };
  if (eq("off")) return 0;
  if (eq("error")) return 1;
  if (eq("warn")) return 2;
  if (eq("info")) return 3;
  if (eq("debug")) return 4;
  if (eq("trace")) return 5;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void append_escaped(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

void append_field(std::string& out, const Field& f) {
  out += f.name;
  out.push_back('=');
  if (f.quoted)
    append_escaped(out, f.value);
  else
    out += f.value;
}

const char* level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "     ";
}

struct Subscriber {
  Filter filter;
  Sink sink;
  std::mutex mutex;
};

std::atomic<Subscriber*> g_subscriber{nullptr};
std::mutex g_install_mutex;
// Subscribers removed by tests stay reachable: another thread may still be using one.
std::vector<std::unique_ptr<Subscriber>> g_retired;

thread_local std::vector<SpanInfo> t_spans;

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (true) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        f.directives_.push_back({std::string(), *level});
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return f;
}

Filter Filter::default_filter() { return *parse(kDefaultFilter); }

Filter Filter::from_env(const Filter& fallback) {
  const char* v = std::getenv(kFilterVariable);
  if (v == nullptr) return fallback;
  auto parsed = parse(v);
  return parsed ? *parsed : fallback;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    // Later items of the same length win, so "info,debug" means debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        const std::vector<SpanInfo>& spans, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = floor<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                                level_text(level));
  for (const auto& span : spans) {
    out += span.name;
    if (!span.fields.empty()) {
      out.push_back('{');
      for (std::size_t i = 0; i < span.fields.size(); ++i) {
        if (i) out.push_back(' ');
        append_field(out, span.fields[i]);
      }
      out.push_back('}');
    }
    out.push_back(':');
  }
  if (!spans.empty()) out.push_back(' ');
  out += target;
  out += ": ";
  out += message;
  for (const auto& f : fields) {
    out.push_back(' ');
    append_field(out, f);
  }
  out.push_back('\n');
  return out;
}

bool install(Filter filter, Sink sink) {
  std::lock_guard lock(g_install_mutex);
  if (g_subscriber.load() != nullptr) return false;
  g_subscriber.store(new Subscriber{std::move(filter), std::move(sink), {}});
  return true;
}

void uninstall_for_tests() {
  std::lock_guard lock(g_install_mutex);
  if (Subscriber* s = g_subscriber.exchange(nullptr)) g_retired.emplace_back(s);
}

bool enabled(Level level, std::string_view target) {
  Subscriber* s = g_subscriber.load();
  return s != nullptr && s->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Subscriber* s = g_subscriber.load();
  if (s == nullptr || !s->filter.enabled(level, target)) return;
  std::string line =
      format_line(std::chrono::system_clock::now(), level, t_spans, target, message, fields);
  std::lock_guard lock(s->mutex);
  s->sink(line);
}

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
  t_spans.push_back(SpanInfo{std::string(name), std::vector<Field>(fields)});
}

Span::~Span() { t_spans.pop_back(); }

Sink stderr_sink() {
  return [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
}

}  // namespace qfh::log
