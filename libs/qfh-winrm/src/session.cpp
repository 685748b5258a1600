#include "qfh/winrm/session.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstring>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"
#include "qfh/winrm/soap.hpp"

namespace qfh::winrm {

namespace {

// The NTLMSSP mechanism itself (1.3.6.1.4.1.311.2.2.10): its raw tokens travel under
// "Negotiate", which WinRM accepts. SPNEGO is not used: its initiator would wait for a final
// token the host never sends.
gss_OID_desc ntlm_oid{10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

constexpr std::string_view kBoundaryLine = "--Encrypted Boundary\r\n";
constexpr std::string_view kPayloadHeader = "\tContent-Type: application/octet-stream\r\n";
constexpr std::string_view kClosingBoundary = "--Encrypted Boundary--\r\n";
constexpr std::size_t kSignatureSize = 16;
constexpr std::size_t kLengthWindow = 512;

std::string status_text(OM_uint32 code, int type, gss_OID mech) {
  std::string out;
  OM_uint32 more = 0, minor = 0;
  do {
    gss_buffer_desc buf{0, nullptr};
    if (GSS_ERROR(gss_display_status(&minor, code, type, mech, &more, &buf))) break;
    if (!out.empty()) out += ", ";
    out.append(static_cast<const char*>(buf.value), buf.length);
    gss_release_buffer(&minor, &buf);
  } while (more != 0);
  return out;
}

// "{kind}: {description}[; status is {status}]": the routine's error, the mechanism's
// explanation and its code.
WinrmError gss_error(OM_uint32 major, OM_uint32 minor) {
  std::string kind = status_text(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  std::string description = minor != 0 ? status_text(minor, GSS_C_MECH_CODE, &ntlm_oid)
                                       : std::string("no further detail");
  std::string text = kind + ": " + description;
  if (minor != 0) text += "; status is " + std::to_string(minor);
  return WinrmError::auth(std::move(text));
}

std::optional<std::string> base64_decode(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        if (k == 2 && s[i + 3] != '=') return std::nullopt;
        ++pad;
        bits <<= 6;
        continue;
      }
      int v = value(c);
      if (v < 0 || pad > 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace

std::expected<AccountName, std::string> parse_account_name(std::string_view text) {
  auto slash = text.find('\\');
  auto at = text.find('@');
  if (slash != std::string_view::npos && at != std::string_view::npos)
    return std::unexpected(std::string("mixed username format"));
  AccountName name;
  if (slash != std::string_view::npos) {
    name.domain = std::string(text.substr(0, slash));
    name.user = std::string(text.substr(slash + 1));
  } else if (at != std::string_view::npos) {
    name.user = std::string(text.substr(0, at));
    name.domain = std::string(text.substr(at + 1));
  } else {
    name.user = std::string(text);
  }
  if (name.user.empty()) return std::unexpected(std::string("empty user name"));
  if (name.user.find_first_of("\\@") != std::string::npos ||
      name.domain.find_first_of("\\@") != std::string::npos)
    return std::unexpected(std::string("mixed username format"));
  return name;
}

struct WinrmSession::Gss {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;
  std::string user;
  std::string domain;
  std::string password;

  ~Gss() {
    OM_uint32 minor = 0;
    if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
    if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
    base::secure_wipe(user);
    base::secure_wipe(domain);
    base::secure_wipe(password);
  }

  // The next token of the login; `input` empty for the first step.
  WinrmResult<std::string> step(std::string_view input) {
    OM_uint32 minor = 0;
    gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 major = gss_init_sec_context(
        &minor, cred, &context, target, &ntlm_oid, GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG, 0,
        GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr,
        nullptr);
    if (GSS_ERROR(major)) {
      if (out.value) gss_release_buffer(&minor, &out);
      return std::unexpected(gss_error(major, minor));
    }
    std::string token(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return token;
  }
};

WinrmSession::WinrmSession(HttpConnection connection, base::Clock::duration limit)
    : connection_(std::move(connection)), limit_(limit), gss_(std::make_unique<Gss>()) {}
WinrmSession::WinrmSession(WinrmSession&&) noexcept = default;
WinrmSession& WinrmSession::operator=(WinrmSession&&) noexcept = default;
WinrmSession::~WinrmSession() = default;

Task<WinrmResult<WinrmSession>> WinrmSession::open(std::string host, std::uint16_t port,
                                                   std::string user, std::string password,
                                                   base::Clock::duration limit) {
  struct Wipe {
    std::string& p;
    ~Wipe() { base::secure_wipe(p); }
  } wipe{password};
  auto connected = co_await connect_wsman(host, port, limit);
  if (!connected) co_return std::unexpected(connected.error());
  WinrmSession session(std::move(*connected), limit);
  Gss& gss = *session.gss_;

  auto account = parse_account_name(user);
  if (!account) co_return std::unexpected(WinrmError::auth(account.error()));
  gss.user = std::move(account->user);
  gss.domain = std::move(account->domain);
  gss.password = password;

  OM_uint32 minor = 0;
  // The mechanism is handed the name already split, so its own reading of '@' plays no part.
  std::string principal = gss.domain.empty() ? gss.user : gss.domain + "\\" + gss.user;
  gss_buffer_desc name_buf{principal.size(), principal.data()};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = gss_import_name(&minor, &name_buf, GSS_C_NT_USER_NAME, &name);
  base::secure_wipe(principal);
  if (GSS_ERROR(major)) co_return std::unexpected(gss_error(major, minor));
  gss_OID_set_desc mechs{1, &ntlm_oid};
  if (gss.password.empty()) {
    // gss-ntlmssp refuses an empty password text, but takes the NT hash of the empty
    // password (a well-known constant, no secret) from the credential store.
    gss_key_value_element_desc hash{"ntlmssp_nthash", "31d6cfe0d16ae931b73c59d7e0c089c0"};
    gss_key_value_set_desc store{1, &hash};
    major = gss_acquire_cred_from(&minor, name, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE, &store,
                                  &gss.cred, nullptr, nullptr);
  } else {
    gss_buffer_desc secret{gss.password.size(), gss.password.data()};
    major = gss_acquire_cred_with_password(&minor, name, &secret, GSS_C_INDEFINITE, &mechs,
                                           GSS_C_INITIATE, &gss.cred, nullptr, nullptr);
  }
  OM_uint32 ignored = 0;
  gss_release_name(&ignored, &name);
  if (GSS_ERROR(major)) co_return std::unexpected(gss_error(major, minor));

  std::string service = "HTTP@" + host;
  gss_buffer_desc service_buf{service.size(), service.data()};
  major = gss_import_name(&minor, &service_buf, GSS_C_NT_HOSTBASED_SERVICE, &gss.target);
  if (GSS_ERROR(major)) co_return std::unexpected(gss_error(major, minor));

  auto first = gss.step({});
  if (!first) co_return std::unexpected(first.error());
  auto first_headers = negotiate_headers(
      std::span(reinterpret_cast<const std::uint8_t*>(first->data()), first->size()));
  // Named arguments: g++ 12 may destroy a temporary inside co_await twice.
  std::string no_body;
  auto challenge_answer =
      co_await send_with_deadline(session.connection_, limit, std::move(first_headers), no_body);
  if (!challenge_answer) co_return std::unexpected(challenge_answer.error());
  if (challenge_answer->status != 401)
    co_return std::unexpected(WinrmError::protocol("expected an NTLM challenge, got HTTP " +
                                                   std::to_string(challenge_answer->status)));
  std::optional<std::string_view> offer;
  for (const auto& [n, v] : challenge_answer->headers) {
    if (!ascii_iequal(n, "WWW-Authenticate")) continue;
    std::string_view value = trim_ascii(v);
    if (value.starts_with("Negotiate ")) {
      offer = trim_ascii(value.substr(10));
      break;
    }
  }
  if (!offer)
    co_return std::unexpected(WinrmError::auth("the host offers no Negotiate (NTLM) login"));
  auto challenge = base64_decode(*offer);
  if (!challenge) co_return std::unexpected(WinrmError::auth("unreadable NTLM challenge"));

  auto second = gss.step(*challenge);
  if (!second) co_return std::unexpected(second.error());
  auto second_headers = negotiate_headers(
      std::span(reinterpret_cast<const std::uint8_t*>(second->data()), second->size()));
  auto verdict =
      co_await send_with_deadline(session.connection_, limit, std::move(second_headers), no_body);
  if (!verdict) co_return std::unexpected(verdict.error());
  if (verdict->status == 401) co_return std::unexpected(WinrmError::login_refused());
  log::debug("qfh_winrm::session", "WinRM login accepted",
             {{"status", static_cast<unsigned>(verdict->status)}});
  session.to_ = "http://" + session.connection_.host_text() + "/wsman";
  co_return std::move(session);
}

WinrmResult<std::string> WinrmSession::seal(std::string_view envelope) {
  OM_uint32 minor = 0;
  std::string plain(envelope);
  gss_buffer_desc in{plain.size(), plain.data()};
  gss_buffer_desc out{0, nullptr};
  int conf = 0;
  OM_uint32 major = gss_wrap(&minor, gss_->context, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
  base::secure_wipe(plain);
  if (GSS_ERROR(major)) return std::unexpected(gss_error(major, minor));
  std::string wrapped(static_cast<const char*>(out.value), out.length);
  gss_release_buffer(&minor, &out);
  if (wrapped.size() != envelope.size() + kSignatureSize || !conf)
    return std::unexpected(WinrmError::auth("the sealed message has an unexpected form"));
  // The mechanism writes the 16-byte signature before the sealed text, as the wire does.
  std::string body;
  body.reserve(envelope.size() + 300);
  body += kBoundaryLine;
  body += "\tContent-Type: ";
  body += kSealedProtocol;
  body += "\r\n\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=";
  body += std::to_string(envelope.size());
  body += "\r\n";
  body += kBoundaryLine;
  body += kPayloadHeader;
  body += std::string("\x10\x00\x00\x00", 4);
  body += wrapped;
  body += kClosingBoundary;
  return body;
}

WinrmResult<std::string> WinrmSession::unseal(const HttpResponse& answer) {
  if (answer.status == 401) return std::unexpected(WinrmError::login_refused());
  auto type = find_header(answer.headers, "Content-Type");
  if (!type || type->find(kSealedProtocol) == std::string::npos)
    return std::unexpected(
        WinrmError::protocol("the host answered without the negotiated encryption"));
  auto malformed = [](const char* why) {
    return std::unexpected(WinrmError::protocol(std::string("sealed answer: ") + why));
  };
  const std::string& body = answer.body;
  std::string window = utf8_lossy(std::string_view(body).substr(0, kLengthWindow));
  auto at = window.find("Length=");
  if (at == std::string::npos) return malformed("no length");
  std::size_t length = 0, digits = 0;
  for (std::size_t i = at + 7; i < window.size() && window[i] >= '0' && window[i] <= '9'; ++i) {
    std::size_t d = static_cast<std::size_t>(window[i] - '0');
    if (length > (SIZE_MAX - d) / 10) return malformed("no length");
    length = length * 10 + d;
    ++digits;
  }
  if (digits == 0) return malformed("no length");
  auto header = body.find(kPayloadHeader);
  if (header == std::string::npos) return malformed("no payload");
  std::size_t start = header + kPayloadHeader.size();
  std::size_t rest = body.size() - start;
  if (rest < 4) return malformed("truncated");
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(body[i]));
  };
  std::uint32_t size =
      byte(start) | byte(start + 1) << 8 | byte(start + 2) << 16 | byte(start + 3) << 24;
  if (size != kSignatureSize) return malformed("unexpected signature size");
  if (rest < 4 + kSignatureSize) return malformed("truncated");
  if (length > SIZE_MAX - (4 + kSignatureSize) || rest < length + 4 + kSignatureSize)
    return malformed("shorter than declared");

  std::string wrapped = body.substr(start + 4, kSignatureSize + length);
  OM_uint32 minor = 0;
  gss_buffer_desc in{wrapped.size(), wrapped.data()};
  gss_buffer_desc out{0, nullptr};
  int sealed = 0;
  OM_uint32 major = gss_unwrap(&minor, gss_->context, &in, &out, &sealed, nullptr);
  if (GSS_ERROR(major)) return std::unexpected(gss_error(major, minor));
  // A signature alone proves who wrote the answer, not that nobody else could read it.
  if (!sealed) {
    base::secure_wipe(static_cast<char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return std::unexpected(
        WinrmError::protocol("the host answered without the negotiated encryption"));
  }
  std::string text(static_cast<const char*>(out.value), out.length);
  gss_release_buffer(&minor, &out);
  if (!is_utf8(text)) return std::unexpected(WinrmError::protocol("the answer is not UTF-8"));
  if (answer.status == 200) return text;
  if (auto fault = soap_fault_text(text)) return std::unexpected(WinrmError::refused(*fault));
  return std::unexpected(WinrmError::refused("HTTP " + std::to_string(answer.status)));
}

Task<WinrmResult<std::string>> sealed_exchange(WinrmSession& session, std::string envelope) {
  auto body = session.seal(envelope);
  if (!body) co_return std::unexpected(body.error());
  Headers headers{{"Content-Type", std::string(kSealedContentType)}};
  auto answer = co_await send_with_deadline(session.connection(), session.limit(),
                                            std::move(headers), std::move(*body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return session.unseal(*answer);
}

}  // namespace qfh::winrm
