// A host for controller tests: a TCP listener on a given address whose connections get the
// responder's handshake with the host's own identity and are then handed to the test's script
// on the host's thread, still unsplit (for the admission messages; the script splits it when
// it goes on). Streams of other paths (a relay route) can be served the same way.
//
//   ScriptedHost host(Identity::generate(), {.address = "127.0.0.1"},
//                     [](SecureChannel ch) -> Task<void> { auto m = co_await read_message(ch); ...
//                     });
//   connect to host.port(); host.wait_for([&] { return host.scripts_done() == 1; }, 5s);
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/identity.hpp"
#include "qfh/transport/wire.hpp"

namespace qfh::testing {

enum class ScriptedHostMode {
  Serve,
  NeverAnswer,  // accepts TCP and never takes part in the handshake
  CloseAtOnce,  // closes every connection as soon as it is accepted
};

struct ScriptedHostOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  ScriptedHostMode mode = ScriptedHostMode::Serve;
  std::chrono::milliseconds handshake_delay{0};  // before the responder reads message 1
};

// What the host does with one handshaken connection; the channel closes when it ends.
using HostScript = std::function<base::Task<void>(transport::SecureChannel channel)>;

class ScriptedHost {
 public:
  // Without a script every channel is held open until the host is dropped.
  ScriptedHost(transport::Identity identity, ScriptedHostOptions options = {},
               HostScript script = {});
  ~ScriptedHost();
  ScriptedHost(const ScriptedHost&) = delete;
  ScriptedHost& operator=(const ScriptedHost&) = delete;

  std::uint16_t port() const { return port_; }
  transport::wire::SocketAddress address() const;
  const transport::Identity& identity() const { return identity_; }
  transport::DeviceId device() const { return identity_.device_id(); }
  base::Executor executor() { return io_.get_executor(); }

  std::size_t accepted() const { return accepted_.load(); }      // TCP connections
  std::size_t handshakes() const { return handshakes_.load(); }  // finished responder handshakes
  std::size_t scripts_done() const { return scripts_done_.load(); }
  // Waits (bounded) until `pred` holds; re-checked whenever a count changes.
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) const;

  // Runs the handshake and the script on a stream of another path, on the host's thread.
  void serve_stream(std::unique_ptr<transport::ByteStream> stream);

 private:
  base::Task<void> accept_loop();
  base::Task<void> serve(std::unique_ptr<transport::ByteStream> stream);
  void changed();

  transport::Identity identity_;
  ScriptedHostOptions options_;
  HostScript script_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0}, handshakes_{0}, scripts_done_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<transport::SecureChannel> held_;        // on the host's thread only
  std::vector<boost::asio::ip::tcp::socket> silent_;  // on the host's thread only
  // Last, so that pending work goes first when the host is dropped.
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread thread_;
};

}  // namespace qfh::testing
