// VeNCrypt: the subtype choice, TLS with the server's X.509 certificate, and the password or
// user name and password sent inside it.
#include <algorithm>

#include "qfh/base/bytes.hpp"
#include "qfh/base/endian.hpp"
#include "security.hpp"

namespace qfh::vnc {

using base::Task;

namespace {

std::string subtype_name(std::uint32_t t) {
  switch (t) {
    case 1:
      return "None";
    case 2:
      return "VncAuth";
    case 256:
      return "Plain";
    case 257:
      return "TLSNone";
    case 258:
      return "TLSVnc";
    case 259:
      return "TLSPlain";
    case 260:
      return "X509None";
    case 261:
      return "X509Vnc";
    case 262:
      return "X509Plain";
    default:
      return std::to_string(t);
  }
}

std::string subtype_names(std::span<const std::uint32_t> offered) {
  std::string out;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    if (i) out += ", ";
    out += subtype_name(offered[i]);
  }
  return out;
}

bool has32(std::span<const std::uint32_t> v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

Task<Status> send_plain_credentials(ByteStream& s, const VncOptions& options) {
  if (!options.user_name || options.user_name->empty() || !options.password)
    co_return std::unexpected(VncError::credentials_required());
  const std::string& user = *options.user_name;
  const std::string& pass = *options.password;
  if (user.size() > 0xFFFFFFFFu || pass.size() > 0xFFFFFFFFu)
    co_return std::unexpected(VncError::protocol("credential too long"));
  std::vector<std::uint8_t> buf;
  buf.reserve(user.size() + pass.size() + 8);
  base::append_be32(buf, static_cast<std::uint32_t>(user.size()));
  base::append_be32(buf, static_cast<std::uint32_t>(pass.size()));
  buf.insert(buf.end(), user.begin(), user.end());
  buf.insert(buf.end(), pass.begin(), pass.end());
  auto w = co_await write_all(s, buf);
  base::secure_wipe(buf.data(), buf.capacity());
  co_return w;
}

}  // namespace

Result<std::uint32_t> choose_vencrypt_subtype(std::span<const std::uint32_t> offered,
                                              const VncOptions& o) {
  if (o.tls_server_name) {
    if (has32(offered, 262) && o.user_name && !o.user_name->empty() && o.password) return 262u;
    if (has32(offered, 261) && o.password) return 261u;
    if (has32(offered, 260)) return 260u;
    if (has32(offered, 261)) return std::unexpected(VncError::password_required());
    if (has32(offered, 262)) return std::unexpected(VncError::credentials_required());
  }
  if (o.require_encryption)
    return std::unexpected(VncError::encryption_required(
        "the server's VeNCrypt offers " + subtype_names(offered) +
        " \u2014 no X.509 certificate, so it cannot be verified (give the server a certificate, "
        "e.g. TigerVNC's X509Vnc, or connect through SSH)"));
  if (o.password && has32(offered, 2)) return 2u;
  if (has32(offered, 1)) return 1u;
  if (has32(offered, 2)) return std::unexpected(VncError::password_required());
  return std::unexpected(VncError::unsupported("VeNCrypt subtypes " + subtype_names(offered)));
}

Task<Status> vencrypt_security(std::unique_ptr<ByteStream>& stream, const VncOptions& options,
                               std::uint32_t minor, VncSecurity& security) {
  std::uint8_t v[2];
  if (auto r = co_await read_exact(*stream, v); !r) co_return std::unexpected(r.error());
  if (v[0] == 0 && v[1] <= 1)
    co_return std::unexpected(
        VncError::unsupported("VeNCrypt " + std::to_string(v[0]) + "." + std::to_string(v[1])));
  std::uint8_t vr[2] = {0, 2};
  if (auto w = co_await write_all(*stream, vr); !w) co_return std::unexpected(w.error());
  auto status = co_await read_u8(*stream);
  if (!status) co_return std::unexpected(status.error());
  if (*status != 0)
    co_return std::unexpected(VncError::refused("the server does not accept VeNCrypt 0.2"));
  auto n = co_await read_u8(*stream);
  if (!n) co_return std::unexpected(n.error());
  std::vector<std::uint8_t> raw(std::size_t{*n} * 4);
  if (auto r = co_await read_exact(*stream, raw); !r) co_return std::unexpected(r.error());
  std::vector<std::uint32_t> subs;
  for (std::size_t i = 0; i < *n; ++i) subs.push_back(base::load_be32(raw.data() + i * 4));
  auto pick = choose_vencrypt_subtype(subs, options);
  if (!pick) co_return std::unexpected(pick.error());
  std::vector<std::uint8_t> choice;
  base::append_be32(choice, *pick);
  if (auto w = co_await write_all(*stream, choice); !w) co_return std::unexpected(w.error());
  if (*pick >= 260) {
    auto go = co_await read_u8(*stream);
    if (!go) co_return std::unexpected(go.error());
    if (*go == 0) co_return std::unexpected(VncError::refused("the server could not start TLS"));
    std::string server_name = *options.tls_server_name;
    auto policy = options.pin_policy;
    auto conn =
        co_await tls::tls_connect(std::move(stream), std::move(server_name), std::move(policy));
    if (!conn) {
      if (conn.error().refused)
        co_return std::unexpected(VncError::certificate_refused(conn.error().text));
      co_return std::unexpected(VncError::tls(conn.error().text));
    }
    stream = std::move(conn->stream);
    security.tls = VncTlsInfo{conn->version, std::move(conn->certificate), conn->trust};
    if (*pick == 261) {
      if (auto r = co_await vnc_password_auth(*stream, options); !r)
        co_return std::unexpected(r.error());
      security.login = VncLogin::VncPassword;
    } else if (*pick == 262) {
      if (auto r = co_await send_plain_credentials(*stream, options); !r)
        co_return std::unexpected(r.error());
      security.login = VncLogin::UserAndPassword;
    }
  } else if (*pick == 2) {
    if (auto r = co_await vnc_password_auth(*stream, options); !r)
      co_return std::unexpected(r.error());
    security.login = VncLogin::VncPassword;
  }
  if (auto r = co_await read_security_result(*stream, minor); !r)
    co_return std::unexpected(r.error());
  co_return Status{};
}

}  // namespace qfh::vnc
