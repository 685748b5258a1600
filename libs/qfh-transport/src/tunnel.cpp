#include "qfh/transport/tunnel.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "qfh/base/sockets.hpp"
#include "qfh/base/text.hpp"
#include "qfh/base/utf8.hpp"
#include "qfh/transport/address_check.hpp"
#include "qfh/transport/framed.hpp"
#include "websocket.hpp"
#include "qfh/base/os_error.hpp"

namespace qfh::transport {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using base::Task;

namespace {

// ---------------------------------------------------------------- name resolution

std::expected<std::vector<tcp::endpoint>, IoError> resolve_blocking(const std::string& host,
                                                                    std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // Text that looks like an address is never sent to a name server.
  if (looks_numeric(host)) hints.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    std::error_code code = rc == EAI_SYSTEM
                               ? base::os_error()
                               : std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(IoError{code, "failed to look up " + host + ": " + gai_strerror(rc)});
  }
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, sizeof(sockaddr_in));
      out.push_back(ep);
    } else if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      tcp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, sizeof(sockaddr_in6));
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  return out;
}

// The lookup runs on the blocking pool; a caller that stops waiting leaves it to finish alone.
Task<std::expected<std::vector<tcp::endpoint>, IoError>> resolve(std::string host,
                                                                 std::uint16_t port) {
  bsys_error parse_error;
  auto literal = asio::ip::make_address(host, parse_error);
  if (!parse_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  // The C library would read "1.2", "010.0.0.1" or "12345678" as some other IPv4 address.
  if (auto fault = numeric_host_fault(host))
    co_return std::unexpected(
        IoError{std::make_error_code(std::errc::invalid_argument), std::move(*fault)});
  using Result = std::expected<std::vector<tcp::endpoint>, IoError>;
  using Channel = asio::experimental::concurrent_channel<void(bsys_error, Result)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  asio::post(base::Runtime::global().blocking_pool(), [channel, host, port] {
    channel->try_send(bsys_error{}, resolve_blocking(host, port));
  });
  auto [ec, result] = co_await channel->async_receive(use_tuple);
  if (ec) co_return std::unexpected(io_from(ec));
  co_return std::move(result);
}

// ---------------------------------------------------------------- small text helpers

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

using base::utf8_lossy;

}  // namespace

namespace {

// A refused relay certificate in words a person can act on: a name that does not match, or
// no trusted authority (naming the extra CA file, the usual fix for a private relay).
std::string certificate_refusal_text(long verify, const std::string& host,
                                     const TlsClientConfig& tls) {
  const std::string reason = X509_verify_cert_error_string(verify);
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the relay's certificate is not made out for " + host + " (" + reason + ")";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      if (const auto& file = tls.extra_ca_file())
        return "the relay's certificate is signed neither by an authority this computer trusts "
               "nor by the extra CA file " +
               file->string() + " (" + reason +
               "): check that this file holds the certificate of the authority that issued "
               "the relay's certificate";
      return "the relay's certificate is not signed by an authority this computer trusts (" +
             reason +
             "): for a relay with its own authority, name its CA certificate as the extra CA "
             "file in the network settings";
    default:
      return "the relay's certificate was refused: " + reason;
  }
}

}  // namespace

std::string ssl_error_text(const bsys_error& ec, SSL* ssl) {
  if (ec.category() == asio::error::get_ssl_category()) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    if (reason != nullptr) return reason;
  }
  if (ec == ssl::error::stream_truncated)
    return "the server closed the connection during the handshake";
  if (ec == asio::error::eof) return "the server closed the connection during the handshake";
  return ec.message();
}

// ---------------------------------------------------------------- connect_tcp

std::vector<tcp::endpoint> interleave_addresses(const std::vector<tcp::endpoint>& addrs) {
  std::vector<tcp::endpoint> v6, v4, out;
  for (const auto& a : addrs) (a.address().is_v6() ? v6 : v4).push_back(a);
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

Task<std::expected<tcp::socket, IoError>> connect_endpoints(std::vector<tcp::endpoint> addrs,
                                                            std::string host,
                                                            TunnelTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> order = interleave_addresses(addrs);
  using Channel = asio::experimental::concurrent_channel<void(bsys_error, std::size_t, bsys_error)>;
  auto results = std::make_shared<Channel>(ex, order.size() + 1);
  // Sockets still connecting when this returns are closed with the vector.
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  IoError failure{std::make_error_code(std::errc::no_such_file_or_directory),
                  host + " has no address"};
  std::size_t next = 0, in_flight = 0;
  auto start_next = [&] {
    std::size_t index = next++;
    sockets.push_back(std::make_unique<tcp::socket>(ex));
    ++in_flight;
    // A socket that cannot be made counts as that address's failed attempt.
    if (bsys_error open_ec = base::open_socket(*sockets.back(), order[index].protocol())) {
      results->try_send(bsys_error{}, index, open_ec);
      return;
    }
    sockets.back()->async_connect(order[index], [results, index](bsys_error ec) {
      results->try_send(bsys_error{}, index, ec);
    });
  };
  asio::steady_timer timer(ex);
  // Each pass starts an attempt or ends one; there are finitely many addresses.
  for (;;) {
    if (in_flight == 0) {
      if (next >= order.size()) co_return std::unexpected(failure);
      start_next();
    }
    std::size_t index = 0;
    bsys_error result;
    if (next < order.size()) {
      timer.expires_after(timings.connect_stagger);
      // Both branches are waited for: when the timer and a result finish in the same turn,
      // the result has already left the channel and must be used, not dropped with the loser.
      auto [finished, cec, i, r, tec] =
          co_await asio::experimental::make_parallel_group(results->async_receive(asio::deferred),
                                                           timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (cec) {
        if (finished[0] == 0) co_return std::unexpected(io_from(cec));
        if (tec) co_return std::unexpected(io_from(tec));
        start_next();
        continue;
      }
      index = i;
      result = r;
    } else {
      auto [cec, i, r] = co_await results->async_receive(use_tuple);
      if (cec) co_return std::unexpected(io_from(cec));
      index = i;
      result = r;
    }
    --in_flight;
    if (!result) co_return std::move(*sockets[index]);
    failure = io_from(result);
    if (next < order.size()) start_next();
  }
}

Task<std::expected<tcp::socket, IoError>> connect_tcp(std::string host, std::uint16_t port,
                                                      TunnelTimings timings) {
  auto addrs = co_await resolve(host, port);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await connect_endpoints(std::move(*addrs), std::move(host), timings);
}

// ---------------------------------------------------------------- open_tunnel

namespace {

TransportError tunnel_error(std::string text) { return TransportError::tunnel(std::move(text)); }

Task<std::expected<void, TransportError>> proxy_connect(tcp::socket& socket,
                                                        const std::string& target) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (wec) co_return std::unexpected(TransportError::io(io_from(wec)));
  constexpr std::size_t kMaxReply = 8192;
  std::string reply;
  reply.reserve(256);
  std::array<char, 512> chunk{};
  // Each pass appends at least one byte; past 8192 bytes the loop fails.
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec == asio::error::eof)
      co_return std::unexpected(tunnel_error("proxy closed the connection"));
    if (ec) co_return std::unexpected(TransportError::io(io_from(ec)));
    reply.append(chunk.data(), n);
    if (reply.size() >= 4) {
      std::size_t end = reply.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (end + 4 < reply.size())
          co_return std::unexpected(tunnel_error("proxy sent data before the tunnel was open"));
        std::string status(
            base::trim_ascii(utf8_lossy(std::string_view(reply).substr(0, reply.find('\n')))));
        std::string_view rest = status;
        std::string_view words[2];
        for (auto& w : words) {
          while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
          std::size_t e = 0;
          while (e < rest.size() && !is_space(rest[e])) ++e;
          w = rest.substr(0, e);
          rest.remove_prefix(e);
        }
        if (status.starts_with("HTTP/1.") && words[1] == "200")
          co_return std::expected<void, TransportError>{};
        co_return std::unexpected(tunnel_error("proxy refused the tunnel: " + status));
      }
    }
    if (reply.size() > kMaxReply)
      co_return std::unexpected(tunnel_error("proxy response too large"));
  }
}

Task<std::expected<TunnelStream, TransportError>> open_steps(HostPort target, std::string path,
                                                             TlsConfigPtr tls,
                                                             std::optional<HostPort> proxy,
                                                             TunnelTimings timings) {
  const std::string t = format_host_port(target);
  const HostPort first_hop = proxy ? *proxy : target;
  auto socket = co_await connect_tcp(first_hop.host, first_hop.port, timings);
  if (!socket) co_return std::unexpected(TransportError::io(socket.error()));
  if (proxy) {
    auto granted = co_await proxy_connect(*socket, t);
    if (!granted) co_return std::unexpected(granted.error());
  }
  bsys_error ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return std::unexpected(TransportError::io(io_from(ec)));
  limit_unsent(*socket);

  // TLS: SNI only for DNS names; the certificate must match the name or the address.
  bsys_error not_ip;
  asio::ip::make_address(target.host, not_ip);
  const bool is_ip = !not_ip;
  if (!is_ip && !valid_dns_name(target.host))
    co_return std::unexpected(
        tunnel_error("server name: invalid DNS name \"" + target.host + "\""));
  SSL* ssl = SSL_new(tls->native());
  if (ssl == nullptr) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = ERR_reason_error_string(e);
    co_return std::unexpected(tunnel_error(std::string("TLS handshake: ") +
                                           (reason ? reason : "cannot create a TLS session")));
  }
  auto impl = std::make_shared<TunnelStream::Impl>(std::move(*socket), tls, ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str()) == 1
                     : (SSL_set_tlsext_host_name(ssl, target.host.c_str()) == 1 &&
                        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0) == 1);
  if (!named) {
    ERR_clear_error();
    co_return std::unexpected(tunnel_error("TLS handshake: cannot set the server name"));
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  auto [hec] = co_await impl->stream.async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) {
    const long verify = SSL_get_verify_result(ssl);
    std::string text = verify != X509_V_OK ? certificate_refusal_text(verify, target.host, *tls)
                                           : "TLS handshake: " + ssl_error_text(hec, ssl);
    ERR_clear_error();
    co_return std::unexpected(tunnel_error(std::move(text)));
  }

  auto upgraded = co_await impl->upgrade(t, path);
  if (!upgraded) co_return std::unexpected(tunnel_error("WebSocket upgrade: " + upgraded.error()));
  co_return TunnelStream(std::move(impl));
}

}  // namespace

Task<std::expected<TunnelStream, TransportError>> open_tunnel(HostPort target, std::string path,
                                                              TlsConfigPtr tls,
                                                              std::optional<HostPort> proxy,
                                                              TunnelTimings timings) {
  auto deadline = timings.open_deadline;
  auto raced = co_await (
      open_steps(std::move(target), std::move(path), std::move(tls), std::move(proxy), timings) ||
      base::sleep_for(deadline));
  if (raced.index() == 1) co_return std::unexpected(TransportError::timeout());
  co_return std::move(std::get<0>(raced));
}

}  // namespace qfh::transport
