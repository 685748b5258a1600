// The copies that the transfer figures time: one file sent to and fetched from the app's own
// host engine through a real controller session (connect_session, send_paths, download_remote
// and the transfer runner), and scp to or from the sshd fixture. Every copy is checked by
// SHA-256 and the received file removed.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qfh/base/runtime.hpp"

namespace qfh::testing {
class SshdFixture;
}

namespace qfh::bench {

using CopyClock = std::chrono::steady_clock;

// One copy: an empty error when the received file held the source's digest.
struct Copy {
  std::string error;
  CopyClock::duration took{};
};

// MB/s (10^6 bytes per second).
double mb_per_s(std::uint64_t bytes, CopyClock::duration took);
// Random bytes written out; answers their digest.
std::string write_random_file(const std::filesystem::path& path, std::uint64_t size);
// The copy's check: `received` must hold `digest`; it is removed either way.
Copy checked(const std::filesystem::path& received, const std::string& digest,
             CopyClock::duration took);

// A host engine on `host_rt` that shares the folder of the files it serves and a controller
// session on `rt` that reaches it at `address` (the engine listens on every address). The
// controller's commands are answered through GLib's default main context, which the calling
// thread iterates. The folders the app names follow HOME and XDG_CONFIG_HOME.
class EngineSession {
 public:
  EngineSession(base::Runtime& host_rt, base::Runtime& rt, const std::filesystem::path& shared,
                const std::string& address = "127.0.0.1");
  ~EngineSession();
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  // Empty once connected; else "FAILED to host: ..." or "FAILED to connect: ...".
  const std::string& error() const { return error_; }
  // `source` up into the host's incoming folder.
  Copy upload(const std::filesystem::path& source, const std::string& digest);
  // The file `name` of the shared folder down into `into`.
  Copy download(const std::string& name, std::uint64_t size, const std::string& digest,
                const std::filesystem::path& into);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

inline constexpr const char* kScp = "/usr/bin/scp";

// The sshd fixture's login for scp: "root@<address>:".
std::string scp_remote(const std::string& address);
// One scp run with the fixture's client key `key` and the mode options `mode` (such as "-s" or
// "-O"), from `from` to `to`; the copy is checked at `received`.
Copy scp_copy(const testing::SshdFixture& sshd, const std::filesystem::path& key,
              const std::vector<std::string>& mode, const std::string& from, const std::string& to,
              const std::filesystem::path& received, const std::string& digest);

}  // namespace qfh::bench
