// An SSH server for the shell's system test: OpenSSH's sshd through the test fixture. It prints
// "<port> <user> <password>" on one line and runs until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "sshd_fixture.hpp"

int main() {
  qfh::testing::SshdFixture sshd;
  if (!sshd.ok()) {
    std::fprintf(stderr, "sshd: %s\n", sshd.error().c_str());
    return 1;
  }
  std::printf("%u %s %s\n", static_cast<unsigned>(sshd.port()), qfh::testing::SshdFixture::kUser,
              qfh::testing::SshdFixture::kPassword);
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {}
  return 0;  // the fixture stops the server
}
