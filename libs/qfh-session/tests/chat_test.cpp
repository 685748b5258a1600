#include "qfh/session/chat.hpp"

#include <gtest/gtest.h>

namespace qfh::session {
namespace {

TEST(CleanChatText, KeepsTheTextAndDropsWhatCanMislead) {
  const std::pair<std::string, std::string> cleaned[] = {
      {"  hello \r\n", "  hello"},
      {"a\tb\nc", "a\tb\nc"},
      {"pay\xe2\x80\xae"
       "gnp.exe",
       "paygnp.exe"},                                      // U+202E right-to-left override
      {"zero\xe2\x80\x8bwidth", "zero\xe2\x80\x8bwidth"},  // U+200B stays
      {"bell\x07 \x7f"
       "del",
       "bell del"},
      {"c1\xc2\x85x\xc2\x9f", "c1x"},                        // U+0085 and U+009F are controls
      {"isolates \xe2\x81\xa6x\xe2\x81\xa9", "isolates x"},  // U+2066, U+2069
      {"trail\xe3\x80\x80\xc2\xa0 ", "trail"},               // U+3000, U+00A0
      {std::string(4096, 'x'), std::string(4096, 'x')},
  };
  for (const auto& [in, out] : cleaned) {
    auto got = clean_chat_text(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, out);
  }
  const std::pair<std::string, ChatTextError::Kind> refused[] = {
      {"", ChatTextError::Kind::Empty},
      {" \t\n \n", ChatTextError::Kind::Empty},
      {"\x01\x02\xe2\x80\xaa", ChatTextError::Kind::Empty},
      {std::string(4097, 'x'), ChatTextError::Kind::TooLong},
      {std::string(4095, 'x') + "\r\n", ChatTextError::Kind::TooLong},  // measured before cleaning
  };
  for (const auto& [in, kind] : refused) {
    auto got = clean_chat_text(in);
    ASSERT_FALSE(got.has_value()) << in.size();
    EXPECT_EQ(got.error().kind, kind);
  }
  EXPECT_EQ(ChatTextError{ChatTextError::Kind::TooLong}.display(),
            "the message is over 4096 bytes");
  EXPECT_EQ(ChatTextError{ChatTextError::Kind::Empty}.display(), "the message is empty");
}

}  // namespace
}  // namespace qfh::session
