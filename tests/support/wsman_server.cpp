#include "wsman_server.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace qfh::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Fault = WsmanServer::Fault;

namespace {

gss_OID_desc ntlm_oid{10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

const std::string kResource =
    "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/TerminalServices/"
    "Win32_TerminalServiceSetting";
const std::string kEnvelopeOpen =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
    "xmlns:n=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\" "
    "xmlns:p=\"" +
    kResource + "\"><s:Header><a:RelatesTo>x</a:RelatesTo></s:Header><s:Body>";
const std::string kEnvelopeClose = "</s:Body></s:Envelope>";

std::string b64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> unb64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::uint32_t le32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i]));
  };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}
std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    static_cast<unsigned char>(s[at + 1]) << 8);
}
std::string u32le(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string answer(int status, const std::string& reason, const std::vector<std::string>& headers,
                   const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return out;
}

std::string settings_xml(const std::string& name, bool allow) {
  return "<p:Win32_TerminalServiceSetting><p:AllowTSConnections>" + std::string(allow ? "1" : "0") +
         "</p:AllowTSConnections><p:ServerName>" + name +
         "</p:ServerName>"
         "</p:Win32_TerminalServiceSetting>";
}

// The action named in a SOAP text.
std::string action_of(const std::string& text) {
  auto at = text.find("<a:Action s:mustUnderstand=\"true\">");
  if (at == std::string::npos) return {};
  at += 34;
  return text.substr(at, text.find("</a:Action>", at) - at);
}

}  // namespace

struct WsmanServer::State {
  Options options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::filesystem::path user_file;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;

  mutable std::mutex mutex;
  std::vector<std::string> requests;
  std::vector<std::string> plaintexts;
  std::vector<std::string> problems;
  bool allow = false;
  int method_calls = 0;
  int logins = 0;
  int connections = 0;

  void problem(std::string text) {
    std::lock_guard lock(mutex);
    problems.push_back(std::move(text));
  }

  struct Conversation {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    int login_step = 0;
    std::uint32_t client_seq = 0;
    int exchanges = 0;
    std::string first_sealed_answer;
    bool swallow_next = false;  // the answer to the next request went out already
    ~Conversation() {
      OM_uint32 minor = 0;
      if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
    }
  };

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // One request, with its raw bytes; nullopt when the peer left or sent garbage.
  asio::awaitable<std::optional<std::pair<http::request<http::string_body>, std::string>>>
  read_request(tcp::socket& socket, std::string& pending) {
    http::request_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(8 * 1024 * 1024);
    std::string raw;
    for (;;) {
      if (!pending.empty()) {
        boost::beast::error_code ec;
        std::size_t n = parser.put(asio::buffer(pending), ec);
        raw.append(pending, 0, n);
        pending.erase(0, n);
        if (ec && ec != http::error::need_more) {
          problem("unreadable request: " + ec.message());
          co_return std::nullopt;
        }
        if (parser.is_done()) co_return std::pair(parser.release(), raw);
        if (n > 0 && !pending.empty()) continue;
      }
      char chunk[8192];
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      pending.append(chunk, n);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Conversation conv;
    std::string pending;
    for (;;) {
      auto request = co_await read_request(socket, pending);
      if (!request) co_return;
      {
        std::lock_guard lock(mutex);
        requests.push_back(request->second);
      }
      auto& req = request->first;
      std::optional<std::string> reply;
      bool close_after = false;
      bool silent = false;
      if (req.method() != http::verb::post || req.target() != "/wsman") {
        reply = answer(404, "Not Found", {}, "");
      } else if (req.find("WSMANIDENTIFY") != req.end()) {
        reply = identify();
      } else if (auto auth = req.find(http::field::authorization); auth != req.end()) {
        reply = login(conv, std::string(auth->value()));
      } else {
        auto sealed = exchange(conv, req, close_after, silent);
        if (silent) {
          asio::steady_timer wait(io, std::chrono::hours(1));
          co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return;
        }
        reply = std::move(sealed);
      }
      if (reply && !reply->empty()) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(*reply),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
      if (close_after) {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  std::string identify() {
    const std::string ns = "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd";
    std::string inner =
        "<wsmid:ProtocolVersion>http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd"
        "</wsmid:ProtocolVersion><wsmid:ProductVendor>Microsoft Corporation"
        "</wsmid:ProductVendor>";
    if (options.fault != Fault::IdentifyNoVersion)
      inner += "<wsmid:ProductVersion>OS: 10.0.20348 SP: 0.0 Stack: 3.0</wsmid:ProductVersion>";
    std::string body =
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:wsmid=\"" +
        ns + "\"><s:Header/><s:Body><wsmid:IdentifyResponse>" + inner +
        "</wsmid:IdentifyResponse></s:Body></s:Envelope>";
    std::vector<std::string> soap{"Content-Type: application/soap+xml;charset=UTF-8"};
    switch (options.fault) {
      case Fault::Identify401:
        return answer(401, "Unauthorized", {"WWW-Authenticate: Negotiate"}, "");
      case Fault::Identify500:
        return answer(500, "Internal Server Error", soap, "");
      case Fault::IdentifyNotWsman:
        return answer(200, "OK", soap, "<html xmlns=\"urn:x\"><IdentifyResponse/></html>");
      default:
        return answer(200, "OK", soap, body);
    }
  }

  void check_negotiate(const std::string& token) {
    if (token.size() < 16 || token.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 ||
        le32(token, 8) != 1) {
      problem("the first login token is not an NTLM NEGOTIATE message");
      return;
    }
    std::uint32_t flags = le32(token, 12);
    const std::pair<std::uint32_t, const char*> wanted[] = {{0x10, "SIGN"},
                                                            {0x20, "SEAL"},
                                                            {0x40000000, "KEY_EXCH"},
                                                            {0x20000000, "128"},
                                                            {0x80000, "EXTENDED_SESSIONSECURITY"}};
    for (auto [bit, name] : wanted)
      if (!(flags & bit)) problem(std::string("NEGOTIATE does not ask for ") + name);
  }

  void check_authenticate(const std::string& token) {
    if (token.size() < 28 || token.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 ||
        le32(token, 8) != 3) {
      problem("the second login token is not an NTLM AUTHENTICATE message");
      return;
    }
    if (le16(token, 20) <= 24) problem("AUTHENTICATE carries no NTLMv2 response");
  }

  std::string login(Conversation& conv, const std::string& authorization) {
    if (!authorization.starts_with("Negotiate ")) {
      problem("login step without Negotiate: " + authorization);
      return answer(400, "Bad Request", {}, "");
    }
    auto token = unb64(authorization.substr(10));
    if (!token) {
      problem("login token not Base64");
      return answer(400, "Bad Request", {}, "");
    }
    ++conv.login_step;
    if (conv.login_step == 1)
      check_negotiate(*token);
    else
      check_authenticate(*token);
    OM_uint32 minor = 0;
    gss_buffer_desc in{token->size(), token->data()};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 major =
        gss_accept_sec_context(&minor, &conv.context, cred, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                               nullptr, &out, nullptr, nullptr, nullptr);
    std::string reply(static_cast<const char*>(out.value), out.length);
    if (out.value) gss_release_buffer(&minor, &out);
    if (GSS_ERROR(major)) {
      // A wrong password: the login is refused.
      return answer(401, "Unauthorized", {"WWW-Authenticate: Negotiate"}, "");
    }
    if (major == GSS_S_CONTINUE_NEEDED) {
      std::string offer = "WWW-Authenticate: Negotiate " + b64(reply);
      switch (options.fault) {
        case Fault::FirstStep200:
          return answer(200, "OK", {}, "");
        case Fault::NoNegotiate:
          return answer(401, "Unauthorized",
                        {"WWW-Authenticate: NTLM", "WWW-Authenticate: Basic realm=\"x\""}, "");
        case Fault::BadChallenge:
          return answer(401, "Unauthorized", {"WWW-Authenticate: Negotiate TlRM*A=="}, "");
        case Fault::BareNegotiate:
          return answer(401, "Unauthorized", {"WWW-Authenticate:  Negotiate "}, "");
        case Fault::TwoAuthHeaders:
          return answer(401, "Unauthorized",
                        {"WWW-Authenticate: NTLM", "www-authenticate: Negotiate " + b64(reply)},
                        "");
        default:
          return answer(401, "Unauthorized", {offer}, "");
      }
    }
    {
      std::lock_guard lock(mutex);
      ++logins;
    }
    if (options.fault == Fault::SecondStep500) return answer(500, "Internal Server Error", {}, "");
    return answer(200, "OK", {}, "");
  }

  // Checks the Windows layout of a sealed request and unseals it; nullopt on any fault.
  std::optional<std::string> unseal_request(Conversation& conv,
                                            const http::request<http::string_body>& req) {
    const std::string& body = req.body();
    auto type = req.find(http::field::content_type);
    if (type == req.end() || type->value() !=
                                 "multipart/encrypted;protocol=\"application/HTTP-SPNEGO-session-"
                                 "encrypted\";boundary=\"Encrypted Boundary\"")
      problem("sealed request with a wrong Content-Type");
    if (req.find(http::field::authorization) != req.end())
      problem("sealed request carries an Authorization header");
    const std::string lead =
        "--Encrypted Boundary\r\n"
        "\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
        "\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=";
    const std::string tail = "--Encrypted Boundary--\r\n";
    if (body.compare(0, lead.size(), lead) != 0) {
      problem("sealed request does not start with the expected parts");
      return std::nullopt;
    }
    std::size_t digits_end = lead.size();
    while (digits_end < body.size() && std::isdigit(static_cast<unsigned char>(body[digits_end])))
      ++digits_end;
    std::size_t n =
        std::strtoull(body.substr(lead.size(), digits_end - lead.size()).c_str(), nullptr, 10);
    const std::string want_part =
        "\r\n--Encrypted Boundary\r\n\tContent-Type: application/octet-stream\r\n" +
        std::string("\x10\x00\x00\x00", 4);
    std::size_t sig_at = digits_end + want_part.size();
    if (body.compare(digits_end, want_part.size(), want_part) != 0 ||
        body.size() != sig_at + 16 + n + tail.size() ||
        body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
      problem("sealed request layout differs for Length=" + std::to_string(n));
      return std::nullopt;
    }
    std::string signature = body.substr(sig_at, 16);
    if (le32(signature, 0) != 1) problem("signature version is not 1");
    if (le32(signature, 12) != conv.client_seq)
      problem("signature sequence " + std::to_string(le32(signature, 12)) + ", expected " +
              std::to_string(conv.client_seq));
    ++conv.client_seq;
    // gss-ntlmssp's token is the signature followed by the sealed text: the wire layout.
    std::string wrapped = body.substr(sig_at, 16 + n);
    OM_uint32 minor = 0;
    gss_buffer_desc in{wrapped.size(), wrapped.data()};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 major = gss_unwrap(&minor, conv.context, &in, &out, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      problem("unwrap failed");
      return std::nullopt;
    }
    std::string plain(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    std::lock_guard lock(mutex);
    plaintexts.push_back(plain);
    return plain;
  }

  // The sealed answer body in the Windows layout: signature first.
  std::string seal_body(Conversation& conv, const std::string& plain, Fault fault) {
    OM_uint32 minor = 0;
    std::string copy = plain;
    gss_buffer_desc in{copy.size(), copy.data()};
    gss_buffer_desc out{0, nullptr};
    int conf = 0;
    gss_wrap(&minor, conv.context, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
    std::string wrapped(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    std::string signature = wrapped.substr(0, 16);
    std::string sealed = wrapped.substr(16);
    std::size_t length = plain.size();
    std::uint32_t size_field = 16;
    if (fault == Fault::SignatureSize20) size_field = 20;
    if (fault == Fault::LengthTooLong) length += 100;
    if (fault == Fault::CorruptSignature) signature[6] = static_cast<char>(signature[6] ^ 0x01);
    if (fault == Fault::CorruptSealed) sealed[3] = static_cast<char>(sealed[3] ^ 0x01);
    return "--Encrypted Boundary\r\n\tContent-Type: application/HTTP-SPNEGO-session-encrypted\r\n"
           "\tOriginalContent: type=application/soap+xml;charset=UTF-8;Length=" +
           std::to_string(length) +
           "\r\n--Encrypted Boundary\r\n\tContent-Type: application/octet-stream\r\n" +
           u32le(size_field) + signature + sealed + "--Encrypted Boundary--\r\n";
  }

  std::string sealed_answer(Conversation& conv, int status, const std::string& plain, Fault fault) {
    std::string body = seal_body(conv, plain, fault);
    std::string type =
        "Content-Type: multipart/encrypted;protocol=\"application/HTTP-SPNEGO-"
        "session-encrypted\";boundary=\"Encrypted Boundary\"";
    std::string reason = status == 200 ? "OK" : "Internal Server Error";
    if (options.fault != Fault::ChunkedAnswers) return answer(status, reason, {type}, body);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + type +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += 100) {
      std::string piece = body.substr(at, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zX", piece.size());
      out += std::string(size) + ";piece=" + std::to_string(at) + "\r\n" + piece + "\r\n";
    }
    return out + "0\r\nX-Trailer: done\r\n\r\n";
  }

  // The plain answer to one SOAP request.
  std::pair<int, std::string> respond(const std::string& plain) {
    std::string action = action_of(plain);
    std::lock_guard lock(mutex);
    if (action.ends_with("/Enumerate")) {
      if (options.fault == Fault::NeedPull)
        return {200, kEnvelopeOpen +
                         "<n:EnumerateResponse><n:EnumerationContext>uuid:ctx-7"
                         "</n:EnumerationContext></n:EnumerateResponse>" +
                         kEnvelopeClose};
      return {200, kEnvelopeOpen + "<n:EnumerateResponse><w:Items>" +
                       settings_xml(options.server_name, allow) +
                       "</w:Items><w:EndOfSequence/></n:EnumerateResponse>" + kEnvelopeClose};
    }
    if (action.ends_with("/Pull")) {
      if (plain.find("<n:EnumerationContext>uuid:ctx-7</n:EnumerationContext>") ==
          std::string::npos)
        problems.push_back("Pull without the enumeration context");
      return {200, kEnvelopeOpen + "<n:PullResponse><n:Items>" +
                       settings_xml(options.server_name, allow) +
                       "</n:Items><n:EndOfSequence/></n:PullResponse>" + kEnvelopeClose};
    }
    if (action == kResource + "/SetAllowTSConnections") {
      ++method_calls;
      if (plain.find("<w:Selector Name=\"ServerName\">" + options.server_name + "</w:Selector>") ==
          std::string::npos)
        problems.push_back("method call names another computer");
      std::string value = options.fault == Fault::ReturnValue5 ? "5" : "0";
      if (options.fault != Fault::ReturnValue5 && options.fault != Fault::StillOff) allow = true;
      return {200, kEnvelopeOpen + "<p:SetAllowTSConnections_OUTPUT><p:ReturnValue>" + value +
                       "</p:ReturnValue></p:SetAllowTSConnections_OUTPUT>" + kEnvelopeClose};
    }
    return {500, kEnvelopeOpen +
                     "<s:Fault><s:Reason><s:Text xml:lang=\"en-US\">unknown action"
                     "</s:Text></s:Reason></s:Fault>" +
                     kEnvelopeClose};
  }

  std::optional<std::string> exchange(Conversation& conv,
                                      const http::request<http::string_body>& req,
                                      bool& close_after, bool& silent) {
    auto plain = unseal_request(conv, req);
    if (!plain) return answer(400, "Bad Request", {}, "");
    int index = conv.exchanges++;
    if (conv.swallow_next) {
      conv.swallow_next = false;
      return std::string();
    }
    Fault first = index == 0 ? options.fault : Fault::None;
    switch (first) {
      case Fault::Exchange401:
        return answer(401, "Unauthorized", {"WWW-Authenticate: Negotiate"}, "");
      case Fault::Unsealed500:
        return answer(500, "Internal Server Error",
                      {"Content-Type: application/soap+xml;charset=UTF-8"},
                      kEnvelopeOpen +
                          "<s:Fault><f:Message xmlns:f=\"urn:f\">plain fault"
                          "</f:Message></s:Fault>" +
                          kEnvelopeClose);
      case Fault::SealedFault500:
        return sealed_answer(conv, 500,
                             kEnvelopeOpen +
                                 "<s:Fault><s:Reason><s:Text>generic</s:Text>"
                                 "</s:Reason><s:Detail><f:WSManFault xmlns:f=\"urn:f\">"
                                 "<f:Message>Access is denied.</f:Message>"
                                 "</f:WSManFault></s:Detail></s:Fault>" +
                                 kEnvelopeClose,
                             Fault::None);
      case Fault::NotUtf8:
        return sealed_answer(conv, 200, "<a>\xff</a>", Fault::None);
      case Fault::Silence:
        silent = true;
        return std::nullopt;
      default:
        break;
    }
    auto [status, text] = respond(*plain);
    if (first == Fault::CloseMidBody) {
      std::string full = sealed_answer(conv, status, text, Fault::None);
      close_after = true;
      return full.substr(0, full.size() - 200);
    }
    if (index == 1 && options.fault == Fault::ReplayedAnswer) return conv.first_sealed_answer;
    std::string out = sealed_answer(conv, status, text, first);
    if (index == 0) conv.first_sealed_answer = out;
    if (index == 0 && options.fault == Fault::TwoAnswersInOneWrite &&
        action_of(*plain).ends_with("/Enumerate")) {
      // The method's answer is sealed ahead and sent with this one; the method request that
      // follows is then checked but not answered again.
      std::string method = "<a:Action s:mustUnderstand=\"true\">" + kResource +
                           "/SetAllowTSConnections</a:Action><w:Selector Name=\"ServerName\">" +
                           options.server_name + "</w:Selector>";
      auto [mstatus, mtext] = respond(method);
      out += sealed_answer(conv, mstatus, mtext, Fault::None);
      conv.swallow_next = true;
    }
    return out;
  }
};

WsmanServer::WsmanServer(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->allow = state_->options.allow_ts_connections;
  char dir_template[] = "/tmp/qfh-wsman-XXXXXX";
  if (!::mkdtemp(dir_template)) std::abort();
  state_->user_file = std::filesystem::path(dir_template) / "users";
  {
    std::ofstream out(state_->user_file);
    for (const auto& u : state_->options.users)
      out << u.domain << ":" << u.name << ":" << u.password << "\n";
  }
  ::setenv("NTLM_USER_FILE", state_->user_file.c_str(), 1);
  OM_uint32 minor = 0;
  gss_OID_set_desc mechs{1, &ntlm_oid};
  OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs, GSS_C_ACCEPT,
                                     &state_->cred, nullptr, nullptr);
  if (GSS_ERROR(major)) state_->problem("the acceptor has no credentials");
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(at.protocol());
  state_->acceptor.bind(at);
  state_->acceptor.listen();
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

WsmanServer::~WsmanServer() {
  state_->io.stop();
  state_->thread.join();
  OM_uint32 minor = 0;
  if (state_->cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &state_->cred);
  std::error_code ec;
  std::filesystem::remove_all(state_->user_file.parent_path(), ec);
}

std::uint16_t WsmanServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<std::string> WsmanServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}
std::vector<std::string> WsmanServer::plaintexts() const {
  std::lock_guard lock(state_->mutex);
  return state_->plaintexts;
}
std::vector<std::string> WsmanServer::problems() const {
  std::lock_guard lock(state_->mutex);
  return state_->problems;
}
bool WsmanServer::allow_ts_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->allow;
}
int WsmanServer::method_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->method_calls;
}
int WsmanServer::logins() const {
  std::lock_guard lock(state_->mutex);
  return state_->logins;
}

int WsmanServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

}  // namespace qfh::testing
