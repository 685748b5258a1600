// The WinRM HTTP client against a scripted peer: a loopback socket whose other end writes
// fixed bytes from a thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qfh/winrm/http.hpp"
#include "run_task.hpp"
#include "stream_pair.hpp"

using namespace qfh::winrm;
using namespace std::chrono_literals;
using qfh::testing::run_task;

namespace {

// A client connection and the peer end that plays a script.
struct Scripted {
  qfh::base::Runtime rt{2, 1};
  std::optional<HttpConnection> conn;
  qfh::testing::TcpSocket peer{rt.executor()};
  std::thread writer;

  explicit Scripted(std::string host = "server01", std::uint16_t port = 5985) {
    auto [a, b] = qfh::testing::loopback_tcp_pair(rt.executor());
    conn.emplace(std::move(a), host, port);
    peer = std::move(b);
  }
  ~Scripted() {
    if (writer.joinable()) writer.join();
  }
  // Writes `bytes` from a thread (large scripts need the client reading meanwhile), then
  // closes the peer's sending side when asked.
  void play(std::string bytes, bool close_after) {
    writer = std::thread([this, bytes = std::move(bytes), close_after] {
      boost::system::error_code ec;
      boost::asio::write(peer, boost::asio::buffer(bytes), ec);
      if (close_after) peer.shutdown(qfh::testing::TcpSocket::shutdown_send, ec);
    });
  }
  WinrmResult<HttpResponse> read(std::chrono::milliseconds limit = 10s) {
    return run_task(
        rt, [](HttpConnection& c, std::chrono::milliseconds l) -> Task<WinrmResult<HttpResponse>> {
          auto reading = read_http_response(c);
          auto r = co_await qfh::base::with_timeout(std::move(reading), l);
          if (!r) co_return std::unexpected(WinrmError::timeout());
          co_return std::move(*r);
        }(*conn, limit));
  }
};

// run_task needs a result with a default value.
Task<std::optional<WinrmResult<HttpConnection>>> connect(std::string host, std::uint16_t port) {
  co_return co_await connect_wsman(std::move(host), port, 5s);
}

std::string answer(std::string headers, std::string body) {
  return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + body;
}

}  // namespace

TEST(WinrmHttp, RequestHeadIsExactWithExtraHeadersAfterLength) {
  EXPECT_EQ(request_head("server01:5985", 0, {}),
            "POST /wsman HTTP/1.1\r\nHost: server01:5985\r\nUser-Agent: QuillFernHarbor\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(request_head("h:1", 12, {{"B", "2"}, {"A", "1"}}),
            "POST /wsman HTTP/1.1\r\nHost: h:1\r\nUser-Agent: QuillFernHarbor\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 12\r\nB: 2\r\nA: 1\r\n\r\n");
}

TEST(WinrmHttp, RequestOnTheWireCarriesHostTextAndBody) {
  struct Case {
    const char* host;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"fe80::1", "",
       "POST /wsman HTTP/1.1\r\nHost: [fe80::1]:5985\r\nUser-Agent: QuillFernHarbor\r\n"
       "Connection: Keep-Alive\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n"},
      {"server01", "hello",
       "POST /wsman HTTP/1.1\r\nHost: server01:5985\r\nUser-Agent: QuillFernHarbor\r\n"
       "Connection: Keep-Alive\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"},
  };
  for (const auto& c : cases) {
    Scripted s(c.host, 5985);
    EXPECT_EQ(s.conn->host_text(),
              std::string(c.host) == "fe80::1" ? "[fe80::1]:5985" : "server01:5985");
    std::string want = c.want;
    std::string got(want.size(), '\0');
    s.writer = std::thread([&] {
      boost::system::error_code ec;
      boost::asio::read(s.peer, boost::asio::buffer(got), ec);
      boost::asio::write(s.peer, boost::asio::buffer(answer("Content-Length: 2\r\n", "ok")), ec);
    });
    auto r = run_task(s.rt, send_with_deadline(*s.conn, 10s, {{"X-A", "1"}}, c.body));
    s.writer.join();
    EXPECT_EQ(got, want) << c.host;
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
}

TEST(WinrmHttp, AnswerFramingTable) {
  const std::string big(4194304, 'x');
  std::string many_headers, max_headers;
  for (int i = 0; i < 65; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 64; ++i) max_headers += "X-" + std::to_string(i) + ": v\r\n";
  std::string ext_body(26, 'q');
  struct Case {
    const char* name;
    std::string script;
    std::string body;   // expected when error is empty
    std::string error;  // expected display text
  };
  const Case cases[] = {
      {"chunked in a longer value",
       answer("Transfer-Encoding: Chunked, gzip\r\n", "5\r\nhello\r\n0\r\n\r\n"), "hello", ""},
      {"chunked beats length",
       answer("Content-Length: 100\r\nTransfer-Encoding: chunked\r\n",
              "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"),
       "abcde", ""},
      {"chunk extension",
       answer("Transfer-Encoding: chunked\r\n", "1A;name=value\r\n" + ext_body + "\r\n0\r\n\r\n"),
       ext_body, ""},
      {"trailers",
       answer("Transfer-Encoding: chunked\r\n",
              "2\r\nhi\r\n0;x=y\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n"),
       "hi", ""},
      {"bad chunk end", answer("Transfer-Encoding: chunked\r\n", "5\r\nhellox\r\n0\r\n\r\n"), "",
       "protocol: bad chunk end"},
      {"bad chunk size", answer("Transfer-Encoding: chunked\r\n", "zz\r\n"), "",
       "protocol: bad chunk size"},
      {"chunks too large", answer("Transfer-Encoding: chunked\r\n", "400001\r\n"), "",
       "protocol: the answer is too large"},
      {"length with plus", answer("Content-Length: +12\r\n", "123456789012"), "123456789012", ""},
      {"length empty", answer("Content-Length: \r\n", "x"), "", "protocol: bad Content-Length"},
      {"length negative", answer("Content-Length: -1\r\n", "x"), "",
       "protocol: bad Content-Length"},
      {"length not a number", answer("Content-Length: 12a\r\n", "x"), "",
       "protocol: bad Content-Length"},
      {"length at the limit", answer("Content-Length: 4194304\r\n", big), big, ""},
      {"length above the limit", answer("Content-Length: 4194305\r\n", ""), "",
       "protocol: the answer is too large"},
      {"64 headers and a length", answer(max_headers + "Content-Length: 1\r\n", "z"), "",
       "protocol: HTTP: too many headers"},
      {"63 headers and length",
       answer(max_headers.substr(0, max_headers.size() - 9) + "Content-Length: 1\r\n", "z"), "z",
       ""},
      {"65 headers", answer(many_headers, ""), "", "protocol: HTTP: too many headers"},
      {"bad status line", "HTTQ/1.1 200 OK\r\n\r\n", "", "protocol: HTTP: bad status line"},
      {"bad header line", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "",
       "protocol: HTTP: bad header line"},
      {"closed mid-body", answer("Content-Length: 10\r\n", "abc"), "",
       "protocol: the host closed the connection"},
      {"closed mid-head", "HTTP/1.1 200 OK\r\nX-A: 1\r\n", "",
       "protocol: the host closed the connection"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.play(c.script, true);
    auto r = s.read();
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(r->status, 200) << c.name;
      EXPECT_TRUE(r->body == c.body) << c.name;
      EXPECT_TRUE(s.conn->buffer().empty()) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

TEST(WinrmHttp, HeadersKeepOrderAndReplaceBadUtf8) {
  Scripted s;
  s.play(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\nwww-authenticate:  Negotiate "
      "abc \r\nX-Bad: a\xff"
      "b\r\nContent-Length: 0\r\n\r\n",
      true);
  auto r = s.read();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->status, 401);
  Headers want{{"WWW-Authenticate", "NTLM"},
               {"www-authenticate", "Negotiate abc"},
               {"X-Bad",
                "a\xEF\xBF\xBD"
                "b"},
               {"Content-Length", "0"}};
  EXPECT_EQ(r->headers, want);
}

TEST(WinrmHttp, LaterBytesStayForTheNextAnswer) {
  // An answer without a length has an empty body; the second answer, arriving in the same
  // write, is the next request's answer and nothing more is read for it.
  Scripted s;
  std::string second = "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad";
  s.play("HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\n" + second, false);
  auto first = s.read();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "");
  s.writer.join();
  // The peer stays open and silent: reading from the stream would time out.
  EXPECT_EQ(s.conn->buffer(), second);
  auto next = s.read(5s);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_EQ(next->status, 500);
  EXPECT_EQ(next->body, "bad");
  EXPECT_TRUE(s.conn->buffer().empty());
}

TEST(WinrmHttp, SilenceGivesTimeout) {
  Scripted s;
  auto r = run_task(s.rt, send_with_deadline(*s.conn, 200ms, {}, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), WinrmError::timeout());
}

TEST(WinrmHttp, ConnectOpensOrSaysWhy) {
  qfh::base::Runtime rt{2, 1};
  qfh::testing::TcpSocket::protocol_type::acceptor acceptor(
      rt.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t open_port = acceptor.local_endpoint().port();
  auto opened = run_task(rt, connect("127.0.0.1", open_port));
  auto& ok = *opened;
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->host_text(), "127.0.0.1:" + std::to_string(open_port));
  EXPECT_TRUE(ok->stream().is_open());
  boost::asio::ip::tcp::no_delay nodelay;
  ok->stream().get_option(nodelay);
  EXPECT_TRUE(nodelay.value());
  acceptor.close();
  auto refused = *run_task(rt, connect("127.0.0.1", open_port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WinrmError::Kind::NoAnswer);
  EXPECT_EQ(refused.error().display(), "WinRM did not answer: Connection refused");
}

TEST(WinrmHttp, FindHeaderIgnoresCaseButNotLength) {
  Headers h{{"Content-Type", "text/xml"}, {"content-type", "second"}};
  EXPECT_EQ(find_header(h, "content-type"), "text/xml");
  EXPECT_EQ(find_header(h, "Content-Typ"), std::nullopt);
  EXPECT_EQ(find_header(h, "Content-Types"), std::nullopt);
}

TEST(WinrmHttp, NegotiateHeaders) {
  const std::uint8_t token[] = {'N', 'T', 'L', 'M', 0xff};
  Headers want{{"Authorization", "Negotiate TlRMTf8="},
               {"Content-Type", "application/soap+xml;charset=UTF-8"}};
  EXPECT_EQ(negotiate_headers(token), want);
}

TEST(WinrmHttp, ContentLengthTable) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
    const char* error;
  };
  const Case cases[] = {
      {"+12", 12, nullptr},
      {" 12 ", 12, nullptr},
      {"", {}, "protocol: bad Content-Length"},
      {"+", {}, "protocol: bad Content-Length"},
      {"-1", {}, "protocol: bad Content-Length"},
      {"12a", {}, "protocol: bad Content-Length"},
      {"99999999999999999999", {}, "protocol: bad Content-Length"},
      {"4194304", 4194304, nullptr},
      {"4194305", {}, "protocol: the answer is too large"},
  };
  for (const auto& c : cases) {
    auto r = parse_content_length(c.value);
    if (c.length) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.length) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().display(), c.error) << c.value;
    }
  }
}

TEST(WinrmHttp, ChunkSizeTable) {
  struct Case {
    const char* line;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {{"1A;name=value", 26},
                        {"0", 0},
                        {" ff ", 255},
                        {"+a", 10},
                        {"", {}},
                        {"+", {}},
                        {"x", {}},
                        {"1g", {}},
                        {";ext", {}},
                        {"10000000000000000", {}},
                        {"ffffffffffffffff", 0xffffffffffffffffull}};
  for (const auto& c : cases) {
    auto r = parse_chunk_size(c.line);
    if (c.size) {
      ASSERT_TRUE(r) << c.line;
      EXPECT_EQ(*r, *c.size) << c.line;
    } else {
      ASSERT_FALSE(r) << c.line;
      EXPECT_EQ(r.error().display(), "protocol: bad chunk size") << c.line;
    }
  }
}

TEST(WinrmHttp, ErrorTexts) {
  EXPECT_EQ(WinrmError::no_answer("refused").display(), "WinRM did not answer: refused");
  EXPECT_EQ(WinrmError::timeout().display(), "the host did not answer in time");
  EXPECT_EQ(WinrmError::io_error(std::make_error_code(std::errc::broken_pipe)).display(),
            "i/o: Broken pipe");
  EXPECT_EQ(WinrmError::auth("x").display(), "authentication: x");
  EXPECT_EQ(WinrmError::refused("y").display(), "the host refused the request: y");
  EXPECT_TRUE(WinrmError::login_refused().display().starts_with(
      "WinRM refused the login: a wrong password, or an account"));
}

TEST(WinrmHttp, Utf8Helpers) {
  EXPECT_EQ(utf8_lossy("a\xc3\xa9"
                       "b"),
            "a\xc3\xa9"
            "b");
  EXPECT_EQ(utf8_lossy("a\xc3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_utf8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_utf8("\xc0\xaf"));
}
