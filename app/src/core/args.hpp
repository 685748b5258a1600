// What a command body reads and answers: its arguments by key, the call with its context,
// and the result.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "shell/bridge.hpp"

namespace qfh::app {

// The JSON reader's description of a value of the wrong type:
// "invalid type: <what was found>, expected <expected>".
std::string json_type_mismatch(const Json& value, std::string_view expected);

// Where one argument goes; its type says how it is read (text, flag, u16, u32, u64, object,
// text_list and the optional forms).
using ArgTarget = std::variant<std::string*, bool*, std::uint16_t*, std::uint32_t*, std::uint64_t*,
                               Json*, std::vector<std::string>*, std::optional<std::string>*,
                               std::optional<bool>*, std::optional<std::vector<std::string>>*>;
struct Arg {
  std::string_view key;
  ArgTarget into;
};

// Reads the arguments of one call in the order its command reads them. Each failure is the
// complete rejection text "invalid args `<key>` for command `<command>`: <detail>".
class ArgReader {
 public:
  ArgReader(const shell::Payload& payload, std::string_view command);

  std::expected<std::string, std::string> text(std::string_view key) const;
  std::expected<bool, std::string> flag(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<Json, std::string> object(std::string_view key) const;
  std::expected<std::vector<std::string>, std::string> text_list(std::string_view key) const;
  // Absent member or null: no value.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<bool>, std::string> optional_flag(std::string_view key) const;
  std::expected<std::optional<std::vector<std::string>>, std::string> optional_text_list(
      std::string_view key) const;
  // Each of `args` in the order given, by the reader of its target's type; the first failure
  // is the answer and the arguments after it are not read.
  std::expected<void, std::string> read(std::initializer_list<Arg> args) const;

 private:
  // The member, nullptr when the payload is an object without it (or not an object);
  // the error when the payload is a byte body.
  std::expected<const Json*, std::string> member(std::string_view key) const;
  std::string invalid(std::string_view key, const std::string& detail) const;
  std::expected<std::uint64_t, std::string> unsigned_arg(std::string_view key, std::uint64_t max,
                                                         const char* kind) const;

  const shell::Payload& payload_;
  std::string command_;
};

// What a body answers: a value, or the error text the front-end shows.
using CommandResult = std::expected<Json, std::string>;

// One call with its context, handed to the command's handler.
struct Invocation {
  shell::Call call;
  std::shared_ptr<AppHandle> app;
  base::Runtime* runtime = nullptr;

  ArgReader args() const { return ArgReader(call.payload, call.name); }
  // The registered state, or the rejection text when there is none.
  std::expected<std::shared_ptr<AppState>, std::string> state() const;
  // The state, then `args` read as ArgReader::read reads them: a body's context and
  // arguments in one step, the first failure being the answer.
  std::expected<std::shared_ptr<AppState>, std::string> state_and_args(
      std::initializer_list<Arg> args) const;
};

}  // namespace qfh::app
