#include "rdp_servers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "child_process.hpp"
#include "loopback.hpp"

extern char** environ;

namespace qfh::testing {

namespace {

using namespace std::chrono_literals;

std::string run_output(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out;
}

pid_t spawn_logged(std::vector<std::string> args, const std::vector<std::string>& env_extra,
                   const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store(env_extra);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& x : env_extra)
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    if (!replaced) env_store.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Bounded wait for the port to accept connections while the process lives.
bool wait_listening(pid_t pid, std::uint16_t port) {
  for (int i = 0; i < 150; ++i) {
    if (listening(port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

ShadowServer::ShadowServer(const Options& o) {
  config_home_ = o.config_home.empty() ? dir_.path() / "config" : o.config_home;
  std::filesystem::create_directories(config_home_);
  std::vector<std::string> args{"freerdp-shadow-cli", "/bind-address:127.0.0.1",
                                "/sec:" + o.security};
  if (o.security == "nla") {
    std::string sam;
    for (const auto& acc : o.accounts) {
      std::vector<std::string> hash{"winpr-hash", "-u", acc.at(0), "-p", acc.at(1), "-f", "sam"};
      if (acc.size() > 2 && !acc[2].empty()) hash.insert(hash.end(), {"-d", acc[2]});
      sam += run_output(hash);
    }
    args.push_back("/sam-file:" + dir_.write("sam", sam).string());
  }
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = o.port ? o.port : free_port();
    auto a = args;
    a.push_back("/port:" + std::to_string(port_));
    const pid_t pid =
        spawn_logged(a,
                     {"DISPLAY=" + o.display, "XDG_CONFIG_HOME=" + config_home_.string(),
                      "HOME=" + dir_.path().string()},
                     dir_.path() / "shadow.log");
    if (pid <= 0) continue;
    if (wait_listening(pid, port_)) {
      pid_ = pid;
    } else {
      stop_process(pid);
    }
  }
}

ShadowServer::~ShadowServer() { stop_process(pid_); }

void ShadowServer::kill_now() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

std::string ShadowServer::log() const { return read_file(dir_.path() / "shadow.log"); }

std::vector<std::uint8_t> ShadowServer::certificate_der() const {
  const std::string pem = read_file(config_home_ / "freerdp" / "shadow" / "shadow.crt");
  std::vector<std::uint8_t> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  if (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const int n = i2d_X509(cert, nullptr);
    if (n > 0) {
      out.resize(static_cast<std::size_t>(n));
      unsigned char* p = out.data();
      i2d_X509(cert, &p);
    }
    X509_free(cert);
  }
  BIO_free(bio);
  return out;
}

Xrdp::Xrdp(const Options& o) {
  const auto cert = dir_.write("cert.pem", o.cert_pem);
  const auto key = dir_.write("key.pem", o.key_pem);
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = free_port();
    std::ostringstream ini;
    ini << "[Globals]\n"
        << "ini_version=1\nfork=true\n"
        << "port=tcp://127.0.0.1:" << port_ << "\n"
        << "use_vsock=false\ntcp_nodelay=true\ntcp_keepalive=true\n"
        << "security_layer=tls\ncrypt_level=none\n"
        << "certificate=" << cert.string() << "\nkey_file=" << key.string() << "\n"
        << "ssl_protocols=TLSv1.2\n"
        << "autorun=testvnc\nallow_channels=false\nallow_multimon=false\nbitmap_cache=true\n"
        << "bitmap_compression=true\nbulk_compression=false\nmax_bpp=32\nnew_cursors=true\n"
        << "use_fastpath=both\n"
        << "[Logging]\nLogFile=" << (dir_.path() / "xrdp.log").string()
        << "\nLogLevel=DEBUG\nEnableSyslog=false\nEnableConsole=false\n"
        << "[Channels]\nrdpdr=false\nrdpsnd=false\ndrdynvc=false\ncliprdr=false\nrail="
           "false\nxrdpvr=false\n"
        << "[testvnc]\nname=testvnc\nlib=libvnc.so\nusername=na\npassword=ask\nip=127.0.0.1\n"
        << "port=" << o.vnc_port << "\n";
    const auto ini_path = dir_.write("xrdp.ini", ini.str());
    const pid_t pid = spawn_logged({"xrdp", "--nodaemon", "--config", ini_path.string()}, {},
                                   dir_.path() / "xrdp.out");
    if (pid <= 0) continue;
    if (wait_listening(pid, port_))
      pid_ = pid;
    else
      stop_process(pid);
  }
}

Xrdp::~Xrdp() { stop_process(pid_); }

std::string Xrdp::log() const {
  return read_file(dir_.path() / "xrdp.out") + read_file(dir_.path() / "xrdp.log");
}

}  // namespace qfh::testing
