// qfh-test-relay: the test relay as a program, for tests that run the system's programs.
//
//   qfh-test-relay [--address 127.0.0.1] [--ports 1] [--nook-id 123456789]... [--same-network]
//                  --ca-out <file>
//
// Writes the relay's CA certificate to the --ca-out file, prints "relay-line <line>" on a line
// of its own, and runs until its standard input ends or it is told to stop (SIGTERM, SIGINT).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "test_relay.hpp"

namespace {

int usage(const char* why) {
  std::cerr << "qfh-test-relay: " << why << "\n"
            << "usage: qfh-test-relay [--address A] [--ports N] [--nook-id N]... [--same-network] "
               "--ca-out FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qfh::testing::TestRelayOptions options;
  std::string ca_out;
  bool nook_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--ports" && has_value) {
      options.ports = std::stoul(argv[++i]);
    } else if (arg == "--nook-id" && has_value) {
      if (!nook_given) options.nook_ids.clear();
      nook_given = true;
      options.nook_ids.push_back(static_cast<std::uint32_t>(std::stoul(argv[++i])));
    } else if (arg == "--same-network") {
      options.same_network = true;
    } else if (arg == "--ca-out" && has_value) {
      ca_out = argv[++i];
    } else {
      return usage(("unknown or incomplete argument: " + arg).c_str());
    }
  }
  if (ca_out.empty()) return usage("--ca-out is required");

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the relay's thread starts

  qfh::testing::TestRelay relay(options);
  {
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << relay.pki().ca_cert_pem;
    if (!out) return usage("cannot write the --ca-out file");
  }
  std::cout << "relay-line " << relay.relay_line() << std::endl;

  // Either the end of standard input or a stop signal ends the program.
  std::thread stdin_watch([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {}
    ::kill(::getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
