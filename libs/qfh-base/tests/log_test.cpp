#include "qfh/base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qfh::log {
namespace {

using namespace std::chrono;

system_clock::time_point at(int micros) {
  // 2025-03-04T05:06:07Z
  return system_clock::time_point(seconds(1741064767)) + microseconds(micros);
}

TEST(LogFormat, LinesMatchByteForByte) {
  struct Case {
    Level level;
    std::vector<SpanInfo> spans;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string expected;
  };
  std::vector<Case> cases = {
      {Level::Info,
       {},
       "app_lib::logging",
       "QuillFernHarbor started",
       {{"version", "0.2.15"}},
       "2025-03-04T05:06:07.123456Z  INFO app_lib::logging: QuillFernHarbor started "
       "version=\"0.2.15\"\n"},
      {Level::Error, {}, "t", "m", {}, "2025-03-04T05:06:07.123456Z ERROR t: m\n"},
      {Level::Warn,
       {},
       "t",
       "m",
       {{"n", 5}, {"ok", true}},
       "2025-03-04T05:06:07.123456Z  WARN t: m n=5 ok=true\n"},
      {Level::Debug,
       {{"session", {{"id", 7}}}, {"inner", {}}},
       "qfh_transport::channel",
       "moved",
       {Field::plain("peer", "127.0.0.1:9000")},
       "2025-03-04T05:06:07.123456Z DEBUG session{id=7}:inner: qfh_transport::channel: moved "
       "peer=127.0.0.1:9000\n"},
      {Level::Trace,
       {},
       "t",
       "m",
       {{"text", "a\"b\\c\nd"}},
       "2025-03-04T05:06:07.123456Z TRACE t: m text=\"a\\\"b\\\\c\\nd\"\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    switch (c.fields.size()) {
      case 0:
        got = format_line(at(123456), c.level, c.spans, c.target, c.message, {});
        break;
      case 1:
        got = format_line(at(123456), c.level, c.spans, c.target, c.message, {c.fields[0]});
        break;
      default:
        got = format_line(at(123456), c.level, c.spans, c.target, c.message,
                          {c.fields[0], c.fields[1]});
    }
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_EQ(format_line(at(5), Level::Info, {}, "t", "m", {}),
            "2025-03-04T05:06:07.000005Z  INFO t: m\n");
}

TEST(LogFilter, LongestPrefixDecidesAndInvalidValuesFallBack) {
  auto def = Filter::default_filter();
  EXPECT_TRUE(def.enabled(Level::Info, "app_lib::logging"));
  EXPECT_FALSE(def.enabled(Level::Debug, "app_lib::logging"));
  EXPECT_TRUE(def.enabled(Level::Debug, "qfh_transport::channel"));
  EXPECT_TRUE(def.enabled(Level::Debug, "qfh_p2p"));
  EXPECT_FALSE(def.enabled(Level::Trace, "qfh_p2p"));

  auto only = *Filter::parse("qfh_transport=trace");
  EXPECT_TRUE(only.enabled(Level::Trace, "qfh_transport::tunnel"));
  EXPECT_FALSE(only.enabled(Level::Info, "app_lib::logging"));

  auto nested = *Filter::parse("warn,qfh_session=debug,qfh_session::host=error");
  EXPECT_TRUE(nested.enabled(Level::Debug, "qfh_session::acceptor"));
  EXPECT_FALSE(nested.enabled(Level::Warn, "qfh_session::host"));
  EXPECT_TRUE(nested.enabled(Level::Error, "qfh_session::host"));
  EXPECT_FALSE(nested.enabled(Level::Info, "other"));

  auto off = *Filter::parse("off");
  EXPECT_FALSE(off.enabled(Level::Error, "x"));
  auto empty = *Filter::parse("");
  EXPECT_FALSE(empty.enabled(Level::Error, "x"));
  auto skipped = *Filter::parse(",,debug,");
  EXPECT_TRUE(skipped.enabled(Level::Debug, "x"));

  for (const char* bad :
       {"infoo", "qfh_transport=loud", "=debug", "info,qfh transport=debug", "qfh_transport"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }

  ::setenv(kFilterVariable, "info,qfh_p2p=verbose", 1);
  EXPECT_FALSE(Filter::from_env(def).enabled(Level::Debug, "x"));
  EXPECT_TRUE(Filter::from_env(def).enabled(Level::Debug, "qfh_p2p"));  // the default stays
  ::setenv(kFilterVariable, "", 1);
  EXPECT_FALSE(Filter::from_env(def).enabled(Level::Error, "app_lib::logging"));
  ::setenv(kFilterVariable, "debug", 1);
  EXPECT_TRUE(Filter::from_env(def).enabled(Level::Debug, "app_lib::logging"));
  ::unsetenv(kFilterVariable);
  EXPECT_TRUE(Filter::from_env(def).enabled(Level::Info, "app_lib::logging"));
}

TEST(LogSubscriber, FiltersBeforeWritingAndKeepsTheFirstInstall) {
  std::vector<std::string> lines;
  ASSERT_TRUE(install(*Filter::parse("info"), [&](std::string_view l) { lines.emplace_back(l); }));
  EXPECT_FALSE(install(Filter::default_filter(), [](std::string_view) {}));
  info("t", "kept", {{"a", 1}});
  debug("t", "dropped");
  {
    Span span("outer", {{"k", "v"}});
    warn("t", "inside");
  }
  uninstall_for_tests();
  info("t", "after");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" INFO t: kept a=1\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN outer{k=\"v\"}: t: inside\n"), std::string::npos);
}

}  // namespace
}  // namespace qfh::log
