#include "qfh/vnc/client.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "qfh/base/bytes.hpp"
#include "qfh/base/endian.hpp"
#include "qfh/base/log.hpp"

namespace qfh::vnc {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using base::append_be16;
using base::append_be32;
using base::Clock;
using base::load_be16;
using base::load_be32;
using base::Task;
using transport::IoError;

constexpr std::size_t kChunk = 65536;

template <class T>
using Result = std::expected<T, VncError>;
using Status = std::expected<void, VncError>;

std::string eof_text() { return "the server closed the connection"; }

// ---- unbuffered reads and writes (handshake) --------------------------------------------

Task<Status> read_exact(ByteStream& s, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = co_await s.read_some(out.subspan(done));
    if (!n) co_return std::unexpected(VncError::io(n.error().display()));
    if (*n == 0) co_return std::unexpected(VncError::io(eof_text()));
    done += *n;
  }
  co_return Status{};
}

Task<Status> write_all(ByteStream& s, base::ByteView data, bool flush = true) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = co_await s.write_some(data.subspan(done));
    if (!n) co_return std::unexpected(VncError::io(n.error().display()));
    done += *n;
  }
  if (flush) {
    auto f = co_await s.flush();
    if (!f) co_return std::unexpected(VncError::io(f.error().display()));
  }
  co_return Status{};
}

Task<Result<std::uint8_t>> read_u8(ByteStream& s) {
  std::uint8_t b[1];
  auto r = co_await read_exact(s, b);
  if (!r) co_return std::unexpected(r.error());
  co_return b[0];
}
Task<Result<std::uint32_t>> read_u32(ByteStream& s) {
  std::uint8_t b[4];
  auto r = co_await read_exact(s, b);
  if (!r) co_return std::unexpected(r.error());
  co_return load_be32(b);
}

// Appends exactly `n` bytes in chunks, so memory follows the bytes that really arrive.
template <class Reader>
Task<Status> read_growing(Reader& read, std::vector<std::uint8_t>& out, std::size_t n) {
  out.clear();
  while (out.size() < n) {
    std::size_t take = std::min(kChunk, n - out.size());
    std::size_t at = out.size();
    out.resize(at + take);
    auto r = co_await read(std::span<std::uint8_t>(out.data() + at, take));
    if (!r) co_return std::unexpected(r.error());
  }
  co_return Status{};
}

Task<Result<std::string>> read_rfb_string(ByteStream& s) {
  auto len = co_await read_u32(s);
  if (!len) co_return std::unexpected(len.error());
  if (*len > kMaxRfbString) co_return std::unexpected(VncError::protocol("string too long"));
  std::vector<std::uint8_t> bytes;
  auto reader = [&s](std::span<std::uint8_t> out) { return read_exact(s, out); };
  auto r = co_await read_growing(reader, bytes, *len);
  if (!r) co_return std::unexpected(r.error());
  co_return latin1_to_utf8(bytes);
}

std::string list_text(std::span<const std::uint8_t> types) {
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(types[i]);
  }
  return out + "]";
}

std::string subtype_name(std::uint32_t t) {
  switch (t) {
    case 1: return "None";
    case 2: return "VncAuth";
    case 256: return "Plain";
    case 257: return "TLSNone";
    case 258: return "TLSVnc";
    case 259: return "TLSPlain";
    case 260: return "X509None";
    case 261: return "X509Vnc";
    case 262: return "X509Plain";
    default: return std::to_string(t);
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

bool has(std::span<const std::uint8_t> v, std::uint8_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }
bool has32(std::span<const std::uint32_t> v, std::uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

Task<Status> read_security_result(ByteStream& s, std::uint32_t minor) {
  auto r = co_await read_u32(s);
  if (!r) co_return std::unexpected(r.error());
  switch (*r) {
    case 0: co_return Status{};
    case 1: {
      if (minor != 8) co_return std::unexpected(VncError::auth_failed("the server rejected the password"));
      auto reason = co_await read_rfb_string(s);
      if (!reason) co_return std::unexpected(reason.error());
      co_return std::unexpected(VncError::auth_failed(*reason));
    }
    case 2: co_return std::unexpected(VncError::auth_failed("too many failed attempts"));
    default: co_return std::unexpected(VncError::protocol("security result " + std::to_string(*r)));
  }
}

Task<Status> vnc_password_auth(ByteStream& s, const VncOptions& options) {
  if (!options.password) co_return std::unexpected(VncError::password_required());
  std::array<std::uint8_t, 16> challenge{};
  auto r = co_await read_exact(s, challenge);
  if (!r) co_return std::unexpected(r.error());
  auto response = vnc_auth_response(*options.password, challenge);
  if (!response) co_return std::unexpected(response.error());
  auto w = co_await write_all(s, *response);
  base::secure_wipe(response->data(), response->size());
  co_return w;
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
  append_be32(buf, static_cast<std::uint32_t>(user.size()));
  append_be32(buf, static_cast<std::uint32_t>(pass.size()));
  buf.insert(buf.end(), user.begin(), user.end());
  buf.insert(buf.end(), pass.begin(), pass.end());
  auto w = co_await write_all(s, buf);
  base::secure_wipe(buf.data(), buf.capacity());
  co_return w;
}

// DES-ECB from OpenSSL's legacy provider, loaded into a library context of our own so that
// the rest of the process keeps the default provider set.
struct DesCipher {
  OSSL_LIB_CTX* ctx = nullptr;
  EVP_CIPHER* cipher = nullptr;
  DesCipher() {
    ctx = OSSL_LIB_CTX_new();
    if (!ctx) return;
    if (!OSSL_PROVIDER_load(ctx, "legacy") || !OSSL_PROVIDER_load(ctx, "default")) return;
    cipher = EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
  }
};

DesCipher& des() {
  static DesCipher d;
  return d;
}

}  // namespace

// ---- errors, options ------------------------------------------------------------------------

std::string VncError::display() const {
  switch (kind) {
    case Kind::Io: return "i/o: " + text;
    case Kind::Protocol: return "protocol: " + text;
    case Kind::Unsupported: return "unsupported: " + text;
    case Kind::Refused: return "the server refused the connection: " + text;
    case Kind::AuthFailed: return "authentication failed: " + text;
    case Kind::PasswordRequired: return "the server requires a password";
    case Kind::CredentialsRequired: return "the server requires a user name and password";
    case Kind::EncryptionRequired: return "encryption is required, but " + text;
    case Kind::CertificateRefused: return "the server certificate was refused: " + text;
    case Kind::Tls: return "TLS: " + text;
    case Kind::Timeout: return "the server did not complete the handshake in time";
    case Kind::Picture: return "picture: " + media.display();
  }
  return text;
}

std::string format_vnc_error(const VncError& e) { return e.display(); }

VncOptions::~VncOptions() {
  if (password) base::secure_wipe(*password);
}

std::string_view vnc_login_words(VncLogin login) {
  switch (login) {
    case VncLogin::None: return "no login";
    case VncLogin::VncPassword: return "VNC password";
    case VncLogin::UserAndPassword: return "user name and password";
  }
  return "";
}

// ---- handshake pieces -----------------------------------------------------------------------

std::string latin1_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

namespace {
bool parse_u32(std::string_view t, std::uint32_t& out) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}
bool valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > b.size()) return false;
    if (n == 2 && c < 0xC2) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((b[i + k] >> 6) != 2) return false;
    i += n;
  }
  return true;
}
}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> parse_rfb_version(std::span<const std::uint8_t> b) {
  auto bad = std::unexpected(VncError::protocol("not an RFB server"));
  if (b.size() != 12 || !valid_utf8(b)) return bad;
  std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
  if (!t.starts_with("RFB ") || t.back() != '\n') return bad;
  t = t.substr(4, t.size() - 5);
  auto dot = t.find('.');
  if (dot == std::string_view::npos) return bad;
  std::uint32_t major = 0, minor = 0;
  if (!parse_u32(t.substr(0, dot), major) || !parse_u32(t.substr(dot + 1), minor)) return bad;
  return std::pair{major, minor};
}

Result<std::uint8_t> choose_security_type(std::span<const std::uint8_t> offered, const VncOptions& o) {
  if (o.tls_server_name && has(offered, 19)) return std::uint8_t{19};
  if (o.require_encryption)
    return std::unexpected(VncError::encryption_required(
        "the server offers security types " + list_text(offered) +
        ", none encrypted in a way this app can verify (VeNCrypt with an X.509 certificate)"));
  if (o.password && has(offered, 2)) return std::uint8_t{2};
  if (has(offered, 1)) return std::uint8_t{1};
  if (has(offered, 2)) return std::unexpected(VncError::password_required());
  return std::unexpected(VncError::unsupported(
      "security types " + list_text(offered) +
      " (Apple authentication and RealVNC's encryption are not supported)"));
}

Result<std::uint32_t> choose_vencrypt_subtype(std::span<const std::uint32_t> offered, const VncOptions& o) {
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

Result<std::array<std::uint8_t, 16>> vnc_auth_response(std::string_view password,
                                                       std::span<const std::uint8_t, 16> challenge) {
  std::array<std::uint8_t, 8> key{};
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    auto b = static_cast<std::uint8_t>(password[i]);
    std::uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (b & (1u << bit)) r |= static_cast<std::uint8_t>(0x80u >> bit);
    key[i] = r;
  }
  auto& d = des();
  std::array<std::uint8_t, 16> out{};
  EVP_CIPHER_CTX* ctx = d.cipher ? EVP_CIPHER_CTX_new() : nullptr;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, d.cipher, nullptr, key.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
  int n = 0, m = 0;
  ok = ok && EVP_EncryptUpdate(ctx, out.data(), &n, challenge.data(), 16) == 1 &&
       EVP_EncryptFinal_ex(ctx, out.data() + n, &m) == 1 && n + m == 16;
  EVP_CIPHER_CTX_free(ctx);
  base::secure_wipe(key.data(), key.size());
  if (!ok) return std::unexpected(VncError::unsupported("DES is not available in this OpenSSL"));
  return out;
}

std::vector<std::uint8_t> set_pixel_format_message() {
  return {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
}

std::vector<std::uint8_t> set_encodings_message() {
  std::vector<std::uint8_t> m{2, 0, 0, 8};
  for (std::int32_t e : {16, 5, 2, 1, 0, -239, -232, -223}) append_be32(m, static_cast<std::uint32_t>(e));
  return m;
}

std::vector<std::uint8_t> update_request_message(bool incremental, std::uint16_t w, std::uint16_t h) {
  std::vector<std::uint8_t> m{3, static_cast<std::uint8_t>(incremental ? 1 : 0), 0, 0, 0, 0};
  append_be16(m, w);
  append_be16(m, h);
  return m;
}

// ---- the handshake --------------------------------------------------------------------------

Task<Result<VncHandshake>> rfb_handshake(std::unique_ptr<ByteStream> stream, VncOptions options) {
  std::array<std::uint8_t, 12> ver{};
  if (auto r = co_await read_exact(*stream, ver); !r) co_return std::unexpected(r.error());
  auto parsed = parse_rfb_version(ver);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto [major, minor] = *parsed;
  if (major <= 2)
    co_return std::unexpected(VncError::unsupported("RFB protocol version " + std::to_string(major) + "." +
                                                    std::to_string(minor)));
  std::uint32_t reply = (major == 3 && minor == 7) ? 7 : (major == 3 && minor < 7) ? 3 : 8;
  std::string reply_text = "RFB 003.00" + std::to_string(reply) + "\n";
  if (auto w = co_await write_all(*stream, base::ByteView(reinterpret_cast<const std::uint8_t*>(reply_text.data()), 12)); !w)
    co_return std::unexpected(w.error());

  VncHandshake out;
  out.version_minor = reply;
  std::uint32_t chosen = 0;
  if (reply == 3) {
    auto type = co_await read_u32(*stream);
    if (!type) co_return std::unexpected(type.error());
    if (*type == 0) {
      auto reason = co_await read_rfb_string(*stream);
      if (!reason) co_return std::unexpected(reason.error());
      co_return std::unexpected(VncError::refused(*reason));
    }
    if (options.require_encryption)
      co_return std::unexpected(VncError::encryption_required(
          "the server speaks RFB 3.3, which has no encrypted security types"));
    if (*type != 1 && *type != 2)
      co_return std::unexpected(VncError::unsupported("security type " + std::to_string(*type)));
    chosen = *type;
  } else {
    auto count = co_await read_u8(*stream);
    if (!count) co_return std::unexpected(count.error());
    if (*count == 0) {
      auto reason = co_await read_rfb_string(*stream);
      if (!reason) co_return std::unexpected(reason.error());
      co_return std::unexpected(VncError::refused(*reason));
    }
    std::vector<std::uint8_t> types(*count);
    if (auto r = co_await read_exact(*stream, types); !r) co_return std::unexpected(r.error());
    auto pick = choose_security_type(types, options);
    if (!pick) co_return std::unexpected(pick.error());
    std::uint8_t b[1] = {*pick};
    if (auto w = co_await write_all(*stream, b); !w) co_return std::unexpected(w.error());
    chosen = *pick;
  }

  if (chosen == 1) {
    if (reply == 8)
      if (auto r = co_await read_security_result(*stream, reply); !r) co_return std::unexpected(r.error());
    out.security.login = VncLogin::None;
  } else if (chosen == 2) {
    if (auto r = co_await vnc_password_auth(*stream, options); !r) co_return std::unexpected(r.error());
    if (auto r = co_await read_security_result(*stream, reply); !r) co_return std::unexpected(r.error());
    out.security.login = VncLogin::VncPassword;
  } else {  // VeNCrypt
    std::uint8_t v[2];
    if (auto r = co_await read_exact(*stream, v); !r) co_return std::unexpected(r.error());
    if (v[0] == 0 && v[1] <= 1)
      co_return std::unexpected(VncError::unsupported("VeNCrypt " + std::to_string(v[0]) + "." + std::to_string(v[1])));
    std::uint8_t vr[2] = {0, 2};
    if (auto w = co_await write_all(*stream, vr); !w) co_return std::unexpected(w.error());
    auto status = co_await read_u8(*stream);
    if (!status) co_return std::unexpected(status.error());
    if (*status != 0) co_return std::unexpected(VncError::refused("the server does not accept VeNCrypt 0.2"));
    auto n = co_await read_u8(*stream);
    if (!n) co_return std::unexpected(n.error());
    std::vector<std::uint8_t> raw(std::size_t{*n} * 4);
    if (auto r = co_await read_exact(*stream, raw); !r) co_return std::unexpected(r.error());
    std::vector<std::uint32_t> subs;
    for (std::size_t i = 0; i < *n; ++i) subs.push_back(load_be32(raw.data() + i * 4));
    auto pick = choose_vencrypt_subtype(subs, options);
    if (!pick) co_return std::unexpected(pick.error());
    std::vector<std::uint8_t> choice;
    append_be32(choice, *pick);
    if (auto w = co_await write_all(*stream, choice); !w) co_return std::unexpected(w.error());
    if (*pick >= 260) {
      auto go = co_await read_u8(*stream);
      if (!go) co_return std::unexpected(go.error());
      if (*go == 0) co_return std::unexpected(VncError::refused("the server could not start TLS"));
      std::string server_name = *options.tls_server_name;
      auto policy = options.pin_policy;
      auto conn = co_await tls::tls_connect(std::move(stream), std::move(server_name), std::move(policy));
      if (!conn) {
        if (conn.error().refused) co_return std::unexpected(VncError::certificate_refused(conn.error().text));
        co_return std::unexpected(VncError::tls(conn.error().text));
      }
      stream = std::move(conn->stream);
      out.security.tls = VncTlsInfo{conn->version, std::move(conn->certificate), conn->trust};
      if (*pick == 261) {
        if (auto r = co_await vnc_password_auth(*stream, options); !r) co_return std::unexpected(r.error());
        out.security.login = VncLogin::VncPassword;
      } else if (*pick == 262) {
        if (auto r = co_await send_plain_credentials(*stream, options); !r) co_return std::unexpected(r.error());
        out.security.login = VncLogin::UserAndPassword;
      }
    } else if (*pick == 2) {
      if (auto r = co_await vnc_password_auth(*stream, options); !r) co_return std::unexpected(r.error());
      out.security.login = VncLogin::VncPassword;
    }
    if (auto r = co_await read_security_result(*stream, reply); !r) co_return std::unexpected(r.error());
  }

  std::uint8_t shared[1] = {static_cast<std::uint8_t>(options.shared ? 1 : 0)};
  if (auto w = co_await write_all(*stream, shared); !w) co_return std::unexpected(w.error());
  std::array<std::uint8_t, 20> init{};
  if (auto r = co_await read_exact(*stream, init); !r) co_return std::unexpected(r.error());
  auto name = co_await read_rfb_string(*stream);
  if (!name) co_return std::unexpected(name.error());
  out.width = load_be16(init.data());
  out.height = load_be16(init.data() + 2);
  if (out.width == 0 || out.height == 0)
    co_return std::unexpected(VncError::protocol("the server reports an empty framebuffer"));
  out.desktop_name = std::move(*name);
  out.stream = std::move(stream);
  co_return out;
}

}  // namespace qfh::vnc
