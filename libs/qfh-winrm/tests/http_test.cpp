// Request heads, header lookup and the framing numbers of WinRM answers.
#include <gtest/gtest.h>

#include "qfh/winrm/http.hpp"

using namespace qfh::winrm;

TEST(WinrmHttp, HostTextBracketsIpv6) {
  EXPECT_EQ(make_host_text("fe80::1", 5985), "[fe80::1]:5985");
  EXPECT_EQ(make_host_text("server01", 5985), "server01:5985");
}

TEST(WinrmHttp, RequestHeadIsExactWithExtraHeadersAfterLength) {
  EXPECT_EQ(request_head("server01:5985", 0, {}),
            "POST /wsman HTTP/1.1\r\nHost: server01:5985\r\nUser-Agent: QuillFernHarbor\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(request_head("h:1", 12, {{"B", "2"}, {"A", "1"}}),
            "POST /wsman HTTP/1.1\r\nHost: h:1\r\nUser-Agent: QuillFernHarbor\r\n"
            "Connection: Keep-Alive\r\nContent-Length: 12\r\nB: 2\r\nA: 1\r\n\r\n");
}

TEST(WinrmHttp, FindHeaderIgnoresCaseButNotLength) {
  Headers h{{"Content-Type", "text/xml"}, {"content-type", "second"}};
  EXPECT_EQ(find_header(h, "content-type"), "text/xml");
  EXPECT_EQ(find_header(h, "Content-Typ"), std::nullopt);
}

TEST(WinrmHttp, NegotiateHeaders) {
  const std::uint8_t token[] = {'N', 'T', 'L', 'M', 0xff};
  Headers want{{"Authorization", "Negotiate TlRMTf8="},
               {"Content-Type", "application/soap+xml;charset=UTF-8"}};
  EXPECT_EQ(negotiate_headers(token), want);
}

TEST(WinrmHttp, ContentLengthTable) {
  struct Case { const char* value; std::optional<std::uint64_t> length; const char* error; };
  const Case cases[] = {
      {"+12", 12, nullptr},          {" 12 ", 12, nullptr},
      {"", {}, "protocol: bad Content-Length"},   {"+", {}, "protocol: bad Content-Length"},
      {"-1", {}, "protocol: bad Content-Length"}, {"12a", {}, "protocol: bad Content-Length"},
      {"99999999999999999999", {}, "protocol: bad Content-Length"},
      {"4194304", 4194304, nullptr}, {"4194305", {}, "protocol: the answer is too large"},
  };
  for (const auto& c : cases) {
    auto r = parse_content_length(c.value);
    if (c.length) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << c.value;
      EXPECT_EQ(std::get<std::uint64_t>(r), *c.length) << c.value;
    } else {
      ASSERT_TRUE(std::holds_alternative<WinrmError>(r)) << c.value;
      EXPECT_EQ(std::get<WinrmError>(r).display(), c.error) << c.value;
    }
  }
}

TEST(WinrmHttp, ChunkSizeTable) {
  struct Case { const char* line; std::optional<std::uint64_t> size; };
  const Case cases[] = {{"1A;name=value", 26}, {"0", 0}, {" ff ", 255}, {"+a", 10},
                        {"", {}},  {"+", {}}, {"x", {}}, {"1g", {}},
                        {"10000000000000000", {}}, {"ffffffffffffffff", 0xffffffffffffffffull}};
  for (const auto& c : cases) {
    auto r = parse_chunk_size(c.line);
    if (c.size) {
      ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << c.line;
      EXPECT_EQ(std::get<std::uint64_t>(r), *c.size) << c.line;
    } else {
      ASSERT_TRUE(std::holds_alternative<WinrmError>(r)) << c.line;
      EXPECT_EQ(std::get<WinrmError>(r).display(), "protocol: bad chunk size") << c.line;
    }
  }
}

TEST(WinrmHttp, ErrorTexts) {
  EXPECT_EQ((WinrmError{WinrmError::Kind::NoAnswer, "refused", {}}).display(),
            "WinRM did not answer: refused");
  EXPECT_EQ((WinrmError{WinrmError::Kind::Timeout, "", {}}).display(),
            "the host did not answer in time");
  EXPECT_EQ((WinrmError{WinrmError::Kind::Io, "", std::make_error_code(std::errc::broken_pipe)})
                .display(),
            "i/o: Broken pipe");
}
