// The SSH terminal of app: one terminal at a time in a slot of its state, opened by ssh_connect
// (host key checked against the known-hosts store), fed by ssh_input and ssh_resize, closed by
// ssh_disconnect, by a newer connect or by closing window `main`; its task carries the shell's
// output to the page. Every step that matters goes into the activity log.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qfh/base/json.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/ssh/client.hpp"
#include "state/locked.hpp"
#include "transfers/transfers_state.hpp"

namespace qfh::app {

class AppHandle;
struct Invocation;

// The open terminal.
struct SshSession {
  ssh::ShellInputSender input;  // dropping every copy closes the shell
  base::TaskHandle task;        // its ssh_session_task
  std::uint64_t generation = 0;
};

// The terminal slot: the session under an asynchronous lock that the synchronous
// commands only try.
struct SshTerminalSlot {
  explicit SshTerminalSlot(base::Executor ex) : lock(ex) {}
  base::AsyncMutex lock;
  std::optional<SshSession> session;  // under `lock`
};

// The terminal's state, on top of the transfers': the key file chosen for SSH, the open
// terminal, and the count of terminals opened in this run (their generation numbers).
struct TerminalState : TransfersState {
  TerminalState(base::Executor ex, transport::Identity id, bool persistent)
      : TransfersState(ex, std::move(id), persistent), ssh_session(ex) {}
  Locked<std::optional<std::filesystem::path>> ssh_key_path;
  SshTerminalSlot ssh_session;
  std::atomic<std::uint64_t> ssh_terminal_counter{0};
};

// The verifier for the server under `pin_key` ("ssh:" + host + ":" + port). Each check loads
// the store afresh (from `store`, default the app-data known-hosts file): a matching key is
// accepted; an unknown one is refused with the NEW SERVER text and a different one with HOST
// KEY CHANGED, each before any login and each naming the presented key.
std::shared_ptr<const ssh::HostKeyVerifier> ssh_host_key_verifier(
    std::string pin_key, std::optional<std::filesystem::path> store = std::nullopt);

// The login of an SSH connect: with a private-key file chosen for SSH, that key unlocked by the
// password; else the password. An empty password counts as none; the given buffer is wiped.
ssh::SshCredentials ssh_credentials(TerminalState& state, std::optional<std::string> password);

struct SshTerminalTimings {
  std::chrono::milliseconds close_wait{3000};  // for the task of a terminal being closed
  ssh::SshTimings ssh{};
};

using SshResult = std::expected<base::Json, std::string>;

// Opens a terminal of at least 20 x 5 after closing the open one; answers {username,
// algorithm, fingerprint, first_contact, key_file}.
base::Task<SshResult> ssh_connect(std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<TerminalState> state, std::string addr,
                                  std::string username, std::optional<std::string> password,
                                  std::uint16_t cols, std::uint16_t rows,
                                  SshTerminalTimings timings = {});
// The task of terminal `generation`: output as `qfh://ssh-output` (base64) to window `main`;
// at its end, if the slot still holds this terminal, `qfh://ssh-closed` with the reason.
base::Task<void> ssh_session_task(std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<TerminalState> state,
                                  ssh::ShellOutputReceiver output, std::string label,
                                  std::uint64_t generation);
// Closes the open terminal, if any: "disconnected" to the page and "SSH session closed".
base::Task<void> close_ssh_session(AppHandle& app, TerminalState& state,
                                   SshTerminalTimings timings = {});
SshResult ssh_input(TerminalState& state, const std::string& data);
SshResult ssh_resize(TerminalState& state, std::uint16_t cols, std::uint16_t rows);
// The chosen key file's name (its path is kept in the state), or null when cancelled.
base::Task<SshResult> ssh_pick_key(AppHandle& app, TerminalState& state);
SshResult ssh_clear_key(TerminalState& state);

// The command bodies.
base::Task<SshResult> cmd_ssh_connect(Invocation& inv);
base::Task<SshResult> cmd_ssh_disconnect(Invocation& inv);
base::Task<SshResult> cmd_ssh_pick_key(Invocation& inv);
SshResult cmd_ssh_input(Invocation& inv);
SshResult cmd_ssh_resize(Invocation& inv);
SshResult cmd_ssh_clear_key(Invocation& inv);

}  // namespace qfh::app
