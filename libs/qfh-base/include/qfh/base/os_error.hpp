// The error code of a failed system call.
#pragma once
#include <cerrno>
#include <system_error>

namespace qfh::base {

// `e` (by default the current errno) as an error code in the system category: its message is
// the system's text and it compares equal to the matching std::errc.
inline std::error_code os_error(int e = errno) { return {e, std::system_category()}; }

}  // namespace qfh::base
