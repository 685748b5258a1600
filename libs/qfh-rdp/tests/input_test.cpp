// The pure parts: input mapping, the input-state rules, user names and error texts.
#include <gtest/gtest.h>

#include <freerdp/error.h>

#include "qfh/rdp/client.hpp"
#include "qfh/rdp/input.hpp"

namespace qfh::rdp {
namespace {

using transport::InputEvent;
namespace in = transport::input;

TEST(RdpInput, OperationsOfEachEventKind) {
  struct Case {
    const char* name;
    InputEvent event;
    std::uint16_t w, h;
    std::vector<InputOperation> want;
  };
  const auto button7 = static_cast<in::Button>(7);
  const std::vector<Case> cases = {
      {"move clamped low and high",
       in::MouseMove{-5, 20000},
       1920,
       1080,
       {op::PointerMove{0, 1079}}},
      {"move inside", in::MouseMove{10, 20}, 1920, 1080, {op::PointerMove{10, 20}}},
      {"move on a zero desktop", in::MouseMove{10, 20}, 0, 0, {op::PointerMove{0, 0}}},
      {"button 1 is right",
       in::MouseButton{in::Button::Right, true},
       800,
       600,
       {op::ButtonPressed{MouseButton::Right}}},
      {"button 2 is middle",
       in::MouseButton{in::Button::Middle, false},
       800,
       600,
       {op::ButtonReleased{MouseButton::Middle}}},
      {"button 7 is left",
       in::MouseButton{button7, true},
       800,
       600,
       {op::ButtonPressed{MouseButton::Left}}},
      {"wheel down one", in::Wheel{0, -1}, 800, 600, {op::WheelRotation{true, -120}}},
      {"wheel vertical then horizontal",
       in::Wheel{3, 1},
       800,
       600,
       {op::WheelRotation{true, 120}, op::WheelRotation{false, 360}}},
      {"wheel clamped", in::Wheel{0, 300}, 800, 600, {op::WheelRotation{true, 32767}}},
      {"wheel clamped negative", in::Wheel{-300, 0}, 800, 600, {op::WheelRotation{false, -32767}}},
      {"no wheel", in::Wheel{0, 0}, 800, 600, {}},
      {"digit 1", in::Key{0x31, true}, 800, 600, {op::KeyPressed{0x02, false}}},
      {"F1", in::Key{0x70, false}, 800, 600, {op::KeyReleased{0x3B, false}}},
      {"Delete is extended", in::Key{0x2E, true}, 800, 600, {op::KeyPressed{0x53, true}}},
      {"F13 has no mapping", in::Key{0x7C, true}, 800, 600, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rdp_input_operations(c.event, c.w, c.h), c.want) << c.name;
}

TEST(RdpInput, ScancodeOfEachClass) {
  struct Case {
    std::uint32_t vk;
    std::optional<Scancode> want;
  };
  const std::vector<Case> cases = {
      {0x30, Scancode{0x0B, false}},  // 0
      {0x39, Scancode{0x0A, false}},  // 9
      {0x41, Scancode{0x1E, false}},  // A
      {0x5A, Scancode{0x2C, false}},  // Z
      {0x4D, Scancode{0x32, false}},  // M
      {0x61, Scancode{0x4F, false}},  // keypad 1
      {0x69, Scancode{0x49, false}},  // keypad 9
      {0x79, Scancode{0x44, false}},  // F10
      {0x7A, Scancode{0x57, false}},  // F11
      {0x7B, Scancode{0x58, false}},  // F12
      {0x25, Scancode{0x4B, true}},   // left arrow
      {0xA3, Scancode{0x1D, true}},   // right Control
      {0xA1, Scancode{0x36, false}},  // right Shift
      {0x6F, Scancode{0x35, true}},   // keypad divide
      {0xE2, Scancode{0x56, false}},  // 102nd key
      {0x0C, std::nullopt},           // Clear
      {0x7C, std::nullopt},           // F13
      {0xAD, std::nullopt},           // volume mute
  };
  for (const auto& c : cases) EXPECT_EQ(rdp_scancode(c.vk), c.want) << std::hex << c.vk;
}

TEST(RdpInput, StateSendsOnlyChanges) {
  InputState s;
  // A release of a button that is up, a press twice, a move to the same place.
  EXPECT_TRUE(s.apply(op::ButtonReleased{MouseButton::Left}, true).empty());
  EXPECT_EQ(s.apply(op::PointerMove{5, 6}, true),
            (std::vector<InputPdu>{PointerEvent{0x0800, 5, 6}}));
  EXPECT_TRUE(s.apply(op::PointerMove{5, 6}, true).empty());
  EXPECT_EQ(s.apply(op::ButtonPressed{MouseButton::Left}, true),
            (std::vector<InputPdu>{PointerEvent{0x9000, 5, 6}}));
  EXPECT_TRUE(s.apply(op::ButtonPressed{MouseButton::Left}, true).empty());
  EXPECT_EQ(s.apply(op::ButtonReleased{MouseButton::Left}, true),
            (std::vector<InputPdu>{PointerEvent{0x1000, 5, 6}}));
  EXPECT_EQ(s.apply(op::ButtonPressed{MouseButton::Right}, true),
            (std::vector<InputPdu>{PointerEvent{0xA000, 5, 6}}));
  // Keys: a press always (auto-repeat), a release only for a held key, once.
  const std::vector<InputPdu> press{KeyEvent{true, {0x1E, false}}};
  EXPECT_EQ(s.apply(op::KeyPressed{0x1E, false}, true), press);
  EXPECT_EQ(s.apply(op::KeyPressed{0x1E, false}, true), press);
  EXPECT_EQ(s.apply(op::KeyReleased{0x1E, false}, true),
            (std::vector<InputPdu>{KeyEvent{false, {0x1E, false}}}));
  EXPECT_TRUE(s.apply(op::KeyReleased{0x1E, false}, true).empty());
  EXPECT_TRUE(
      s.apply(op::KeyReleased{0x1E, true}, true).empty());  // the extended key is another key
}

TEST(RdpInput, WheelGoesInStepsOfAtMost120) {
  struct Case {
    op::WheelRotation rotation;
    bool horizontal_wheel;
    std::vector<std::uint16_t> flags;
  };
  const std::vector<Case> cases = {
      {{true, 360}, true, {0x0278, 0x0278, 0x0278}},
      {{true, -120}, true, {0x0388}},  // 9-bit two's complement: the sign is 0x100
      {{true, 130}, true, {0x0278, 0x020A}},
      {{false, 240}, true, {0x0478, 0x0478}},
      {{false, 240}, false, {}},  // a server without horizontal wheels gets nothing
  };
  for (const auto& c : cases) {
    InputState s;
    auto got = s.apply(c.rotation, c.horizontal_wheel);
    std::vector<std::uint16_t> flags;
    for (auto& pdu : got) flags.push_back(std::get<PointerEvent>(pdu).flags);
    EXPECT_EQ(flags, c.flags) << c.rotation.units;
  }
  // The clamped total of 300 notches: 273 steps of 120 and one of 7, all downward in sign.
  InputState s;
  auto big = s.apply(op::WheelRotation{true, -32767}, true);
  ASSERT_EQ(big.size(), 274u);
  int sum = 0;
  for (auto& pdu : big) {
    const auto f = std::get<PointerEvent>(pdu).flags;
    ASSERT_TRUE(f & 0x0100);
    sum += static_cast<int>(f & 0x01FF) - 0x200;
  }
  EXPECT_EQ(sum, -32767);
}

TEST(RdpUser, SplitsAtTheFirstBackslashOnly) {
  struct Case {
    const char* in;
    std::string user;
    std::optional<std::string> domain;
  };
  const std::vector<Case> cases = {
      {"CORP\\bob", "bob", "CORP"},     {"bob@corp.example", "bob@corp.example", std::nullopt},
      {"\\bob", "\\bob", std::nullopt}, {"CORP\\", "CORP\\", std::nullopt},
      {"A\\b\\c", "b\\c", "A"},         {"alice", "alice", std::nullopt},
  };
  for (const auto& c : cases) {
    auto [user, domain] = split_rdp_user(c.in);
    EXPECT_EQ(user, c.user) << c.in;
    EXPECT_EQ(domain, c.domain) << c.in;
  }
}

TEST(RdpErrors, FormatErrorChain) {
  const std::vector<std::pair<std::uint32_t, std::string>> codes = {
      {1, "server requires Enhanced RDP Security with TLS or CredSSP"},
      {2, "server only supports Standard RDP Security"},
      {3, "server lacks valid authentication certificate"},
      {4, "inconsistent security protocol flags"},
      {5, "server requires Enhanced RDP Security with CredSSP"},
      {6, "server requires Enhanced RDP Security with TLS and client certificate"},
      {7, "server requires Enhanced RDP Security with Microsoft Entra authentication"},
      {0x1234abcd, "unknown negotiation failure (code: 0x1234abcd)"},
  };
  for (const auto& [code, text] : codes) {
    ConnectorError e;
    e.kind = ConnectorError::Kind::Negotiation;
    e.negotiation_code = code;
    e.context = "ignored";
    e.causes = {"ignored too"};
    const RdpError got = format_error_chain(e);
    EXPECT_EQ(got.kind, RdpError::Kind::Refused);
    EXPECT_EQ(got.display(), "the server refused the connection: " + text);
  }
  for (std::uint32_t login :
       {FREERDP_ERROR_AUTHENTICATION_FAILED, FREERDP_ERROR_CONNECT_LOGON_FAILURE,
        FREERDP_ERROR_CONNECT_WRONG_PASSWORD, FREERDP_ERROR_CONNECT_ACCESS_DENIED,
        FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT, FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED,
        FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED}) {
    const RdpError got =
        format_error_chain(connector_error(login, std::string("the server closed the connection")));
    EXPECT_EQ(got.kind, RdpError::Kind::LoginFailed) << std::hex << login;
    EXPECT_TRUE(got.display().starts_with("login failed: [")) << got.display();
    EXPECT_TRUE(got.display().ends_with(", caused by: the server closed the connection"))
        << got.display();
  }
  const RdpError other =
      format_error_chain(connector_error(FREERDP_ERROR_TLS_CONNECT_FAILED, std::nullopt));
  EXPECT_EQ(other.kind, RdpError::Kind::Protocol);
  EXPECT_EQ(other.display().find(", caused by"), std::string::npos);
  EXPECT_EQ(format_error_chain(refuse_kerberos()).display(),
            "protocol: [Kerberos] reason: Kerberos is not supported; use a local or NTLM account");
}

TEST(RdpErrors, DisplayTexts) {
  using K = RdpError::Kind;
  const std::vector<std::pair<RdpError, std::string>> cases = {
      {{K::Io, "x"}, "i/o: x"},
      {{K::Tls, "x"}, "TLS: x"},
      {{K::CertificateRefused, "x"}, "the server certificate was refused: x"},
      {{K::Refused, "x"}, "the server refused the connection: x"},
      {{K::LoginFailed, "x"}, "login failed: x"},
      {{K::Protocol, "x"}, "protocol: x"},
      {{K::NotSupported, "x"}, "not supported: x"},
      {{K::Timeout, ""}, "the server did not complete the connection in time"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.display(), text);
}

TEST(RdpPassword, WipesTheWholeBuffer) {
  std::string text(100, 'p');
  text.resize(10);  // the capacity still holds the old bytes
  const std::size_t capacity = text.capacity();
  const char* data = text.data();
  wipe_whole(text);
  EXPECT_TRUE(text.empty());
  for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(data[i], 0) << i;
}

}  // namespace
}  // namespace qfh::rdp
