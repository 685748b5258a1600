#include <gtest/gtest.h>

#include "rfb_script_server.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::vnc {
namespace {

using namespace qfh::vnc::testing;

VncOptions opts(std::optional<std::string> password = std::nullopt, bool require = false,
                std::optional<std::string> tls_name = std::nullopt,
                std::optional<std::string> user = std::nullopt) {
  VncOptions o;
  o.password = std::move(password);
  o.require_encryption = require;
  o.tls_server_name = std::move(tls_name);
  o.user_name = std::move(user);
  return o;
}

TEST(RfbVersion, ParsesAndRefuses) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  for (const auto& c : std::vector<Case>{{"RFB 003.008\n", std::pair{3u, 8u}},
                                         {"RFB 003.889\n", std::pair{3u, 889u}},
                                         {"RFB 004.001\n", std::pair{4u, 1u}},
                                         {"RFB +03.007\n", std::pair{3u, 7u}},
                                         {"HTTP/1.1 200", std::nullopt},
                                         {"RFB 003-008\n", std::nullopt},
                                         {"RFB 003.0a8\n", std::nullopt},
                                         {"RFB 003.008 ", std::nullopt},
                                         {"RFB \xff\xfe.008\n", std::nullopt}}) {
    auto r = parse_rfb_version(text(c.text));
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().display(), "protocol: not an RFB server");
    }
  }
}

TEST(SecurityChoice, FollowsTheRulesInOrder) {
  struct Case {
    Bytes offered;
    VncOptions o;
    std::variant<int, std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({bytes({2, 1}), opts("pw"), 2});
  cases.push_back({bytes({2, 1}), opts(), 1});
  cases.push_back({bytes({2}), opts(), std::string("the server requires a password")});
  cases.push_back({bytes({19, 2}), opts(std::nullopt, false, "host"), 19});
  cases.push_back({bytes({19, 2}), opts("pw"), 2});
  cases.push_back({bytes({19, 2}), opts(), std::string("the server requires a password")});
  cases.push_back({bytes({30, 35}), opts(),
                   std::string("unsupported: security types [30, 35] (Apple authentication and "
                               "RealVNC's encryption are not supported)")});
  cases.push_back(
      {bytes({2, 1}), opts("pw", true, "host"),
       std::string("encryption is required, but the server offers security types [2, 1], none "
                   "encrypted in a way this app can verify (VeNCrypt with an X.509 certificate)")});
  for (const auto& c : cases) {
    auto r = choose_security_type(c.offered, c.o);
    if (auto* n = std::get_if<int>(&c.want)) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *n);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), std::get<std::string>(c.want));
    }
  }
}

TEST(VencryptChoice, OnlyCheckableSubtypesWithTls) {
  struct Case {
    std::vector<std::uint32_t> offered;
    VncOptions o;
    std::variant<std::uint32_t, std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({{262, 261}, opts("pw", false, "h", ""), 261u});
  cases.push_back({{262, 261}, opts("pw", false, "h", "me"), 262u});
  cases.push_back(
      {{262, 261}, opts(std::nullopt, false, "h"), std::string("the server requires a password")});
  cases.push_back(
      {{262}, opts("pw", false, "h"), std::string("the server requires a user name and password")});
  cases.push_back({{261, 260}, opts(std::nullopt, false, "h"), 260u});
  cases.push_back(
      {{257, 258, 259},
       opts("pw", true, "h"),
       std::string("encryption is required, but the server's VeNCrypt offers TLSNone, TLSVnc, "
                   "TLSPlain \u2014 no X.509 certificate, so it cannot be verified (give the "
                   "server a certificate, e.g. TigerVNC's X509Vnc, or connect through SSH)")});
  cases.push_back({{257, 258, 259},
                   opts("pw", false, "h"),
                   std::string("unsupported: VeNCrypt subtypes TLSNone, TLSVnc, TLSPlain")});
  cases.push_back({{261, 2, 1}, opts("pw"), 2u});  // no TLS name: X.509 never chosen
  cases.push_back({{2, 1}, opts(), 1u});
  cases.push_back({{2, 300}, opts(), std::string("the server requires a password")});
  cases.push_back({{300}, opts(), std::string("unsupported: VeNCrypt subtypes 300")});
  for (const auto& c : cases) {
    auto r = choose_vencrypt_subtype(c.offered, c.o);
    if (auto* n = std::get_if<std::uint32_t>(&c.want)) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(*r, *n);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().display(), std::get<std::string>(c.want));
    }
  }
}

TEST(VncAuth, DesResponseAndKeyRules) {
  Bytes challenge = bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  std::span<const std::uint8_t, 16> ch(challenge.data(), 16);
  auto r = vnc_auth_response("password", ch);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(base::to_hex(*r), "b866924125c8eebb9debc1db61c538e2");
  EXPECT_EQ(*vnc_auth_response("password-and-more", ch), *r);  // only 8 bytes count
  EXPECT_EQ(*vnc_auth_response("", ch), *vnc_auth_response(std::string(8, '\0'), ch));
  EXPECT_NE(*vnc_auth_response("passwore", ch), *r);
}

TEST(RfbTexts, Latin1MessagesAndErrors) {
  EXPECT_EQ(latin1_to_utf8(bytes({'c', 'a', 'f', 0xE9})), "caf\xC3\xA9");
  EXPECT_EQ(base::to_hex(set_encodings_message()),
            "02000008"
            "00000010"
            "00000005"
            "00000002"
            "00000001"
            "00000000"
            "ffffff11"
            "ffffff18"
            "ffffff21");
  EXPECT_EQ(base::to_hex(set_pixel_format_message()), "000000002018000100ff00ff00ff100800000000");
  EXPECT_EQ(base::to_hex(update_request_message(false, 1920, 1080)), "03000000000007800438");
  EXPECT_EQ(VncError::io("broken pipe").display(), "i/o: broken pipe");
  EXPECT_EQ(VncError::certificate_refused("x").display(), "the server certificate was refused: x");
  EXPECT_EQ(VncError::tls("alert").display(), "TLS: alert");
  EXPECT_EQ(VncError::timeout().display(), "the server did not complete the handshake in time");
  EXPECT_EQ(VncError::picture(media::MediaError::codec("bad")).display(),
            "picture: codec error: bad");
}

// One scripted exchange: the server's bytes and the exact bytes the client must answer.
struct Step {
  bool from_server;
  Bytes data;
  bool any = false;
};
Step srv(Bytes b) { return {true, std::move(b)}; }
Step cli(Bytes b) { return {false, std::move(b)}; }
Step any_reply(std::size_t n) { return {false, Bytes(n, 0), true}; }  // the DES answer

Bytes server_init(std::uint32_t w, std::uint32_t h, const Bytes& name) {
  return u16(w) + u16(h) + Bytes(16, 0) + rfb_string(name);
}

struct Exchange {
  std::expected<VncHandshake, VncError> result;
  Bytes extra;  // bytes the client sent beyond the script
  bool script_ok = true;
  std::string mismatch;
};

Exchange run_script(const std::vector<Step>& steps, VncOptions options) {
  base::Runtime rt(1, 1);
  FakeServer server(rt.context());
  Exchange out{std::unexpected(VncError::protocol("not run"))};
  std::thread peer([&] {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].from_server) {
        server.send(steps[i].data);
      } else {
        auto got = server.receive(steps[i].data.size());
        if (steps[i].any ? got.size() != steps[i].data.size() : got != steps[i].data) {
          out.script_ok = false;
          out.mismatch = "step " + std::to_string(i) + ": got " + base::to_hex(got);
          break;
        }
      }
    }
    out.extra = server.drain(200);
    server.close();  // a client still waiting for bytes sees the end
  });
  out.result = run(rt, rfb_handshake(server.take_client(), std::move(options)));
  auto keep = std::move(out.result);
  if (keep) keep->stream.reset();  // the peer's drain ends when the client closes
  peer.join();
  out.result = std::move(keep);
  return out;
}

const Bytes kV38 = text("RFB 003.008\n");
const Bytes kV37 = text("RFB 003.007\n");
const Bytes kV33 = text("RFB 003.003\n");

TEST(RfbHandshake, SucceedsWithEachVersionAndPlainType) {
  struct Case {
    std::string server_version;
    Bytes reply;
    std::vector<Step> security;
    std::uint32_t minor;
    VncLogin login;
    bool tls_name = false;
  };
  Bytes challenge(16, 7);
  Bytes response = [&] {
    auto r = vnc_auth_response("secret", std::span<const std::uint8_t, 16>(challenge.data(), 16));
    return Bytes(r->begin(), r->end());
  }();
  std::vector<Case> cases = {
      {"RFB 003.008\n",
       kV38,
       {srv(bytes({1, 1})), cli(bytes({1})), srv(u32(0))},
       8,
       VncLogin::None},
      {"RFB 003.889\n",
       kV38,
       {srv(bytes({1, 1})), cli(bytes({1})), srv(u32(0))},
       8,
       VncLogin::None},
      {"RFB 004.001\n",
       kV38,
       {srv(bytes({1, 1})), cli(bytes({1})), srv(u32(0))},
       8,
       VncLogin::None},
      {"RFB 003.007\n", kV37, {srv(bytes({1, 1})), cli(bytes({1}))}, 7, VncLogin::None},
      {"RFB 003.005\n", kV33, {srv(u32(1))}, 3, VncLogin::None},
      {"RFB 003.006\n",
       kV33,
       {srv(u32(2)), srv(challenge), cli(response), srv(u32(0))},
       3,
       VncLogin::VncPassword},
      {"RFB 003.008\n",
       kV38,
       {srv(bytes({2, 1, 2})), cli(bytes({2})), srv(challenge), cli(response), srv(u32(0))},
       8,
       VncLogin::VncPassword},
      // VeNCrypt offering no X.509 sub-type: its plain VncAuth, since encryption is not required.
      {"RFB 003.008\n",
       kV38,
       {srv(bytes({1, 19})), cli(bytes({19})), srv(bytes({0, 2})), cli(bytes({0, 2})),
        srv(bytes({0})), srv(bytes({2}) + u32(1) + u32(2)), cli(u32(2)), srv(challenge),
        cli(response), srv(u32(0))},
       8,
       VncLogin::VncPassword,
       true},
  };
  for (const auto& c : cases) {
    std::vector<Step> steps{srv(text(c.server_version)), cli(c.reply)};
    steps.insert(steps.end(), c.security.begin(), c.security.end());
    steps.push_back(cli(bytes({1})));
    steps.push_back(srv(server_init(640, 480, bytes({'d', 0xE9, 's', 'k'}))));
    auto o =
        opts(c.login == VncLogin::VncPassword ? std::optional<std::string>("secret") : std::nullopt,
             false, c.tls_name ? std::optional<std::string>("host") : std::nullopt);
    auto ex = run_script(steps, std::move(o));
    EXPECT_TRUE(ex.script_ok) << c.server_version << ex.mismatch;
    ASSERT_TRUE(ex.result.has_value()) << c.server_version << ": " << ex.result.error().display();
    EXPECT_EQ(ex.result->version_minor, c.minor);
    EXPECT_EQ(ex.result->width, 640u);
    EXPECT_EQ(ex.result->height, 480u);
    EXPECT_EQ(ex.result->desktop_name, "d\xC3\xA9sk");
    EXPECT_EQ(ex.result->security.login, c.login);
    EXPECT_FALSE(ex.result->security.tls.has_value());
    EXPECT_TRUE(ex.extra.empty());
  }
}

TEST(RfbHandshake, EndsWithTheExactError) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    VncOptions o;
    std::string error;
  };
  Bytes challenge(16, 1);
  std::vector<Case> cases;
  cases.push_back({"old version",
                   {srv(text("RFB 002.000\n"))},
                   opts(),
                   "unsupported: RFB protocol version 2.0"});
  cases.push_back(
      {"web server", {srv(text("HTTP/1.1 400"))}, opts(), "protocol: not an RFB server"});
  cases.push_back(
      {"refused 3.8",
       {srv(kV38), cli(kV38), srv(bytes({0}) + rfb_string(text("too many connections")))},
       opts(),
       "the server refused the connection: too many connections"});
  cases.push_back({"refused 3.3 beats the rule",
                   {srv(kV33), cli(kV33), srv(u32(0) + rfb_string(text("no")))},
                   opts(std::nullopt, true, "h"),
                   "the server refused the connection: no"});
  cases.push_back({"3.3 with encryption required",
                   {srv(kV33), cli(kV33), srv(u32(1))},
                   opts("pw", true, "h"),
                   "encryption is required, but the server speaks RFB 3.3, which has no encrypted "
                   "security types"});
  cases.push_back({"3.3 other type",
                   {srv(kV33), cli(kV33), srv(u32(16))},
                   opts(),
                   "unsupported: security type 16"});
  cases.push_back({"password missing",
                   {srv(kV38), cli(kV38), srv(bytes({1, 2}))},
                   opts(),
                   "the server requires a password"});
  cases.push_back({"3.8 reason",
                   {srv(kV38), cli(kV38), srv(bytes({1, 2})), cli(bytes({2})), srv(challenge),
                    any_reply(16), srv(u32(1) + rfb_string(text("wrong password")))},
                   opts("pw"),
                   "authentication failed: wrong password"});
  cases.push_back({"3.7 no reason",
                   {srv(kV37), cli(kV37), srv(bytes({1, 2})), cli(bytes({2})), srv(challenge),
                    any_reply(16), srv(u32(1))},
                   opts("pw"),
                   "authentication failed: the server rejected the password"});
  cases.push_back({"too many",
                   {srv(kV38), cli(kV38), srv(bytes({1, 2})), cli(bytes({2})), srv(challenge),
                    any_reply(16), srv(u32(2))},
                   opts("pw"),
                   "authentication failed: too many failed attempts"});
  cases.push_back({"odd result",
                   {srv(kV38), cli(kV38), srv(bytes({1, 1})), cli(bytes({1})), srv(u32(7))},
                   opts(),
                   "protocol: security result 7"});
  cases.push_back({"long reason",
                   {srv(kV38), cli(kV38), srv(bytes({0}) + u32(1048577))},
                   opts(),
                   "protocol: string too long"});
  cases.push_back(
      {"vencrypt 0.1",
       {srv(kV38), cli(kV38), srv(bytes({1, 19})), cli(bytes({19})), srv(bytes({0, 1}))},
       opts(std::nullopt, false, "h"),
       "unsupported: VeNCrypt 0.1"});
  cases.push_back({"vencrypt 0.3 refused",
                   {srv(kV38), cli(kV38), srv(bytes({1, 19})), cli(bytes({19})), srv(bytes({0, 3})),
                    cli(bytes({0, 2})), srv(bytes({1}))},
                   opts(std::nullopt, false, "h"),
                   "the server refused the connection: the server does not accept VeNCrypt 0.2"});
  cases.push_back({"no TLS go-ahead",
                   {srv(kV38), cli(kV38), srv(bytes({1, 19})), cli(bytes({19})), srv(bytes({0, 2})),
                    cli(bytes({0, 2})), srv(bytes({0})), srv(bytes({1}) + u32(260)), cli(u32(260)),
                    srv(bytes({0}))},
                   opts(std::nullopt, true, "h"),
                   "the server refused the connection: the server could not start TLS"});
  cases.push_back({"anonymous TLS only",
                   {srv(kV38), cli(kV38), srv(bytes({1, 19})), cli(bytes({19})), srv(bytes({0, 2})),
                    cli(bytes({0, 2})), srv(bytes({0})), srv(bytes({2}) + u32(258) + u32(2))},
                   opts("pw", true, "h"),
                   "encryption is required, but the server's VeNCrypt offers TLSVnc, VncAuth "
                   "\u2014 no X.509 certificate, so it cannot be verified (give the server a "
                   "certificate, e.g. TigerVNC's X509Vnc, or connect through SSH)"});
  cases.push_back({"empty framebuffer",
                   {srv(kV38), cli(kV38), srv(bytes({1, 1})), cli(bytes({1})), srv(u32(0)),
                    cli(bytes({1})), srv(server_init(0, 480, text("x")))},
                   opts(),
                   "protocol: the server reports an empty framebuffer"});
  cases.push_back({"cut short",
                   {srv(kV38), cli(kV38), srv(bytes({3, 1}))},
                   opts(),
                   "i/o: the server closed the connection"});
  for (auto& c : cases) {
    auto ex = run_script(c.steps, std::move(c.o));
    EXPECT_TRUE(ex.script_ok) << c.name << ex.mismatch;
    ASSERT_FALSE(ex.result.has_value()) << c.name;
    EXPECT_EQ(ex.result.error().display(), c.error) << c.name;
    EXPECT_TRUE(ex.extra.empty()) << c.name << ": the client sent " << base::to_hex(ex.extra);
  }
}

TEST(VncConnect, SilentServerTimesOut) {
  base::Runtime rt(1, 1);
  FakeServer server(rt.context());
  VncTimings t;
  t.handshake = std::chrono::milliseconds(200);
  auto r = run(rt, connect_vnc_over_stream(server.take_client(), opts(), t));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "the server did not complete the handshake in time");
}

}  // namespace
}  // namespace qfh::vnc
