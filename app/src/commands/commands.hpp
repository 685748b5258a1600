// The command table of the web front-end: routing a call by its name, reading its arguments
// by key, running its body at once (window thread) or as a task on the runtime, and
// answering with a JSON value or an error text.
//
// Install it in the shell with
//     builder.invoke_handler(qfh::app::make_invoke_handler(qfh::app::shell_app_handle(app)))
// where `app` is the running qfh::shell::Shell (see shell_app_handle below).
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "qfh/base/runtime.hpp"
#include "shell/bridge.hpp"

namespace qfh::shell {
class Shell;
}

namespace qfh::app {

// The handle over the running shell. `app` must outlive every call (it lives until exit).
std::shared_ptr<AppHandle> shell_app_handle(shell::Shell& app);

using SyncHandler = CommandResult (*)(Invocation& inv);
using AsyncHandler = base::Task<CommandResult> (*)(Invocation& inv);

struct CommandEntry {
  std::string_view name;
  SyncHandler sync = nullptr;    // runs at once on the delivering thread
  AsyncHandler async = nullptr;  // runs as a task of the runtime
};

// Only names of 9 to 25 bytes are commands.
inline constexpr std::size_t kMinCommandName = 9;
inline constexpr std::size_t kMaxCommandName = 25;

// The entry whose name equals `name` byte for byte, or nullptr.
const CommandEntry* find_command(std::string_view name);
// Every registered command, in table order.
std::vector<std::string_view> command_names();

// The invoke handler: takes the call when its name is a command (true), else leaves it
// untouched (false) so that the shell answers "Command <name> not found". Asynchronous
// commands run on `runtime` (the program's global runtime by default).
shell::InvokeHandler make_invoke_handler(std::shared_ptr<AppHandle> app,
                                         base::Runtime* runtime = nullptr);

}  // namespace qfh::app
