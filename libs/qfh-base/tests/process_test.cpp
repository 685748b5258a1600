#include "qfh/base/process.hpp"

#include <gtest/gtest.h>

namespace qfh::base {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, ExitCodesOutputsAndSignals) {
  struct Case {
    const char* script;
    int code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf 'a b'; printf 'oops' >&2; exit 0", 0, "a b", "oops"},
      {"exit 3", 3, "", ""},
      {"kill -9 $$", 128 + 9, "", ""},
      {"read x; echo \"[$x]\"", 0, "[]\n", ""},  // standard input is empty
  };
  for (const auto& c : cases) {
    auto r = run_process("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(r) << c.script;
    EXPECT_EQ(r->code, c.code) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_FALSE(r->killed_at_deadline);
  }
}

TEST(RunProcess, ArgumentsArriveUnchangedAndPathIsSearched) {
  auto r = run_process("printf", {"%s|", "it's", "a b", "$HOME", ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "it's|a b|$HOME||");
}

TEST(RunProcess, MissingProgramIsTheSystemError) {
  for (std::string program : {"/nonexistent/qfh-tool", "qfh-no-such-tool-anywhere"}) {
    auto r = run_process(program, {});
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory) << program;
  }
}

TEST(RunProcess, OutputBeyondTheCapIsDropped) {
  auto r = run_process("/bin/sh", {"-c", "head -c 100000 /dev/zero; head -c 1000 /dev/zero >&2"},
                       {.output_cap = 1000});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_capped);
  // Exactly the cap is not beyond it.
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_FALSE(r->err_capped);
  EXPECT_EQ(r->code, 0);
}

TEST(RunProcess, DeadlineKillsTheChild) {
  // One child keeps its streams open, the other closes them and goes on.
  for (std::string script : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
    auto r = run_process("/bin/sh", {"-c", script}, {.deadline = 200ms});
    ASSERT_TRUE(r) << script;
    EXPECT_TRUE(r->killed_at_deadline) << script;
    EXPECT_EQ(r->code, 128 + 9) << script;
  }
}

}  // namespace
}  // namespace qfh::base
