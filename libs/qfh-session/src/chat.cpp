#include "qfh/session/chat.hpp"

#include <cstdint>

namespace qfh::session {

namespace {

// One code point of valid UTF-8 at `i`, with its length; a stray byte counts as itself.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) return {b0, 1};
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len};
}

bool dropped(char32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string ChatTextError::display() const {
  if (kind == Kind::TooLong)
    return "the message is over " + std::to_string(kChatMaxBytes) + " bytes";
  return "the message is empty";
}

std::expected<std::string, ChatTextError> clean_chat_text(std::string_view text) {
  if (text.size() > kChatMaxBytes)
    return std::unexpected(ChatTextError{ChatTextError::Kind::TooLong});
  std::string out;
  out.reserve(text.size());
  std::size_t kept_end = 0;  // the length of `out` up to its last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = next_code_point(text, i);
    if (!dropped(cp)) {
      out.append(text.substr(i, len));
      if (!white_space(cp)) kept_end = out.size();
    }
    i += len;
  }
  out.resize(kept_end);
  if (out.empty()) return std::unexpected(ChatTextError{ChatTextError::Kind::Empty});
  return out;
}

}  // namespace qfh::session
