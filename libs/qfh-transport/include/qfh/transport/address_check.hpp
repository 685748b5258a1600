// What is wrong with a target typed into a connect form, in words the form shows.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "qfh/transport/error.hpp"

namespace qfh::transport {

// "the port must be 1–65535" when the text ends in a port outside that range (or an empty
// one), or "<host> is not an IPv4 address" when the host is only digits and dots without being
// one (such a name is refused, not looked up); nothing for other texts.
std::optional<std::string> address_fault(std::string_view text);

// "cannot reach {label}: {reason}"; a failed lookup's reason names the host the label shows
// already, so that part is left out.
std::string cannot_reach_text(const std::string& label, const std::string& host,
                              const IoError& error);

}  // namespace qfh::transport
