// Structured logging: levels, path-form targets ("qfh_transport::channel"), named fields,
// spans, a filter with longest-prefix directives, and one process-wide sink.
//
//   qfh::log::info("qfh_transport::channel", "path moved", {{"from", "relay"}, {"frames", n}});
//
// Text fields are written in double quotes, other values plain. There is deliberately no
// field type for secrets: never pass a password, key or token.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qfh::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A field value already turned into text; `quoted` decides the double quotes.
struct Field {
  std::string name;
  std::string value;
  bool quoted = false;

  Field(std::string_view n, std::string_view text) : name(n), value(text), quoted(true) {}
  Field(std::string_view n, const char* text) : name(n), value(text), quoted(true) {}
  Field(std::string_view n, const std::string& text) : name(n), value(text), quoted(true) {}
  Field(std::string_view n, bool b) : name(n), value(b ? "true" : "false") {}
  Field(std::string_view n, int v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, unsigned long long v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, double v);
  // A value written as it is, without quotes (a debug form, an address).
  static Field plain(std::string_view n, std::string_view text);

 private:
  Field() = default;
};

struct SpanInfo {
  std::string name;
  std::vector<Field> fields;
};

// The filter: comma-separated items, each a level ("off", "error", "warn", "info", "debug",
// "trace") or target=level; empty items skipped; the longest matching target prefix decides;
// an event no item matches is not written.
class Filter {
 public:
  // nullopt when any item is invalid.
  static std::optional<Filter> parse(std::string_view directives);
  // The default filter of the programs: "info,qfh_p2p=debug,qfh_transport=debug".
  static Filter default_filter();
  // The filter from the environment variable QFH_LOG when set and fully valid, else `fallback`.
  static Filter from_env(const Filter& fallback);
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 = off
  };
  std::vector<Directive> directives_;
};

inline constexpr const char* kFilterVariable = "QFH_LOG";
inline constexpr const char* kDefaultFilter = "info,qfh_p2p=debug,qfh_transport=debug";

// One complete line, ending in "\n":
// 2025-03-04T05:06:07.123456Z  INFO span{a=1}: target: message a=1 b="x"
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        const std::vector<SpanInfo>& spans, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

// The sink receives each formatted line whole; it is called with the logger's lock held,
// so lines never interleave.
using Sink = std::function<void(std::string_view line)>;

// Installs the process-wide subscriber (filter and sink). Returns false, changing nothing,
// when one is installed already.
bool install(Filter filter, Sink sink);
// Removes the subscriber (tests only).
void uninstall_for_tests();
bool enabled(Level level, std::string_view target);

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Debug, t, m, f);
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  event(Level::Trace, t, m, f);
}

// A span on the current thread: events emitted while it lives are prefixed with it.
// Spans are per thread; a coroutine that may resume elsewhere passes fields instead.
class Span {
 public:
  Span(std::string_view name, std::initializer_list<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// Writes each line to the error stream (programs before their log file opens, tests).
Sink stderr_sink();

}  // namespace qfh::log
