// ASCII case and white space for protocol words, header values and host names. Bytes outside
// ASCII pass unchanged and no locale is consulted.
//
//   ascii_lower("Upgrade") == "upgrade"      ascii_iequal("Connection", "connection")
//   trim_ascii(" \t42\r\n") == "42"          (space, tab, CR, LF, VT, FF)
#pragma once
#include <string>
#include <string_view>

namespace qfh::base {

char ascii_lower(char c);
std::string ascii_lower(std::string_view s);
bool ascii_iequal(std::string_view a, std::string_view b);

std::string_view trim_ascii(std::string_view s);

}  // namespace qfh::base
