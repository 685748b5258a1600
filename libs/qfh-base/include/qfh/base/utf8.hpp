// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
//
//   is_utf8(text)                 every byte belongs to a well-formed sequence
//   utf8_lossy(bytes)             each byte that starts none replaced by U+FFFD
//   next_code_point(text, i)      decodes the sequence at i and moves i past it
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qfh::base {

// Decodes one sequence at `i` and advances past it; none for a malformed, overlong or
// surrogate sequence (then `i` is left where it was).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

bool is_utf8(std::string_view s);

// Every malformed byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace qfh::base
