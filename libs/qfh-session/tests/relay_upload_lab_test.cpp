// Key presses beside an upload through the relay, over a slow link: the test relay runs in the
// controller side's router, so its leg toward the host crosses the link and holds a queue that
// no bound on the controller's socket sees. The host is the real relayed accept loop and host
// engine; the controller reaches it by Nook ID and paces its upload end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "controller_driver.hpp"
#include "eventually.hpp"
#include "host_stand_ins.hpp"
#include "key_times.hpp"
#include "link_lab.hpp"
#include "qfh/admission/relayed.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/files/pacing.hpp"
#include "qfh/media/capture.hpp"
#include "qfh/rendezvous/client.hpp"
#include "qfh/session/host.hpp"
#include "run_task.hpp"
#include "test_relay.hpp"
#include "ws_echo_server.hpp"

namespace qfh::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::Task;
using testing::LinkLab;
using transport::ChannelMessage;
using M = ChannelMessage;
using Clock = std::chrono::steady_clock;

using testing::KeyTimes;
using testing::percentile;

// The host's input: notes each key press as the engine injects it.
class KeyClock final : public input::InputSink {
 public:
  explicit KeyClock(std::shared_ptr<KeyTimes> times) : times_(std::move(times)) {}
  std::expected<void, std::string> inject(const transport::InputEvent& event) override {
    const auto* key = std::get_if<transport::InputEvent::Key>(&event.value);
    if (key && key->pressed) {
      std::lock_guard lock(times_->mutex);
      times_->arrived.emplace(key->vk, Clock::now());
    }
    return {};
  }

 private:
  std::shared_ptr<KeyTimes> times_;
};

Task<bool> joined(base::TaskHandle task) {
  co_await task.join();
  co_return true;
}

// A hosting run on the relay: the relayed accept loop registers across the link and admits the
// one controller it knows; the host engine serves it, its uploads landing in `incoming`. Its
// tasks are stopped and waited for before the members they use go.
struct RelayedHosting {
  RelayedHosting(base::Runtime& runtime, transport::RelayConfig relay,
                 transport::DeviceId controller, fs::path incoming, std::shared_ptr<KeyTimes> keys)
      : rt(runtime) {
    const auto ex = rt.executor();
    admitted = std::make_shared<admission::AdmittedQueue>(ex, 1);
    status = std::make_shared<base::Watch<admission::RelayStatus>>(ex, admission::RelayStatus{});
    shutdown = std::make_shared<admission::ShutdownWatch>(ex, false);
    admission::UnattendedAdmission admission = [controller](const transport::DeviceId& d) {
      return d == controller;
    };
    auto acceptor = admission::Acceptor::make(identity, admission, {}, admitted);
    auto link = admission::make_relay_link(std::move(relay), identity, {});
    accepting = base::spawn(
        ex, admission::accept_relayed_loop(link, acceptor, admission, status, shutdown));
    HostSessionConfig config;
    config.host_secret = base::SecretBytes(identity.private_key());
    config.incoming_files = IncomingFilesSetting{.incoming_folder = std::move(incoming)};
    serving = base::spawn(ex, serve(*this, std::move(config), std::move(keys)));
  }
  ~RelayedHosting() {
    shutdown->set(true);
    for (auto* task : {&serving, &accepting}) {
      task->stop();
      (void)testing::run_task(rt, joined(*task));
    }
  }

  static Task<void> serve(RelayedHosting& self, HostSessionConfig config,
                          std::shared_ptr<KeyTimes> keys) {
    auto next = co_await self.admitted->receive();
    if (!next) co_return;
    CaptureFactory capture = [] { return std::make_unique<media::SyntheticSource>(64, 48); };
    // Named first: g++ 12 may destroy a temporary handed straight to a coroutine call twice.
    std::unique_ptr<input::InputSink> input = std::make_unique<KeyClock>(std::move(keys));
    std::shared_ptr<HostHooks> hooks = std::make_shared<testing::GrantingHooks>();
    auto running = run_host_session(std::move(*next), self.identity.device_id(), std::move(config),
                                    std::move(capture), std::move(input), std::move(hooks),
                                    self.events, self.rt.blocking_pool());
    (void)co_await std::move(running);
  }

  std::optional<admission::RelayNookId> nook_id() const {
    const auto now = status->get();
    const auto* online = std::get_if<admission::RelayStatus::Online>(&now.value);
    return online ? std::optional(online->nook_id) : std::nullopt;
  }

  base::Runtime& rt;
  transport::Identity identity = transport::Identity::generate();
  testing::NoEvents events;
  std::shared_ptr<admission::AdmittedQueue> admitted;
  std::shared_ptr<base::Watch<admission::RelayStatus>> status;
  std::shared_ptr<admission::ShutdownWatch> shutdown;
  base::TaskHandle accepting, serving;
};

// Presses keys `first`.. `first + count - 1`, one every 100 ms, each pressed and released.
bool type(testing::ControllerDriver& controller, KeyTimes& times, std::uint32_t first,
          std::uint32_t count) {
  const auto start = Clock::now();
  for (std::uint32_t k = first; k < first + count; ++k) {
    std::this_thread::sleep_until(start + (k - first) * 100ms);
    {
      std::lock_guard lock(times.mutex);
      times.sent[k] = Clock::now();
    }
    for (bool down : {true, false})
      if (!controller.post(transport::ChannelPayload(
              M(M::Input{transport::InputEvent{transport::InputEvent::Key{k, down}}}))))
        return false;
  }
  return true;
}

TEST(RelayUpload, KeyPressesBesideAPacedUploadThroughTheRelayAreNotHeldBehindTheRelaysQueue) {
  if (auto why = LinkLab::unavailable_reason()) GTEST_SKIP() << *why;
  const testing::LinkSpec spec{.round_trip_ms = 40, .rate_kbit = 5000, .queue_ms = 400};
  LinkLab lab(spec);
  ASSERT_TRUE(lab.ok()) << lab.error();
  // Made on threads inside their namespaces: the relay's, the host's and the controller's
  // threads, and so their sockets, live there.
  auto relay = testing::run_in_netns(lab.ns("rb"), [] {
                 return std::make_unique<testing::TestRelay>(
                     testing::TestRelayOptions{.address = LinkLab::kControllerRouter});
               }).get();
  auto host_rt = testing::run_in_netns(lab.ns("a"), [] {
                   return std::make_unique<base::Runtime>(2, 2);
                 }).get();
  auto rt = testing::run_in_netns(lab.ns("b"), [] {
              return std::make_unique<base::Runtime>(2, 2);
            }).get();

  // Long enough to outlast the typing beside it at the link's rate.
  testing::TempDir dir;
  const base::Bytes content = base::random_bytes(4 << 20);
  const fs::path source = dir.path() / "upload.bin", incoming = dir.path() / "incoming";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
  fs::create_directories(incoming);

  const auto relay_config = relay->config();
  const auto controller_id = transport::Identity::generate();
  auto times = std::make_shared<KeyTimes>();
  RelayedHosting hosting(*host_rt, relay_config, controller_id.device_id(), incoming, times);
  std::optional<admission::RelayNookId> registered;
  ASSERT_TRUE(testing::eventually(
      [&] {
        registered = hosting.nook_id();
        return registered.has_value();
      },
      20s))
      << "the host did not register with the relay";
  auto nook = rendezvous::NookId::from_value(*registered);
  ASSERT_TRUE(nook);
  auto connecting = rendezvous::connect_to_nook_id(relay_config, controller_id, *nook, false);
  auto connected = testing::run_task(*rt, std::move(connecting), 30s);
  ASSERT_TRUE(connected) << rendezvous::format_rendezvous_error(connected.error());
  ASSERT_EQ(connected->via, rendezvous::NookVia::Relay);
  testing::ControllerDriver controller(*rt, std::move(connected->channel),
                                       hosting.identity.device_id());
  ASSERT_TRUE(controller.send(
      M::ConsentRequest{controller_id.device_id(), {true, true, false, true, false, false}}));
  auto consent = controller.read(10s);
  ASSERT_TRUE(consent);
  const auto* m = std::get_if<ChannelMessage>(&consent->value);
  const auto* result = m ? std::get_if<M::ConsentResult>(&m->value) : nullptr;
  ASSERT_TRUE(result && result->granted);
  auto pacing = std::make_shared<files::UploadPacing>(rt->executor());
  controller.pace_uploads(pacing);
  controller.start_reading();

  // An idle session first, then the same beside the upload, once it fills the link.
  constexpr std::uint32_t kPresses = 30;
  ASSERT_TRUE(type(controller, *times, 0, kPresses));
  const auto upload_started = Clock::now();
  auto uploading = std::async(std::launch::async, [&] {
    auto done = controller.upload(source, rt->blocking_pool());
    return std::make_pair(std::move(done), Clock::now());
  });
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(type(controller, *times, 100, kPresses));
  const bool beside = uploading.wait_for(0s) != std::future_status::ready;
  auto [done, upload_ended] = uploading.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(beside) << "the upload ended before the typing beside it";

  ASSERT_TRUE(controller.wait_until([&] {
    std::lock_guard lock(times->mutex);
    return times->arrived.size() >= 2 * kPresses;
  }));
  const auto idle = times->one_way_ms(0, kPresses), loaded = times->one_way_ms(100, 100 + kPresses);
  ASSERT_EQ(idle.size(), kPresses);
  ASSERT_EQ(loaded.size(), kPresses) << "key presses lost beside the upload";
  const double seconds = std::chrono::duration<double>(upload_ended - upload_started).count();
  const double mbit = static_cast<double>(content.size()) * 8 / seconds / 1e6;
  std::printf(
      "key press to host through the relay, one way: idle median %.0f ms p95 %.0f ms; beside the "
      "upload median %.0f ms p95 %.0f ms max %.0f ms; the upload stored at %.2f Mbit/s, its "
      "bound at the end %.1f KB\n",
      percentile(idle, 0.5), percentile(idle, 0.95), percentile(loaded, 0.5),
      percentile(loaded, 0.95), loaded.back(), mbit,
      static_cast<double>(pacing->bound(files::UploadPacing::Clock::now())) / 1000);

  // The file arrived whole, and its data kept the link busy (half of it at least: the bound
  // follows the rate its answers show, which a loaded machine lowers).
  std::ifstream stored(incoming / "upload.bin", std::ios::binary);
  const base::Bytes received{std::istreambuf_iterator<char>(stored), {}};
  EXPECT_TRUE(received == content)
      << "stored " << received.size() << " of " << content.size() << " bytes, or other bytes";
  EXPECT_GT(mbit, 0.5 * spec.rate_kbit / 1000.0);
  // The file data on its way is paced to about a round trip at the link's rate: a key press
  // waits behind that and little else, not behind the relay's queue toward the host (seconds
  // without the pacing). A machine under load adds its own delays, which the margin allows.
  constexpr double kLoadedMachineMs = 150;
  EXPECT_LE(percentile(loaded, 0.95),
            percentile(idle, 0.95) + spec.round_trip_ms + kLoadedMachineMs);
}

}  // namespace
}  // namespace qfh::session
