// A WS-Management endpoint for tests, on 127.0.0.1: Identify, the NTLM login checked by the
// acceptor side of gss-ntlmssp (users from a file named by NTLM_USER_FILE), sealed exchanges
// with their byte layout checked independently of the client, the Win32_TerminalServiceSetting
// state, every raw request kept, and fault modes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qfh::testing {

class WsmanServer {
 public:
  enum class Fault {
    None,
    Identify401,           // Identify answered 401
    Identify500,           // Identify answered 500
    IdentifyNotWsman,      // Identify answered 200 with some other XML
    IdentifyNoVersion,     // IdentifyResponse without ProductVersion
    NoNegotiate,           // the challenge offers only "NTLM" and "Basic"
    BareNegotiate,         // the challenge header is the bare word "Negotiate"
    TwoAuthHeaders,        // "NTLM" first, then "www-authenticate: Negotiate <token>"
    BadChallenge,          // the challenge token is not Base64
    FirstStep200,          // the first login step answered 200
    SecondStep500,         // the second login step answered 500 (the login still holds)
    NeedPull,              // the enumeration answer holds only a context; Pull gives the items
    ReturnValue5,          // the method answers ReturnValue 5
    StillOff,              // the method answers 0 but the setting stays off
    Exchange401,           // the first sealed exchange answered 401
    Unsealed500,           // the first sealed exchange answered 500 in plain SOAP
    SealedFault500,        // the first sealed exchange answered 500 with a sealed fault
    SignatureSize20,       // the first sealed answer's signature length field says 20
    LengthTooLong,         // the first sealed answer's Length exceeds its data by 100
    CorruptSignature,      // one signature byte of the first sealed answer flipped
    CorruptSealed,         // one sealed byte of the first sealed answer flipped
    ReplayedAnswer,        // the second sealed exchange is answered with the first answer again
    NotUtf8,               // the first sealed answer's plain text is not UTF-8
    ChunkedAnswers,        // sealed answers sent chunked, with extensions and trailers
    TwoAnswersInOneWrite,  // the enumeration answer and the method's answer in one write
    CloseMidBody,          // the first sealed answer stops halfway and the connection closes
    Silence,               // the first sealed exchange is never answered
  };
  struct User {
    std::string domain;
    std::string name;
    std::string password;
  };
  struct Options {
    Fault fault = Fault::None;
    std::vector<User> users{{"LAB", "admin", "S3cret!"}};
    std::string server_name = "PC01";
    bool allow_ts_connections = false;
  };

  explicit WsmanServer(Options options);
  ~WsmanServer();
  WsmanServer(const WsmanServer&) = delete;
  WsmanServer& operator=(const WsmanServer&) = delete;

  std::uint16_t port() const;
  // Every request as received (head and body), in order.
  std::vector<std::string> requests() const;
  // The unsealed SOAP text of every sealed request, in order.
  std::vector<std::string> plaintexts() const;
  // Every check of a client message that failed (layout, signature, flags, unsealing).
  std::vector<std::string> problems() const;
  bool allow_ts_connections() const;
  int method_calls() const;
  int logins() const;       // completed NTLM logins
  int connections() const;  // accepted TCP connections

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qfh::testing
