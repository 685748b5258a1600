// The SSH client against a real OpenSSH server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../src/connection.hpp"
#include "../src/tcp_received.hpp"
#include "not_a_file.hpp"
#include "qfh/ssh/client.hpp"
#include "sshd_fixture.hpp"
#include "ws_echo_server.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qfh::ssh;
using qfh::testing::SshdFixture;

namespace {

template <class T>
T run(qfh::base::Runtime& rt, qfh::base::Task<T> task) {
  return asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task), asio::use_future)
      .get();
}

// Accepts or refuses every key and remembers what it was shown.
class RecordingVerifier : public HostKeyVerifier {
 public:
  explicit RecordingVerifier(std::optional<std::string> refusal = std::nullopt, bool first = true)
      : refusal_(std::move(refusal)), first_(first) {}
  std::expected<bool, std::string> verify(const HostKeyInfo& info) const override {
    std::lock_guard lock(mutex_);
    seen_.push_back(info);
    if (refusal_) return std::unexpected(*refusal_);
    return first_;
  }
  std::vector<HostKeyInfo> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::optional<std::string> refusal_;
  bool first_;
  mutable std::mutex mutex_;
  mutable std::vector<HostKeyInfo> seen_;
};

SshCredentials password(std::string p) {
  return {SshCredentials::Password{SecretText(std::move(p))}};
}
SshCredentials key_file(std::filesystem::path path,
                        std::optional<std::string> phrase = std::nullopt) {
  SshCredentials::KeyFile k{std::move(path), std::nullopt};
  if (phrase) k.passphrase = SecretText(*phrase);
  return {std::move(k)};
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

qfh::base::Bytes unbase64(const std::string& text) {
  qfh::base::Bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  std::size_t pad = text.size() >= 2 ? (text.end()[-1] == '=') + (text.end()[-2] == '=') : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::size_t open_fds() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The count once it has come down to `want` (runtime threads finish their frames a moment
// after a result is handed over), checked for at most 2 s.
std::size_t open_fds_settled(std::size_t want) {
  for (int i = 0; i < 200; ++i) {
    if (open_fds() == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return open_fds();
}

class SshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.ok()) GTEST_SKIP() << sshd_.error();
  }
  qfh::base::Task<std::expected<SshClient, SshError>> login(SshCredentials c, SshTimings t = {}) {
    return connect("127.0.0.1", sshd_.port(), SshdFixture::kUser, std::move(c), verifier_, t);
  }
  // Reads events until Closed (or nothing more), at most `limit`.
  std::vector<ShellEvent> drain(ShellOutputReceiver& out, std::chrono::milliseconds limit = 10s) {
    std::vector<ShellEvent> events;
    auto reader = [&]() -> qfh::base::Task<void> {
      for (;;) {
        auto e = co_await out.receive();
        if (!e) co_return;
        events.push_back(std::move(*e));
        if (std::holds_alternative<ShellEvent::Closed>(events.back().event)) co_return;
      }
    };
    auto task = qfh::base::with_timeout(reader(), limit);
    (void)run(rt_, std::move(task));
    return events;
  }
  // Output text until it contains `marker` (at most 10 s).
  std::string read_until(ShellOutputReceiver& out, const std::string& marker) {
    std::string text;
    auto reader = [&]() -> qfh::base::Task<void> {
      while (text.find(marker) == std::string::npos) {
        auto e = co_await out.receive();
        if (!e) co_return;
        if (auto* d = std::get_if<ShellEvent::Data>(&e->event))
          text.append(d->bytes.begin(), d->bytes.end());
        if (std::holds_alternative<ShellEvent::Closed>(e->event)) co_return;
      }
    };
    auto task = qfh::base::with_timeout(reader(), 10s);
    (void)run(rt_, std::move(task));
    return text;
  }
  SshShell open(std::uint16_t cols = 80, std::uint16_t rows = 24, SshTimings t = {}) {
    auto client = run(rt_, login(password(SshdFixture::kPassword), t));
    EXPECT_TRUE(client.has_value()) << client.error().display();
    if (!client) return {};
    auto shell = run(rt_, open_shell(std::move(*client), "xterm-256color", cols, rows));
    EXPECT_TRUE(shell.has_value()) << shell.error().display();
    if (!shell) return {};
    return std::move(*shell);
  }
  static qfh::base::Bytes bytes(const std::string& s) { return {s.begin(), s.end()}; }

  qfh::base::Runtime rt_{2};
  SshdFixture sshd_;
  std::shared_ptr<RecordingVerifier> verifier_ = std::make_shared<RecordingVerifier>();
};

TEST(SshError, DisplayTexts) {
  struct Case {
    SshError error;
    const char* text;
  };
  const Case cases[] = {
      {SshError::ssh("x"), "ssh: x"},
      {SshError::io("y"), "i/o: y"},
      {SshError::timeout(), "timed out connecting"},
      {SshError::message("host key changed"), "host key changed"},
      {SshError::auth("the server rejected the key"),
       "authentication failed: the server rejected the key"},
      {SshError::key_file("bad"), "key file: bad"},
      {SshError::not_opened("h:1 (no)"), "the SSH server did not open h:1 (no)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(SecretText, MovedFromAndWipedAreEmpty) {
  SecretText a(std::string("hunter2"));
  SecretText b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.reveal(), "hunter2");
  b.wipe();
  EXPECT_TRUE(b.empty());
}

// A key path can name anything; what is not a regular file is refused before any read.
TEST(SshKeyFile, PipesAndDevicesAreRefusedAtOnce) {
  qfh::testing::TempDir dir;
  for (const auto& bad : qfh::testing::not_a_file_cases()) {
    SCOPED_TRACE(bad.name);
    const auto path = dir.path() / "id_key";
    std::filesystem::remove(path);
    bad.make(path);
    auto r = qfh::testing::within_deadline([path] { return load_private_key(path, std::nullopt); });
    ASSERT_TRUE(r) << "the key read did not return";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().display(), "key file: not a regular file");
  }
}

TEST_F(SshTest, LoginsByPasswordAndKeyFile) {
  auto plain = sshd_.make_client_key("id_plain", "ed25519", "", true);
  auto locked = sshd_.make_client_key("id_locked", "ed25519", "open sesame", true);
  auto stranger = sshd_.make_client_key("id_stranger", "ed25519", "", false);
  auto not_utf8 = sshd_.dir() / "not_utf8";
  std::ofstream(not_utf8) << "\xff\xfe key";
  struct Case {
    const char* name;
    SshCredentials credentials;
    std::optional<std::string> error;  // display text, or its start for library texts
    bool prefix_only = false;
  };
  std::vector<Case> cases;
  cases.push_back({"password", password(SshdFixture::kPassword), std::nullopt});
  cases.push_back({"wrong password", password("nope"),
                   "authentication failed: the server rejected the password"});
  cases.push_back(
      {"empty password", password(""), "authentication failed: the server rejected the password"});
  cases.push_back({"plain key", key_file(plain), std::nullopt});
  cases.push_back({"key with passphrase", key_file(locked, "open sesame"), std::nullopt});
  // The password field is only the passphrase: a refused key never falls back to it.
  cases.push_back({"unauthorised key", key_file(stranger, SshdFixture::kPassword),
                   "authentication failed: the server rejected the key"});
  cases.push_back({"wrong passphrase", key_file(locked, "wrong"), "key file: ", true});
  cases.push_back({"missing passphrase", key_file(locked), "key file: ", true});
  cases.push_back(
      {"missing file", key_file(sshd_.dir() / "absent"), "key file: No such file or directory"});
  cases.push_back({"not utf-8", key_file(not_utf8), "key file: ", true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto attempts_before = count(sshd_.log(), "attempting public key");
    auto r = run(rt_, login(std::move(c.credentials)));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->host_key.algorithm, "ssh-ed25519");
      EXPECT_TRUE(r->first_contact);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    if (c.prefix_only) {
      EXPECT_EQ(r.error().display().rfind(*c.error, 0), 0u) << r.error().display();
      // A key that cannot be opened sends no login request at all.
      EXPECT_EQ(count(sshd_.log(), "attempting public key"), attempts_before);
    } else {
      EXPECT_EQ(r.error().display(), *c.error);
    }
  }
  // A refused login says goodbye with the application's reason.
  EXPECT_TRUE(sshd_.wait_for_log(":11: authentication failed")) << sshd_.log();
}

TEST_F(SshTest, HostKeyInfoMatchesTheServerKey) {
  auto r = run(rt_, login(password(SshdFixture::kPassword)));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // The public key file is "<type> <base64 blob> <comment>".
  std::istringstream pub(read_text(sshd_.host_public_key()));
  std::string type, blob;
  pub >> type >> blob;
  EXPECT_EQ(r->host_key.key, unbase64(blob));
  EXPECT_EQ(r->host_key.algorithm, type);
  std::string listing;
  ASSERT_EQ(qfh::testing::run_program({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f",
                                       sshd_.host_public_key().string()},
                                      &listing),
            0);
  EXPECT_NE(listing.find(" " + r->host_key.fingerprint + " "), std::string::npos) << listing;
  EXPECT_EQ(r->host_key.fingerprint.size(), 50u);
  EXPECT_EQ(r->host_key.fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_NE(r->host_key.fingerprint.back(), '=');
  ASSERT_EQ(verifier_->seen().size(), 1u);
  EXPECT_EQ(verifier_->seen()[0], r->host_key);
}

TEST_F(SshTest, RefusedHostKeyShowsTheVerifierTextAloneAndSendsNoLogin) {
  verifier_ = std::make_shared<RecordingVerifier>("the host key of this server has CHANGED");
  auto r = run(rt_, login(password(SshdFixture::kPassword)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the host key of this server has CHANGED");
  EXPECT_EQ(sshd_.log().find("Failed password"), std::string::npos);
  EXPECT_EQ(sshd_.log().find("Accepted"), std::string::npos) << sshd_.log();
}

TEST(SshRsaTest, RsaHostKeyIsSshRsaAndRsaKeysSignWithSha256) {
  SshdFixture sshd(SshdFixture::Options{"rsa"});
  if (!sshd.ok()) GTEST_SKIP() << sshd.error();
  qfh::base::Runtime rt(2);
  auto verifier = std::make_shared<RecordingVerifier>();
  auto rsa = sshd.make_client_key("id_rsa", "rsa", "", true);
  auto ed = sshd.make_client_key("id_ed", "ed25519", "", true);
  for (const auto& [key, signature] :
       {std::pair{rsa, "rsa-sha2-256"}, std::pair{ed, "ssh-ed25519"}}) {
    SCOPED_TRACE(signature);
    auto r =
        run(rt, connect("127.0.0.1", sshd.port(), SshdFixture::kUser, key_file(key), verifier));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->host_key.algorithm, "ssh-rsa");
    EXPECT_TRUE(sshd.wait_for_log(std::string("attempting public key ") + signature + " "))
        << sshd.log();
  }
  EXPECT_EQ(sshd.log().find("attempting public key rsa-sha2-512"), std::string::npos);
}

TEST_F(SshTest, ConnectFailuresAndTheDeadline) {
  // A server that accepts the connection and then says nothing.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket held(io);
  silent.async_accept(held, [](boost::system::error_code) {});
  std::thread server([&] { io.run_for(5s); });
  SshTimings quick;
  quick.connect_deadline = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto r = run(rt_, connect("127.0.0.1", silent.local_endpoint().port(), "root", password("x"),
                            verifier_, quick));
  auto took = std::chrono::steady_clock::now() - start;
  io.stop();
  server.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "timed out connecting");
  EXPECT_LT(took, 3s);

  // Nobody listening: the library's text after "ssh: ".
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto refused = run(rt_, connect("127.0.0.1", closed_port, "root", password("x"), verifier_));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, SshError::Kind::Ssh);
  EXPECT_EQ(refused.error().display().rfind("ssh: ", 0), 0u);
  EXPECT_TRUE(verifier_->seen().empty());
}

TEST_F(SshTest, ClosingConnectionsLeavesNoDescriptors) {
  {
    // The first connection of the process sets up the runtime's own descriptors.
    auto warm = run(rt_, login(password(SshdFixture::kPassword)));
    ASSERT_TRUE(warm.has_value());
  }
  const auto before = open_fds();
  constexpr int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    auto good = run(rt_, login(password(SshdFixture::kPassword)));
    ASSERT_TRUE(good.has_value());
    auto bad = run(rt_, login(password("nope")));
    ASSERT_FALSE(bad.has_value());
  }
  EXPECT_EQ(open_fds_settled(before), before);
}

TEST_F(SshTest, ShellExitStatusThenRemoteClose) {
  auto shell = open();
  ASSERT_TRUE(shell.input);
  ASSERT_TRUE(shell.input.try_send(
      SshInput::data(bytes("echo out-$((40+2)); echo err-$((1+2)) >&2; exit 3\n"))));
  auto events = drain(shell.output);
  std::string text;
  std::vector<std::uint32_t> statuses;
  for (const auto& e : events) {
    if (auto* d = std::get_if<ShellEvent::Data>(&e.event))
      text.append(d->bytes.begin(), d->bytes.end());
    if (auto* x = std::get_if<ShellEvent::Exit>(&e.event)) statuses.push_back(x->status);
  }
  EXPECT_NE(text.find("out-42"), std::string::npos) << text;
  EXPECT_NE(text.find("err-3"), std::string::npos) << text;
  EXPECT_EQ(statuses, std::vector<std::uint32_t>{3});
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ShellEvent::Closed>(events.back().event));
  EXPECT_EQ(std::get<ShellEvent::Closed>(events.back().event).reason, "the remote shell closed");
  // After the end the pump takes no more input.
  EXPECT_FALSE(shell.input.try_send(SshInput::data(bytes("x"))));
}

TEST_F(SshTest, TerminalSizeAtOpenAndAfterResize) {
  auto shell = open(20, 5);
  ASSERT_TRUE(shell.input.try_send(SshInput::data(bytes("stty size | sed 's/^/size=/'\n"))));
  const auto at_open = read_until(shell.output, "size=5 20");
  EXPECT_NE(at_open.find("size=5 20"), std::string::npos) << at_open;
  ASSERT_TRUE(shell.input.try_send(SshInput::resize(132, 43)));
  ASSERT_TRUE(shell.input.try_send(SshInput::data(bytes("stty size | sed 's/^/size=/'\n"))));
  const auto resized = read_until(shell.output, "size=43 132");
  EXPECT_NE(resized.find("size=43 132"), std::string::npos) << resized;
}

TEST_F(SshTest, DroppingEveryInputSenderSaysBye) {
  auto shell = open();
  auto copy = shell.input;  // copies share the queue: the pump waits for the last one
  shell.input.reset();
  EXPECT_TRUE(copy.try_send(SshInput::data(bytes("echo still-open\n"))));
  EXPECT_NE(read_until(shell.output, "still-open\r\n").find("still-open\r\n"), std::string::npos);
  copy.reset();
  auto events = drain(shell.output);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ShellEvent::Closed>(events.back().event));
  EXPECT_EQ(std::get<ShellEvent::Closed>(events.back().event).reason, "closed");
  EXPECT_TRUE(sshd_.wait_for_log(":11: bye")) << sshd_.log();
}

TEST_F(SshTest, KilledServerIsALostConnection) {
  auto shell = open();
  ASSERT_TRUE(shell.input.try_send(SshInput::data(bytes("echo ready\n"))));
  (void)read_until(shell.output, "ready\r\n");
  sshd_.signal_connections(SIGKILL);
  auto events = drain(shell.output);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ShellEvent::Closed>(events.back().event));
  EXPECT_EQ(std::get<ShellEvent::Closed>(events.back().event).reason, "connection lost");
  // A resize after the break is only ignored.
  EXPECT_FALSE(shell.input.try_send(SshInput::resize(80, 24)));
}

TEST_F(SshTest, KeepalivesWhileSilentAndTheEndWhenUnanswered) {
  SshTimings t;
  t.keepalive_interval = 200ms;
  auto shell = open(80, 24, t);
  ASSERT_TRUE(shell.input.try_send(SshInput::data(bytes("echo ready\n"))));
  (void)read_until(shell.output, "ready\r\n");
  EXPECT_TRUE(sshd_.wait_for_log("rtype keepalive@openssh.com want_reply 1")) << sshd_.log();
  // A frozen server answers nothing: four silent intervals end the connection.
  sshd_.signal_connections(SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  auto events = drain(shell.output);
  auto took = std::chrono::steady_clock::now() - start;
  sshd_.signal_connections(SIGCONT);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(std::holds_alternative<ShellEvent::Closed>(events.back().event));
  EXPECT_EQ(std::get<ShellEvent::Closed>(events.back().event).reason, "connection lost");
  // A keepalive sent just before the stop may already count as the first silent interval.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SshTest, AnAnswerTheLibraryReadInsideItsOwnCallCountsAsHeard) {
  // The keepalive rules of the shell and of forwarded streams count silence by this. A server
  // that answers at once is often read by the library inside its own calls, with nothing left
  // to see on the socket afterwards.
  auto client = run(rt_, login(password(SshdFixture::kPassword)));
  ASSERT_TRUE(client) << client.error().display();
  Connection& c = *client->connection;
  ssh_event event = ssh_event_new();
  ASSERT_EQ(ssh_event_add_session(event, c.session()), SSH_OK);
  pollfd p{c.fd(), POLLIN, 0};
  // What the server sends after a login by itself is read first.
  while (::poll(&p, 1, 500) == 1) (void)ssh_event_dopoll(event, 0);
  std::optional<std::uint64_t> mark;
  EXPECT_TRUE(c.heard_since(mark));  // no mark yet
  EXPECT_FALSE(c.heard_since(mark));
  const auto before = tcp_received_bytes(c.fd());
  ASSERT_TRUE(before);
  (void)ssh_send_keepalive(c.session());
  // The library's own calls send the request and read the answer.
  for (int i = 0; i < 200 && tcp_received_bytes(c.fd()) == before; ++i)
    (void)ssh_event_dopoll(event, 50);
  ASSERT_NE(tcp_received_bytes(c.fd()), before) << "the server did not answer the keepalive";
  while (::poll(&p, 1, 0) == 1) (void)ssh_event_dopoll(event, 0);
  EXPECT_TRUE(c.heard_since(mark));
  ssh_event_remove_session(event, c.session());
  ssh_event_free(event);
}

TEST_F(SshTest, DroppedReaderEndsThePumpAtTheNextOutput) {
  auto shell = open();
  { auto gone = std::move(shell.output); }
  ASSERT_TRUE(shell.input.try_send(SshInput::data(bytes("echo more\n"))));
  auto wait = shell.pump.join();
  EXPECT_TRUE(run(rt_, qfh::base::with_timeout(std::move(wait), 10s)));
}

}  // namespace
