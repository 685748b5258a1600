// The program's last step after its windows have gone: its sessions end and the files being
// received are stored and recorded, or let go, before the process exits.
#pragma once
#include <chrono>
#include <memory>

#include "qfh/base/runtime.hpp"

namespace qfh::app {

class AppHandle;
struct ControllerState;

// How long the quit waits for the session's end and a file being finished.
inline constexpr std::chrono::milliseconds kExitBound{2500};

// The controller session (if any) ends as at a Disconnect, on `ex`, and a received file being
// finished meanwhile gets until `bound` to be stored and recorded, or is let go. Then the
// process exits with `code`; while a file thread still waits for its disk, without the static
// destructors that thread could meet.
[[noreturn]] void exit_after_quit(std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<ControllerState> state, base::Executor ex,
                                  int code, std::chrono::milliseconds bound = kExitBound);

}  // namespace qfh::app
