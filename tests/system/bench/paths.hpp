// The three ways a controller sees the benchmark's screen: our host process on the Xvfb with
// QFHC or H.264 over the own protocol on loopback, and Xvnc read by our VNC client. Each
// decodes in the controller's back-end and hands every picture's marker to the Recorder.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/framed.hpp"
#include "scenes.hpp"

namespace qfh::bench {

// Counts the bytes read from a stream: what came over the wire to the controller.
class CountingStream final : public transport::ByteStream {
 public:
  CountingStream(std::unique_ptr<transport::ByteStream> inner,
                 std::shared_ptr<std::atomic<std::uint64_t>> received)
      : inner_(std::move(inner)), received_(std::move(received)) {}
  base::Task<std::expected<std::size_t, transport::IoError>> read_some(
      std::span<std::uint8_t> buffer) override;
  base::Task<std::expected<std::size_t, transport::IoError>> write_some(
      base::ByteView data) override;
  void set_bulk(bool bulk) override { inner_->set_bulk(bulk); }
  base::Task<std::expected<void, transport::IoError>> flush() override;
  base::Task<std::expected<void, transport::IoError>> shutdown() override;

 private:
  std::unique_ptr<transport::ByteStream> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> received_;
};

// User plus system CPU seconds of a process so far; 0 when it cannot be read.
double process_cpu_seconds(pid_t pid);

// One connected path: the server's process (for its CPU time) and the wire counter.
class ScreenPath {
 public:
  virtual ~ScreenPath() = default;
  virtual pid_t server_pid() const = 0;
  // Presses and releases the key with Windows virtual-key code `vk` on the server's screen.
  virtual bool press_key(std::uint32_t vk) = 0;
  std::uint64_t bytes_received() const { return received->load(); }

 protected:
  std::shared_ptr<std::atomic<std::uint64_t>> received =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

enum class OwnCodec { Qfhc, H264 };

// The way the own protocol's session goes: straight over TCP, through the relay's tunnel
// (the host's and the controller's WebSocket legs paired by a join token), or over the
// peer-to-peer QUIC path with the settings a moved session has.
enum class Via { Tcp, Relay, Quic };
const char* via_name(Via via);

// Where the host of the own protocol runs: in this process's network namespace, reaching the
// controller on loopback (the default), or in the namespace `host_netns`, reaching it at
// `controller_address` (the caller's thread then sits in the controller's namespace).
struct HostPlace {
  std::string host_netns;
  std::string controller_address = "127.0.0.1";
  Via via = Via::Tcp;
  // Relay: the test relay both sides reach (its line "address:port#pin" and its CA file).
  std::string relay_line;
  std::filesystem::path relay_ca;
  // QUIC: the host's address, where its UDP socket waits for the controller, and the round
  // trip the controller starts from (as the path's checks would have measured it).
  std::string host_address = "127.0.0.1";
  std::optional<std::chrono::milliseconds> round_trip;
};

// Starts this program again as the host (`--host <display> <port> <address> [via ...]`), meets
// it on the path `place` names and asks for the codec. The error text when the path did not come
// up.
std::expected<std::unique_ptr<ScreenPath>, std::string> open_own_path(base::Runtime& rt,
                                                                      const std::string& display,
                                                                      OwnCodec codec,
                                                                      Recorder& recorder,
                                                                      const HostPlace& place = {});

// Our VNC client on the RFB port of a server at `address`.
std::expected<std::unique_ptr<ScreenPath>, std::string> open_vnc_path(
    base::Runtime& rt, std::uint16_t port, pid_t server, Recorder& recorder,
    const std::string& address = "127.0.0.1");

// Whether the server of the path still runs (the host process of the own protocol).
bool server_running(const ScreenPath& path);

// An upload over the own protocol's session, beside its pictures.
struct UploadState {
  bool started = false, ended = false;
  std::uint64_t sent = 0;  // bytes of the file sent so far
  std::string error;       // why it ended, when the host did not store the file
};
// Starts sending `file` to the host of an own-protocol path, which stores it in a folder of
// its own; false for other paths or while an upload runs. It stops with the path.
bool start_upload(ScreenPath& path, const std::filesystem::path& file);
UploadState upload_state(const ScreenPath& path);

// `--host <display> <port> [address [relay <line> <ca> <token> | quic <port> <secrets>]]` in
// argv: serves one controller on that path until it leaves; the exit code.
std::optional<int> host_main_if_asked(int argc, char** argv);

}  // namespace qfh::bench
