// The audit log's JSON line reader: a small strict reader that keeps number literals as text
// (timestamps may need all 128 bits) and refuses repeated keys.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qfh::audit {

struct JMember;
struct JValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // Number: the literal; String: the decoded text
  std::vector<JValue> items;
  // Not a std::pair: a pair holding JValue needs JValue complete here, which clang refuses.
  std::vector<JMember> members;
};
struct JMember {
  std::string first;  // the key
  JValue second;
};

// The one JSON value that `line` holds; the error names what is wrong and its column.
std::expected<JValue, std::string> read_json_document(std::string_view line);

}  // namespace qfh::audit
