// Choosing the security type, its result, and the words for the login it made.
#include <algorithm>

#include "security.hpp"

namespace qfh::vnc {

using base::Task;

namespace {

std::string list_text(std::span<const std::uint8_t> types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(types[i]);
  }
  return out + "]";
}

bool has(std::span<const std::uint8_t> v, std::uint8_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::string_view vnc_login_words(VncLogin login) {
  switch (login) {
    case VncLogin::None:
      return "no login";
    case VncLogin::VncPassword:
      return "VNC password";
    case VncLogin::UserAndPassword:
      return "user name and password";
  }
  return "";
}

Result<std::uint8_t> choose_security_type(std::span<const std::uint8_t> offered,
                                          const VncOptions& o) {
  if (o.tls_server_name && has(offered, 19)) return std::uint8_t{19};
  if (o.require_encryption)
    return std::unexpected(VncError::encryption_required(
        "the server offers security types " + list_text(offered) +
            ", none encrypted in a way this app can verify (VeNCrypt with an X.509 certificate)",
        std::vector<std::uint8_t>(offered.begin(), offered.end())));
  if (o.password && has(offered, 2)) return std::uint8_t{2};
  if (has(offered, 1)) return std::uint8_t{1};
  if (has(offered, 2)) return std::unexpected(VncError::password_required());
  return std::unexpected(
      VncError::unsupported("security types " + list_text(offered) +
                            " (Apple authentication and RealVNC's encryption are not supported)"));
}

Task<Status> read_security_result(ByteStream& s, std::uint32_t minor) {
  auto r = co_await read_u32(s);
  if (!r) co_return std::unexpected(r.error());
  switch (*r) {
    case 0:
      co_return Status{};
    case 1: {
      if (minor != 8)
        co_return std::unexpected(VncError::auth_failed("the server rejected the password"));
      auto reason = co_await read_rfb_string(s);
      if (!reason) co_return std::unexpected(reason.error());
      co_return std::unexpected(VncError::auth_failed(*reason));
    }
    case 2:
      co_return std::unexpected(VncError::auth_failed("too many failed attempts"));
    default:
      co_return std::unexpected(VncError::protocol("security result " + std::to_string(*r)));
  }
}

}  // namespace qfh::vnc
