#include "qfh/base/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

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

namespace qfh::base {
namespace {

using namespace std::chrono_literals;

TEST(StartDetached, StartsWithoutWaitingAndReportsAMissingProgram) {
  char tmpl[] = "/tmp/qfh-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string out = std::string(tmpl) + "/out";
  // The child waits for its own file before it writes: the call has returned by then.
  const std::string script =
      "while [ ! -e \"$1.go\" ]; do sleep 0.01; done; printf '%s' \"$2\" > \"$1\"";
  ASSERT_TRUE(start_detached("/bin/sh", {"-c", script, "sh", out, "a b"}));
  { std::ofstream(out + ".go") << ""; }
  std::string text;
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(text, "a b");
  auto missing = start_detached("qfh-no-such-tool-anywhere", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace qfh::base
