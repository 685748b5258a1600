#include "qfh/base/json.hpp"

#include <cmath>
#include <set>
#include <vector>

namespace qfh::base {

std::string to_pretty_json(const Json& value) { return value.dump(2) + "\n"; }

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
  // The parser callback sees every key before it is stored, so duplicates are caught even
  // though the container would silently keep one of them.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  std::string duplicate_key;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          if (!duplicate) duplicate_key = parsed.get<std::string>();
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (duplicate) return std::unexpected("duplicate key \"" + duplicate_key + "\"");
  return value;
}

std::expected<std::uint64_t, std::string> json_to_unsigned(const Json& value, std::uint64_t max,
                                                           bool accept_integral_float) {
  std::uint64_t n = 0;
  if (value.is_number_unsigned()) {
    n = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0) return std::unexpected("a negative number is not allowed");
    n = static_cast<std::uint64_t>(v);
  } else if (value.is_number_float()) {
    double d = value.get<double>();
    if (!accept_integral_float || !std::isfinite(d) || std::floor(d) != d)
      return std::unexpected("expected an integer");
    if (d < 0) return std::unexpected("a negative number is not allowed");
    if (d > static_cast<double>(max)) return std::unexpected("number too large");
    n = static_cast<std::uint64_t>(d);
  } else {
    return std::unexpected("expected a number");
  }
  if (n > max) return std::unexpected("number too large");
  return n;
}

}  // namespace qfh::base
