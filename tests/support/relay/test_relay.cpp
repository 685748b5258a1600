#include "test_relay.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include "qfh/base/runtime.hpp"
#include "qfh/transport/channel.hpp"
#include "qfh/transport/framed.hpp"
#include "qfh/transport/tls_config.hpp"
#include "ws_server.hpp"

namespace qfh::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using rendezvous::JoinToken;
using rendezvous::RelayReply;
using rendezvous::RelayRequest;
using transport::DeviceId;
using transport::Identity;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
const std::vector<WsFrame> kNoGreeting;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_tuple);
}

// The byte stream of the relay's side of a control connection, for the Noise responder: the
// payloads of binary messages in order; every write one binary message.
class WsByteStream final : public transport::ByteStream {
 public:
  WsByteStream(std::shared_ptr<WsServerConnection> conn,
               std::optional<std::chrono::milliseconds> first_delay, bool first_never)
      : conn_(std::move(conn)), first_delay_(first_delay), first_never_(first_never) {}

  base::Task<std::expected<std::size_t, transport::IoError>> read_some(
      std::span<std::uint8_t> buffer) override {
    while (at_ == pending_.size()) {
      auto frame = co_await conn_->read_frame();
      if (!frame || frame->opcode == 8) co_return 0;
      if (frame->opcode != 2 && frame->opcode != 0) continue;
      pending_ = std::move(frame->payload);
      at_ = 0;
    }
    std::size_t n = std::min(buffer.size(), pending_.size() - at_);
    std::memcpy(buffer.data(), pending_.data() + at_, n);
    at_ += n;
    co_return n;
  }

  base::Task<std::expected<std::size_t, transport::IoError>> write_some(
      base::ByteView data) override {
    if (!written_) {
      written_ = true;
      if (first_never_) co_await pause(std::chrono::hours(1));
      if (first_delay_) co_await pause(*first_delay_);
    }
    // Named first: g++ 12 may destroy a temporary handed to a coroutine inside co_await twice.
    const WsFrame frame = WsFrame::binary(std::vector<std::uint8_t>(data.begin(), data.end()));
    const bool written = co_await conn_->write_frame(frame);
    if (!written)
      co_return std::unexpected(
          transport::IoError::from(std::make_error_code(std::errc::broken_pipe)));
    co_return data.size();
  }

  base::Task<std::expected<void, transport::IoError>> flush() override {
    co_return std::expected<void, transport::IoError>{};
  }

  base::Task<std::expected<void, transport::IoError>> shutdown() override {
    const WsFrame close = WsFrame::close();
    co_await conn_->write_frame(close);
    co_return std::expected<void, transport::IoError>{};
  }

 private:
  std::shared_ptr<WsServerConnection> conn_;
  std::optional<std::chrono::milliseconds> first_delay_;
  bool first_never_;
  bool written_ = false;
  std::vector<std::uint8_t> pending_;
  std::size_t at_ = 0;
};

// What the writer of a control connection does next.
struct Outgoing {
  enum class Action { Send, Reset } action = Action::Send;
  std::vector<std::vector<std::uint8_t>> messages;  // each one binary message
};

// One control connection after its handshake.
struct Control {
  Control(asio::any_io_executor ex, std::shared_ptr<WsServerConnection> c, transport::FrameSealer s,
          DeviceId d, ControlBehaviour b)
      : conn(std::move(c)),
        sealer(std::move(s)),
        device(d),
        behaviour(std::move(b)),
        outbox(ex, 256) {}

  std::vector<std::uint8_t> seal(const base::Bytes& plain) {
    sealer.plaintext() = plain;
    auto frame = transport::seal_frame(sealer);
    if (!frame) return {};
    return std::vector<std::uint8_t>(frame->begin(), frame->end());
  }

  std::shared_ptr<WsServerConnection> conn;
  transport::FrameSealer sealer;
  DeviceId device;
  ControlBehaviour behaviour;
  base::BoundedQueue<Outgoing> outbox;
  std::optional<std::uint32_t> nook_id;
  std::vector<transport::wire::SocketAddress> addrs;
  bool silent = false;
  bool open = true;
};

struct Pairing {
  std::shared_ptr<WsServerConnection> waiting;
  std::size_t waiting_index = 0;
  bool done = false;
};

}  // namespace

struct TestRelay::State {
  explicit State(TestRelayOptions o) : options(std::move(o)) {}

  TestRelayOptions options;
  Identity identity = Identity::generate();
  Identity other_identity = Identity::generate();
  TestPki pki;
  std::unique_ptr<TempDir> dir;
  std::filesystem::path ca_file;
  std::vector<std::uint16_t> ports;
  ssl::context ctx{ssl::context::tls_server};

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Seen seen;
  std::vector<PortMode> port_modes;
  std::optional<ControlBehaviour> default_behaviour;
  std::map<std::size_t, ControlBehaviour> port_behaviours;
  std::deque<ControlBehaviour> scripted;
  std::size_t refuse_route = 0;
  std::size_t drop_route = 0;
  std::optional<std::size_t> refuse_port, drop_port;
  std::optional<std::vector<transport::wire::SocketAddress>> offer_addresses;
  std::size_t next_nook = 0;

  // Touched only on the relay's thread.
  std::vector<std::shared_ptr<Control>> hosts;
  std::map<JoinToken, Pairing> tokens;
  std::vector<tcp::socket> silent_sockets;

  // Declared last so that pending connections are dropped while the rest still exists.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;

  template <class F>
  void note(F f) {
    {
      std::lock_guard lock(mutex);
      f(seen);
    }
    changed.notify_all();
  }

  ControlBehaviour take_behaviour(std::size_t port) {
    std::lock_guard lock(mutex);
    if (!scripted.empty()) {
      ControlBehaviour b = std::move(scripted.front());
      scripted.pop_front();
      return b;
    }
    if (auto it = port_behaviours.find(port); it != port_behaviours.end()) return it->second;
    return default_behaviour.value_or(ControlBehaviour{});
  }

  // Queues a reply with the connection's extras.
  void reply(const std::shared_ptr<Control>& c, const RelayReply& r) {
    if (c->silent || !c->open) return;
    const ControlBehaviour& b = c->behaviour;
    const bool pong = std::holds_alternative<rendezvous::relay::Pong>(r.value);
    Outgoing out;
    if (b.ack_before_replies) {
      base::Bytes ack{0xFF, 0xA0};
      for (int i = 7; i >= 0; --i)
        ack.push_back(static_cast<std::uint8_t>(c->sealer.count() >> (8 * i)));
      out.messages.push_back(c->seal(ack));
    }
    if (pong && b.empty_frame_before_pong) out.messages.push_back(c->seal({}));
    base::Bytes plain;
    rendezvous::encode_relay_reply(r, plain);
    auto frame = c->seal(plain);
    if (b.split_replies) {
      out.messages.emplace_back(frame.begin(), frame.begin() + 3);
      out.messages.emplace_back(frame.begin() + 3, frame.end());
    } else if (b.two_frames_per_message) {
      base::Bytes extra;
      rendezvous::encode_relay_reply(RelayReply{rendezvous::relay::Pong{}}, extra);
      auto second = c->seal(extra);
      frame.insert(frame.end(), second.begin(), second.end());
      out.messages.push_back(std::move(frame));
    } else {
      out.messages.push_back(std::move(frame));
    }
    c->outbox.try_send(std::move(out));
  }

  void reset(const std::shared_ptr<Control>& c) {
    Outgoing out;
    out.action = Outgoing::Action::Reset;
    c->outbox.try_send(std::move(out));
  }

  void count_hosts() {
    std::size_t online = 0;
    for (auto& h : hosts) online += h->open && h->nook_id.has_value();
    note([&](Seen& s) { s.hosts_online = online; });
  }

  JoinToken issue_token() {
    JoinToken token{};
    RAND_bytes(token.data(), static_cast<int>(token.size()));
    tokens.emplace(token, Pairing{});
    return token;
  }

  asio::awaitable<void> write_out(std::shared_ptr<Control> c) {
    while (auto out = co_await c->outbox.receive()) {
      if (out->action == Outgoing::Action::Reset) {
        c->conn->reset();
        co_return;
      }
      for (auto& m : out->messages) {
        const WsFrame frame = WsFrame::binary(std::move(m));
        const bool written = co_await c->conn->write_frame(frame);
        if (!written) co_return;
      }
    }
  }

  asio::awaitable<void> after_registration(std::shared_ptr<Control> c) {
    co_await pause(c->behaviour.after_delay);
    switch (c->behaviour.after) {
      case AfterRegistration::Serve:
        break;
      case AfterRegistration::Refuse:
        reply(c, RelayReply{rendezvous::relay::Refused{c->behaviour.refuse_reason}});
        break;
      case AfterRegistration::Reset:
        reset(c);
        break;
      case AfterRegistration::Silent:
        c->silent = true;
        break;
    }
  }

  void answer_wrong_or_refused(const std::shared_ptr<Control>& c, Answer a) {
    if (a == Answer::Refused)
      reply(c, RelayReply{rendezvous::relay::Refused{c->behaviour.refuse_reason}});
    if (a == Answer::Wrong) reply(c, RelayReply{rendezvous::relay::Pong{}});
  }

  void handle(const std::shared_ptr<Control>& c, const RelayRequest& request) {
    if (auto* reg = std::get_if<rendezvous::relay::Register>(&request.value)) {
      note([&](Seen& s) { s.registers.push_back(reg->addrs); });
      const Answer a = c->behaviour.register_answer;
      if (a != Answer::Normal) return answer_wrong_or_refused(c, a);
      std::uint32_t nook;
      {
        std::lock_guard lock(mutex);
        nook = options.nook_ids[next_nook++ % options.nook_ids.size()];
      }
      c->nook_id = nook;
      c->addrs = reg->addrs;
      reply(c, RelayReply{rendezvous::relay::Registered{rendezvous::NookId{nook}}});
      note([&](Seen& s) { s.registered_at.push_back(Clock::now()); });
      count_hosts();
      if (c->behaviour.after != AfterRegistration::Serve)
        asio::co_spawn(io, after_registration(c), asio::detached);
    } else if (auto* connect = std::get_if<rendezvous::relay::Connect>(&request.value)) {
      note([&](Seen& s) { s.connects.push_back(connect->nook_id.value); });
      const Answer a = c->behaviour.connect_answer;
      if (a != Answer::Normal) return answer_wrong_or_refused(c, a);
      std::shared_ptr<Control> host;
      for (auto& h : hosts) {
        if (h->open && h->nook_id == connect->nook_id.value) host = h;
      }
      if (!host) {
        reply(c,
              RelayReply{rendezvous::relay::Refused{"no host is registered under this Nook ID"}});
        return;
      }
      JoinToken token = issue_token();
      reply(host, RelayReply{rendezvous::relay::Join{token, c->device}});
      bool same;
      std::vector<transport::wire::SocketAddress> addrs = host->addrs;
      {
        std::lock_guard lock(mutex);
        same = options.same_network;
        if (offer_addresses) addrs = *offer_addresses;
      }
      reply(c, RelayReply{rendezvous::relay::Offer{token, host->device, std::move(addrs), same}});
    } else {
      note([&](Seen& s) { s.pings.push_back(Clock::now()); });
      reply(c, RelayReply{rendezvous::relay::Pong{}});
    }
  }

  asio::awaitable<void> serve_control(std::shared_ptr<WsServerConnection> conn, std::size_t port) {
    ControlBehaviour b = take_behaviour(port);
    std::unique_ptr<transport::ByteStream> stream =
        std::make_unique<WsByteStream>(conn, b.message2_delay, b.no_message2);
    const Identity& key = b.other_key ? other_identity : identity;
    auto channel = co_await transport::respond_handshake(std::move(stream), key);
    if (!channel) {
      conn->close();
      co_return;
    }
    auto c = std::make_shared<Control>(io.get_executor(), conn, std::move(channel->sealer),
                                       channel->peer, std::move(b));
    hosts.push_back(c);
    asio::co_spawn(io, write_out(c), asio::detached);
    for (;;) {
      auto plain = co_await transport::read_sealed_frame(channel->opener, channel->stream);
      if (!plain) break;
      if (plain->empty() || (plain->size() == transport::kAckRecordLen && (*plain)[0] == 0xFF))
        continue;
      auto request = rendezvous::decode_relay_request(*plain);
      if (!request) break;
      handle(c, *request);
    }
    c->open = false;
    c->outbox.close();
    conn->close();
    std::erase(hosts, c);
    count_hosts();
  }

  asio::awaitable<void> pipe(std::shared_ptr<WsServerConnection> from,
                             std::shared_ptr<WsServerConnection> to, std::size_t index) {
    while (auto f = co_await from->read_frame()) {
      if (f->opcode == 8) break;
      if (f->opcode != 2 && f->opcode != 0) continue;
      note([&](Seen& s) { s.relay_messages[index].push_back(f->payload.size()); });
      const WsFrame forward{f->opcode, std::move(f->payload), f->fin};
      const bool written = co_await to->write_frame(forward);
      if (!written) break;
    }
    from->close();
    to->close();
    note([&](Seen& s) { ++s.pipes_ended; });
  }

  asio::awaitable<void> serve_data(std::shared_ptr<WsServerConnection> conn, std::string request,
                                   std::size_t port) {
    {
      std::lock_guard lock(mutex);
      if (refuse_route > 0 && (!refuse_port || *refuse_port == port)) {
        --refuse_route;
        conn->close();
        co_return;
      }
    }
    if (!co_await conn->send_upgrade_response(request, kNoGreeting)) co_return;
    std::size_t index = 0;
    note([&](Seen& s) {
      index = s.relay_messages.size();
      s.relay_messages.emplace_back();
    });
    auto first = co_await conn->read_frame();
    if (!first) co_return conn->close();
    if (first->opcode == 2 || first->opcode == 0)
      note([&](Seen& s) { s.relay_messages[index].push_back(first->payload.size()); });
    if (first->opcode != 2 || !first->fin || first->payload.size() != 32) co_return conn->close();
    {
      std::lock_guard lock(mutex);
      if (drop_route > 0 && (!drop_port || *drop_port == port)) {
        --drop_route;
        conn->close();
        co_return;
      }
    }
    JoinToken token{};
    std::copy(first->payload.begin(), first->payload.end(), token.begin());
    auto it = tokens.find(token);
    if (it == tokens.end() || it->second.done) co_return conn->close();
    Pairing& pairing = it->second;
    if (!pairing.waiting) {
      pairing.waiting = conn;
      pairing.waiting_index = index;
      co_return;
    }
    auto peer = std::move(pairing.waiting);
    const std::size_t peer_index = pairing.waiting_index;
    pairing.done = true;
    note([&](Seen& s) { ++s.pairs; });
    asio::co_spawn(io, pipe(conn, peer, index), asio::detached);
    asio::co_spawn(io, pipe(peer, conn, peer_index), asio::detached);
  }

  asio::awaitable<void> serve(tcp::socket socket, std::size_t port) {
    auto conn = std::make_shared<WsServerConnection>(std::move(socket), ctx);
    auto request = co_await conn->accept_request();
    if (!request) co_return conn->close();
    const std::string path = ws_request_path(*request);
    note([&](Seen& s) { s.paths.push_back(path); });
    if (path == "/v1/control") {
      if (!co_await conn->send_upgrade_response(*request, kNoGreeting)) co_return;
      co_await serve_control(conn, port);
    } else if (path == "/v1/relay") {
      co_await serve_data(conn, *request, port);
    } else {
      conn->close();
    }
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::size_t port) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      PortMode mode;
      {
        std::lock_guard lock(mutex);
        mode = port_modes[port];
      }
      note([&](Seen& s) { s.arrivals.push_back(port); });
      // A relay of interactive sessions holds no small write back for the peer's ACK.
      boost::system::error_code nodelay_error;
      socket.set_option(tcp::no_delay(true), nodelay_error);
      if (mode == PortMode::Refuse) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      if (mode == PortMode::Silent) {
        silent_sockets.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(io, serve(std::move(socket), port), asio::detached);
    }
  }

  // Runs `f` on the relay's thread and waits for it.
  template <class F>
  auto on_relay(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }
};

TestRelay::TestRelay(TestRelayOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  auto& st = *state_;
  if (st.options.ports == 0) st.options.ports = 1;
  if (st.options.nook_ids.empty()) st.options.nook_ids.push_back(123456789);
  st.pki = TestPki::generate({"localhost"}, {st.options.address});
  st.dir = std::make_unique<TempDir>();
  st.ca_file = st.dir->write("relay-ca.pem", st.pki.ca_cert_pem);
  st.ctx.use_certificate_chain(asio::buffer(st.pki.server_cert_pem));
  st.ctx.use_private_key(asio::buffer(st.pki.server_key_pem), ssl::context::pem);
  st.port_modes.assign(st.options.ports, PortMode::Serve);
  for (std::size_t i = 0; i < st.options.ports; ++i) {
    tcp::endpoint ep(asio::ip::make_address(st.options.address), 0);
    auto acceptor = std::make_unique<tcp::acceptor>(st.io);
    acceptor->open(ep.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(ep);
    acceptor->listen();
    ports_.push_back(acceptor->local_endpoint().port());
    asio::co_spawn(st.io, st.accept_loop(*acceptor, i), asio::detached);
    st.acceptors.push_back(std::move(acceptor));
  }
  st.ports = ports_;
  thread_ = std::thread([s = state_.get()] { s->io.run(); });
}

TestRelay::~TestRelay() {
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
  // Everything that holds sockets or channels of the context goes before the context.
  state_->hosts.clear();
  state_->tokens.clear();
  state_->silent_sockets.clear();
  state_->acceptors.clear();
}

const Identity& TestRelay::identity() const { return state_->identity; }

std::string TestRelay::fingerprint_hex() const { return state_->identity.device_id().to_hex(); }

std::string TestRelay::other_fingerprint_hex() const {
  return state_->other_identity.device_id().to_hex();
}

const TestPki& TestRelay::pki() const { return state_->pki; }

const std::filesystem::path& TestRelay::ca_file() const { return state_->ca_file; }

std::string TestRelay::relay_line() const {
  std::string line = transport::format_host_port(state_->options.address, ports_.front());
  for (std::size_t i = 1; i < ports_.size(); ++i) line += "," + std::to_string(ports_[i]);
  return line + "#" + fingerprint_hex();
}

transport::RelayConfig TestRelay::config(std::optional<transport::HostPort> proxy) const {
  auto spec = transport::parse_relay_spec(relay_line());
  auto tls = transport::build_tls_client_config({state_->ca_file});
  if (!spec || !tls) throw std::runtime_error("test relay: cannot build its configuration");
  return transport::build_relay_routes(*spec, *tls, std::move(proxy), false);
}

transport::RelayConfig TestRelay::port_config(std::size_t index) const {
  const std::string line = transport::format_host_port(state_->options.address, ports_.at(index)) +
                           "#" + fingerprint_hex();
  auto spec = transport::parse_relay_spec(line);
  auto tls = transport::build_tls_client_config({state_->ca_file});
  if (!spec || !tls) throw std::runtime_error("test relay: cannot build its configuration");
  return transport::build_relay_routes(*spec, *tls, std::nullopt, false);
}

void TestRelay::set_port_mode(std::size_t port, PortMode mode) {
  std::lock_guard lock(state_->mutex);
  state_->port_modes.at(port) = mode;
}

void TestRelay::set_behaviour(ControlBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->default_behaviour = std::move(behaviour);
}

void TestRelay::set_port_behaviour(std::size_t port, ControlBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->port_behaviours[port] = std::move(behaviour);
}

void TestRelay::script_next(ControlBehaviour behaviour) {
  std::lock_guard lock(state_->mutex);
  state_->scripted.push_back(std::move(behaviour));
}

void TestRelay::refuse_relay_route(std::size_t count, std::optional<std::size_t> port) {
  std::lock_guard lock(state_->mutex);
  state_->refuse_route = count;
  state_->refuse_port = port;
}

void TestRelay::drop_relay_route(std::size_t count, std::optional<std::size_t> port) {
  std::lock_guard lock(state_->mutex);
  state_->drop_route = count;
  state_->drop_port = port;
}

void TestRelay::set_offer_addresses(
    std::optional<std::vector<transport::wire::SocketAddress>> addresses) {
  std::lock_guard lock(state_->mutex);
  state_->offer_addresses = std::move(addresses);
}

void TestRelay::set_same_network(bool same) {
  std::lock_guard lock(state_->mutex);
  state_->options.same_network = same;
}

bool TestRelay::push_join(std::uint32_t nook_id, const JoinToken& token, DeviceId controller) {
  return state_->on_relay([this, nook_id, token, controller] {
    auto& st = *state_;
    for (auto& h : st.hosts) {
      if (h->open && h->nook_id == nook_id) {
        st.tokens.emplace(token, Pairing{});
        st.reply(h, RelayReply{rendezvous::relay::Join{token, controller}});
        return true;
      }
    }
    return false;
  });
}

void TestRelay::reset_hosts() {
  state_->on_relay([this] {
    for (auto& h : state_->hosts) {
      if (h->nook_id) state_->reset(h);
    }
  });
}

void TestRelay::refuse_hosts(std::string reason) {
  state_->on_relay([this, reason] {
    for (auto& h : state_->hosts) {
      if (h->nook_id) state_->reply(h, RelayReply{rendezvous::relay::Refused{reason}});
    }
  });
}

TestRelay::Seen TestRelay::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

bool TestRelay::wait_for(const std::function<bool(const Seen&)>& pred,
                         std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return pred(state_->seen); });
}

}  // namespace qfh::testing
