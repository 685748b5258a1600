#include "qfh/transport/address_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "qfh/transport/hostport.hpp"
#include "qfh/transport/tunnel.hpp"

namespace qfh::transport {
namespace {

namespace asio = boost::asio;
using base::Task;

// The entries a user types into a connect form; `fault` is what the form says, none when the
// entry goes on to the parser.
TEST(AddressFault, ConnectFormEntries) {
  using enum TargetForm;
  struct Case {
    std::string typed;
    TargetForm form;
    std::optional<std::string> fault;
  };
  const Case cases[] = {
      // Digits alone: a Nook ID with a digit missing, never the number form of an address.
      {"12345678", AddressOrNookId, "a Nook ID has nine digits"},
      {"1234567890", AddressOrNookId, "a Nook ID has nine digits"},
      {"123 456 78", AddressOrNookId, "a Nook ID has nine digits"},
      {"012345678", AddressOrNookId, "a Nook ID does not begin with 0"},
      {"123 456 789", AddressOrNookId, std::nullopt},
      {"123456789", AddressOrNookId, std::nullopt},
      {"12345678", Address, "12345678 is not an IPv4 address"},
      {"12345678:9000", AddressOrNookId, "12345678 is not an IPv4 address"},
      // Short, octal and hex forms of IPv4, and numbers out of range.
      {"1.2", Address, "1.2 is not an IPv4 address"},
      {"127.1:22", Address, "127.1 is not an IPv4 address"},
      {"0x7f.1", AddressOrNookId, "0x7f.1 is not an IPv4 address"},
      {"0x7f.0.0.1", Address, "0x7f.0.0.1 is not an IPv4 address"},
      {"0X7F000001", Address, "0X7F000001 is not an IPv4 address"},
      {"010.0.0.1", Address, "010.0.0.1 is not an IPv4 address"},
      {"256.1.1.1", AddressOrNookId, "256.1.1.1 is not an IPv4 address"},
      {"1.2.3.4.5", Address, "1.2.3.4.5 is not an IPv4 address"},
      {"1.2.3.4.", Address, "1.2.3.4. is not an IPv4 address"},
      {"1..2.3", Address, "1..2.3 is not an IPv4 address"},
      {"http://10.1:8080/", Address, "10.1 is not an IPv4 address"},
      // Addresses and names that go on.
      {"10.0.0.1", Address, std::nullopt},
      {"0.0.0.0:9000", Address, std::nullopt},
      {"255.255.255.255", Address, std::nullopt},
      {"192.168.1.20:9000", AddressOrNookId, std::nullopt},
      {"pc42", AddressOrNookId, std::nullopt},
      {"1e100.net", Address, std::nullopt},
      {"0xdead.beef", Address, std::nullopt},
      {"10.0.0.1.nip.io", Address, std::nullopt},
      {"fe80::", AddressOrNookId, std::nullopt},
      {"::1", Address, std::nullopt},
      {"2001:db8::8:1", Address, std::nullopt},
      {"[::1]:9000", AddressOrNookId, std::nullopt},
      {"[fe80::]", Address, std::nullopt},
      // The port rule stands beside them.
      {"pc42:", Address, "the port must be 1\u201365535"},
      {"[::1]:0", Address, "the port must be 1\u201365535"},
      {"10.0.0.1:70000", Address, "the port must be 1\u201365535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(address_fault(c.typed, c.form), c.fault);
  }
}

// What the connect forms then read: a bare IPv6 address is taken whole with the form's port.
TEST(AddressFault, BareIpv6IsBracketedAndParses) {
  struct Case {
    std::string typed;
    std::string bracketed;
    HostPort parsed;
  };
  const Case cases[] = {
      {" fe80:: ", "[fe80::]", {"fe80::", 9000}},
      {"::1", "[::1]", {"::1", 9000}},
      {"2001:db8::1", "[2001:db8::1]", {"2001:db8::1", 9000}},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]", {"::ffff:192.0.2.1", 9000}},
      {"[::1]:9001", "[::1]:9001", {"::1", 9001}},
      {"pc42:22", "pc42:22", {"pc42", 22}},
      {"10.0.0.1", "10.0.0.1", {"10.0.0.1", 9000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    const std::string bracketed = bracket_bare_ipv6(c.typed);
    EXPECT_EQ(bracketed, c.bracketed);
    EXPECT_EQ(address_fault(bracketed), std::nullopt);
    auto parsed = parse_host_port(bracketed, 9000);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, c.parsed);
  }
  EXPECT_EQ(bracket_bare_ipv6("host:1:2"), "host:1:2") << "not an address: left to the parser";
}

// The dialler itself: the old forms of 127.0.0.1 reach neither the listener there nor a name
// server (a lookup's failure would name it), while the written forms of loopback connect.
TEST(AddressFault, OnlyRealAddressesAreDialled) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  listener.non_blocking(true);
  const auto port = listener.local_endpoint().port();
  std::optional<asio::ip::tcp::acceptor> v6;
  boost::system::error_code v6_error;
  v6.emplace(io);
  v6->open(asio::ip::tcp::v6(), v6_error);
  if (!v6_error) v6->bind({asio::ip::make_address("::1"), port}, v6_error);
  if (!v6_error) v6->listen(16, v6_error);
  if (v6_error) v6.reset();  // no IPv6 loopback here: its case is left out

  const char* refused[] = {"127.1", "0x7f.0.0.1", "0177.0.0.1", "2130706433", "127.0.0.01"};
  std::vector<std::string> errors;
  bool loopback = false, loopback_v6 = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (const char* host : refused) {
          auto socket = co_await connect_tcp(host, port);
          errors.push_back(socket ? std::string("connected") : socket.error().display());
        }
        loopback = (co_await connect_tcp("127.0.0.1", port)).has_value();
        if (v6) loopback_v6 = (co_await connect_tcp("::1", port)).has_value();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();

  ASSERT_EQ(errors.size(), std::size(refused));
  for (std::size_t i = 0; i < errors.size(); ++i)
    EXPECT_EQ(errors[i], std::string(refused[i]) + " is not an IPv4 address");
  EXPECT_TRUE(loopback);
  if (v6) EXPECT_TRUE(loopback_v6);
  // Exactly the one IPv4 connect arrived.
  boost::system::error_code ec;
  auto first = listener.accept(ec);
  EXPECT_FALSE(ec) << ec.message();
  (void)listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace qfh::transport
