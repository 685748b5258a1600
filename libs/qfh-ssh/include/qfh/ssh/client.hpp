// The SSH client: one authenticated connection to a server (TCP, handshake and login under one
// deadline, the host key handed to the caller's verifier, then a password or key-file login),
// and the interactive shell with its pump.
//
//   auto client = co_await qfh::ssh::connect(host, port, user, credentials, verifier);
//   auto shell = co_await qfh::ssh::open_shell(std::move(*client), "xterm-256color", 80, 24);
//   shell->input.try_send(SshInput::data(...));  // from any thread, never waits
//   auto event = co_await shell->output.receive();  // Data | Exit | Closed (always last)
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "qfh/base/bytes.hpp"
#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"

namespace qfh::ssh {

using base::Task;

// The error of every SSH operation.
struct SshError {
  enum class Kind { Ssh, Io, Timeout, Message, Auth, KeyFile, NotOpened };
  Kind kind = Kind::Ssh;
  std::string text;  // empty for Timeout

  static SshError ssh(std::string t) { return {Kind::Ssh, std::move(t)}; }
  static SshError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static SshError timeout() { return {Kind::Timeout, {}}; }
  static SshError message(std::string t) { return {Kind::Message, std::move(t)}; }
  static SshError auth(std::string t) { return {Kind::Auth, std::move(t)}; }
  static SshError key_file(std::string t) { return {Kind::KeyFile, std::move(t)}; }
  static SshError not_opened(std::string t) { return {Kind::NotOpened, std::move(t)}; }

  std::string display() const;
  bool operator==(const SshError&) const = default;
};

// A password or passphrase: its bytes are overwritten when dropped, replaced or moved from.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(const SecretText& o) : text_(o.text_) {}
  SecretText(SecretText&& o) noexcept : text_(o.text_) { o.wipe(); }
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      wipe();
      text_ = o.text_;
    }
    return *this;
  }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      text_ = o.text_;
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  const std::string& reveal() const { return text_; }
  bool empty() const { return text_.empty(); }
  void wipe() {
    base::secure_wipe(text_);
    text_.clear();
  }

 private:
  std::string text_;
};

// How to log in: the password method, or the public-key method with a private-key file
// (the passphrase only unlocks the key; a refused key never falls back to the password).
struct SshCredentials {
  struct Password {
    SecretText password;  // may be empty
  };
  struct KeyFile {
    std::filesystem::path path;
    std::optional<SecretText> passphrase;
  };
  std::variant<Password, KeyFile> login;
};

// The server's host key as the verifier sees it.
struct HostKeyInfo {
  std::string algorithm;    // "ssh-ed25519", "ssh-rsa", ...
  std::string fingerprint;  // "SHA256:" + 43 Base64 characters of the key blob's SHA-256
  base::Bytes key;          // the public key blob in SSH wire encoding
  bool operator==(const HostKeyInfo&) const = default;
};

// The caller's decision on a host key; called once per connection, before any login.
class HostKeyVerifier {
 public:
  virtual ~HostKeyVerifier() = default;
  // first_contact (true: pinned just now), or the refusal text shown to the user.
  virtual std::expected<bool, std::string> verify(const HostKeyInfo& info) const = 0;
};

// Every timing of a connection, shortened by tests.
struct SshTimings {
  base::Clock::duration connect_deadline = std::chrono::seconds(20);  // TCP, handshake, login
  base::Clock::duration keepalive_interval = std::chrono::seconds(15);
  unsigned keepalive_limit = 3;  // unanswered keepalives; the next silent interval ends it
};

// The library's connection (libssh session and socket); defined in the sources.
class Connection;

// One open, authenticated connection. Dropping it closes the connection and all on it.
struct SshClient {
  std::shared_ptr<Connection> connection;
  HostKeyInfo host_key;
  bool first_contact = false;
};

// Opens and authenticates a connection. A caller that drops the operation abandons it and
// everything opened so far is closed.
Task<std::expected<SshClient, SshError>> connect(std::string host, std::uint16_t port,
                                                 std::string user, SshCredentials credentials,
                                                 std::shared_ptr<const HostKeyVerifier> verifier,
                                                 SshTimings timings = {});

// The private key in `path` (OpenSSH or PEM), unlocked with the passphrase when given.
// The key is kept opaque; the failure is a KeyFile error.
class PrivateKey;
std::expected<std::shared_ptr<PrivateKey>, SshError> load_private_key(
    const std::filesystem::path& path, const std::optional<SecretText>& passphrase);

// ---- The shell ----

// A command to the shell pump.
struct SshInput {
  struct Data {
    base::Bytes bytes;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };
  std::variant<Data, Resize> command;

  static SshInput data(base::Bytes b) { return {Data{std::move(b)}}; }
  static SshInput resize(std::uint16_t c, std::uint16_t r) { return {Resize{c, r}}; }
};

// A report of the shell pump; Closed is always the last.
struct ShellEvent {
  struct Data {
    base::Bytes bytes;
  };
  struct Exit {
    std::uint32_t status = 0;
  };
  struct Closed {
    std::string reason;
  };
  std::variant<Data, Exit, Closed> event;
};

inline constexpr std::size_t kShellQueueCapacity = 256;

namespace detail {
struct InputQueue;
struct OutputQueue;
}  // namespace detail

// The sending end of the input queue. Copies share it; the pump sees the input closed
// (and says goodbye to the server) once every copy is gone.
class ShellInputSender {
 public:
  ShellInputSender() = default;
  // Never waits: false when 256 commands are waiting or the pump has ended.
  bool try_send(SshInput input) const;
  explicit operator bool() const { return token_ != nullptr; }
  void reset() { token_.reset(); }

 private:
  friend struct ShellFactory;
  struct Token;
  std::shared_ptr<Token> token_;
};

// The receiving end of the output queue (one reader). Dropping it makes the pump end at
// its next delivery.
class ShellOutputReceiver {
 public:
  ShellOutputReceiver() = default;
  ShellOutputReceiver(ShellOutputReceiver&&) noexcept = default;
  ShellOutputReceiver& operator=(ShellOutputReceiver&& o) noexcept;
  ~ShellOutputReceiver();
  // nullopt when the pump is gone without a Closed event.
  Task<std::optional<ShellEvent>> receive();
  explicit operator bool() const { return queue_ != nullptr; }

 private:
  friend struct ShellFactory;
  std::shared_ptr<detail::OutputQueue> queue_;
};

struct SshShell {
  ShellInputSender input;
  ShellOutputReceiver output;
  base::TaskHandle pump;  // the pump runs on its own; dropping this does not stop it
};

// Opens a session channel with a pseudo-terminal of `term`, `cols` x `rows` and a shell, and
// starts the pump, which from then on owns the connection.
Task<std::expected<SshShell, SshError>> open_shell(SshClient client, std::string term,
                                                   std::uint16_t cols, std::uint16_t rows);

// ---- Forwarded streams ----

// Asks the server to connect to `host`:`port` for us ("direct-tcpip", originator 127.0.0.1
// port 0). The stream owns the connection: dropping it closes the channel, then the
// connection. Bytes the reader has not taken stay in the SSH window, so a fast sender is held
// back rather than piled up here. While idle, the keepalive rules of the connection apply;
// when they end it, reads and writes fail with an i/o error. A refusal or any failure is a
// NotOpened error carrying "{host}:{port} ({library text})".
Task<std::expected<std::unique_ptr<transport::ByteStream>, SshError>> open_direct_tcpip(
    SshClient client, std::string host, std::uint16_t port);

}  // namespace qfh::ssh
