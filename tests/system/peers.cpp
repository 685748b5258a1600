// The servers of the whole-system tests that the test fixtures already know how to run:
//   qfh-system-peers xvnc <security types> <password> [WxH [users]]   TigerVNC's Xvnc (X.509 for
//                                                       "X509Vnc"); with users, VeNCrypt Plain lets
//                                                       them in, root with <password> (needs root)
//   qfh-system-peers sshd [keys]                        OpenSSH's sshd (needs root); with keys host
//   keys,
//                                                       of which a line "key <n>" on the input
//                                                       serves the n-th (from 0) from then on,
//                                                       answered "done"
//   qfh-system-peers shadow <display> <user> <password> FreeRDP's shadow server with NLA
// Each prints one JSON line ({"port":…} and what a client needs; for Xvnc and the shadow server
// "certificate", the file of the server's certificate, PEM or DER by its name), then runs until
// its standard input closes. For Xvnc, a line "x <command>" on the input runs that X client on its
// display (the tests' own fixed commands) and answers "done".
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "rdp_servers.hpp"
#include "sshd_fixture.hpp"
#include "ws_echo_server.hpp"
#include "xvnc_fixture.hpp"

namespace {

void ready(const std::string& json) {
  std::printf("%s\n", json.c_str());
  std::fflush(stdout);
}

void wait_for_end() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {}
}

int fail(const std::string& why) {
  std::fprintf(stderr, "qfh-system-peers: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qfh::testing;
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "xvnc" && argc >= 4 && argc <= 6) {
    const auto pki = TestPki::generate({"localhost"}, {"127.0.0.1"});
    Xvnc::Options o;
    o.security_types = argv[2];
    o.password = std::string(argv[3]);
    o.pki = &pki;
    if (argc >= 5) o.geometry = argv[4];
    if (argc == 6) {
      o.plain_users = argv[5];
      o.root_password = std::string(argv[3]);
    }
    Xvnc server(o);
    if (!server.running()) return fail("Xvnc did not start");
    const TempDir files;
    const auto cert = files.write("cert.pem", pki.server_cert_pem);
    ready("{\"port\":" + std::to_string(server.port()) + ",\"certificate\":\"" + cert.string() +
          "\"}");
    for (std::string line; std::getline(std::cin, line);) {
      if (line.starts_with("x ")) std::cout << server.x(line.substr(2));
      std::cout << "done" << std::endl;
    }
    return 0;
  }
  if (kind == "sshd" && (argc == 2 || argc == 3)) {
    const int keys = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
    SshdFixture sshd(SshdFixture::Options{.host_keys = keys});
    if (!sshd.ok()) return fail("sshd: " + sshd.error());
    std::string pubs;
    for (int i = 0; i < keys; ++i)
      pubs += (i ? ",\"" : "\"") + sshd.host_public_key(i).string() + "\"";
    ready("{\"port\":" + std::to_string(sshd.port()) + ",\"user\":\"" + SshdFixture::kUser +
          "\",\"password\":\"" + SshdFixture::kPassword + "\",\"keys\":[" + pubs + "],\"log\":\"" +
          (sshd.dir() / "sshd.log").string() + "\"}");
    for (std::string line; std::getline(std::cin, line);) {
      if (line.starts_with("key ") && !sshd.use_host_key(std::atoi(line.c_str() + 4)))
        return fail("sshd did not come back");
      std::cout << "done" << std::endl;
    }
    return 0;
  }
  if (kind == "shadow" && argc == 5) {
    ShadowServer server({argv[2], "nla", {{argv[3], argv[4], ""}}, {}});
    if (!server.running()) return fail("the shadow server did not start: " + server.log());
    const auto der = server.certificate_der();
    if (der.empty()) return fail("the shadow server wrote no certificate: " + server.log());
    const TempDir files;
    const auto cert = files.write("cert.der", std::string(der.begin(), der.end()));
    ready("{\"port\":" + std::to_string(server.port()) + ",\"certificate\":\"" + cert.string() +
          "\"}");
    wait_for_end();
    return 0;
  }
  return fail(
      "usage: qfh-system-peers xvnc TYPES PASSWORD [WxH [USERS]] | sshd | shadow DISPLAY USER "
      "PASSWORD");
}
