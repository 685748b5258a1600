#include "qfh/admission/ids.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qfh::admission {
namespace {

using qfh::transport::IoError;
using qfh::transport::SecureChannelError;
using qfh::transport::TransportError;

TEST(SessionIdsTest, SessionIdAndRole) {
  auto a = SessionId::random();
  auto b = SessionId::random();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.to_hex().size(), 32u);
  EXPECT_EQ(a.debug(), "SessionId(" + a.to_hex() + ")");
  EXPECT_EQ(role_text(Role::Host), "Host");
  EXPECT_EQ(role_text(Role::Controller), "Controller");
  EXPECT_EQ(static_cast<int>(Role::Controller), 1);
}

TEST(SessionIdsTest, PermissionsJson) {
  Permissions p;
  p.view_screen = true;
  p.file_transfer = true;
  auto json = permissions_to_json(p);
  EXPECT_EQ(json.dump(),
            R"({"view_screen":true,"control_input":false,"clipboard":false,"file_transfer":true,)"
            R"("audio":false,"remote_reboot":false})");
  EXPECT_EQ(permissions_from_json(json), p);
  json["audio"] = 1;
  EXPECT_FALSE(permissions_from_json(json));
  json.erase("audio");
  EXPECT_FALSE(permissions_from_json(json));
}

TEST(SessionErrorTest, DisplayTexts) {
  const std::string a(32, 'a'), b(32, 'b');
  struct Case {
    SessionError error;
    std::string text;
  };
  const Case cases[] = {
      {TransportError::timeout(), "timed out waiting for the peer"},
      {TransportError(SecureChannelError::password_rejected()), "the password was not accepted"},
      {TransportError::tunnel("x"), "tunnel: x"},
      {SessionError::media("x264 failed"), "x264 failed"},
      {SessionError::audit("log broken"), "log broken"},
      {SessionError::file("disk full"), "disk full"},
      {SessionError::invalid(InvalidKind::PermissionDenied, ""), "permission denied: "},
      {SessionError::invalid(InvalidKind::PermissionDenied, "host declined the connection"),
       "permission denied: host declined the connection"},
      {SessionError::invalid(InvalidKind::InvalidState, "session is not active"),
       "invalid session state: session is not active"},
      {SessionError::invalid(InvalidKind::InvalidIdentifier, "zz"), "invalid identifier: zz"},
      {SessionError::invalid(InvalidKind::InvalidConfiguration, "bad"),
       "invalid configuration: bad"},
      {SessionError::unexpected_packet(), "unexpected packet from peer"},
      {SessionError::device_id_mismatch(),
       "peer claimed a device id that does not match its authenticated key"},
      {SessionError::timeout(), "timed out waiting for the peer"},
      {SessionError::file_refused("no room"), "host refused the file: no room"},
      {SessionError::host_file_failed("gone"), "file transfer failed on the host: gone"},
      {SessionError::host_ended("bye"), "the host ended the session: bye"},
      {SessionError::host_key_changed(a, b), "HOST KEY CHANGED: expected device " + a +
                                                 ", but the host presented " + b +
                                                 ". Nothing was sent. If the host was reinstalled, "
                                                 "verify its device id and forget the pin."},
      {SessionError::io(IoError::other(SecureChannelError::handshake_incomplete().display())),
       "io error: handshake is not finished"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text) << c.error.debug();
}

TEST(SessionErrorTest, DebugForms) {
  EXPECT_EQ(SessionError(TransportError::closed()).debug(), "Transport(Closed)");
  EXPECT_EQ(SessionError::invalid(InvalidKind::InvalidState, "x").debug(),
            "Invalid { kind: InvalidState, detail: \"x\" }");
  EXPECT_EQ(SessionError::host_key_changed("a", "b").debug(),
            "HostKeyChanged { expected: \"a\", presented: \"b\" }");
}

}  // namespace
}  // namespace qfh::admission
