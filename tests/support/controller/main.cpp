// qfh-test-controller: the controller's end of a hosted session as a program, for tests that
// run the real app as the host.
//
//   qfh-test-controller --connect host:port --identity FILE
//
// FILE holds the controller's identity key (64 bytes); it is created when missing, so a second
// file is a second device. Asks for the screen, control and files, then speaks the session.
// Standard output, one JSON object per line, "event" first:
//   identity {id}          this device's id (32 hex digits), before connecting
//   granted {view, control, clipboard, files, audio, reboot}   the host's grant
//   refused                the host declined
//   chat {id, text}        a message of the host (acknowledged at once)
//   acknowledged {id}      the host acknowledged a message sent with "chat"
//   ended {reason}         the host's Bye reason, or the transport's text when it broke off
//   error {text}           connecting or the handshake failed
// Standard input, one command per line: "chat <text>", "quit". The program stays until "quit"
// or the end of its input, also after the session ended. Exit status 0, or 1 after an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include "controller_driver.hpp"
#include "qfh/base/json.hpp"
#include "qfh/transport/hostport.hpp"
#include "run_task.hpp"

namespace {

namespace asio = boost::asio;
using qfh::base::Json;
using qfh::transport::ChannelMessage;
using M = ChannelMessage;
using namespace std::chrono_literals;

std::mutex out_lock;

void print(Json line) {
  std::lock_guard lock(out_lock);
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

int usage(const std::string& why) {
  std::cerr << "qfh-test-controller: " << why << "\n"
            << "usage: qfh-test-controller --connect host:port --identity FILE\n";
  return 2;
}

// The stored identity, or a new one written to `file` (owner only) when there is none.
std::expected<qfh::transport::Identity, std::string> load_identity(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (in) {
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    auto identity = qfh::transport::Identity::from_bytes(bytes);
    if (!identity) return std::unexpected(file + ": " + identity.error().display());
    return std::move(*identity);
  }
  auto identity = qfh::transport::Identity::generate();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(file + ": cannot create the identity file");
  auto bytes = identity.to_bytes();
  const auto view = bytes.view();
  const bool written = ::write(fd, view.data(), view.size()) == static_cast<ssize_t>(view.size());
  ::close(fd);
  if (!written) return std::unexpected(file + ": cannot write the identity file");
  return identity;
}

// TCP to the host and the handshake; the socket belongs to the runtime, since the driver uses
// it from tasks of its own.
qfh::base::Task<std::expected<qfh::transport::SecureChannel, std::string>> connect(
    qfh::base::Executor ex, qfh::transport::HostPort where,
    const qfh::transport::Identity& identity) {
  boost::system::error_code ec;
  asio::ip::tcp::resolver resolver(ex);
  auto found = co_await resolver.async_resolve(where.host, std::to_string(where.port),
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected("cannot resolve " + where.host + ": " + ec.message());
  asio::ip::tcp::socket socket(ex);
  co_await asio::async_connect(socket, found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec)
    co_return std::unexpected("cannot connect to " + qfh::transport::format_host_port(where) +
                              ": " + ec.message());
  auto stream = qfh::transport::PathStream::tcp(std::move(socket));
  auto shake = qfh::transport::secure_handshake(std::move(stream), identity);
  auto bounded = qfh::base::with_timeout(std::move(shake), 20s);
  auto channel = co_await std::move(bounded);
  if (!channel) co_return std::unexpected(std::string("the handshake timed out"));
  if (!*channel) co_return std::unexpected("the handshake failed: " + channel->error().display());
  co_return std::move(**channel);
}

// Lines of the standard input, read on a thread of their own; none at its end. The thread
// holds the queue, so a line that comes after main returned finds it still there.
class Commands {
 public:
  Commands() : queue_(std::make_shared<Queue>()) {
    std::thread([q = queue_] {
      std::string line;
      while (std::getline(std::cin, line)) q->push(line);
      q->push(std::nullopt);
    }).detach();
  }
  // The next line (none: the input ended), or nothing when `limit` passed first.
  std::optional<std::optional<std::string>> next(std::chrono::milliseconds limit) {
    std::unique_lock lock(queue_->mutex);
    if (!queue_->ready.wait_for(lock, limit, [&] { return !queue_->lines.empty(); }))
      return std::nullopt;
    auto line = std::move(queue_->lines.front());
    queue_->lines.pop_front();
    return line;
  }

 private:
  struct Queue {
    void push(std::optional<std::string> line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
      ready.notify_one();
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::optional<std::string>> lines;
  };
  std::shared_ptr<Queue> queue_;
};

// Waits for "quit" or the end of the input.
void wait_for_quit(Commands& commands) {
  for (;;) {
    auto line = commands.next(1h);
    if (line && (!*line || **line == "quit")) return;
  }
}

Json grant_json(const qfh::transport::Permissions& p) {
  return Json{{"event", "granted"},       {"view", p.view_screen},    {"control", p.control_input},
              {"clipboard", p.clipboard}, {"files", p.file_transfer}, {"audio", p.audio},
              {"reboot", p.remote_reboot}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, identity_file;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--connect" && has_value)
      address = argv[++i];
    else if (arg == "--identity" && has_value)
      identity_file = argv[++i];
    else
      return usage("unknown or incomplete argument: " + arg);
  }
  if (address.empty() || identity_file.empty())
    return usage("--connect and --identity are required");
  auto where = qfh::transport::parse_host_port(address, 9000);
  if (!where) return usage(where.error().display());
  auto identity = load_identity(identity_file);
  if (!identity) return usage(identity.error());
  const auto me = identity->device_id();
  print(Json{{"event", "identity"}, {"id", me.to_hex()}});

  Commands commands;
  qfh::base::Runtime rt(2, 1);
  auto channel = qfh::testing::run_task(rt, connect(rt.executor(), *where, *identity), 60s);
  if (!channel) {
    print(Json{{"event", "error"}, {"text", channel.error()}});
    wait_for_quit(commands);
    return 1;
  }
  const auto host = channel->peer;
  qfh::testing::ControllerDriver driver(rt, std::move(*channel), host);

  // The host has up to a minute for the person there to answer.
  driver.send(
      M::ConsentRequest{me, qfh::transport::Permissions{true, true, false, true, false, false}});
  auto answer = driver.read(90s);
  const auto* message = answer ? std::get_if<ChannelMessage>(&answer->value) : nullptr;
  const auto* result = message ? std::get_if<M::ConsentResult>(&message->value) : nullptr;
  if (!result) {
    print(Json{{"event", "error"}, {"text", "no consent answer from the host"}});
    wait_for_quit(commands);
    return 1;
  }
  if (!result->granted) {
    print(Json{{"event", "refused"}});
    wait_for_quit(commands);
    return 0;
  }
  print(grant_json(*result->granted));

  driver.start_reading();
  driver.post(ChannelMessage{M::Hello::current(me)});
  std::uint32_t next_id = 0;
  std::size_t seen = 0;
  bool ended = false;
  auto last_keepalive = std::chrono::steady_clock::now();
  for (;;) {
    // The host's messages since the last turn.
    auto messages = driver.messages();
    for (; seen < messages.size(); ++seen) {
      const auto& m = messages[seen].value;
      if (const auto* chat = std::get_if<M::Chat>(&m)) {
        driver.post(ChannelMessage{M::ChatAck{chat->message_id}});
        print(Json{{"event", "chat"}, {"id", chat->message_id}, {"text", chat->text}});
      } else if (const auto* ack = std::get_if<M::ChatAck>(&m)) {
        print(Json{{"event", "acknowledged"}, {"id", ack->message_id}});
      } else if (const auto* bye = std::get_if<M::Bye>(&m); bye && !ended) {
        ended = true;
        print(Json{{"event", "ended"}, {"reason", bye->reason}});
      }
    }
    if (!ended) {
      if (auto broke = driver.ended()) {
        ended = true;
        print(Json{{"event", "ended"}, {"reason", broke->display()}});
      }
    }
    // The host ends a session that stays silent; anything the controller sends counts.
    if (!ended && std::chrono::steady_clock::now() - last_keepalive > 5s) {
      driver.post(ChannelMessage{M::Keepalive{}});
      last_keepalive = std::chrono::steady_clock::now();
    }
    auto line = commands.next(50ms);
    if (!line) continue;
    if (!*line || **line == "quit") break;
    const std::string& text = **line;
    if (text.starts_with("chat ") && !ended) {
      driver.post(ChannelMessage{M::Chat{++next_id, text.substr(5)}});
    } else if (!text.empty() && !text.starts_with("chat ")) {
      std::cerr << "qfh-test-controller: unknown command: " << text << "\n";
    }
  }
  driver.close();
  return 0;
}
