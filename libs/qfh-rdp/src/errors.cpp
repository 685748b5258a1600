// The client's errors and their texts, and the credentials it is given.
#include "qfh/rdp/client.hpp"

#include <freerdp/error.h>
#include <freerdp/freerdp.h>

#include "qfh/base/bytes.hpp"

namespace qfh::rdp {

std::string RdpError::display() const {
  switch (kind) {
    case Kind::Io:
      return "i/o: " + text;
    case Kind::Tls:
      return "TLS: " + text;
    case Kind::CertificateRefused:
      return "the server certificate was refused: " + text;
    case Kind::Refused:
      return "the server refused the connection: " + text;
    case Kind::LoginFailed:
      return "login failed: " + text;
    case Kind::Protocol:
      return "protocol: " + text;
    case Kind::NotSupported:
      return "not supported: " + text;
    case Kind::Timeout:
      return "the server did not complete the connection in time";
  }
  return text;
}

std::string negotiation_failure_text(std::uint32_t code) {
  switch (code) {
    case 1:
      return "server requires Enhanced RDP Security with TLS or CredSSP";
    case 2:
      return "server only supports Standard RDP Security";
    case 3:
      return "server lacks valid authentication certificate";
    case 4:
      return "inconsistent security protocol flags";
    case 5:
      return "server requires Enhanced RDP Security with CredSSP";
    case 6:
      return "server requires Enhanced RDP Security with TLS and client certificate";
    case 7:
      return "server requires Enhanced RDP Security with Microsoft Entra authentication";
    default:
      break;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", code);
  return std::string("unknown negotiation failure (code: 0x") + hex + ")";
}

RdpError format_error_chain(const ConnectorError& error) {
  if (error.kind == ConnectorError::Kind::Negotiation)
    return RdpError{RdpError::Kind::Refused, negotiation_failure_text(error.negotiation_code)};
  std::string text = "[" + error.context + "] " + error.kind_text;
  for (const auto& cause : error.causes) text += ", caused by: " + cause;
  if (error.kind == ConnectorError::Kind::Login)
    return RdpError{RdpError::Kind::LoginFailed, std::move(text)};
  return RdpError{RdpError::Kind::Protocol, std::move(text)};
}

ConnectorError connector_error(std::uint32_t last_error, std::optional<std::string> cause) {
  ConnectorError out;
  const char* category = freerdp_get_last_error_category(last_error);
  const char* text = freerdp_get_last_error_string(last_error);
  out.context = category ? category : "connect";
  out.kind_text = text ? text : "the connection failed";
  switch (last_error) {
    case FREERDP_ERROR_AUTHENTICATION_FAILED:
    case FREERDP_ERROR_INSUFFICIENT_PRIVILEGES:
    case FREERDP_ERROR_CONNECT_PASSWORD_EXPIRED:
    case FREERDP_ERROR_CONNECT_PASSWORD_CERTAINLY_EXPIRED:
    case FREERDP_ERROR_CONNECT_CLIENT_REVOKED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_DISABLED:
    case FREERDP_ERROR_CONNECT_PASSWORD_MUST_CHANGE:
    case FREERDP_ERROR_CONNECT_LOGON_FAILURE:
    case FREERDP_ERROR_CONNECT_WRONG_PASSWORD:
    case FREERDP_ERROR_CONNECT_ACCESS_DENIED:
    case FREERDP_ERROR_CONNECT_ACCOUNT_RESTRICTION:
    case FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT:
    case FREERDP_ERROR_CONNECT_ACCOUNT_EXPIRED:
    case FREERDP_ERROR_CONNECT_LOGON_TYPE_NOT_GRANTED:
    case FREERDP_ERROR_CONNECT_NO_OR_MISSING_CREDENTIALS:
      out.kind = ConnectorError::Kind::Login;
      break;
    default:
      break;
  }
  if (cause) out.causes.push_back(std::move(*cause));
  return out;
}

ConnectorError refuse_kerberos() {
  ConnectorError out;
  out.context = "Kerberos";
  out.kind_text = "reason: Kerberos is not supported; use a local or NTLM account";
  return out;
}

std::pair<std::string, std::optional<std::string>> split_rdp_user(std::string_view user) {
  const auto slash = user.find('\\');
  if (slash != std::string_view::npos && slash > 0 && slash + 1 < user.size())
    return {std::string(user.substr(slash + 1)), std::string(user.substr(0, slash))};
  return {std::string(user), std::nullopt};
}

namespace {

constexpr std::size_t kMaxLoginUnits = 255;

// UTF-16 units of a UTF-8 text: a four-byte sequence is a surrogate pair, a continuation byte
// adds nothing.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

std::optional<std::string> rdp_user_too_long(std::string_view user) {
  const auto [name, domain] = split_rdp_user(user);
  const std::string limit =
      " is too long for RDP (at most " + std::to_string(kMaxLoginUnits) + " characters)";
  if (utf16_units(name) > kMaxLoginUnits) return "the user name" + limit;
  if (domain && utf16_units(*domain) > kMaxLoginUnits) return "the domain name" + limit;
  return std::nullopt;
}

void wipe_whole(std::string& text) {
  base::secure_wipe(text.data(), text.capacity());
  text.clear();
}

void RdpPassword::wipe() { wipe_whole(text_); }

}  // namespace qfh::rdp
