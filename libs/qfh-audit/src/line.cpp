// The stored line of an activity entry: its fields, the compact form that is hashed, the
// JSON line written to the file, the entry decoded from a line read by json_reader.cpp, and
// cutting texts to fit a line.
#include "qfh/audit/audit.hpp"

#include "json_reader.hpp"
#include "line.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "qfh/base/fs.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::audit {

namespace {

using qfh::base::Bytes;
using qfh::transport::wire::is_valid_utf8;
using qfh::transport::wire::Writer;
using Event = AuditEvent;

// ---- field lists: one table per variant drives the compact form, both JSON directions and
// the diagnostic form, so they cannot drift apart ----

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member};
}

// clang-format off
constexpr auto fields(std::type_identity<Event::SessionRequested>) { using T = Event::SessionRequested; return std::tuple{field("session", &T::session), field("controller", &T::controller)}; }
constexpr auto fields(std::type_identity<Event::ConsentGranted>) { using T = Event::ConsentGranted; return std::tuple{field("session", &T::session), field("permissions", &T::permissions)}; }
constexpr auto fields(std::type_identity<Event::ConsentDenied>) { using T = Event::ConsentDenied; return std::tuple{field("session", &T::session), field("controller", &T::controller)}; }
constexpr auto fields(std::type_identity<Event::SessionStarted>) { using T = Event::SessionStarted; return std::tuple{field("session", &T::session)}; }
constexpr auto fields(std::type_identity<Event::FileReceived>) { using T = Event::FileReceived; return std::tuple{field("session", &T::session), field("name", &T::name), field("size", &T::size), field("sha256", &T::sha256)}; }
constexpr auto fields(std::type_identity<Event::FileRejected>) { using T = Event::FileRejected; return std::tuple{field("session", &T::session), field("name", &T::name), field("reason", &T::reason)}; }
constexpr auto fields(std::type_identity<Event::SessionEnded>) { using T = Event::SessionEnded; return std::tuple{field("session", &T::session), field("reason", &T::reason)}; }
constexpr auto fields(std::type_identity<Event::ControllerAction>) { using T = Event::ControllerAction; return std::tuple{field("peer", &T::peer), field("action", &T::action)}; }
constexpr auto fields(std::type_identity<Event::HostPolicyChanged>) { using T = Event::HostPolicyChanged; return std::tuple{field("change", &T::change)}; }
constexpr auto fields(std::type_identity<Event::AuditLogReset>) { using T = Event::AuditLogReset; return std::tuple{field("reason", &T::reason), field("preserved_as", &T::preserved_as)}; }
constexpr auto fields(std::type_identity<Event::RecordingChanged>) { using T = Event::RecordingChanged; return std::tuple{field("session", &T::session), field("active", &T::active)}; }
constexpr auto fields(std::type_identity<Event::FileSent>) { using T = Event::FileSent; return std::tuple{field("session", &T::session), field("name", &T::name), field("size", &T::size), field("sha256", &T::sha256)}; }
constexpr auto fields(std::type_identity<Event::FileSendFailed>) { using T = Event::FileSendFailed; return std::tuple{field("session", &T::session), field("name", &T::name), field("reason", &T::reason)}; }
constexpr auto fields(std::type_identity<Event::PasswordLogin>) { using T = Event::PasswordLogin; return std::tuple{field("session", &T::session), field("controller", &T::controller), field("accepted", &T::accepted)}; }
constexpr auto fields(std::type_identity<Event::ConsentCancelled>) { using T = Event::ConsentCancelled; return std::tuple{field("session", &T::session), field("controller", &T::controller)}; }
constexpr auto fields(std::type_identity<admission::Permissions>) { using T = admission::Permissions; return std::tuple{field("view_screen", &T::view_screen), field("control_input", &T::control_input), field("clipboard", &T::clipboard), field("file_transfer", &T::file_transfer), field("audio", &T::audio), field("remote_reboot", &T::remote_reboot)}; }
// clang-format on

constexpr std::array<std::string_view, 15> kVariantNames = {
    "SessionRequested",  "ConsentGranted", "ConsentDenied",    "SessionStarted",
    "FileReceived",      "FileRejected",   "SessionEnded",     "ControllerAction",
    "HostPolicyChanged", "AuditLogReset",  "RecordingChanged", "FileSent",
    "FileSendFailed",    "PasswordLogin",  "ConsentCancelled"};

template <class T, class F>
void for_each_field(T& value, F&& f) {
  std::apply([&](auto... fl) { (f(fl.name, value.*(fl.member)), ...); },
             fields(std::type_identity<std::remove_const_t<T>>{}));
}

template <class T>
std::vector<std::string_view> field_names() {
  std::vector<std::string_view> out;
  std::apply([&](auto... fl) { (out.push_back(fl.name), ...); }, fields(std::type_identity<T>{}));
  return out;
}

// ---- compact form ----

struct CompactWriter {
  Writer& w;
  bool utf8_ok = true;
  std::string_view bad_field;

  void put(std::string_view, const admission::SessionId& id) { w.raw(id.bytes); }
  void put(std::string_view, const admission::DeviceId& id) { w.raw(id.bytes); }
  void put(std::string_view, const admission::Permissions& p) {
    for_each_field(p, [&](std::string_view, bool flag) { w.boolean(flag); });
  }
  void put(std::string_view name, const std::string& text) {
    if (utf8_ok &&
        !is_valid_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})) {
      utf8_ok = false;
      bad_field = name;
    }
    w.text(text);
  }
  void put(std::string_view, std::uint64_t v) { w.u64(v); }
  void put(std::string_view, bool v) { w.boolean(v); }
  void put(std::string_view, const std::optional<admission::DeviceId>& id) {
    w.option(id.has_value());
    if (id) w.raw(id->bytes);
  }
};

// ---- JSON writing ----

void put_json_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void put_json_bytes(std::string& out, const std::array<std::uint8_t, 16>& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += std::to_string(bytes[i]);
  }
  out.push_back(']');
}

struct JsonWriter {
  std::string& out;
  bool first = true;

  void key(std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    put_json_text(out, name);
    out.push_back(':');
  }
  void put(std::string_view name, const admission::SessionId& id) {
    key(name);
    put_json_bytes(out, id.bytes);
  }
  void put(std::string_view name, const admission::DeviceId& id) {
    key(name);
    put_json_bytes(out, id.bytes);
  }
  void put(std::string_view name, const admission::Permissions& p) {
    key(name);
    out.push_back('{');
    JsonWriter inner{out};
    for_each_field(p, [&](std::string_view n, bool flag) { inner.put(n, flag); });
    out.push_back('}');
  }
  void put(std::string_view name, const std::string& text) {
    key(name);
    put_json_text(out, text);
  }
  void put(std::string_view name, std::uint64_t v) {
    key(name);
    out += std::to_string(v);
  }
  void put(std::string_view name, bool v) {
    key(name);
    out += v ? "true" : "false";
  }
  void put(std::string_view name, const std::optional<admission::DeviceId>& id) {
    key(name);
    if (id)
      put_json_bytes(out, id->bytes);
    else
      out += "null";
  }
};

// ---- diagnostic form ----

struct DebugWriter {
  std::string& out;
  bool first = true;

  void key(std::string_view name) {
    out += first ? " " : ", ";
    first = false;
    out += name;
    out += ": ";
  }
  void put(std::string_view n, const admission::SessionId& id) {
    key(n);
    out += id.debug();
  }
  void put(std::string_view n, const admission::DeviceId& id) {
    key(n);
    out += id.debug();
  }
  void put(std::string_view n, const admission::Permissions& p) {
    key(n);
    out += p.debug();
  }
  void put(std::string_view n, const std::string& t) {
    key(n);
    put_json_text(out, t);
  }
  void put(std::string_view n, std::uint64_t v) {
    key(n);
    out += std::to_string(v);
  }
  void put(std::string_view n, bool v) {
    key(n);
    out += v ? "true" : "false";
  }
  void put(std::string_view n, const std::optional<admission::DeviceId>& id) {
    key(n);
    out += transport::debug_optional(id);
  }
};

// ---- decoding the parsed line into an entry ----

using Decoded = std::expected<void, std::string>;

std::string found(const JValue& v) {
  switch (v.kind) {
    case JValue::Kind::Null:
      return "null";
    case JValue::Kind::Bool:
      return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case JValue::Kind::Number:
      return "number `" + v.text + "`";
    case JValue::Kind::String:
      return "string";
    case JValue::Kind::Array:
      return "sequence";
    case JValue::Kind::Object:
      return "map";
  }
  return "value";
}

std::string invalid_type(const JValue& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

// An unsigned integer literal no larger than `max`.
std::expected<AuditTime, std::string> unsigned_value(const JValue& v, AuditTime max,
                                                     std::string_view type) {
  if (v.kind != JValue::Kind::Number || v.text.find_first_of(".eE") != std::string::npos)
    return std::unexpected(invalid_type(v, type));
  if (v.text[0] == '-')
    return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(type));
  AuditTime n = 0;
  for (char c : v.text) {
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (max - d) / 10)
      return std::unexpected("invalid value: " + found(v) + ", expected " + std::string(type));
    n = n * 10 + d;
  }
  return n;
}

Decoded decode(const JValue& v, std::uint64_t& out) {
  auto n = unsigned_value(v, ~std::uint64_t{0}, "u64");
  if (!n) return std::unexpected(n.error());
  out = static_cast<std::uint64_t>(*n);
  return {};
}
Decoded decode(const JValue& v, AuditTime& out) {
  auto n = unsigned_value(v, ~AuditTime{0}, "u128");
  if (!n) return std::unexpected(n.error());
  out = *n;
  return {};
}
Decoded decode(const JValue& v, bool& out) {
  if (v.kind != JValue::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}
Decoded decode(const JValue& v, std::string& out) {
  if (v.kind != JValue::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  out = v.text;
  return {};
}
Decoded decode_id(const JValue& v, std::array<std::uint8_t, 16>& out) {
  if (v.kind != JValue::Kind::Array)
    return std::unexpected(invalid_type(v, "an array of 16 bytes"));
  if (v.items.size() != out.size())
    return std::unexpected("invalid length " + std::to_string(v.items.size()) +
                           ", expected 16 bytes");
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto b = unsigned_value(v.items[i], 255, "u8");
    if (!b) return std::unexpected(b.error());
    out[i] = static_cast<std::uint8_t>(*b);
  }
  return {};
}
Decoded decode(const JValue& v, admission::SessionId& out) { return decode_id(v, out.bytes); }
Decoded decode(const JValue& v, admission::DeviceId& out) { return decode_id(v, out.bytes); }
Decoded decode(const JValue& v, std::optional<admission::DeviceId>& out) {
  if (v.kind == JValue::Kind::Null) {
    out.reset();
    return {};
  }
  admission::DeviceId id;
  if (auto r = decode(v, id); !r) return r;
  out = id;
  return {};
}
Decoded decode(const JValue& v, admission::Permissions& out);

Decoded decode_hash(const JValue& v, AuditHash& out) {
  if (v.kind != JValue::Kind::String)
    return std::unexpected(invalid_type(v, "a hash of 64 hex digits"));
  auto bytes = qfh::base::from_hex(v.text);
  if (v.text.size() != 64 || !bytes)
    return std::unexpected(std::string("a hash must be 64 hex digits"));
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return {};
}

// The members of a struct written as an object (any order, other keys skipped) or as an
// array of its fields in declaration order; nullptr for a missing member.
std::expected<std::vector<const JValue*>, std::string> struct_members(
    const JValue& v, const std::vector<std::string_view>& names, std::string_view type) {
  std::vector<const JValue*> out(names.size(), nullptr);
  if (v.kind == JValue::Kind::Array) {
    if (v.items.size() != names.size())
      return std::unexpected("invalid length " + std::to_string(v.items.size()) +
                             ", expected struct " + std::string(type) + " with " +
                             std::to_string(names.size()) + " elements");
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &v.items[i];
    return out;
  }
  if (v.kind != JValue::Kind::Object)
    return std::unexpected(invalid_type(v, "struct " + std::string(type)));
  for (const auto& [key, item] : v.members) {
    auto it = std::find(names.begin(), names.end(), key);
    if (it != names.end()) out[static_cast<std::size_t>(it - names.begin())] = &item;
  }
  return out;
}

template <class M>
constexpr bool kOptionalField = false;
template <>
constexpr bool kOptionalField<std::optional<admission::DeviceId>> = true;

template <class T>
std::expected<T, std::string> decode_struct(const JValue& v, std::string_view type) {
  auto members = struct_members(v, field_names<T>(), type);
  if (!members) return std::unexpected(members.error());
  T out{};
  std::string error;
  std::size_t i = 0;
  for_each_field(out, [&](std::string_view name, auto& member) {
    const JValue* item = (*members)[i++];
    if (!error.empty()) return;
    using M = std::remove_cvref_t<decltype(member)>;
    if (item == nullptr) {
      if constexpr (!kOptionalField<M>) error = "missing field `" + std::string(name) + "`";
      return;
    }
    if (auto r = decode(*item, member); !r)
      error = "field `" + std::string(name) + "`: " + r.error();
  });
  if (!error.empty()) return std::unexpected(error);
  return out;
}

Decoded decode(const JValue& v, admission::Permissions& out) {
  auto p = decode_struct<admission::Permissions>(v, "Permissions");
  if (!p) return std::unexpected(p.error());
  out = *p;
  return {};
}

template <std::size_t I = 0>
std::expected<AuditEvent, std::string> decode_variant(std::size_t index, const JValue& v) {
  if constexpr (I < std::variant_size_v<AuditEvent::Value>) {
    if (index == I) {
      using T = std::variant_alternative_t<I, AuditEvent::Value>;
      auto e = decode_struct<T>(v, kVariantNames[I]);
      if (!e) return std::unexpected(e.error());
      return AuditEvent{std::move(*e)};
    }
    return decode_variant<I + 1>(index, v);
  } else {
    return std::unexpected(std::string("unknown variant"));
  }
}

std::expected<AuditEvent, std::string> decode_event(const JValue& v) {
  if (v.kind != JValue::Kind::Object) return std::unexpected(invalid_type(v, "an event object"));
  if (v.members.size() != 1)
    return std::unexpected("an event object must have exactly one key, found " +
                           std::to_string(v.members.size()));
  const auto& [name, body] = v.members.front();
  auto it = std::find(kVariantNames.begin(), kVariantNames.end(), name);
  if (it == kVariantNames.end()) return std::unexpected("unknown variant `" + name + "`");
  auto e = decode_variant(static_cast<std::size_t>(it - kVariantNames.begin()), body);
  if (!e) return std::unexpected(name + ": " + e.error());
  return e;
}

// ---- lines that fit the reader ----

// The length of `text` once written as a JSON string, quotes excluded.
std::size_t json_text_size(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r')
      n += 2;
    else if (c < 0x20)
      n += 6;
    else
      n += 1;
  }
  return n;
}

bool starts_code_point(unsigned char c) { return c < 0x80 || c > 0xBF; }

std::string cut_note(std::size_t cut) {
  return "\u2026 (" + std::to_string(cut) + " characters cut)";
}

// Cuts `text` (valid UTF-8) so that its JSON form shrinks by at least `excess` bytes, at a
// character boundary, and ends it with "…" and the count of characters cut.
void cut_text(std::string& text, std::size_t excess) {
  std::size_t characters = 0;
  for (unsigned char c : text) characters += starts_code_point(c);
  const std::size_t whole = json_text_size(text);
  const std::size_t note_max = json_text_size(cut_note(characters));
  const std::size_t budget = whole > excess + note_max ? whole - excess - note_max : 0;
  std::size_t kept_bytes = 0, kept_characters = 0, size = 0;
  while (kept_bytes < text.size()) {
    std::size_t end = kept_bytes + 1;
    while (end < text.size() && !starts_code_point(static_cast<unsigned char>(text[end]))) ++end;
    const std::size_t grown =
        size + json_text_size(std::string_view(text).substr(kept_bytes, end - kept_bytes));
    if (grown > budget) break;
    size = grown;
    kept_bytes = end;
    ++kept_characters;
  }
  text.resize(kept_bytes);
  text += cut_note(characters - kept_characters);
}

// The line of `entry` with a placeholder hash: its length is the stored line's.
std::size_t line_size(const AuditEntry& entry) {
  auto line = audit_entry_json(entry);
  return line ? line->size() : 0;
}

}  // namespace

// Cuts the longest text fields of `event`, one after the other, until its stored line fits
// the reader's limit, so that a long text can never make the whole log unreadable.
std::expected<void, AuditError> fit_reader_limit(AuditEvent& event) {
  AuditEntry probe{std::numeric_limits<std::uint64_t>::max(), audit_now_ms(), event, {}, {}};
  std::vector<bool> cut;
  for (;;) {
    const std::size_t size = line_size(probe);
    if (size <= kAuditMaxLine) break;
    std::vector<std::string*> texts;
    std::visit(
        [&](auto& e) {
          for_each_field(e, [&](std::string_view, auto& m) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(m)>, std::string>)
              texts.push_back(&m);
          });
        },
        probe.event.value);
    cut.resize(texts.size(), false);
    std::size_t longest = texts.size();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (cut[i]) continue;
      if (longest == texts.size() || json_text_size(*texts[i]) > json_text_size(*texts[longest]))
        longest = i;
    }
    if (longest == texts.size())
      return std::unexpected(AuditError::serialization("the entry does not fit in " +
                                                       std::to_string(kAuditMaxLine) + " bytes"));
    cut_text(*texts[longest], size - kAuditMaxLine);
    cut[longest] = true;
  }
  event = std::move(probe.event);
  return {};
}

std::string_view AuditEvent::name() const { return kVariantNames[value.index()]; }

std::string AuditEvent::debug() const {
  std::string out(name());
  out += " {";
  std::visit(
      [&](const auto& e) {
        DebugWriter w{out};
        for_each_field(e, [&](std::string_view n, const auto& m) { w.put(n, m); });
      },
      value);
  out += " }";
  return out;
}

AuditError AuditError::io(const std::error_code& ec) { return io(qfh::base::error_text(ec)); }

std::string AuditError::display() const {
  switch (kind) {
    case Kind::Serialization:
      return "audit serialization failed: " + text;
    case Kind::Chain:
      return "audit chain integrity violation: " + text;
    case Kind::FileIntegrity:
      return "audit file integrity violation at line " + std::to_string(line) + ": " + text;
    case Kind::Io:
      return "audit file I/O failed: " + text;
  }
  return text;
}

std::string format_audit_error(const AuditError& error) { return error.display(); }

std::expected<Bytes, AuditError> audit_event_compact(const AuditEvent& event) {
  Bytes out;
  Writer w(out);
  w.variant(static_cast<std::uint32_t>(event.index()));
  CompactWriter cw{w};
  std::visit(
      [&](const auto& e) {
        for_each_field(e, [&](std::string_view n, const auto& m) { cw.put(n, m); });
      },
      event.value);
  if (!cw.utf8_ok)
    return std::unexpected(AuditError::serialization("field `" + std::string(cw.bad_field) +
                                                     "` of " + std::string(event.name()) +
                                                     " is not valid UTF-8"));
  return out;
}

std::string audit_time_text(AuditTime value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

std::expected<std::string, AuditError> audit_entry_json(const AuditEntry& entry) {
  // Refuses what could not be read back (texts that are not UTF-8).
  if (auto compact = audit_event_compact(entry.event); !compact)
    return std::unexpected(compact.error());
  std::string out;
  out.reserve(256);
  out += "{\"seq\":" + std::to_string(entry.seq);
  out += ",\"timestamp_ms\":" + audit_time_text(entry.timestamp_ms);
  out += ",\"event\":{";
  put_json_text(out, entry.event.name());
  out += ":{";
  std::visit(
      [&](const auto& e) {
        JsonWriter w{out};
        for_each_field(e, [&](std::string_view n, const auto& m) { w.put(n, m); });
      },
      entry.event.value);
  out += "}},\"prev_hash\":\"" + qfh::base::to_hex(entry.prev_hash);
  out += "\",\"hash\":\"" + qfh::base::to_hex(entry.hash) + "\"}";
  return out;
}

std::expected<AuditEntry, std::string> parse_audit_entry(std::string_view line) {
  if (!is_valid_utf8({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}))
    return std::unexpected(std::string("the line is not valid UTF-8"));
  auto doc = read_json_document(line);
  if (!doc) return std::unexpected(doc.error());
  static const std::vector<std::string_view> kEntryFields = {"seq", "timestamp_ms", "event",
                                                             "prev_hash", "hash"};
  auto members = struct_members(*doc, kEntryFields, "AuditEntry");
  if (!members) return std::unexpected(members.error());
  for (std::size_t i = 0; i < kEntryFields.size(); ++i) {
    if ((*members)[i] == nullptr)
      return std::unexpected("missing field `" + std::string(kEntryFields[i]) + "`");
  }
  const auto& m = *members;
  AuditEntry entry;
  auto check = [](Decoded r, std::string_view name) -> Decoded {
    if (!r) return std::unexpected("field `" + std::string(name) + "`: " + r.error());
    return {};
  };
  if (auto r = check(decode(*m[0], entry.seq), "seq"); !r) return std::unexpected(r.error());
  if (auto r = check(decode(*m[1], entry.timestamp_ms), "timestamp_ms"); !r)
    return std::unexpected(r.error());
  auto event = decode_event(*m[2]);
  if (!event) return std::unexpected("field `event`: " + event.error());
  entry.event = std::move(*event);
  if (auto r = check(decode_hash(*m[3], entry.prev_hash), "prev_hash"); !r)
    return std::unexpected(r.error());
  if (auto r = check(decode_hash(*m[4], entry.hash), "hash"); !r) return std::unexpected(r.error());
  return entry;
}

}  // namespace qfh::audit
