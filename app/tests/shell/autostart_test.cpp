#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "shell/autostart.hpp"

namespace qfh::shell {
namespace {

namespace fs = std::filesystem;

TEST(Autostart, ExecArgumentsAreQuoted) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"--autostart", "--autostart"},
      {"/opt/Quill Fern/app", "\"/opt/Quill Fern/app\""},
      {"/a$b", "\"/a\\\\$b\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      // A backslash: escaped inside the quotes, and that pair again in the string value.
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/50%", "/50%%"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Autostart::quote_exec_argument(c.in), c.out) << c.in;
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  char tmpl[] = "/tmp/qfh-as-XXXXXX";
  fs::path cfg = ::mkdtemp(tmpl);
  ::setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
  Autostart a("com.quillfernharbor", "QuillFernHarbor", "/opt/Quill Fern/app", {"--autostart"});
  EXPECT_EQ(a.entry_path(), cfg / "autostart" / "com.quillfernharbor.desktop");
  EXPECT_EQ(a.is_enabled().value(), false);
  EXPECT_TRUE(a.disable().has_value()) << "no entry is not an error";
  ASSERT_TRUE(a.enable().has_value());
  EXPECT_EQ(a.is_enabled().value(), true);
  std::ifstream in(a.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"/opt/Quill Fern/app\" --autostart\n"), std::string::npos)
      << text.str();
  EXPECT_EQ(text.str().rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
  ASSERT_TRUE(a.enable().has_value()) << "enabling twice is fine";
  ASSERT_TRUE(a.disable().has_value());
  EXPECT_EQ(a.is_enabled().value(), false);

  // A folder in the way of the entry: the error names the entry and the system's reason.
  fs::create_directories(a.entry_path());
  fs::create_directories(a.entry_path() / "x");
  auto off = a.disable();
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().rfind("cannot remove the login entry " + a.entry_path().string() + ": ", 0),
            0u);
  auto on = a.enable();
  ASSERT_FALSE(on.has_value());
  EXPECT_EQ(on.error().rfind("cannot write the login entry " + a.entry_path().string() + ": ", 0),
            0u);
  fs::remove_all(cfg);
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qfh::shell
