// Hosting on and off: the listener, the acceptors and their shared state, the relay status
// watcher and the thread qfh-hosting; stopping is signalled, not awaited.
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include "activity/activity.hpp"
#include "hosting/hosting.hpp"
#include "qfh/base/log.hpp"
#include "qfh/base/sockets.hpp"

namespace qfh::app {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

namespace {

constexpr const char* kTarget = "app_lib::hosting";

void warn_line(const std::string& text) { std::fprintf(stderr, "warning: %s\n", text.c_str()); }

std::vector<transport::wire::SocketAddress> wire_addresses(
    const std::vector<ip::tcp::endpoint>& lan) {
  std::vector<transport::wire::SocketAddress> out;
  out.reserve(lan.size());
  for (const auto& e : lan) out.push_back({e.address(), e.port()});
  return out;
}

// Binds every address "0.0.0.0" resolves to in turn; the last error counts.
std::expected<ip::tcp::acceptor, std::string> bind_listener(base::Executor ex, std::uint16_t port) {
  boost::system::error_code ec;
  ip::tcp::resolver resolver(ex);
  auto found = resolver.resolve("0.0.0.0", std::to_string(port),
                                ip::resolver_base::passive | ip::resolver_base::numeric_host, ec);
  if (ec) return std::unexpected(ec.message());
  std::string last = "no address to listen on";
  for (const auto& entry : found) {
    ip::tcp::acceptor acceptor(ex);
    ec = base::open_socket(acceptor, entry.endpoint().protocol());
    if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(entry.endpoint(), ec);
    if (!ec) acceptor.listen(ip::tcp::socket::max_listen_connections, ec);
    if (!ec) return acceptor;
    last = ec.message();
  }
  return std::unexpected(last);
}

// Saves the settings with `resume` changed; memory follows only a successful save.
std::expected<void, std::string> persist_resume(HostingState& state, bool resume) {
  return state.host_settings.with([&](HostSettings& current) -> std::expected<void, std::string> {
    HostSettings copy = current;
    copy.resume = resume;
    if (auto saved = save_host_settings(copy); !saved) return saved;
    current = std::move(copy);
    return {};
  });
}

// The thread's whole body: the accept loop on the shared runtime, waited for here.
void hosting_thread(std::shared_ptr<AppHandle> app,
                    std::shared_ptr<admission::AdmittedQueue> admitted, HostingDeps deps) {
  base::Runtime& runtime = *deps.runtime;
  auto loop = accept_loop(std::move(app), std::move(admitted), std::move(deps));
  auto done =
      asio::co_spawn(asio::make_strand(runtime.executor()), std::move(loop), asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    log::error(kTarget, "the hosting accept loop failed", {{"e", e.what()}});
  }
}

}  // namespace

HostingDeps HostingDeps::standard(base::Runtime& runtime) {
  HostingDeps deps;
  deps.runtime = &runtime;
  deps.relay_link = [](transport::RelayConfig config, transport::Identity identity,
                       std::vector<ip::tcp::endpoint> lan) {
    return admission::make_relay_link(std::move(config), std::move(identity), wire_addresses(lan));
  };
  deps.service_program = service_exe_path();
  deps.elevator = std::make_shared<PkexecElevator>();
  return deps;
}

std::optional<transport::RelayConfig> relay_config_snapshot(HostingState& state) {
  return state.network_state.with([](const NetworkState& n) { return n.relay; });
}

std::vector<ip::udp::endpoint> stun_servers_snapshot(HostingState& state) {
  return state.network_state.with([](const NetworkState& n) { return n.stun; });
}

std::expected<void, std::string> persist_hosting_on(HostingState& state) {
  return persist_resume(state, true);
}

void HostedStop::stop(std::optional<std::string> reason) {
  if (reason) {
    reason_.with([&](std::optional<std::string>& kept) {
      if (!kept) kept = std::move(reason);
    });
  }
  signal_.set(true);
}

std::optional<std::string> HostedStop::reason() const { return reason_.get(); }

void signal_hosted_session_end(HostingState& state, std::optional<std::string> reason) {
  state.hosted_stop.with([&](HostedStopSlot& slot) {
    if (slot) slot->stop(std::move(reason));
  });
}

base::Task<void> watch_relay_status(std::shared_ptr<AppHandle> app,
                                    std::shared_ptr<RelayStatusWatch> status,
                                    base::TaskHandle relayed) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t seen = status->version();
  for (;;) {
    auto change = status->changed(seen);
    auto ended = relayed.join();
    auto first = co_await (std::move(change) || std::move(ended));
    if (first.index() == 1) co_return;  // the relayed acceptor has ended
    seen = std::get<0>(first).second;
    if (auto state = hosting_state(*app)) emit_host_status(*app, *state);
  }
}

base::Task<std::expected<HostStatus, std::string>> start_accepting(std::shared_ptr<AppHandle> app,
                                                                   HostingState& state,
                                                                   HostingDeps deps) {
  base::Runtime& runtime = *deps.runtime;
  // First, so that it holds while app is hosting too.
  auto query =
      query_unattended_status_async(runtime, deps.service_program, deps.timings.status_query);
  const UnattendedStatus service = co_await std::move(query);
  if (service.installed && service.running)
    co_return std::unexpected(std::string(kServiceHostsThisComputer));

  const bool hosting = state.hosting_runtime.with(
      [](const std::optional<HostingRuntime>& r) { return r.has_value(); });
  if (hosting) co_return build_host_status(state);

  const HostSettings settings = host_settings_snapshot(state);
  const std::uint16_t port = settings.port;
  // The relay and the settings it came from, read together.
  auto [relay, network] = state.network_state.with([](const NetworkState& n) {
    return std::pair<std::optional<transport::RelayConfig>, NetworkSettings>(n.relay, n.settings);
  });

  std::optional<ip::tcp::acceptor> listener;
  if (auto bound = bind_listener(runtime.executor(), port)) {
    listener.emplace(std::move(*bound));
  } else if (relay) {
    warn_line("no direct listener on port " + std::to_string(port) + " (" + bound.error() +
              "); relay only");
  } else {
    co_return std::unexpected("cannot accept connections on port " + std::to_string(port) + ": " +
                              bound.error());
  }
  std::optional<ip::tcp::endpoint> local;
  if (listener) {
    boost::system::error_code ec;
    local = listener->local_endpoint(ec);
    if (ec) local = ip::tcp::endpoint(ip::address_v4::any(), port);
  }

  auto shutdown = std::make_shared<admission::ShutdownWatch>(runtime.executor(), false);
  std::shared_ptr<RelayStatusWatch> relay_status;
  if (relay) relay_status = std::make_shared<RelayStatusWatch>(runtime.executor(), RelayStatus{});

  // The first start to store wins; a later one drops what it made.
  const bool stored = state.hosting_runtime.with([&](std::optional<HostingRuntime>& r) {
    if (r) return false;
    HostingRuntime run;
    if (relay) run.relay = HostingRelay{relay_status, *relay};
    run.listener = local;
    run.shutdown = shutdown;
    run.network = network;
    r = std::move(run);
    return true;
  });
  if (!stored) co_return build_host_status(state);

  auto admitted = std::make_shared<admission::AdmittedQueue>(runtime.executor(), 1);
  // app admits every device here: the consent prompt decides later.
  admission::UnattendedAdmission admit_all = [](const transport::DeviceId&) { return true; };
  const transport::Identity identity = *state.identity;
  auto acceptor =
      admission::Acceptor::make(identity, admit_all, admission::AcceptLimits{}, admitted);
  if (listener) {
    auto direct = admission::accept_direct_loop(std::move(*listener), acceptor, shutdown);
    base::spawn(runtime.executor(), std::move(direct));
  }
  if (relay) {
    std::vector<ip::tcp::endpoint> lan;
    if (local) lan = listen_addresses(*local);
    auto link = deps.relay_link(*relay, identity, std::move(lan));
    auto relayed = admission::accept_relayed_loop(std::move(link), acceptor, admit_all,
                                                  relay_status, shutdown);
    base::TaskHandle handle = base::spawn(runtime.executor(), std::move(relayed));
    auto watcher = watch_relay_status(app, relay_status, handle);
    base::spawn(runtime.executor(), std::move(watcher));
  }
  // From here on the acceptors' tasks are the only holders: when they have all ended, the
  // queue closes and the accept loop returns.
  acceptor.reset();

  try {
    std::thread thread(&hosting_thread, app, admitted, deps);
    pthread_setname_np(thread.native_handle(), "qfh-hosting");
    thread.detach();
  } catch (const std::system_error& e) {
    auto taken = state.hosting_runtime.with(
        [](std::optional<HostingRuntime>& r) { return std::exchange(r, std::nullopt); });
    if (taken && taken->shutdown) taken->shutdown->set(true);
    co_return std::unexpected(e.code().message());
  }

  if (auto remembered = persist_hosting_on(state); !remembered)
    warn_line("cannot remember that hosting is on: " + remembered.error());
  record_policy_change(
      state.activity, local
                          ? "Started accepting connections on port " + std::to_string(local->port())
                          : std::string("Started accepting connections through the relay"));
  co_return emit_host_status(*app, state);
}

HostStatus stop_accepting(AppHandle& app, HostingState& state) {
  auto taken = state.hosting_runtime.with(
      [](std::optional<HostingRuntime>& r) { return std::exchange(r, std::nullopt); });
  if (taken) {
    if (taken->shutdown) taken->shutdown->set(true);
    if (auto remembered = persist_resume(state, false); !remembered)
      warn_line("cannot remember that hosting is off: " + remembered.error());
    record_policy_change(state.activity, "Stopped accepting connections");
    taken.reset();
  }
  // Whether or not hosting was on: an open prompt ends refused, a hosted session ends.
  state.pending_consent.set(std::nullopt);
  signal_hosted_session_end(state);
  return emit_host_status(app, state);
}

base::Task<void> resume_hosting_at_login(std::shared_ptr<AppHandle> app, HostingDeps deps) {
  auto state = hosting_state(*app);
  if (!state) co_return;
  auto start = start_accepting(app, *state, std::move(deps));
  auto started = co_await std::move(start);
  if (!started) warn_line("hosting did not resume at login: " + started.error());
}

}  // namespace qfh::app
