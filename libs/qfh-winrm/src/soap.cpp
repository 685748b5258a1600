#include "qfh/winrm/soap.hpp"

#include <expat.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "qfh/base/bytes.hpp"
#include "qfh/base/log.hpp"

namespace qfh::winrm {

// ---------------------------------------------------------------- reading XML

namespace {

constexpr char kNsSeparator = '\n';  // never inside a namespace URI or a name

struct Builder {
  XML_Parser parser = nullptr;
  std::vector<XmlTree::Node>* nodes = nullptr;
  std::vector<std::size_t> open;  // indices of the open elements
  std::string refusal;            // set when we stopped the parser ourselves

  void add_child(std::size_t index) {
    if (!open.empty()) (*nodes)[open.back()].children.push_back(index);
  }
  void stop(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char**) {
  auto* b = static_cast<Builder*>(data);
  if (b->open.size() >= kMaxXmlDepth) {
    b->stop("elements nested deeper than " + std::to_string(kMaxXmlDepth) + " levels");
    return;
  }
  XmlTree::Node node;
  node.element = true;
  std::string_view full(name);
  auto sep = full.find(kNsSeparator);
  if (sep == std::string_view::npos) {
    node.local_name = std::string(full);
  } else {
    node.ns = std::string(full.substr(0, sep));
    node.local_name = std::string(full.substr(sep + 1));
  }
  std::size_t index = b->nodes->size();
  b->add_child(index);
  b->nodes->push_back(std::move(node));
  b->open.push_back(index);
}

void on_end(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (b->open.empty()) return;
  (*b->nodes)[b->open.back()].end = b->nodes->size();
  b->open.pop_back();
}

void on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (b->open.empty()) return;
  auto& nodes = *b->nodes;
  // Expat hands one text over in pieces: consecutive pieces are one node.
  const auto& parent = nodes[b->open.back()];
  if (!parent.children.empty() && parent.children.back() == nodes.size() - 1 &&
      !nodes.back().element) {
    nodes.back().text.append(s, static_cast<std::size_t>(len));
    return;
  }
  XmlTree::Node node;
  node.text.assign(s, static_cast<std::size_t>(len));
  b->add_child(nodes.size());
  nodes.push_back(std::move(node));
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->stop("a document type is not allowed");
}

void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
               const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Builder*>(data)->stop("a document type is not allowed");
}

}  // namespace

std::expected<XmlTree, std::string> XmlTree::parse(std::string_view text) {
  XmlTree tree;
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", kNsSeparator), &XML_ParserFree);
  if (!parser) return std::unexpected(std::string("out of memory"));
  Builder builder;
  builder.parser = parser.get();
  builder.nodes = &tree.nodes_;
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Fed in pieces below 2 GiB, the size expat takes in one call.
  constexpr std::size_t piece = 1 << 20;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(piece, text.size() - at);
    bool last = at + n == text.size();
    if (XML_Parse(parser.get(), text.data() + at, static_cast<int>(n), last) != XML_STATUS_OK) {
      if (!builder.refusal.empty()) return std::unexpected(builder.refusal);
      auto code = XML_GetErrorCode(parser.get());
      return std::unexpected(std::string(XML_ErrorString(code)) + " at line " +
                             std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    at += n;
  } while (at < text.size());
  return tree;
}

std::optional<std::size_t> XmlTree::find(std::string_view local_name) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].element && nodes_[i].local_name == local_name) return i;
  return std::nullopt;
}

std::optional<std::size_t> XmlTree::first_child_element(std::size_t element,
                                                        std::string_view local_name) const {
  for (std::size_t c : nodes_[element].children)
    if (nodes_[c].element && nodes_[c].local_name == local_name) return c;
  return std::nullopt;
}

std::string XmlTree::first_child_text(std::size_t element) const {
  const auto& children = nodes_[element].children;
  if (children.empty() || nodes_[children.front()].element) return {};
  return std::string(trim_ascii(nodes_[children.front()].text));
}

std::string XmlTree::descendant_text(std::size_t element) const {
  std::string out;
  for (std::size_t i = element + 1; i < nodes_[element].end; ++i)
    if (!nodes_[i].element) out += nodes_[i].text;
  return std::string(trim_ascii(out));
}

// ---------------------------------------------------------------- writing

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string message_id() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) base::random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = base::to_hex(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string soap_envelope_with_id(std::string_view to, std::string_view action,
                                  std::string_view extra_header, std::string_view body,
                                  std::string_view id) {
  std::string s;
  s.reserve(1200 + body.size() + extra_header.size());
  s += "<s:Envelope xmlns:s=\"";
  s += kSoapNs;
  s += "\" xmlns:a=\"";
  s += kAddressingNs;
  s += "\" xmlns:w=\"";
  s += kWsmanNs;
  s += "\" xmlns:n=\"";
  s += kEnumerationNs;
  s += "\"><s:Header><a:To>";
  s += xml_escape(to);
  s += "</a:To><w:ResourceURI s:mustUnderstand=\"true\">";
  s += kResourceUri;
  s += "</w:ResourceURI><a:ReplyTo><a:Address s:mustUnderstand=\"true\">";
  s += kAnonymousAddress;
  s += "</a:Address></a:ReplyTo><a:Action s:mustUnderstand=\"true\">";
  s += xml_escape(action);
  s += "</a:Action><w:MaxEnvelopeSize s:mustUnderstand=\"true\">153600</w:MaxEnvelopeSize>"
       "<a:MessageID>uuid:";
  s += id;
  s += "</a:MessageID><w:Locale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>"
       "<w:OperationTimeout>PT60S</w:OperationTimeout>";
  s += extra_header;
  s += "</s:Header><s:Body>";
  s += body;
  s += "</s:Body></s:Envelope>";
  return s;
}

std::string soap_envelope(std::string_view to, std::string_view action,
                          std::string_view extra_header, std::string_view body) {
  return soap_envelope_with_id(to, action, extra_header, body, message_id());
}

std::string identify_request() {
  std::string s = "<s:Envelope xmlns:s=\"";
  s += kSoapNs;
  s += "\" xmlns:wsmid=\"";
  s += kIdentityNs;
  s += "\"><s:Header/><s:Body><wsmid:Identify/></s:Body></s:Envelope>";
  return s;
}

std::string enumerate_request(std::string_view to) {
  return soap_envelope(to, kEnumerateAction, "",
                       "<n:Enumerate><w:OptimizeEnumeration/><w:MaxElements>32</w:MaxElements>"
                       "</n:Enumerate>");
}

std::string pull_request(std::string_view to, std::string_view context) {
  return soap_envelope(to, kPullAction, "",
                       "<n:Pull><n:EnumerationContext>" + xml_escape(context) +
                           "</n:EnumerationContext><n:MaxElements>32</n:MaxElements></n:Pull>");
}

std::string set_allow_ts_connections(std::string_view to, std::string_view server_name) {
  std::string header = "<w:SelectorSet><w:Selector Name=\"ServerName\">" + xml_escape(server_name) +
                       "</w:Selector></w:SelectorSet>";
  std::string body = "<p:SetAllowTSConnections_INPUT xmlns:p=\"";
  body += kResourceUri;
  body +=
      "\"><p:AllowTSConnections>1</p:AllowTSConnections><p:ModifyFirewallException>1"
      "</p:ModifyFirewallException></p:SetAllowTSConnections_INPUT>";
  std::string action = std::string(kResourceUri) + "/SetAllowTSConnections";
  return soap_envelope(to, action, header, body);
}

// ---------------------------------------------------------------- reading answers

static WinrmResult<XmlTree> parse_answer(std::string_view answer) {
  auto tree = XmlTree::parse(answer);
  if (!tree) return std::unexpected(WinrmError::protocol("unreadable answer: " + tree.error()));
  return std::move(*tree);
}

WinrmResult<IdentifyInfo> read_identify_response(std::string_view answer) {
  auto tree = parse_answer(answer);
  if (!tree) return std::unexpected(tree.error());
  std::optional<std::size_t> response;
  for (std::size_t i = 0; i < tree->size() && !response; ++i) {
    const auto& n = tree->node(i);
    if (n.element && n.local_name == "IdentifyResponse" && n.ns == kIdentityNs) response = i;
  }
  if (!response)
    return std::unexpected(WinrmError::protocol("not a WS-Management Identify answer"));
  auto text = [&](std::string_view name) {
    auto child = tree->first_child_element(*response, name);
    return child ? tree->first_child_text(*child) : std::string();
  };
  return IdentifyInfo{text("ProtocolVersion"), text("ProductVendor"), text("ProductVersion")};
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

WinrmResult<TsSettings> parse_ts_settings(std::string_view answer) {
  auto tree = parse_answer(answer);
  if (!tree) return std::unexpected(tree.error());
  auto settings = tree->find("Win32_TerminalServiceSetting");
  if (!settings) {
    log::debug("qfh_winrm::soap", "no Remote Desktop settings in the enumeration",
               {{"answer", first_characters(answer, 2000)}});
    return std::unexpected(WinrmError::protocol("the host listed no Remote Desktop settings"));
  }
  auto name = tree->first_child_element(*settings, "ServerName");
  std::string server_name = name ? tree->first_child_text(*name) : std::string();
  if (server_name.empty())
    return std::unexpected(WinrmError::protocol("the settings name no computer"));
  auto allow = tree->first_child_element(*settings, "AllowTSConnections");
  bool allowed = allow && tree->first_child_text(*allow) == "1";
  return TsSettings{std::move(server_name), allowed};
}

std::optional<std::string> pull_context(std::string_view answer) {
  auto tree = XmlTree::parse(answer);
  if (!tree) return std::nullopt;
  if (tree->find("EndOfSequence")) return std::nullopt;
  auto context = tree->find("EnumerationContext");
  if (!context) return std::nullopt;
  std::string text = tree->first_child_text(*context);
  if (text.empty()) return std::nullopt;
  return text;
}

WinrmResult<void> read_return_value(std::string_view answer) {
  auto tree = parse_answer(answer);
  if (!tree) return std::unexpected(tree.error());
  auto value = tree->find("ReturnValue");
  const auto& children = value ? tree->node(*value).children : std::vector<std::size_t>{};
  if (!value || children.empty() || tree->node(children.front()).element)
    return std::unexpected(WinrmError::protocol("the method returned no value"));
  std::string text(trim_ascii(tree->node(children.front()).text));
  if (text == "0") return {};
  return std::unexpected(WinrmError::refused("SetAllowTSConnections returned " + text));
}

std::optional<std::string> soap_fault_text(std::string_view answer) {
  auto tree = XmlTree::parse(answer);
  if (!tree) return std::nullopt;
  for (const char* name : {"Message", "Text"}) {
    if (auto e = tree->find(name)) {
      std::string text = tree->descendant_text(*e);
      if (!text.empty()) return text;
    }
  }
  return std::nullopt;
}

}  // namespace qfh::winrm
