// The one cleaning rule for chat texts, on both sides and for every way a text arrives.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qfh::session {

inline constexpr std::size_t kChatMaxBytes = 4096;

struct ChatTextError {
  enum class Kind { Empty, TooLong };
  Kind kind = Kind::Empty;
  // "the message is empty", "the message is over 4096 bytes".
  std::string display() const;
  bool operator==(const ChatTextError&) const = default;
};

// Refuses a text over 4096 bytes (before cleaning), drops control and text-direction
// characters (tab and line feed stay), removes trailing white space, and refuses what is
// left when it is only white space.
std::expected<std::string, ChatTextError> clean_chat_text(std::string_view text);

}  // namespace qfh::session
