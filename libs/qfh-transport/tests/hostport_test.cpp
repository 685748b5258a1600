#include "qfh/transport/hostport.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qfh::transport {
namespace {

TEST(HostPortTest, ParseTable) {
  const std::string name253 = std::string(249, 'a') + ".com";
  const std::string name254 = std::string(250, 'a') + ".com";
  struct Case {
    std::string text;
    std::uint16_t default_port;
    std::optional<HostPort> expected;
  };
  const Case cases[] = {
      {"example.com", 443, HostPort{"example.com", 443}},
      {"Relay.Example.COM:8443", 443, HostPort{"Relay.Example.COM", 8443}},
      {"192.168.1.5:9000", 9000, HostPort{"192.168.1.5", 9000}},
      {"999.1.2.3", 22, HostPort{"999.1.2.3", 22}},
      {"http://proxy.local:3128/", 8080, HostPort{"proxy.local", 3128}},
      {"http://proxy.local", 8080, HostPort{"proxy.local", 8080}},
      {"HTTP://proxy.local:3128/", 8080, std::nullopt},
      {"https://proxy.local:3128/", 8080, std::nullopt},
      {"proxy.local//", 8080, std::nullopt},
      {"[2001:db8::1]", 5900, HostPort{"2001:db8::1", 5900}},
      {"[2001:db8::1]:8080", 5900, HostPort{"2001:db8::1", 8080}},
      {"[::ffff:192.0.2.1]:22", 5900, HostPort{"::ffff:192.0.2.1", 22}},
      {"[::1]/", 80, HostPort{"::1", 80}},
      {"[2001:db8::1]x", 5900, std::nullopt},
      {"[2001:db8::1]:", 5900, std::nullopt},
      {"[2001:db8::1", 5900, std::nullopt},
      {"[fe80::1%eth0]:22", 22, std::nullopt},
      {"[not-v6]:22", 22, std::nullopt},
      {"2001:db8::1", 5900, std::nullopt},
      {"host:", 22, std::nullopt},
      {":22", 22, std::nullopt},
      {"host:0", 22, std::nullopt},
      {"host", 0, std::nullopt},
      {"host:65535", 22, HostPort{"host", 65535}},
      {"host:65536", 22, std::nullopt},
      {"host:99999999999999999999", 22, std::nullopt},
      {"host:+8080", 22, HostPort{"host", 8080}},
      {"host:+", 22, std::nullopt},
      {"host:-", 22, std::nullopt},
      {"host:-1", 22, std::nullopt},
      {"host:80a", 22, std::nullopt},
      {"  \t host:80 \n", 22, HostPort{"host", 80}},
      {"\u3000host\u00a0", 22, HostPort{"host", 22}},
      {"ho st:80", 22, std::nullopt},
      {"my_host", 22, std::nullopt},
      {"user@host:22", 22, std::nullopt},
      {"host/path", 22, std::nullopt},
      {"", 22, std::nullopt},
      {"   ", 22, std::nullopt},
      {"/", 22, std::nullopt},
      {name253, 1, HostPort{name253, 1}},
      {name254, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_host_port(c.text, c.default_port);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().display();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " -> " << got->host << " " << got->port;
      EXPECT_EQ(got.error().kind, TransportError::Kind::Tunnel);
      EXPECT_EQ(got.error().display(), "tunnel: invalid address: " + c.text);
    }
  }
}

TEST(HostPortTest, FailureEchoesUntrimmedInput) {
  auto got = parse_host_port("  bad host  ", 80);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "invalid address:   bad host  ");
}

TEST(HostPortTest, FormatAndRoundTrip) {
  struct Case {
    HostPort hp;
    std::string text;
  };
  const Case cases[] = {
      {{"example.com", 443}, "example.com:443"},
      {{"10.0.0.1", 9000}, "10.0.0.1:9000"},
      {{"2001:db8::1", 8080}, "[2001:db8::1]:8080"},
      {{"::1", 1}, "[::1]:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_host_port(c.hp), c.text);
    EXPECT_EQ(format_host_port(c.hp.host, c.hp.port), c.text);
    auto back = parse_host_port(c.text, 7);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.hp);
  }
}

}  // namespace
}  // namespace qfh::transport
