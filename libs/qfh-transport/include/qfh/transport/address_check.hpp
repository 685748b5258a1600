// What is wrong with a target typed into a connect form, in words the form shows, and which
// host texts may be looked up as names at all.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "qfh/transport/error.hpp"

namespace qfh::transport {

// Whether the form's field also takes a Nook ID: an entry of digits alone is then a Nook ID
// with a digit too many or too few, never an address.
enum class TargetForm { Address, AddressOrNookId };

// "the port must be 1–65535" when the text ends in a port outside that range (or an empty
// one); "<host> is not an IPv4 address" when the host is a number, or numbers between dots,
// without being four decimal numbers 0–255 (such a text is refused, never looked up);
// "a Nook ID has nine digits" for a digits-only entry of the Nook ID form; nothing for other
// texts. A bare IPv6 address ("fe80::", "::1") has no fault.
std::optional<std::string> address_fault(std::string_view text,
                                         TargetForm form = TargetForm::Address);

// True when `host` can only be meant as a numeric address: an IPv6 text (it holds a ":"), or
// numbers (decimal, 0-led octal, 0x hex) between dots as the C library would read them. Such
// a text is resolved numerically only; everything else is a name.
bool looks_numeric(std::string_view host);

// "<host> is not an IPv4 address" (or "... IPv6 ...") when `host` looks numeric but is no
// address this system dials: IPv4 only as four dotted decimal numbers 0–255.
std::optional<std::string> numeric_host_fault(std::string_view host);

// The typed text with a bare IPv6 address put in brackets ("fe80::" -> "[fe80::]"), so the
// connect forms' parsers take it with their default port; any other text comes back trimmed.
std::string bracket_bare_ipv6(std::string_view text);

// "cannot reach {label}: {reason}"; a failed lookup's reason names the host the label shows
// already, so that part is left out.
std::string cannot_reach_text(const std::string& label, const std::string& host,
                              const IoError& error);

}  // namespace qfh::transport
