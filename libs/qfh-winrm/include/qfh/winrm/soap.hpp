// WS-Management messages of the WinRM client (Identify, Enumerate, Pull and the method
// SetAllowTSConnections of Win32_TerminalServiceSetting) and the readers of their answers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qfh/winrm/http.hpp"

namespace qfh::winrm {

inline constexpr std::string_view kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kAddressingNs =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kWsmanNs = "http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd";
inline constexpr std::string_view kEnumerationNs =
    "http://schemas.xmlsoap.org/ws/2004/09/enumeration";
inline constexpr std::string_view kIdentityNs =
    "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd";
inline constexpr std::string_view kResourceUri =
    "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/TerminalServices/"
    "Win32_TerminalServiceSetting";
inline constexpr std::string_view kAnonymousAddress =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
inline constexpr std::string_view kEnumerateAction =
    "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Enumerate";
inline constexpr std::string_view kPullAction =
    "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Pull";
// Deeper answers are refused rather than walked.
inline constexpr std::size_t kMaxXmlDepth = 1000;

struct TsSettings {
  std::string server_name;
  bool allow_ts_connections = false;
  bool operator==(const TsSettings&) const = default;
};

struct IdentifyInfo {
  std::string protocol_version;
  std::string product_vendor;
  std::string product_version;
  bool operator==(const IdentifyInfo&) const = default;
};

// A parsed answer: its nodes in document order. Every walk is a loop over that order (an
// element's descendants are the nodes up to its `end`), never a recursion.
class XmlTree {
 public:
  struct Node {
    bool element = false;
    std::string local_name;  // elements
    std::string ns;          // elements: the namespace URI, empty when none
    std::string text;        // text nodes
    std::size_t end = 0;     // elements: one past the last descendant
    std::vector<std::size_t> children;
  };

  // Refuses malformed text, document types and nesting deeper than kMaxXmlDepth; the error
  // is the reader's text.
  static std::expected<XmlTree, std::string> parse(std::string_view text);

  std::size_t size() const { return nodes_.size(); }
  const Node& node(std::size_t i) const { return nodes_[i]; }
  // The first element in document order with this local name.
  std::optional<std::size_t> find(std::string_view local_name) const;
  std::optional<std::size_t> first_child_element(std::size_t element,
                                                 std::string_view local_name) const;
  // The first child's text, trimmed, when the first child is text; else empty.
  std::string first_child_text(std::size_t element) const;
  // All descendant texts joined in document order, trimmed.
  std::string descendant_text(std::size_t element) const;

 private:
  std::vector<Node> nodes_;
};

std::string xml_escape(std::string_view text);
// A fresh version-4 UUID in its 8-4-4-4-12 lower-case form.
std::string message_id();
std::string soap_envelope(std::string_view to, std::string_view action,
                          std::string_view extra_header, std::string_view body);
std::string soap_envelope_with_id(std::string_view to, std::string_view action,
                                  std::string_view extra_header, std::string_view body,
                                  std::string_view id);
std::string identify_request();
std::string enumerate_request(std::string_view to);
std::string pull_request(std::string_view to, std::string_view context);
std::string set_allow_ts_connections(std::string_view to, std::string_view server_name);

WinrmResult<IdentifyInfo> read_identify_response(std::string_view answer);
WinrmResult<TsSettings> parse_ts_settings(std::string_view answer);
std::optional<std::string> pull_context(std::string_view answer);
WinrmResult<void> read_return_value(std::string_view answer);
std::optional<std::string> soap_fault_text(std::string_view answer);

// At most `count` characters of UTF-8 text, cut on a character boundary.
std::string_view first_characters(std::string_view text, std::size_t count);

}  // namespace qfh::winrm
