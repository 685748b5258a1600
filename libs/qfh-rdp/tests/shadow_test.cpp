// The client against FreeRDP's shadow server on a private Xvfb.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include <openssl/sha.h>

#include "child_watch.hpp"
#include "log_capture.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/rdp/client.hpp"
#include "qfh/transport/tunnel.hpp"
#include "rdp_servers.hpp"
#include "run_task.hpp"
#include "xvfb_fixture.hpp"

namespace qfh::rdp {
namespace {

using namespace std::chrono_literals;

class MemoryPins final : public tls::PinStore {
 public:
  std::expected<std::optional<tls::CertPin>, std::string> lookup(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(std::string(key));
    if (it == pins_.end()) return std::optional<tls::CertPin>{};
    return std::optional<tls::CertPin>(it->second);
  }
  std::expected<std::optional<tls::CertPin>, std::string> pin(
      std::string_view key, const tls::CertPin& value,
      const std::optional<tls::CertPin>& seen) override {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(std::string(key));
    std::optional<tls::CertPin> now;
    if (it != pins_.end()) now = it->second;
    if (now && now != seen) return now;
    pins_[std::string(key)] = value;
    return std::optional<tls::CertPin>{};
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return pins_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, tls::CertPin> pins_;
};

std::string sha256_hex(std::span<const std::uint8_t> der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  return base::to_hex(base::ByteView(d, sizeof d));
}

class ShadowTest : public ::testing::Test {
 protected:
  base::Task<std::expected<RdpClient, RdpError>> connect_to(std::uint16_t port, std::string user,
                                                            std::string password) {
    auto socket = co_await transport::connect_tcp("127.0.0.1", port);
    if (!socket) co_return std::unexpected(RdpError{RdpError::Kind::Io, socket.error().display()});
    socket->set_option(transport::tcp::no_delay(true));
    RdpConnectRequest request;
    request.user = std::move(user);
    request.password = std::make_shared<RdpPassword>(password);
    request.server_name = "127.0.0.1";
    request.pin_policy =
        std::make_shared<tls::StorePinPolicy>(pins_, "rdp:127.0.0.1:" + std::to_string(port));
    request.fingerprint = [](std::span<const std::uint8_t> der) { return sha256_hex(der); };
    co_return co_await connect(std::move(*socket), std::move(request));
  }

  base::Runtime rt_{2};
  std::shared_ptr<MemoryPins> pins_ = std::make_shared<MemoryPins>();
};

TEST_F(ShadowTest, NlaFirstContactThenPictures) {
  testing::Xvfb x(640, 480);
  ASSERT_TRUE(x.ok());
  testing::ShadowServer server({x.display(), "nla", {{"alice", "S3cret!pw", ""}}, {}});
  ASSERT_TRUE(server.running());
  const auto sockets_before = testing::socket_links("self");
  auto client = testing::run_task(rt_, connect_to(server.port(), "alice", "S3cret!pw"), 40s);
  ASSERT_TRUE(client) << client.error().display() << "\n" << server.log();
  // Children started during the session get none of its sockets: the server connection, the
  // pump's local end, nor the library's own end of it.
  testing::ChildWatch watch(sockets_before);
  EXPECT_TRUE(client->credssp);
  EXPECT_EQ(client->verdict, tls::CertTrust::PinnedNow);
  EXPECT_EQ(client->fingerprint, sha256_hex(server.certificate_der()));
  EXPECT_EQ(client->width, 640);
  EXPECT_EQ(client->height, 480);
  EXPECT_TRUE(client->tls_version == "TLS 1.3" || client->tls_version == "TLS 1.2")
      << client->tls_version;
  auto frame = testing::run_task(rt_, client->pictures.changed(), 20s);
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->width(), 640u);
  for (int i = 0; i < 2000 && watch.children() < 20; ++i) std::this_thread::sleep_for(1ms);
  watch.stop();
  EXPECT_GE(watch.children(), 20u);
  EXPECT_EQ(watch.held(), std::set<std::string>{});
}

}  // namespace
}  // namespace qfh::rdp
namespace {
const bool kLogInstalled = qfh::testing::log_to_stderr_when_asked();
}
