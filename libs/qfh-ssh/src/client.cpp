#include "qfh/ssh/client.hpp"

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstring>
#include <mutex>

#include "connection.hpp"
#include "tcp_received.hpp"
#include "qfh/base/file_read.hpp"
#include "qfh/base/fs.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/sockets.hpp"
#include "qfh/base/utf8.hpp"
#include "qfh/transport/address_check.hpp"

namespace qfh::ssh {

namespace asio = boost::asio;
using base::Clock;

std::string SshError::display() const {
  switch (kind) {
    case Kind::Ssh:
      return "ssh: " + text;
    case Kind::Io:
      return "i/o: " + text;
    case Kind::Timeout:
      return "timed out connecting";
    case Kind::Message:
      return text;
    case Kind::Auth:
      return "authentication failed: " + text;
    case Kind::KeyFile:
      return "key file: " + text;
    case Kind::NotOpened:
      return "the SSH server did not open " + text;
  }
  return text;
}

// ---- Connection ----

namespace {

constexpr const char* kTarget = "qfh_ssh";

// Algorithm preferences, most preferred first; names the library does not know are dropped
// by it.
constexpr const char* kKeyExchange =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,"
    "diffie-hellman-group17-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
// Signature algorithms for our own key: RSA keys sign with SHA-256, others with their own.
constexpr const char* kSignatureTypes =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-256";

// Beyond any deadline of a connection: stands for "no limit" in waits.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

base::Task<void> wait_one(asio::posix::stream_descriptor& sd,
                          asio::posix::descriptor_base::wait_type type) {
  // An error (a closed socket) also ends the wait; the library then sees the fault itself.
  (void)co_await sd.async_wait(type, asio::as_tuple(asio::use_awaitable));
}

base::Task<void> wait_io(asio::posix::stream_descriptor& sd, bool with_write) {
  using namespace asio::experimental::awaitable_operators;
  using W = asio::posix::descriptor_base;
  if (!with_write) {
    co_await wait_one(sd, W::wait_read);
    co_return;
  }
  auto r = wait_one(sd, W::wait_read);
  auto w = wait_one(sd, W::wait_write);
  co_await (std::move(r) || std::move(w));
}

std::string base64(base::ByteView bytes, bool padded) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  if (!padded)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<base::Bytes> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  base::Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && pad < 2; ++it) ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

base::Bytes sha256(base::ByteView data) {
  base::Bytes digest(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

std::string library_error(ssh_session session, const char* fallback) {
  const char* text = session != nullptr ? ssh_get_error(session) : nullptr;
  if (text == nullptr || *text == '\0') return fallback;
  return text;
}

Connection::~Connection() {
  if (session_ != nullptr) {
    ssh_silent_disconnect(session_);
    ssh_free(session_);
  }
  // Whether the library closed the socket depends on how the session ended; the number is
  // closed here only while it still names the very socket we connected.
  struct stat now {};
  if (fd_ >= 0 && ::fstat(fd_, &now) == 0 && now.st_ino == socket_inode_ &&
      now.st_dev == socket_device_)
    ::close(fd_);
}

Connection::Connection(base::Executor ex, ssh_session session, int fd, SshTimings timings)
    : ex_(ex), session_(session), fd_(fd), timings_(timings) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    socket_inode_ = st.st_ino;
    socket_device_ = st.st_dev;
  }
}

std::string Connection::error_text() const { return library_error(session_, "unknown error"); }

bool Connection::alive() const {
  if (ssh_is_connected(session_) == 0) return false;
  return (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) == 0;
}

bool Connection::readable_now() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool Connection::heard_since(std::optional<std::uint64_t>& mark) const {
  const auto received = tcp_received_bytes(fd_);
  if (!received) return readable_now();
  const bool more = !mark || *received != *mark;
  mark = received;
  return more;
}

base::Task<Connection::Woke> Connection::wait(Clock::duration limit, base::Notify* other) {
  using namespace asio::experimental::awaitable_operators;
  const bool with_write = (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0;
  pollfd p{fd_, static_cast<short>(POLLIN | (with_write ? POLLOUT : 0)), 0};
  if (::poll(&p, 1, 0) > 0) co_return Woke::Io;
  // A fresh registration per wait: the reactor reports readiness that is already there at
  // registration, so no wake-up between the check above and the wait is lost.
  // Close-on-exec, so that a child started during the wait does not keep the connection open.
  int d = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (d < 0) co_return Woke::Io;
  asio::posix::stream_descriptor sd(ex_);
  boost::system::error_code ec;
  sd.assign(d, ec);
  if (ec) {
    ::close(d);
    co_return Woke::Io;  // the library's next call finds out what is wrong
  }
  auto io = wait_io(sd, with_write);
  auto timer = base::sleep_for(limit);
  if (other == nullptr) {
    auto r = co_await (std::move(io) || std::move(timer));
    co_return r.index() == 0 ? Woke::Io : Woke::Timeout;
  }
  auto wake = other->wait();
  auto r = co_await (std::move(io) || std::move(timer) || std::move(wake));
  if (r.index() == 0) co_return Woke::Io;
  co_return r.index() == 1 ? Woke::Timeout : Woke::Other;
}

// ---- Private keys ----

class PrivateKey {
 public:
  explicit PrivateKey(ssh_key key) : key_(key) {}
  ~PrivateKey() { ssh_key_free(key_); }
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ssh_key get() const { return key_; }

 private:
  ssh_key key_;
};

std::expected<std::shared_ptr<PrivateKey>, SshError> load_private_key(
    const std::filesystem::path& path, const std::optional<SecretText>& passphrase) {
  init_library();
  auto bytes = base::read_secret_file(path);
  if (!bytes) return std::unexpected(SshError::key_file(base::error_text(bytes.error())));
  SecretText text(std::string(bytes->view().begin(), bytes->view().end()));
  if (!base::is_utf8(text.reveal()))
    return std::unexpected(SshError::key_file("stream did not contain valid UTF-8"));
  ssh_key key = nullptr;
  const char* phrase = passphrase ? passphrase->reveal().c_str() : nullptr;
  int rc = ssh_pki_import_privkey_base64(text.reveal().c_str(), phrase, nullptr, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key != nullptr) ssh_key_free(key);
    return std::unexpected(SshError::key_file(
        passphrase ? "the key could not be decoded (wrong passphrase or unsupported format)"
                   : "the key could not be decoded (it needs a passphrase, or its format is "
                     "not supported)"));
  }
  return std::make_shared<PrivateKey>(key);
}

// ---- Host key ----

namespace {

struct CapturedKey {
  HostKeyInfo info;
  bool first_contact = false;
};

// The key's algorithm name; an RSA host key names no signature hash.
std::string key_algorithm(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

// Captures the presented key and asks the verifier; a refusal text is returned unchanged.
std::expected<CapturedKey, SshError> check_server_key(ssh_key key,
                                                      const HostKeyVerifier& verifier) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr)
    return std::unexpected(SshError::ssh("host key: the key could not be encoded"));
  auto blob = unbase64(b64);
  ssh_string_free_char(b64);
  if (!blob) return std::unexpected(SshError::ssh("host key: the key could not be encoded"));
  CapturedKey out;
  out.info.algorithm = key_algorithm(key);
  out.info.fingerprint = "SHA256:" + base64(sha256(*blob), false);
  out.info.key = std::move(*blob);
  auto decision = verifier.verify(out.info);
  if (!decision) return std::unexpected(SshError::message(decision.error()));
  out.first_contact = *decision;
  return out;
}

std::expected<void, SshError> set_option(ssh_session s, ssh_options_e option, const void* value) {
  if (ssh_options_set(s, option, value) != SSH_OK)
    return std::unexpected(SshError::ssh(library_error(s, "cannot configure the connection")));
  return {};
}

std::expected<void, SshError> configure(ssh_session s, const std::string& host, std::uint16_t port,
                                        const std::string& user, int fd) {
  int no = 0;
  int verbosity = SSH_LOG_NOLOG;
  unsigned int port_value = port;
  // Nothing from the user's or the system's SSH configuration and known-hosts files: the
  // settings below are the whole configuration and the caller's verifier is the only check.
  for (auto [option, value] : std::initializer_list<std::pair<ssh_options_e, const void*>>{
           {SSH_OPTIONS_PROCESS_CONFIG, &no},
           {SSH_OPTIONS_LOG_VERBOSITY, &verbosity},
           {SSH_OPTIONS_HOST, host.c_str()},
           {SSH_OPTIONS_PORT, &port_value},
           {SSH_OPTIONS_USER, user.c_str()},
           {SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange},
           {SSH_OPTIONS_HOSTKEYS, kHostKeys},
           {SSH_OPTIONS_CIPHERS_C_S, kCiphers},
           {SSH_OPTIONS_CIPHERS_S_C, kCiphers},
           {SSH_OPTIONS_HMAC_C_S, kMacs},
           {SSH_OPTIONS_HMAC_S_C, kMacs},
           {SSH_OPTIONS_COMPRESSION_C_S, kCompression},
           {SSH_OPTIONS_COMPRESSION_S_C, kCompression},
           {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kSignatureTypes},
           {SSH_OPTIONS_FD, &fd},
       }) {
    if (auto r = set_option(s, option, value); !r) return r;
  }
  return {};
}

struct Established {
  std::shared_ptr<Connection> connection;
  CapturedKey key;
};

// TCP connection, handshake and host-key check; runs under the connect deadline.
base::Task<std::expected<Established, SshError>> establish(
    std::string host, std::uint16_t port, std::string user,
    std::shared_ptr<const HostKeyVerifier> verifier, SshTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  // Text that looks like an address is read as one, never sent to a name server, and only in
  // the four-number IPv4 form ("1.2" or "010.0.0.1" would reach some other machine).
  if (auto fault = transport::numeric_host_fault(host))
    co_return std::unexpected(SshError::ssh(*fault));
  const auto flags = transport::looks_numeric(host) ? asio::ip::resolver_base::numeric_host
                                                    : asio::ip::resolver_base::flags{};
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), flags,
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec)
    co_return std::unexpected(SshError::ssh("cannot resolve " + host + ": " + rec.message()));
  auto connecting = base::connect_in_order(std::move(endpoints));
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return std::unexpected(SshError::ssh("cannot connect to " + host + " port " +
                                            std::to_string(port) + ": " +
                                            connected.error().message()));
  asio::ip::tcp::socket socket = std::move(*connected);
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);  // a failure is harmless

  // Released, not closed: the reactor forgets the socket before the library takes it over.
  int fd = socket.release(ignored);
  if (ignored || fd < 0) co_return std::unexpected(SshError::io(ignored.message()));
  ssh_session session = ssh_new();
  if (session == nullptr) {
    ::close(fd);
    co_return std::unexpected(SshError::ssh("cannot create a session"));
  }
  auto connection = std::make_shared<Connection>(ex, session, fd, timings);
  if (auto r = configure(session, host, port, user, fd); !r) co_return std::unexpected(r.error());
  ssh_set_blocking(session, 0);
  for (;;) {
    int rc = ssh_connect(session);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN || (ssh_get_status(session) & SSH_CLOSED_ERROR) != 0)
      co_return std::unexpected(SshError::ssh(connection->error_text()));
    (void)co_await connection->wait(kNoLimit);
  }
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(session, &server_key) != SSH_OK || server_key == nullptr)
    co_return std::unexpected(SshError::ssh("the server presented no host key"));
  auto captured = check_server_key(server_key, *verifier);
  ssh_key_free(server_key);
  if (!captured) co_return std::unexpected(captured.error());
  co_return Established{std::move(connection), std::move(*captured)};
}

// Repeats a non-blocking login call until it has an answer. Silence on the socket for as
// long as the keepalive rules allow ends the wait as a lost connection.
template <class Call>
base::Task<std::optional<int>> until_answered(Connection& c, Call call) {
  const auto silence = c.timings().keepalive_interval * (c.timings().keepalive_limit + 1);
  for (;;) {
    int rc = call();
    if (rc != SSH_AUTH_AGAIN) co_return rc;
    // A stream the library could not read (a bad packet) leaves nothing to wait for.
    if ((ssh_get_status(c.session()) & SSH_CLOSED_ERROR) != 0) co_return SSH_AUTH_ERROR;
    if (co_await c.wait(silence) == Connection::Woke::Timeout) co_return std::nullopt;
  }
}

void say_goodbye(Connection& c, const char* description) {
  ssh_session_set_disconnect_message(c.session(), description);
  ssh_disconnect(c.session());  // reason 11, by application; its result does not matter
}

}  // namespace

namespace {

// The login on an established connection; nothing is sent before the verifier accepted.
base::Task<std::expected<SshClient, SshError>> log_in(Established est, std::string host,
                                                      std::uint16_t port,
                                                      SshCredentials credentials) {
  Connection& c = *est.connection;
  std::optional<int> rc;
  bool with_key = std::holds_alternative<SshCredentials::KeyFile>(credentials.login);
  if (with_key) {
    auto& login = std::get<SshCredentials::KeyFile>(credentials.login);
    auto key = load_private_key(login.path, login.passphrase);
    if (login.passphrase) login.passphrase->wipe();
    if (!key) co_return std::unexpected(key.error());  // no login request was sent
    std::shared_ptr<PrivateKey> held = *key;
    auto call = [&c, held] { return ssh_userauth_publickey(c.session(), nullptr, held->get()); };
    rc = co_await until_answered(c, call);
  } else {
    auto& login = std::get<SshCredentials::Password>(credentials.login);
    auto call = [&c, &login] {
      return ssh_userauth_password(c.session(), nullptr, login.password.reveal().c_str());
    };
    rc = co_await until_answered(c, call);
    login.password.wipe();
  }
  if (!rc)
    co_return std::unexpected(SshError::ssh("keepalive timeout: the server stopped answering"));
  if (*rc == SSH_AUTH_SUCCESS) {
    log::info(kTarget, "connected",
              {{"host", host},
               {"port", static_cast<unsigned>(port)},
               {"algorithm", est.key.info.algorithm}});
    co_return SshClient{std::move(est.connection), std::move(est.key.info), est.key.first_contact};
  }
  if (*rc == SSH_AUTH_DENIED || *rc == SSH_AUTH_PARTIAL) {
    say_goodbye(c, "authentication failed");
    co_return std::unexpected(SshError::auth(with_key ? "the server rejected the key"
                                                      : "the server rejected the password"));
  }
  const bool broken = (ssh_get_status(c.session()) & SSH_CLOSED_ERROR) != 0;
  co_return std::unexpected(
      SshError::ssh(c.alive() || broken ? c.error_text() : "connection lost"));
}

base::Task<std::expected<SshClient, SshError>> establish_and_log_in(
    std::string host, std::uint16_t port, std::string user, SshCredentials credentials,
    std::shared_ptr<const HostKeyVerifier> verifier, SshTimings timings) {
  auto handshake = establish(host, port, user, std::move(verifier), timings);
  auto est = co_await std::move(handshake);
  if (!est) co_return std::unexpected(est.error());
  auto login = log_in(std::move(*est), std::move(host), port, std::move(credentials));
  co_return co_await std::move(login);
}

}  // namespace

base::Task<std::expected<SshClient, SshError>> connect(
    std::string host, std::uint16_t port, std::string user, SshCredentials credentials,
    std::shared_ptr<const HostKeyVerifier> verifier, SshTimings timings) {
  init_library();
  // One deadline for the whole connect: a server that stalls or garbles its stream after the
  // banner, in the key exchange or in the login, ends it as a silent port does.
  auto whole = establish_and_log_in(std::move(host), port, std::move(user), std::move(credentials),
                                    std::move(verifier), timings);
  auto done = co_await base::with_timeout(std::move(whole), timings.connect_deadline);
  if (!done) co_return std::unexpected(SshError::timeout());
  co_return std::move(*done);
}

}  // namespace qfh::ssh
