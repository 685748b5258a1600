#include "core/args.hpp"

#include <utility>
#include <variant>

namespace qfh::app {

namespace {

// How a JSON value shows in a type-mismatch description.
std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

}  // namespace

std::string json_type_mismatch(const Json& v, std::string_view expected) {
  return "invalid type: " + found_text(v) + ", expected " + std::string(expected);
}

namespace {
const auto& type_mismatch = json_type_mismatch;
}  // namespace

ArgReader::ArgReader(const shell::Payload& payload, std::string_view command)
    : payload_(payload), command_(command) {}

std::string ArgReader::invalid(std::string_view key, const std::string& detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + detail;
}

std::expected<const Json*, std::string> ArgReader::member(std::string_view key) const {
  if (std::holds_alternative<shell::RawBody>(payload_)) {
    return std::unexpected(invalid(key, "command " + command_ + " expected a value for key " +
                                            std::string(key) +
                                            " but the IPC call used a bytes payload"));
  }
  const Json& args = std::get<Json>(payload_);
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

std::expected<std::string, std::string> ArgReader::text(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr)
    return std::unexpected(
        invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  if (!(*m)->is_string()) return std::unexpected(invalid(key, type_mismatch(**m, "a string")));
  return (*m)->get<std::string>();
}

std::expected<bool, std::string> ArgReader::flag(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr)
    return std::unexpected(
        invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  if (!(*m)->is_boolean()) return std::unexpected(invalid(key, type_mismatch(**m, "a boolean")));
  return (*m)->get<bool>();
}

std::expected<std::uint64_t, std::string> ArgReader::unsigned_arg(std::string_view key,
                                                                  std::uint64_t max,
                                                                  const char* kind) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr)
    return std::unexpected(
        invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  const Json& v = **m;
  if (v.is_number_integer()) {  // signed or unsigned storage
    bool negative = !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
    if (negative || v.get<std::uint64_t>() > max)
      return std::unexpected(
          invalid(key, "invalid value: integer `" + v.dump() + "`, expected " + kind));
    return v.get<std::uint64_t>();
  }
  return std::unexpected(invalid(key, type_mismatch(v, kind)));
}

std::expected<std::uint16_t, std::string> ArgReader::u16(std::string_view key) const {
  auto n = unsigned_arg(key, 0xFFFF, "u16");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint16_t>(*n);
}
std::expected<std::uint32_t, std::string> ArgReader::u32(std::string_view key) const {
  auto n = unsigned_arg(key, 0xFFFFFFFFu, "u32");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}
std::expected<std::uint64_t, std::string> ArgReader::u64(std::string_view key) const {
  return unsigned_arg(key, ~std::uint64_t{0}, "u64");
}

std::expected<Json, std::string> ArgReader::object(std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr)
    return std::unexpected(
        invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  if (!(*m)->is_object()) return std::unexpected(invalid(key, type_mismatch(**m, "a map")));
  return **m;
}

namespace {

std::expected<std::vector<std::string>, std::string> read_text_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::unexpected(type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> ArgReader::text_list(
    std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr)
    return std::unexpected(
        invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  auto list = read_text_list(**m);
  if (!list) return std::unexpected(invalid(key, list.error()));
  return list;
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_text(
    std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>();
  if (!(*m)->is_string()) return std::unexpected(invalid(key, type_mismatch(**m, "a string")));
  return std::optional<std::string>((*m)->get<std::string>());
}

std::expected<std::optional<bool>, std::string> ArgReader::optional_flag(
    std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<bool>();
  if (!(*m)->is_boolean()) return std::unexpected(invalid(key, type_mismatch(**m, "a boolean")));
  return std::optional<bool>((*m)->get<bool>());
}

std::expected<std::optional<std::vector<std::string>>, std::string> ArgReader::optional_text_list(
    std::string_view key) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::vector<std::string>>();
  auto list = read_text_list(**m);
  if (!list) return std::unexpected(invalid(key, list.error()));
  return std::optional<std::vector<std::string>>(std::move(*list));
}

namespace {

template <class T>
std::expected<void, std::string> store(std::expected<T, std::string> value, T* into) {
  if (!value) return std::unexpected(std::move(value).error());
  *into = std::move(*value);
  return {};
}

// One argument into its target, by the reader of the target's type.
struct ReadInto {
  const ArgReader& reader;
  std::string_view key;

  auto operator()(std::string* into) const { return store(reader.text(key), into); }
  auto operator()(bool* into) const { return store(reader.flag(key), into); }
  auto operator()(std::uint16_t* into) const { return store(reader.u16(key), into); }
  auto operator()(std::uint32_t* into) const { return store(reader.u32(key), into); }
  auto operator()(std::uint64_t* into) const { return store(reader.u64(key), into); }
  auto operator()(Json* into) const { return store(reader.object(key), into); }
  auto operator()(std::vector<std::string>* into) const {
    return store(reader.text_list(key), into);
  }
  auto operator()(std::optional<std::string>* into) const {
    return store(reader.optional_text(key), into);
  }
  auto operator()(std::optional<bool>* into) const {
    return store(reader.optional_flag(key), into);
  }
  auto operator()(std::optional<std::vector<std::string>>* into) const {
    return store(reader.optional_text_list(key), into);
  }
};

}  // namespace

std::expected<void, std::string> ArgReader::read(std::initializer_list<Arg> args) const {
  for (const Arg& arg : args) {
    auto stored = std::visit(ReadInto{*this, arg.key}, arg.into);
    if (!stored) return stored;
  }
  return {};
}

std::expected<std::shared_ptr<AppState>, std::string> Invocation::state() const {
  auto s = app ? app->state() : nullptr;
  if (!s)
    return std::unexpected("the application state is not registered yet (command " + call.name +
                           ")");
  return s;
}

std::expected<std::shared_ptr<AppState>, std::string> Invocation::state_and_args(
    std::initializer_list<Arg> args) const {
  auto s = state();
  if (!s) return s;
  auto read = this->args().read(args);
  if (!read) return std::unexpected(std::move(read).error());
  return s;
}

}  // namespace qfh::app
