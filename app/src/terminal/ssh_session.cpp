#include "terminal/ssh_session.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "activity/activity.hpp"
#include "core/args.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/base/log.hpp"
#include "qfh/transport/hostport.hpp"
#include "qfh/winrm/http.hpp"
#include "state/known_hosts.hpp"

namespace qfh::app {

namespace {

using namespace base::asio::experimental::awaitable_operators;

class PinningVerifier final : public ssh::HostKeyVerifier {
 public:
  PinningVerifier(std::string key, std::optional<std::filesystem::path> store)
      : key_(std::move(key)), store_(std::move(store)) {}

  std::expected<bool, std::string> verify(const ssh::HostKeyInfo& info) const override {
    // The host's identifier is the first 16 bytes of the key blob's SHA-256.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(info.key.data(), info.key.size(), digest);
    HostPin pin{};
    std::copy_n(digest, pin.size(), pin.begin());
    auto store = store_ ? KnownHosts::load_from(*store_) : KnownHosts::load();
    if (!store) return std::unexpected(store.error());
    // A server never met is not pinned here: it is refused before any login, and the key the
    // user then trusts is pinned by that trust.
    if (store->check(key_, pin).state == PinCheck::State::Unknown)
      return std::unexpected(new_server_text(pin) + "\n" +
                             presented_ssh_key_line(info.algorithm, info.fingerprint));
    auto known = verify_or_pin_host(*store, key_, pin);
    if (!known) {
      std::string text = known.error().display();
      // Below the sentence, the refused key as the server's own tools print it.
      if (known.error().kind == admission::SessionError::Kind::HostKeyChanged)
        text += "\n" + presented_ssh_key_line(info.algorithm, info.fingerprint);
      return std::unexpected(std::move(text));
    }
    return !*known;  // first contact when the key was not known before
  }

 private:
  std::string key_;
  std::optional<std::filesystem::path> store_;
};

}  // namespace

std::shared_ptr<const ssh::HostKeyVerifier> ssh_host_key_verifier(
    std::string pin_key, std::optional<std::filesystem::path> store) {
  return std::make_shared<PinningVerifier>(std::move(pin_key), std::move(store));
}

namespace {

constexpr std::uint16_t kMinCols = 20;
constexpr std::uint16_t kMinRows = 5;
constexpr const char* kTerm = "xterm-256color";
constexpr const char* kKeyDialogTitle = "Choose an SSH private key file";

std::string trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(' ') - first + 1));
}

// A path's last component as text; bytes that are no UTF-8 are replaced.
std::string file_name_text(const std::filesystem::path& path) {
  return winrm::utf8_lossy(path.filename().native());
}

void emit_output(AppHandle& app, base::ByteView bytes, std::string& text) {
  base64_encode_into(bytes, text);
  app.emit_to("main", "qfh://ssh-output", base::Json(text));
}

constexpr const char* kSshConnectCancelled = "Connect cancelled";
constexpr auto kCloseCheck = std::chrono::milliseconds(20);

// The closes of each terminal slot, counted for the connects under way: a connect notes the
// count when it starts and gives up once a close has raised it. Counts of slots gone stay
// behind; a connect only compares with what it noted itself.
class CloseCounts {
 public:
  void raise(const SshTerminalSlot& slot) {
    std::lock_guard lock(mutex_);
    ++counts_[&slot];
  }
  std::uint64_t get(const SshTerminalSlot& slot) {
    std::lock_guard lock(mutex_);
    return counts_[&slot];
  }

 private:
  std::mutex mutex_;
  std::unordered_map<const SshTerminalSlot*, std::uint64_t> counts_;
};

CloseCounts& close_counts() {
  static CloseCounts counts;
  return counts;
}

// Ends once a close has come since `seen`.
base::Task<void> closed_since(const SshTerminalSlot& slot, std::uint64_t seen) {
  while (close_counts().get(slot) == seen) co_await base::sleep_for(kCloseCheck);
}

struct OpenedTerminal {
  ssh::SshShell shell;
  ssh::HostKeyInfo host_key;
  bool first_contact = false;
};

// The connection and its shell; dropped part-way, whatever was opened is closed.
base::Task<std::expected<OpenedTerminal, ssh::SshError>> open_terminal(
    std::string host, std::uint16_t port, std::string user, ssh::SshCredentials credentials,
    std::shared_ptr<const ssh::HostKeyVerifier> verifier, ssh::SshTimings timings,
    std::uint16_t cols, std::uint16_t rows) {
  const auto started = base::Clock::now();
  auto connecting = ssh::connect(std::move(host), port, std::move(user), std::move(credentials),
                                 std::move(verifier), timings);
  auto client = co_await std::move(connecting);
  if (!client) co_return std::unexpected(client.error());
  ssh::HostKeyInfo host_key = client->host_key;
  const bool first_contact = client->first_contact;
  // The shell opens within what is left of the connect's deadline.
  const auto left = std::max(base::Clock::duration::zero(),
                             timings.connect_deadline - (base::Clock::now() - started));
  auto opening = ssh::open_shell(std::move(*client), kTerm, cols, rows);
  auto shell = co_await base::with_timeout(std::move(opening), left);
  if (!shell) co_return std::unexpected(ssh::SshError::timeout());
  if (!*shell) co_return std::unexpected(shell->error());
  co_return OpenedTerminal{std::move(**shell), std::move(host_key), first_contact};
}

}  // namespace

ssh::SshCredentials ssh_credentials(TerminalState& state, std::optional<std::string> password) {
  std::optional<ssh::SecretText> secret;
  if (password) {
    if (!password->empty()) secret = ssh::SecretText(*password);
    password->resize(password->capacity());
    base::secure_wipe(*password);
  }
  if (auto key = state.ssh_key_path.get())
    return ssh::SshCredentials{ssh::SshCredentials::KeyFile{std::move(*key), std::move(secret)}};
  return ssh::SshCredentials{
      ssh::SshCredentials::Password{secret ? std::move(*secret) : ssh::SecretText{}}};
}

base::Task<SshResult> ssh_connect(std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<TerminalState> state, std::string addr,
                                  std::string username, std::optional<std::string> password,
                                  std::uint16_t cols, std::uint16_t rows,
                                  SshTerminalTimings timings) {
  const std::string user = trim_spaces(username);
  if (user.empty()) {
    if (password) base::secure_wipe(*password);
    co_return std::unexpected(std::string("enter the user name to log in as"));
  }
  addr = transport::bracket_bare_ipv6(addr);
  if (auto fault = transport::address_fault(addr)) {
    if (password) base::secure_wipe(*password);
    co_return std::unexpected(std::move(*fault));
  }
  auto target = transport::parse_host_port(addr, 22);
  auto pin_key = parse_ssh_address(addr);
  if (!target || !pin_key) {
    if (password) base::secure_wipe(*password);
    co_return std::unexpected(std::string("enter the SSH server as host or host:port"));
  }
  const std::string label = user + "@" + target->host + ":" + std::to_string(target->port);
  ssh::SshCredentials credentials = ssh_credentials(*state, std::move(password));
  std::optional<std::filesystem::path> key_path;
  if (auto* key = std::get_if<ssh::SshCredentials::KeyFile>(&credentials.login))
    key_path = key->path;
  auto verifier = ssh_host_key_verifier(*pin_key);
  cols = std::max(cols, kMinCols);
  rows = std::max(rows, kMinRows);

  // A terminal that is open now goes first; a close from now on stops this connect.
  co_await close_ssh_session(*app, *state, timings);
  const std::uint64_t closes_seen = close_counts().get(state->ssh_session);

  auto opening = open_terminal(target->host, target->port, user, std::move(credentials),
                               std::move(verifier), timings.ssh, cols, rows);
  auto closed = closed_since(state->ssh_session, closes_seen);
  auto raced = co_await (std::move(opening) || std::move(closed));
  const auto cancelled = [&]() -> SshResult {
    record_controller_action(state->activity, std::nullopt,
                             "SSH connection to " + label + " failed: " + kSshConnectCancelled);
    return std::unexpected(std::string(kSshConnectCancelled));
  };
  if (raced.index() == 1) co_return cancelled();
  auto opened = std::move(std::get<0>(raced));
  if (!opened) {
    const std::string text = opened.error().display();
    record_controller_action(state->activity, std::nullopt,
                             "SSH connection to " + label + " failed: " + text);
    co_return std::unexpected(text);
  }
  const ssh::HostKeyInfo host_key = opened->host_key;
  const bool first_contact = opened->first_contact;

  std::optional<SshSession> replaced;  // a connect that finished in between: its shell closes
  {
    auto guard = co_await state->ssh_session.lock.lock();
    // A close that came after the race but before the terminal is in its slot stops it too.
    if (close_counts().get(state->ssh_session) != closes_seen) {
      guard.unlock();
      co_return cancelled();  // the shell closes as `opened` goes
    }
    record_controller_action(state->activity, std::nullopt,
                             "SSH connected to " + label + " (" + host_key.algorithm + " " +
                                 host_key.fingerprint + "; host key " +
                                 (first_contact ? "pinned now" : "verified") + ")");
    const std::uint64_t generation = state->ssh_terminal_counter.fetch_add(1) + 1;
    auto ex = co_await base::asio::this_coro::executor;
    auto task = base::spawn(
        ex, ssh_session_task(app, state, std::move(opened->shell.output), label, generation));
    replaced = std::exchange(state->ssh_session.session,
                             SshSession{std::move(opened->shell.input), task, generation});
  }
  replaced.reset();

  base::Json key_file = key_path ? base::Json(file_name_text(*key_path)) : base::Json(nullptr);
  base::Json out = base::Json::object();
  out["username"] = user;
  out["algorithm"] = host_key.algorithm;
  out["fingerprint"] = host_key.fingerprint;
  out["first_contact"] = first_contact;
  out["key_file"] = std::move(key_file);
  co_return out;
}

base::Task<void> ssh_session_task(std::shared_ptr<AppHandle> app,
                                  std::shared_ptr<TerminalState> state,
                                  ssh::ShellOutputReceiver output, std::string label,
                                  std::uint64_t generation) {
  std::string reason = "closed";
  std::string text;
  for (bool open = true; open;) {
    auto event = co_await output.receive();
    if (!event) break;
    if (auto* data = std::get_if<ssh::ShellEvent::Data>(&event->event)) {
      emit_output(*app, data->bytes, text);
    } else if (auto* exit = std::get_if<ssh::ShellEvent::Exit>(&event->event)) {
      const std::string notice =
          "\r\n[shell exited with status " + std::to_string(exit->status) + "]\r\n";
      emit_output(
          *app, base::ByteView(reinterpret_cast<const std::uint8_t*>(notice.data()), notice.size()),
          text);
    } else {
      reason = std::get<ssh::ShellEvent::Closed>(event->event).reason;
      open = false;
    }
  }
  // Whoever takes the terminal out of the slot reports its end: at most once per terminal.
  std::optional<SshSession> mine;
  {
    auto guard = co_await state->ssh_session.lock.lock();
    auto& slot = state->ssh_session.session;
    if (slot && slot->generation == generation) mine = std::exchange(slot, std::nullopt);
  }
  if (!mine) co_return;
  mine.reset();
  app->emit("qfh://ssh-closed", base::Json(reason));
  record_controller_action(state->activity, std::nullopt,
                           "SSH session with " + label + " ended: " + reason);
}

base::Task<void> close_ssh_session(AppHandle& app, TerminalState& state,
                                   SshTerminalTimings timings) {
  close_counts().raise(state.ssh_session);  // a connect under way gives up
  std::optional<SshSession> taken;
  {
    auto guard = co_await state.ssh_session.lock.lock();
    taken = std::exchange(state.ssh_session.session, std::nullopt);
  }
  if (!taken) co_return;
  taken->input.reset();  // the pump says goodbye to the server and ends, and the task with it
  auto joined = taken->task.join();
  (void)co_await base::with_timeout(std::move(joined), timings.close_wait);
  taken.reset();  // a task still running ends by itself, quietly
  app.emit("qfh://ssh-closed", base::Json("disconnected"));
  record_controller_action(state.activity, std::nullopt, "SSH session closed");
}

SshResult ssh_input(TerminalState& state, const std::string& data) {
  auto guard = state.ssh_session.lock.try_lock();
  if (!guard) return std::unexpected(std::string("busy"));
  auto& session = state.ssh_session.session;
  if (!session) return std::unexpected(std::string("no SSH session"));
  if (!session->input.try_send(ssh::SshInput::data(base::Bytes(data.begin(), data.end()))))
    return std::unexpected(std::string("the shell is not taking input"));
  return base::Json(nullptr);
}

SshResult ssh_resize(TerminalState& state, std::uint16_t cols, std::uint16_t rows) {
  auto guard = state.ssh_session.lock.try_lock();
  if (!guard) return std::unexpected(std::string("busy"));
  if (auto& session = state.ssh_session.session)
    (void)session->input.try_send(
        ssh::SshInput::resize(std::max(cols, kMinCols), std::max(rows, kMinRows)));
  return base::Json(nullptr);
}

base::Task<SshResult> ssh_pick_key(AppHandle& app, TerminalState& state) {
  OpenDialogRequest request{kKeyDialogTitle, {}, std::nullopt};
  OpenDialogAnswer answer = co_await ask_open_file(app, std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return base::Json(nullptr);  // cancelled: the earlier choice stays
  std::filesystem::path chosen(**answer);
  state.ssh_key_path.set(chosen);
  co_return base::Json(file_name_text(chosen));
}

SshResult ssh_clear_key(TerminalState& state) {
  state.ssh_key_path.set(std::nullopt);
  return base::Json(nullptr);
}
}  // namespace qfh::app
