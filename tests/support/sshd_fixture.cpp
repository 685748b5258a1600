#include "sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.hpp"
#include "loopback.hpp"
#include "ws_echo_server.hpp"

namespace qfh::testing {

namespace {

constexpr int kReadyAttempts = 400;  // 400 x 25 ms
constexpr std::chrono::milliseconds kPause{25};
// SHA-512 crypt of kPassword with the salt "qfhtest".
constexpr const char* kPasswordHash =
    "$6$qfhtest$wrq/"
    "gqcmsrQqPebr6.bsE0blNimKrIkCz7CVdhdmBNxbvENsqOckgsEouzukz3ot9THAviaHQDUGBBm5mIvku/";

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

pid_t parent_of(pid_t pid) {
  std::string stat;
  try {
    stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return -1;  // the process ended while it was read: it serves nothing any more
  }
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// The file of host key `index`: the first keeps the plain name.
std::string host_key_name(int index) {
  return index == 0 ? std::string("host_key") : "host_key_" + std::to_string(index + 1);
}

}  // namespace

int run_program(const std::vector<std::string>& args, std::string* output,
                std::chrono::seconds limit) {
  TempDir tmp;
  auto out_path = tmp.path() / "out";
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (output) *output = read_text(out_path);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(kPause);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

SshdFixture::SshdFixture(Options options) : dir_(std::make_unique<TempDir>()) {
  if (::geteuid() != 0) {
    error_ = "the SSH server fixture needs root (it runs sshd in a private mount namespace)";
    return;
  }
  if (::access(kProgram, X_OK) != 0) {
    error_ = std::string(kProgram) + " is not installed (package openssh-server)";
    return;
  }
  const auto& d = dir_->path();
  std::string keygen_out;
  host_keys_ = std::max(options.host_keys, 1);
  address_ = options.listen_address;
  for (int i = 0; i < host_keys_; ++i) {
    if (run_program({"/usr/bin/ssh-keygen", "-q", "-t", options.host_key_type, "-N", "", "-C",
                     "qfh-test-host", "-f", (d / host_key_name(i)).string()},
                    &keygen_out) != 0) {
      error_ = "ssh-keygen failed: " + keygen_out;
      return;
    }
  }
  dir_->write("authorized_keys", "");
  ::chmod((d / "authorized_keys").c_str(), 0600);
  dir_->write("shadow", std::string("root:") + kPasswordHash + ":20000:0:99999:7:::\n");
  ::chmod((d / "shadow").c_str(), 0600);
  // Root's home inside the server is an empty folder of the fixture, so the shells of the tests
  // start without the machine's own start-up files (which may take long, or wait for locks).
  std::filesystem::create_directory(d / "home");
  {
    std::istringstream lines(read_text("/etc/passwd"));
    std::string passwd, line;
    while (std::getline(lines, line)) {
      if (line.starts_with("root:"))
        line = "root:x:0:0:root:" + (d / "home").string() + ":/bin/bash";
      passwd += line + "\n";
    }
    dir_->write("passwd", passwd);
  }
  port_ = free_port();
  if (port_ == 0) {
    error_ = "no free loopback port";
    return;
  }
  std::ostringstream conf;
  conf << "Port " << port_ << "\n"
       << "ListenAddress " << options.listen_address << "\n"
       << "PidFile none\n"
       << "UsePAM no\n"
       << "PermitRootLogin yes\n"
       << "PasswordAuthentication yes\n"
       << "PermitEmptyPasswords no\n"
       << "KbdInteractiveAuthentication no\n"
       << "PubkeyAuthentication yes\n"
       << "AuthorizedKeysFile " << (d / "authorized_keys").string() << "\n"
       << "StrictModes no\n"
       << "PrintMotd no\n"
       << "PrintLastLog no\n"
       << "UseDNS no\n"
       << "AllowTcpForwarding yes\n"
       << "LogLevel " << options.log_level << "\n";
  if (options.sftp) conf << "Subsystem sftp internal-sftp\n";
  config_ = conf.str();
  auto conf_path =
      dir_->write("sshd_config", config_ + "HostKey " + (d / host_key_name(0)).string() + "\n")
          .string();
  std::string log_path = (d / "sshd.log").string();
  std::string shadow = (d / "shadow").string();
  std::string passwd = (d / "passwd").string();
  std::vector<std::string> args{kProgram, "-D", "-e", "-f", conf_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "cannot fork";
    return;
  }
  if (pid_ == 0) {
    // Only system calls from here on: the parent has other threads.
    ::setpgid(0, 0);
    int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDONLY);
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    if (null >= 0) ::dup2(null, 0);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 || ::mkdir("/run/sshd", 0755) != 0 ||
        ::mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      static const char msg[] = "fixture: cannot set up the mount namespace\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (int i = 0; i < kReadyAttempts; ++i) {
    if (log().find("Server listening") != std::string::npos &&
        listening_at(address_.c_str(), port_))
      return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "sshd exited at start: " + log();
      return;
    }
    std::this_thread::sleep_for(kPause);
  }
  error_ = "sshd did not start listening: " + log();
}

SshdFixture::~SshdFixture() {
  if (pid_ > 0) {
    signal_connections(SIGCONT);
    signal_connections(SIGKILL);
    stop_process(pid_);
  }
}

const std::filesystem::path& SshdFixture::dir() const { return dir_->path(); }

std::filesystem::path SshdFixture::host_public_key() const { return host_public_key(0); }

std::filesystem::path SshdFixture::host_public_key(int index) const {
  return dir_->path() / (host_key_name(index) + ".pub");
}

bool SshdFixture::use_host_key(int index) {
  if (pid_ <= 0 || index < 0 || index >= host_keys_) return false;
  const auto& d = dir_->path();
  dir_->write("sshd_config", config_ + "HostKey " + (d / host_key_name(index)).string() + "\n");
  auto started = [this] {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find("Server listening"); at != std::string::npos;
         at = text.find("Server listening", at + 1))
      ++n;
    return n;
  };
  const std::size_t before = started();
  // sshd starts itself again with the same arguments and reads its configuration anew.
  ::kill(pid_, SIGHUP);
  for (int i = 0; i < kReadyAttempts; ++i) {
    if (started() > before && listening_at(address_.c_str(), port_)) return true;
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

std::filesystem::path SshdFixture::make_client_key(const std::string& name, const std::string& type,
                                                   const std::string& passphrase, bool authorise) {
  auto path = dir_->path() / name;
  std::string out;
  if (run_program({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f",
                   path.string()},
                  &out) != 0)
    return {};
  if (authorise) {
    std::ofstream keys(dir_->path() / "authorized_keys", std::ios::app);
    keys << read_text(path.string() + ".pub");
  }
  return path;
}

std::string SshdFixture::log() const { return read_text(dir_->path() / "sshd.log"); }

bool SshdFixture::wait_for_log(const std::string& text, double seconds) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(kPause);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::vector<pid_t> SshdFixture::connection_processes() const {
  std::vector<pid_t> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    all.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  std::vector<pid_t> found{pid_};
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t p : all) {
      if (std::find(found.begin(), found.end(), p) != found.end()) continue;
      pid_t parent = parent_of(p);
      if (std::find(found.begin(), found.end(), parent) != found.end()) {
        found.push_back(p);
        grew = true;
      }
    }
  }
  found.erase(found.begin());  // not the listener itself
  return found;
}

void SshdFixture::signal_connections(int signal) const {
  for (pid_t p : connection_processes()) ::kill(p, signal);
}

}  // namespace qfh::testing
