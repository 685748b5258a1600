// A signed-in WinRM conversation: NTLM through the Negotiate scheme in two HTTP exchanges,
// then every SOAP envelope sealed in the multipart/encrypted form and every answer unsealed
// and checked.
//
//   auto s = co_await WinrmSession::open(host, 5985, user, password, 30s);
//   auto text = co_await sealed_exchange(*s, enumerate_request(s->to()));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "qfh/winrm/http.hpp"

namespace qfh::winrm {

inline constexpr std::string_view kSealedProtocol = "application/HTTP-SPNEGO-session-encrypted";
inline constexpr std::string_view kSealedContentType =
    "multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-encrypted\";"
    "boundary=\"Encrypted Boundary\"";

struct AccountName {
  std::string user;
  std::string domain;  // empty when the name gives none
};
// user, DOMAIN\user or user@domain; the error text says why a name is refused.
std::expected<AccountName, std::string> parse_account_name(std::string_view text);

class WinrmSession {
 public:
  // Wipes `password` before it returns.
  static Task<WinrmResult<WinrmSession>> open(std::string host, std::uint16_t port,
                                              std::string user, std::string password,
                                              base::Clock::duration limit);
  WinrmSession(WinrmSession&&) noexcept;
  WinrmSession& operator=(WinrmSession&&) noexcept;
  ~WinrmSession();  // deletes the security context and wipes the credentials

  // The WS-Addressing To of every envelope: "http://<host_text>/wsman".
  const std::string& to() const { return to_; }
  HttpConnection& connection() { return connection_; }
  base::Clock::duration limit() const { return limit_; }

  // The sealed request body of `envelope` (advances the sending sequence).
  WinrmResult<std::string> seal(std::string_view envelope);
  // The answer's SOAP text, by the status rules of a sealed exchange.
  WinrmResult<std::string> unseal(const HttpResponse& answer);

  struct Gss;

 private:
  WinrmSession(HttpConnection connection, base::Clock::duration limit);

  HttpConnection connection_;
  base::Clock::duration limit_;
  std::unique_ptr<Gss> gss_;
  std::string to_;
};

// Seals `envelope`, sends it within the session's limit and returns the unsealed answer.
Task<WinrmResult<std::string>> sealed_exchange(WinrmSession& session, std::string envelope);

}  // namespace qfh::winrm
