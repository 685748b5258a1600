// The RFB handshake: version, security type, and the server's initialisation message.
#include "qfh/base/endian.hpp"
#include "qfh/base/utf8.hpp"
#include "security.hpp"

namespace qfh::vnc {

using base::Task;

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
}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> parse_rfb_version(std::span<const std::uint8_t> b) {
  auto bad = std::unexpected(VncError::protocol("not an RFB server"));
  if (b.size() != 12 || !base::is_utf8({reinterpret_cast<const char*>(b.data()), b.size()}))
    return bad;
  std::string_view t(reinterpret_cast<const char*>(b.data()), b.size());
  if (!t.starts_with("RFB ") || t.back() != '\n') return bad;
  t = t.substr(4, t.size() - 5);
  auto dot = t.find('.');
  if (dot == std::string_view::npos) return bad;
  std::uint32_t major = 0, minor = 0;
  if (!parse_u32(t.substr(0, dot), major) || !parse_u32(t.substr(dot + 1), minor)) return bad;
  return std::pair{major, minor};
}

Task<Result<VncHandshake>> rfb_handshake(std::unique_ptr<ByteStream> stream, VncOptions options) {
  std::array<std::uint8_t, 12> ver{};
  if (auto r = co_await read_exact(*stream, ver); !r) co_return std::unexpected(r.error());
  auto parsed = parse_rfb_version(ver);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto [major, minor] = *parsed;
  if (major <= 2)
    co_return std::unexpected(VncError::unsupported(
        "RFB protocol version " + std::to_string(major) + "." + std::to_string(minor)));
  std::uint32_t reply = (major == 3 && minor == 7) ? 7 : (major == 3 && minor < 7) ? 3 : 8;
  std::string reply_text = "RFB 003.00" + std::to_string(reply) + "\n";
  if (auto w = co_await write_all(
          *stream, base::ByteView(reinterpret_cast<const std::uint8_t*>(reply_text.data()), 12));
      !w)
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
      if (auto r = co_await read_security_result(*stream, reply); !r)
        co_return std::unexpected(r.error());
    out.security.login = VncLogin::None;
  } else if (chosen == 2) {
    if (auto r = co_await vnc_password_auth(*stream, options); !r)
      co_return std::unexpected(r.error());
    if (auto r = co_await read_security_result(*stream, reply); !r)
      co_return std::unexpected(r.error());
    out.security.login = VncLogin::VncPassword;
  } else {  // VeNCrypt
    if (auto r = co_await vencrypt_security(stream, options, reply, out.security); !r)
      co_return std::unexpected(r.error());
  }

  std::uint8_t shared[1] = {static_cast<std::uint8_t>(options.shared ? 1 : 0)};
  if (auto w = co_await write_all(*stream, shared); !w) co_return std::unexpected(w.error());
  std::array<std::uint8_t, 20> init{};
  if (auto r = co_await read_exact(*stream, init); !r) co_return std::unexpected(r.error());
  auto name = co_await read_rfb_string(*stream);
  if (!name) co_return std::unexpected(name.error());
  out.width = base::load_be16(init.data());
  out.height = base::load_be16(init.data() + 2);
  if (out.width == 0 || out.height == 0)
    co_return std::unexpected(VncError::protocol("the server reports an empty framebuffer"));
  out.desktop_name = std::move(*name);
  out.stream = std::move(stream);
  co_return out;
}

}  // namespace qfh::vnc
