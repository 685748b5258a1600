// JSON on nlohmann-json: ordered pretty writing and a strict reader.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qfh::base {

using Json = nlohmann::ordered_json;

// Pretty print with a 2-space indent, keys in insertion order, a final line feed.
std::string to_pretty_json(const Json& value);

// Parses one JSON document; refuses duplicate keys in any object, trailing text and invalid
// syntax. The error is a short text naming the fault.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Reads an unsigned integer no larger than `max`: refuses negative, fractional, non-numeric
// and too large values. A float with no fraction (9000.0) passes only when the caller says so.
std::expected<std::uint64_t, std::string> json_to_unsigned(const Json& value, std::uint64_t max,
                                                           bool accept_integral_float = false);

}  // namespace qfh::base
