// The Ctrl+Alt+Del socket on a private Xvfb, and the key filter.
#include "qfh/service/sas.hpp"

#include <gtest/gtest.h>

#include <X11/keysym.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "program_fixture.hpp"
#include "qfh/base/log.hpp"
#include "xvfb_fixture.hpp"

namespace qfh::service::testing {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using Key = InputEvent::Key;

// ---- the filter ----

class RecordingSink final : public input::InputSink {
 public:
  explicit RecordingSink(std::vector<InputEvent>& into) : into_(into) {}
  std::expected<void, std::string> inject(const InputEvent& e) override {
    into_.push_back(e);
    return {};
  }

 private:
  std::vector<InputEvent>& into_;
};

TEST(SasKeyFilter, KeySequences) {
  const Key ctrl{0x11, true}, ctrl_up{0x11, false}, alt{0x12, true}, alt_up{0x12, false};
  const Key del{0x2E, true}, del_up{0x2E, false};
  struct Case {
    const char* name;
    std::vector<InputEvent> in;
    std::vector<InputEvent> forwarded;
    int requests;
  };
  const Case cases[] = {
      {"ctrl alt delete",
       {ctrl, alt, del, del_up, alt_up, ctrl_up},
       {ctrl, alt, del_up, alt_up, ctrl_up},
       1},
      {"right ctrl, left alt, keypad decimal",
       {Key{0xA3, true}, Key{0xA4, true}, Key{0x6E, true}},
       {Key{0xA3, true}, Key{0xA4, true}},
       1},
      {"left ctrl, right alt",
       {Key{0xA2, true}, Key{0xA5, true}, del},
       {Key{0xA2, true}, Key{0xA5, true}},
       1},
      {"ctrl released first", {ctrl, alt, ctrl_up, del}, {ctrl, alt, ctrl_up, del}, 0},
      {"delete twice", {ctrl, alt, del, del_up, del, del_up}, {ctrl, alt, del_up, del_up}, 2},
      {"only ctrl", {ctrl, del}, {ctrl, del}, 0},
      {"alt then ctrl",
       {Key{0x12, true}, Key{0x11, true}, del},
       {Key{0x12, true}, Key{0x11, true}},
       1},
      {"other keys and the mouse",
       {ctrl, alt, Key{0x41, true}, InputEvent::MouseMove{3, 4}, InputEvent::Wheel{0, 1}},
       {ctrl, alt, Key{0x41, true}, InputEvent::MouseMove{3, 4}, InputEvent::Wheel{0, 1}},
       0},
  };
  for (const auto& c : cases) {
    std::vector<InputEvent> forwarded;
    int requests = 0;
    SasKeyFilter filter(std::make_unique<RecordingSink>(forwarded), [&] { ++requests; });
    for (const auto& e : c.in) ASSERT_TRUE(filter.apply(e)) << c.name;
    EXPECT_EQ(forwarded, c.forwarded) << c.name;
    EXPECT_EQ(requests, c.requests) << c.name;
  }
}

// ---- the socket ----

// Connects to the socket and writes `bytes`; the errno of a failed connect, else 0.
int client_write(const fs::path& path, const std::string& bytes) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  if (!bytes.empty()) (void)!send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  close(s);
  return 0;
}

// The exit code of `f` run in a child process, as `uid`.
template <class F>
int in_child(uid_t uid, F f) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && setuid(uid) != 0) _exit(126);
    _exit(f());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SasSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    client_ = std::make_unique<qfh::testing::XClient>(x_.display());
    ASSERT_TRUE(client_->ok());
    win_ = client_->create_window(0, 0, 200, 200, 0, KeyPressMask | KeyReleaseMask);
    XSetInputFocus(client_->get(), win_, RevertToParent, CurrentTime);
    XSync(client_->get(), False);
    fs::create_directories(dir());
    ASSERT_TRUE(set_sas_policy(dir(), 1));
    server_ = std::make_unique<SasServer>(dir(), shared_, SasTimings{300ms});
    ASSERT_TRUE(server_->start());
  }

  fs::path dir() const { return tmp_.path() / "service"; }
  fs::path socket() const { return sas_socket_path(dir()); }

  // The key presses and releases the window saw within `limit`, as keysyms (releases negative).
  std::vector<long> keys(std::chrono::milliseconds limit = 1500ms) {
    std::vector<long> out;
    XEvent ev;
    while (client_->wait_event(
        [](const XEvent& e) { return e.type == KeyPress || e.type == KeyRelease; }, ev, limit)) {
      long sym = static_cast<long>(XLookupKeysym(&ev.xkey, 0));
      out.push_back(ev.type == KeyPress ? sym : -sym);
      if (out.size() == 6) break;
    }
    return out;
  }
  const std::vector<long> chord_ = {XK_Control_L, XK_Alt_L,  XK_Delete,
                                    -XK_Delete,   -XK_Alt_L, -XK_Control_L};

  LogLines log_;
  qfh::testing::TempDir tmp_;
  qfh::testing::Xvfb x_{200, 200};
  std::unique_ptr<qfh::testing::XClient> client_;
  Window win_ = 0;
  SupervisorShared shared_;
  std::unique_ptr<SasServer> server_;
};

TEST_F(SasSocketTest, TheHostsRequestGivesTheChord) {
  EXPECT_EQ(mode_of(dir() / "sas"), 0700u);
  EXPECT_EQ(mode_of(socket()) & 0777, 0600u);
  shared_.set_host(static_cast<std::uint32_t>(getpid()), x_.display(), "");
  send_sas_request(dir());
  EXPECT_EQ(keys(), chord_);
  EXPECT_TRUE(log_.wait_for("INFO qfh_service::sas: secure attention sequence sent"));
  EXPECT_NE(log_.text().find("Ctrl+Alt+Del sent to the service"), std::string::npos);
}

TEST_F(SasSocketTest, RequestsNotFromTheHostAreRefused) {
  shared_.set_host(static_cast<std::uint32_t>(getpid()), x_.display(), "");
  // Another root process: refused, and its pid logged.
  int child_pid_seen = 0;
  pid_t child = fork();
  if (child == 0) _exit(client_write(socket(), "S"));
  waitpid(child, nullptr, 0);
  child_pid_seen = child;
  EXPECT_TRUE(log_.wait_for("a Ctrl+Alt+Del request not from the host process was refused client=" +
                            std::to_string(child_pid_seen)));
  // An ordinary user cannot connect at all.
  EXPECT_EQ(in_child(65534, [&] { return client_write(socket(), "S"); }), EACCES);
  EXPECT_TRUE(keys(500ms).empty());

  // With no host (pid 0) even this process is refused.
  shared_.clear_pid();
  EXPECT_EQ(client_write(socket(), "S"), 0);
  EXPECT_TRUE(log_.wait_for("refused client=" + std::to_string(getpid())));
  EXPECT_TRUE(keys(500ms).empty());
}

TEST_F(SasSocketTest, WrongOrMissingBytesDoNothingAndDoNotBlock) {
  shared_.set_host(static_cast<std::uint32_t>(getpid()), x_.display(), "");
  EXPECT_EQ(client_write(socket(), "X"), 0);
  EXPECT_EQ(client_write(socket(), ""), 0);
  // A silent client that stays connected is dropped after the read limit.
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(keys(500ms).empty());
  send_sas_request(dir());  // served once the silent client is dropped
  EXPECT_EQ(keys(), chord_);
  close(silent);
  EXPECT_EQ(log_.text().find("refused"), std::string::npos);
}

TEST_F(SasSocketTest, ThePolicyMustAllowIt) {
  shared_.set_host(static_cast<std::uint32_t>(getpid()), x_.display(), "");
  for (std::optional<std::uint32_t> value :
       {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(2),
        std::optional<std::uint32_t>()}) {
    ASSERT_TRUE(set_sas_policy(dir(), value));
    send_sas_request(dir());
    EXPECT_TRUE(keys(500ms).empty());
  }
  EXPECT_TRUE(log_.wait_for("WARN qfh_service::sas: Ctrl+Alt+Del is not allowed by the policy"));
  ASSERT_TRUE(set_sas_policy(dir(), 3));
  send_sas_request(dir());
  EXPECT_EQ(keys(), chord_);
}

TEST_F(SasSocketTest, NoDisplayAndNoServer) {
  shared_.set_host(static_cast<std::uint32_t>(getpid()), ":99981", "");
  send_sas_request(dir());
  EXPECT_TRUE(log_.wait_for("WARN qfh_service::sas: the console display is not available"));
  server_->stop();
  send_sas_request(dir());
  EXPECT_TRUE(log_.wait_for("WARN qfh_service::sas: Ctrl+Alt+Del could not be sent e=\""));
}

TEST(SasSocket, APathTooLongIsRefusedNotTruncated) {
  LogLines log;
  qfh::testing::TempDir tmp;
  const fs::path dir = tmp.path() / std::string(100, 'd');
  fs::create_directories(dir);
  SupervisorShared shared;
  SasServer server(dir, shared);
  EXPECT_FALSE(server.start());
  EXPECT_NE(
      log.text().find(
          "ERROR qfh_service::sas: no Ctrl+Alt+Del pipe e=\"File name too long (os error 36)\""),
      std::string::npos);
  send_sas_request(dir);
  EXPECT_NE(
      log.text().find("Ctrl+Alt+Del could not be sent e=\"File name too long (os error 36)\""),
      std::string::npos);
}

TEST(SasSocket, TheFolderMustNotBeALink) {
  LogLines log;
  qfh::testing::TempDir tmp, elsewhere;
  fs::create_directories(tmp.path() / "service");
  fs::create_symlink(elsewhere.path(), tmp.path() / "service" / "sas");
  SupervisorShared shared;
  SasServer server(tmp.path() / "service", shared);
  EXPECT_FALSE(server.start());
  EXPECT_NE(log.text().find("no Ctrl+Alt+Del pipe"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

}  // namespace
}  // namespace qfh::service::testing

namespace qfh::service::testing {
namespace {

// A server that admits only holders of its cookie: the chord goes through with the session's
// authority file and is refused without it.
TEST(SecureAttention, UsesTheSessionsCookie) {
  qfh::testing::TempDir tmp;
  const fs::path server_auth = tmp.path() / "server-auth";
  const fs::path session_auth = tmp.path() / "session-auth";
  const std::string cookie = "00112233445566778899aabbccddeeff";
  // The server's file: the cookie for every display; the session's file is written once the
  // display number is known.
  auto added =
      run_program("/usr/bin/xauth",
                  {"-f", server_auth.string(), "add", ":0", "MIT-MAGIC-COOKIE-1", cookie}, {});
  ASSERT_EQ(added.code, 0) << added.err;
  std::string wild = read_file(server_auth);
  ASSERT_GE(wild.size(), 2u);
  wild[0] = '\xff', wild[1] = '\xff';  // FamilyWild: any host, any display number
  write_file(server_auth, wild);
  qfh::testing::Xvfb x(200, 200, 24, {"-auth", server_auth.string()});
  ASSERT_TRUE(x.ok());
  auto session = run_program(
      "/usr/bin/xauth",
      {"-f", session_auth.string(), "add", x.display(), "MIT-MAGIC-COOKIE-1", cookie}, {});
  ASSERT_EQ(session.code, 0) << session.err;

  const std::uint32_t me = ::geteuid();
  EXPECT_TRUE(send_secure_attention(x.display(), session_auth.string(), me));
  // The file is read as root: a link to it is not followed, and it must be the user's own.
  fs::create_symlink(session_auth, tmp.path() / "link");
  const fs::path foreign = tmp.path() / "foreign";
  fs::copy_file(session_auth, foreign);
  const bool root = me == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
  struct Refused {
    const char* name;
    fs::path file;
    std::optional<std::uint32_t> user;
  };
  std::vector<Refused> refusals = {
      {"a missing file", tmp.path() / "missing", me},
      {"a link to the session's file", tmp.path() / "link", me},
      {"the file, for another user", session_auth, 65534u},
      {"the file, no user known", session_auth, std::nullopt},
  };
  if (root) refusals.push_back({"a copy owned by another user", foreign, me});
  for (const auto& r : refusals) {
    auto refused = send_secure_attention(x.display(), r.file.string(), r.user);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error(), "the console display is not available") << r.name;
  }
}

}  // namespace
}  // namespace qfh::service::testing
