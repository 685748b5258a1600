// WS-Management texts and the readers of their answers.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "log_capture.hpp"
#include "qfh/winrm/soap.hpp"

using namespace qfh::winrm;

namespace {

const std::string kHead =
    "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
    "xmlns:w=\"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd\" "
    "xmlns:n=\"http://schemas.xmlsoap.org/ws/2004/09/enumeration\">";

// An answer whose body holds `inner`.
std::string answer(const std::string& inner) {
  return kHead + "<s:Header/><s:Body>" + inner + "</s:Body></s:Envelope>";
}

std::string settings(const std::string& props) {
  return "<p:Win32_TerminalServiceSetting xmlns:p=\"urn:x\">" + props +
         "</p:Win32_TerminalServiceSetting>";
}

std::string id_of(const std::string& envelope) {
  auto from = envelope.find("<a:MessageID>uuid:") + 18;
  return envelope.substr(from, envelope.find("</a:MessageID>") - from);
}

}  // namespace

TEST(WinrmSoap, XmlEscape) {
  EXPECT_EQ(xml_escape("a&b<c>"), "a&amp;b&lt;c&gt;");
  EXPECT_EQ(xml_escape("\"'"), "&quot;&apos;");
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xml_escape("plain"), "plain");
}

TEST(WinrmSoap, EnvelopeIsByteExact) {
  const std::string want =
      kHead +
      "<s:Header><a:To>http://h:5985/wsman?a=1&amp;b=2</a:To>"
      "<w:ResourceURI s:mustUnderstand=\"true\">http://schemas.microsoft.com/wbem/wsman/1/wmi/"
      "root/cimv2/TerminalServices/Win32_TerminalServiceSetting</w:ResourceURI>"
      "<a:ReplyTo><a:Address s:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2004/08/"
      "addressing/role/anonymous</a:Address></a:ReplyTo>"
      "<a:Action s:mustUnderstand=\"true\">urn:act&lt;1&gt;</a:Action>"
      "<w:MaxEnvelopeSize s:mustUnderstand=\"true\">153600</w:MaxEnvelopeSize>"
      "<a:MessageID>uuid:00000000-1111-4222-8333-444444444444</a:MessageID>"
      "<w:Locale xml:lang=\"en-US\" s:mustUnderstand=\"false\"/>"
      "<w:OperationTimeout>PT60S</w:OperationTimeout><x:H a=\"&\"/></s:Header>"
      "<s:Body><b>&<</b></s:Body></s:Envelope>";
  EXPECT_EQ(soap_envelope_with_id("http://h:5985/wsman?a=1&b=2", "urn:act<1>", "<x:H a=\"&\"/>",
                                  "<b>&<</b>", "00000000-1111-4222-8333-444444444444"),
            want);
}

TEST(WinrmSoap, MessagesOfTheClient) {
  EXPECT_EQ(identify_request(),
            "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:wsmid=\"http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd\">"
            "<s:Header/><s:Body><wsmid:Identify/></s:Body></s:Envelope>");
  const std::string to = "http://h:5985/wsman";
  struct Case {
    std::string built;
    std::string action;
    std::string header;
    std::string body;
  };
  const Case cases[] = {
      {enumerate_request(to), "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Enumerate", "",
       "<n:Enumerate><w:OptimizeEnumeration/><w:MaxElements>32</w:MaxElements></n:Enumerate>"},
      {pull_request(to, "ctx&1"), "http://schemas.xmlsoap.org/ws/2004/09/enumeration/Pull", "",
       "<n:Pull><n:EnumerationContext>ctx&amp;1</n:EnumerationContext>"
       "<n:MaxElements>32</n:MaxElements></n:Pull>"},
      {set_allow_ts_connections(to, "PC<1>"),
       "http://schemas.microsoft.com/wbem/wsman/1/wmi/root/cimv2/TerminalServices/"
       "Win32_TerminalServiceSetting/SetAllowTSConnections",
       "<w:SelectorSet><w:Selector Name=\"ServerName\">PC&lt;1&gt;</w:Selector></w:SelectorSet>",
       "<p:SetAllowTSConnections_INPUT xmlns:p=\"http://schemas.microsoft.com/wbem/wsman/1/wmi/"
       "root/cimv2/TerminalServices/Win32_TerminalServiceSetting\"><p:AllowTSConnections>1"
       "</p:AllowTSConnections><p:ModifyFirewallException>1</p:ModifyFirewallException>"
       "</p:SetAllowTSConnections_INPUT>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.built, soap_envelope_with_id(to, c.action, c.header, c.body, id_of(c.built)))
        << c.action;
    EXPECT_TRUE(XmlTree::parse(c.built)) << c.action;
  }
}

TEST(WinrmSoap, MessageIdsAreFreshVersion4Uuids) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = id_of(soap_envelope("t", "a", "", ""));
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(WinrmSoap, TsSettingsTable) {
  struct Case {
    const char* name;
    std::string answer;
    TsSettings want;
    std::string error;
  };
  const Case cases[] = {
      {"trimmed name, on",
       answer(settings("<p:ServerName>  PC01 \n</p:ServerName>"
                       "<p:AllowTSConnections>1</p:AllowTSConnections>")),
       {"PC01", true},
       ""},
      {"off",
       answer(settings("<p:ServerName>PC01</p:ServerName>"
                       "<p:AllowTSConnections>0</p:AllowTSConnections>")),
       {"PC01", false},
       ""},
      {"true is not 1",
       answer(settings("<p:ServerName>PC01</p:ServerName>"
                       "<p:AllowTSConnections>true</p:AllowTSConnections>")),
       {"PC01", false},
       ""},
      {"missing allow", answer(settings("<p:ServerName>PC01</p:ServerName>")), {"PC01", false}, ""},
      {"first of two",
       answer("<n:Items>" +
              settings("<p:ServerName>ONE</p:ServerName>"
                       "<p:AllowTSConnections>0</p:AllowTSConnections>") +
              settings("<p:ServerName>TWO</p:ServerName>"
                       "<p:AllowTSConnections>1</p:AllowTSConnections>") +
              "</n:Items>"),
       {"ONE", false},
       ""},
      {"empty name",
       answer(settings("<p:ServerName> </p:ServerName>")),
       {},
       "protocol: the settings name no computer"},
      {"name not text first",
       answer(settings("<p:ServerName><x/>PC</p:ServerName>")),
       {},
       "protocol: the settings name no computer"},
      {"no name",
       answer(settings("<p:AllowTSConnections>1</p:AllowTSConnections>")),
       {},
       "protocol: the settings name no computer"},
      {"no settings",
       answer("<n:EnumerateResponse/>"),
       {},
       "protocol: the host listed no Remote Desktop settings"},
      {"not XML", "<a><b></a>", {}, "protocol: unreadable answer: mismatched tag at line 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_ts_settings(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

TEST(WinrmSoap, MissingSettingsAreLoggedWithTheAnswerCut) {
  qfh::testing::LogCapture log("qfh_winrm=debug");
  ASSERT_TRUE(log.installed());
  // 1999 ASCII characters and then two-byte characters: the cut falls after the first é.
  std::string text = "<a>" + std::string(1996, 'x') + "\xc3\xa9\xc3\xa9" + "</a>";
  EXPECT_FALSE(parse_ts_settings(text));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("qfh_winrm::soap: no Remote Desktop settings in the enumeration"),
            std::string::npos);
  std::string field = "answer=\"<a>" + std::string(1996, 'x') + "\xc3\xa9\"";
  EXPECT_NE(lines[0].find(field), std::string::npos) << lines[0].substr(0, 120);
  EXPECT_EQ(first_characters("ab\xc3\xa9"
                             "c",
                             3),
            "ab\xc3\xa9");
  EXPECT_EQ(first_characters("ab", 5), "ab");
}

TEST(WinrmSoap, PullContextTable) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"context",
       answer("<n:EnumerateResponse><n:EnumerationContext> uuid:1 "
              "</n:EnumerationContext></n:EnumerateResponse>"),
       "uuid:1"},
      {"end of sequence",
       answer("<n:EnumerateResponse><n:EnumerationContext>uuid:1"
              "</n:EnumerationContext><w:EndOfSequence/>"
              "</n:EnumerateResponse>"),
       std::nullopt},
      {"empty context", answer("<n:EnumerationContext></n:EnumerationContext>"), std::nullopt},
      {"no context", answer("<n:EnumerateResponse/>"), std::nullopt},
      {"not XML", "<<", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pull_context(c.answer), c.want) << c.name;
}

TEST(WinrmSoap, ReturnValueTable) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"zero", answer("<p:R xmlns:p=\"urn:p\"><p:ReturnValue> 0 </p:ReturnValue></p:R>"), ""},
      {"five", answer("<p:R xmlns:p=\"urn:p\"><p:ReturnValue>5</p:ReturnValue></p:R>"),
       "the host refused the request: SetAllowTSConnections returned 5"},
      {"blank", answer("<p:R xmlns:p=\"urn:p\"><p:ReturnValue>  </p:ReturnValue></p:R>"),
       "the host refused the request: SetAllowTSConnections returned "},
      {"empty", answer("<p:R xmlns:p=\"urn:p\"><p:ReturnValue/></p:R>"),
       "protocol: the method returned no value"},
      {"element first",
       answer("<p:R xmlns:p=\"urn:p\"><p:ReturnValue><x>0</x></p:ReturnValue></p:R>"),
       "protocol: the method returned no value"},
      {"missing", answer("<p:R xmlns:p=\"urn:p\"/>"), "protocol: the method returned no value"},
      {"not XML", "x", "protocol: unreadable answer: syntax error at line 1"},
  };
  for (const auto& c : cases) {
    auto r = read_return_value(c.answer);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

TEST(WinrmSoap, FaultTextTable) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"message first",
       answer("<s:Fault><s:Reason><s:Text>reason</s:Text></s:Reason>"
              "<s:Detail><f:Message xmlns:f=\"urn:f\"> Access denied "
              "</f:Message><f:Message xmlns:f=\"urn:f\">later</f:Message>"
              "</s:Detail></s:Fault>"),
       "Access denied"},
      {"empty message, text",
       answer("<s:Fault><s:Reason><s:Text>the reason</s:Text>"
              "</s:Reason><m:Message xmlns:m=\"urn:m\"> </m:Message>"
              "</s:Fault>"),
       "the reason"},
      {"nested joined",
       answer("<s:Fault><m:Message xmlns:m=\"urn:m\">one <b>two</b> "
              "<c><d>three</d></c></m:Message></s:Fault>"),
       "one two three"},
      {"nothing", answer("<s:Fault/>"), std::nullopt},
      {"not XML", "<a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(soap_fault_text(c.answer), c.want) << c.name;
}

TEST(WinrmSoap, IdentifyTable) {
  const std::string ns = "http://schemas.dmtf.org/wbem/wsman/identity/1/wsmanidentity.xsd";
  auto identify = [&](const std::string& xmlns, const std::string& inner) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>"
           "<wsmid:IdentifyResponse xmlns:wsmid=\"" +
           xmlns + "\">" + inner + "</wsmid:IdentifyResponse></s:Body></s:Envelope>";
  };
  struct Case {
    const char* name;
    std::string answer;
    IdentifyInfo want;
    std::string error;
  };
  const Case cases[] = {
      {"full",
       identify(ns,
                "<wsmid:ProtocolVersion>http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd"
                "</wsmid:ProtocolVersion><wsmid:ProductVendor> Microsoft Corporation"
                "</wsmid:ProductVendor><wsmid:ProductVersion>OS: 10.0.17763 SP: 0.0 "
                "Stack: 3.0</wsmid:ProductVersion>"),
       {"http://schemas.dmtf.org/wbem/wsman/1/wsman.xsd", "Microsoft Corporation",
        "OS: 10.0.17763 SP: 0.0 Stack: 3.0"},
       ""},
      {"no version",
       identify(ns, "<wsmid:ProductVendor>V</wsmid:ProductVendor>"),
       {"", "V", ""},
       ""},
      {"other namespace",
       identify("urn:other", "<wsmid:ProductVendor>V</wsmid:ProductVendor>"),
       {},
       "protocol: not a WS-Management Identify answer"},
      {"unbound prefix",
       "<wsmid:IdentifyResponse/>",
       {},
       "protocol: unreadable answer: unbound prefix at line 1"},
  };
  for (const auto& c : cases) {
    auto r = read_identify_response(c.answer);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
  }
}

TEST(WinrmSoap, HostileDocumentsAreRefused) {
  const std::string entity =
      "<!DOCTYPE r [<!ENTITY e \"" + std::string(100, 'x') + "\">]><r>&e;&e;</r>";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  std::string deep;
  deep.reserve(8000000);
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  for (int i = 0; i < 1000000; ++i) deep += "</a>";
  std::string edge;
  for (int i = 0; i < 1000; ++i) edge += "<a>";
  edge += "<ReturnValue>0</ReturnValue>";
  for (int i = 0; i < 1000; ++i) edge += "</a>";
  const Case cases[] = {
      {"doctype with an entity", entity,
       "protocol: unreadable answer: a document type is not allowed"},
      {"bare doctype", "<!DOCTYPE r><r/>",
       "protocol: unreadable answer: a document type is not allowed"},
      {"a million levels", deep,
       "protocol: unreadable answer: elements nested deeper than 1000 levels"},
      {"1001 levels", edge, "protocol: unreadable answer: elements nested deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    auto r = read_return_value(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_EQ(soap_fault_text(c.text), std::nullopt) << c.name;
  }
  // 1000 levels in all are still read.
  std::string ok;
  for (int i = 0; i < 999; ++i) ok += "<a>";
  ok += "<ReturnValue>0</ReturnValue>";
  for (int i = 0; i < 999; ++i) ok += "</a>";
  EXPECT_TRUE(read_return_value(ok));
}
