#include "qfh/audit/audit.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "qfh/base/bytes.hpp"
#include "file_size_limit.hpp"
#include "ws_echo_server.hpp"

namespace qfh::audit {
namespace {

namespace fs = std::filesystem;
using qfh::testing::TempDir;
using E = AuditEvent;

admission::SessionId sid() {
  admission::SessionId s;
  for (std::size_t i = 0; i < 16; ++i) s.bytes[i] = static_cast<std::uint8_t>(i);
  return s;
}
admission::DeviceId did() {
  admission::DeviceId d;
  for (std::size_t i = 0; i < 16; ++i) d.bytes[i] = static_cast<std::uint8_t>(200 + i);
  return d;
}
constexpr const char* kS = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
constexpr const char* kD = "[200,201,202,203,204,205,206,207,208,209,210,211,212,213,214,215]";
const std::string kZeros(64, '0');

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A file-backed log at `path` with `n` policy-change entries, closed again.
void write_chain(const fs::path& path, int n) {
  auto log = open_audit_log(path);
  ASSERT_TRUE(log.has_value()) << log.error().display();
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(
        append_audit_entry(*log, E::HostPolicyChanged{"change number " + std::to_string(i)}));
  }
}

TEST(AuditEngine, WorkedExample) {
  const E event = E::HostPolicyChanged{"abc"};
  auto compact = audit_event_compact(event);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(qfh::base::to_hex(*compact), "0803616263");
  auto hash = entry_hash(0, 1700000000000, event, AuditHash{});
  ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(qfh::base::to_hex(*hash),
            "bde837d47fa4b9f4d5de586c92d2b19beec9dbe71244b70f051fef7c7fb21b8b");
  AuditEntry entry{0, 1700000000000, event, AuditHash{}, *hash};
  auto line = audit_entry_json(entry);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(
      *line,
      "{\"seq\":0,\"timestamp_ms\":1700000000000,\"event\":{\"HostPolicyChanged\":{\"change\":"
      "\"abc\"}},\"prev_hash\":\"" +
          kZeros +
          "\",\"hash\":\"bde837d47fa4b9f4d5de586c92d2b19beec9dbe71244b70f051fef7c7fb21b8b\"}");
  auto back = parse_audit_entry(*line);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, entry);
  EXPECT_TRUE(check_audit_line({0, AuditHash{}}, entry));
}

TEST(AuditEngine, JsonFormOfEachVariant) {
  admission::Permissions perms{true, false, true, false, false, true};
  struct Case {
    E event;
    std::string json;          // the value of "event"
    std::string compact_tail;  // hex of the compact form after the variant byte, when short
  };
  const std::string s = kS, d = kD;
  const Case cases[] = {
      {E::SessionRequested{sid(), did()},
       "{\"SessionRequested\":{\"session\":" + s + ",\"controller\":" + d + "}}", ""},
      {E::ConsentGranted{sid(), perms},
       "{\"ConsentGranted\":{\"session\":" + s +
           ",\"permissions\":{\"view_screen\":true,\"control_input\":false,"
           "\"clipboard\":true,\"file_transfer\":false,\"audio\":false,\"remote_reboot\":true}}}",
       ""},
      {E::ConsentDenied{sid(), did()},
       "{\"ConsentDenied\":{\"session\":" + s + ",\"controller\":" + d + "}}", ""},
      {E::SessionStarted{sid()}, "{\"SessionStarted\":{\"session\":" + s + "}}", ""},
      {E::FileReceived{sid(), "a.txt", 300, "ab"},
       "{\"FileReceived\":{\"session\":" + s +
           ",\"name\":\"a.txt\",\"size\":300,\"sha256\":\"ab\"}}",
       ""},
      {E::FileRejected{sid(), "b", "too big"},
       "{\"FileRejected\":{\"session\":" + s + ",\"name\":\"b\",\"reason\":\"too big\"}}", ""},
      {E::SessionEnded{sid(), "bye"},
       "{\"SessionEnded\":{\"session\":" + s + ",\"reason\":\"bye\"}}", ""},
      {E::ControllerAction{did(), "x"},
       "{\"ControllerAction\":{\"peer\":" + d + ",\"action\":\"x\"}}", ""},
      {E::ControllerAction{std::nullopt, "x"},
       "{\"ControllerAction\":{\"peer\":null,\"action\":\"x\"}}", "000178"},
      {E::HostPolicyChanged{"c"}, "{\"HostPolicyChanged\":{\"change\":\"c\"}}", "0163"},
      {E::AuditLogReset{"r", "/p"},
       "{\"AuditLogReset\":{\"reason\":\"r\",\"preserved_as\":\"/p\"}}", "0172022f70"},
      {E::RecordingChanged{sid(), true},
       "{\"RecordingChanged\":{\"session\":" + s + ",\"active\":true}}", ""},
      {E::FileSent{sid(), "f", 1, "cd"},
       "{\"FileSent\":{\"session\":" + s + ",\"name\":\"f\",\"size\":1,\"sha256\":\"cd\"}}", ""},
      {E::FileSendFailed{sid(), "f", "gone"},
       "{\"FileSendFailed\":{\"session\":" + s + ",\"name\":\"f\",\"reason\":\"gone\"}}", ""},
      {E::PasswordLogin{sid(), did(), false},
       "{\"PasswordLogin\":{\"session\":" + s + ",\"controller\":" + d + ",\"accepted\":false}}",
       ""},
      {E::ConsentCancelled{sid(), did()},
       "{\"ConsentCancelled\":{\"session\":" + s + ",\"controller\":" + d + "}}", ""},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    AuditEntry entry{7, 9, c.event, AuditHash{}, AuditHash{}};
    auto line = audit_entry_json(entry);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "{\"seq\":7,\"timestamp_ms\":9,\"event\":" + c.json + ",\"prev_hash\":\"" +
                         kZeros + "\",\"hash\":\"" + kZeros + "\"}");
    auto back = parse_audit_entry(*line);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->event, c.event);
    auto compact = audit_event_compact(c.event);
    ASSERT_TRUE(compact.has_value());
    EXPECT_EQ((*compact)[0], c.event.index());
    if (!c.compact_tail.empty()) {
      EXPECT_EQ(qfh::base::to_hex(qfh::base::ByteView(*compact).subspan(1)), c.compact_tail);
    }
    index = std::max(index, c.event.index());
  }
  EXPECT_EQ(index, 14u);
  // The session and peer bytes go into the compact form raw, the option with its marker.
  auto requested = audit_event_compact(E::ControllerAction{did(), ""});
  EXPECT_EQ(qfh::base::to_hex(*requested), "0701c8c9cacbcccdcecfd0d1d2d3d4d5d6d700");
  EXPECT_EQ(E(E::FileRejected{sid(), "a", "b"}).debug(),
            "FileRejected { session: SessionId(000102030405060708090a0b0c0d0e0f), name: \"a\", "
            "reason: \"b\" }");
}

TEST(AuditEngine, TextEscapes) {
  const std::string text = std::string("q\"b\\ \b\t\n\f\r \x01\x1f \x7f/\xc3\xa9");
  AuditEntry entry{0, 0, E::HostPolicyChanged{text}, AuditHash{}, AuditHash{}};
  auto line = audit_entry_json(entry);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("\"change\":\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f \x7f/\xc3\xa9\""),
            std::string::npos)
      << *line;
  auto back = parse_audit_entry(*line);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(std::get<E::HostPolicyChanged>(back->event.value).change, text);

  // A text that is not UTF-8 cannot be stored.
  auto bad = entry_hash(0, 0, E::HostPolicyChanged{"\xff"}, AuditHash{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "audit serialization failed: field `change` of HostPolicyChanged is not valid UTF-8");
}

TEST(AuditEngine, ReaderAcceptsAndRefuses) {
  const std::string h = "\"prev_hash\":\"" + kZeros + "\",\"hash\":\"" + kZeros + "\"";
  const std::string ev = "\"event\":{\"HostPolicyChanged\":{\"change\":\"c\"}}";
  struct Case {
    std::string line;
    bool ok;
    std::string error_part;
  };
  const Case cases[] = {
      {"{\"seq\":1,\"timestamp_ms\":2," + ev + "," + h + "}", true, ""},
      {" { \"hash\" : \"" + std::string(64, 'A') + "\" , \"prev_hash\":\"" + kZeros +
           "\",\"x\":[1,{\"y\":null}], " + ev + ",\"timestamp_ms\":2,\"seq\":1 } ",
       true, ""},
      {"[1,2,{\"HostPolicyChanged\":[\"c\"]},\"" + kZeros + "\",\"" + kZeros + "\"]", true, ""},
      {"{\"seq\":1,\"timestamp_ms\":340282366920938463463374607431768211455," + ev + "," + h + "}",
       true, ""},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"ControllerAction\":{\"action\":\"a\"}}," + h +
           "}",
       true, ""},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"ConsentGranted\":{\"session\":" +
           std::string(kS) + ",\"permissions\":[true,true,false,false,false,false]}}," + h + "}",
       true, ""},
      {"{\"seq\":1," + ev + "," + h + "}", false, "missing field `timestamp_ms`"},
      {"{\"seq\":1,\"seq\":1,\"timestamp_ms\":2," + ev + "," + h + "}", false,
       "duplicate field `seq`"},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"HostPolicyChanged\":{\"change\":\"c\","
       "\"change\":\"d\"}}," +
           h + "}",
       false, "duplicate field `change`"},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"Nope\":{}}," + h + "}", false,
       "unknown variant `Nope`"},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"SessionStarted\":{\"session\":" +
           std::string(kS) + "},\"HostPolicyChanged\":{\"change\":\"c\"}}," + h + "}",
       false, "exactly one key"},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"SessionStarted\":{\"session\":[0,1,2,3,4,5,6,7,"
       "8,9,10,11,12,13,14]}}," +
           h + "}",
       false, "invalid length 15"},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"SessionStarted\":{\"session\":[0,1,2,3,4,5,6,7,"
       "8,9,10,11,12,13,14,256]}}," +
           h + "}",
       false, "expected u8"},
      {"{\"seq\":1,\"timestamp_ms\":2," + ev + ",\"prev_hash\":\"" + kZeros.substr(1) +
           "\",\"hash\":\"" + kZeros + "\"}",
       false, "64 hex digits"},
      {"{\"seq\":-1,\"timestamp_ms\":2," + ev + "," + h + "}", false, "expected u64"},
      {"{\"seq\":18446744073709551616,\"timestamp_ms\":2," + ev + "," + h + "}", false,
       "expected u64"},
      {"{\"seq\":1.0,\"timestamp_ms\":2," + ev + "," + h + "}", false, "expected u64"},
      {"{\"seq\":1,\"timestamp_ms\":340282366920938463463374607431768211456," + ev + "," + h + "}",
       false, "expected u128"},
      {"{\"seq\":1,\"timestamp_ms\":2," + ev + "," + h + "}x", false, "trailing characters"},
      {"{\"seq\":1,\"timestamp_ms\":2,\"event\":{\"HostPolicyChanged\":{\"change\":\"\xff\"}}," +
           h + "}",
       false, "not valid UTF-8"},
      {"[1,2,{\"HostPolicyChanged\":[\"c\"]},\"" + kZeros + "\"]", false, "invalid length 4"},
      {"", false, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = parse_audit_entry(c.line);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string() : r.error());
    if (!c.ok && !r) {
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  auto big = parse_audit_entry(cases[3].line);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(audit_time_text(big->timestamp_ms), "340282366920938463463374607431768211455");
}

TEST(AuditEngine, CheckTexts) {
  const E event = E::SessionStarted{sid()};
  AuditHash prev{};
  prev[0] = 1;
  auto hash = entry_hash(3, 5, event, prev);
  ASSERT_TRUE(hash.has_value());
  AuditEntry good{3, 5, event, prev, *hash};
  AuditEntry tampered = good;
  tampered.timestamp_ms = 6;
  EXPECT_TRUE(check_audit_line({3, prev}, good));
  EXPECT_EQ(check_audit_line({4, prev}, good).error(), "sequence number mismatch");
  EXPECT_EQ(check_audit_line({3, AuditHash{}}, good).error(), "broken hash chain");
  EXPECT_EQ(check_audit_line({3, prev}, tampered).error(), "entry hash mismatch");
  AuditEntry unhashable{3, 5, E::HostPolicyChanged{"\xc3"}, prev, *hash};
  EXPECT_EQ(check_audit_line({3, prev}, unhashable).error(), "entry cannot be re-hashed");
}

TEST(AuditEngine, AppendWritesAndFlushesEachLine) {
  TempDir dir;
  const fs::path path = dir.path() / "new" / "folder" / "activity.log";
  auto log = load_activity_log(path);
  ASSERT_TRUE(log.has_value()) << log.error().display();
  EXPECT_TRUE(log->has_file());
  EXPECT_EQ(log->total(), 0u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(append_audit_entry(*log, E::HostPolicyChanged{"c" + std::to_string(i)}));
    // Every line is on disk once the append returns, nothing waits in a buffer.
    auto lines = lines_of(read_text(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(i + 1));
    auto entry = parse_audit_entry(lines.back());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->seq, static_cast<std::uint64_t>(i));
    EXPECT_EQ(*entry, log->entries().back());
  }
  EXPECT_EQ(lines_of(read_text(path))[0].find("\"seq\":0,"), 1u);
  EXPECT_NE(lines_of(read_text(path))[0].find("\"prev_hash\":\"" + kZeros + "\""),
            std::string::npos);
  EXPECT_EQ(read_text(path).back(), '\n');
  EXPECT_TRUE(verify_audit_chain(*log));

  // Reopened, the chain goes on where it stopped.
  log = load_activity_log(path);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->total(), 3u);
  ASSERT_TRUE(append_audit_entry(*log, E::SessionStarted{sid()}));
  EXPECT_EQ(log->entries().back().seq, 3u);
  EXPECT_EQ(log->entries().back().prev_hash, log->entries()[2].hash);
}

// Texts too long for the reader's line limit are cut (at a character boundary, ending in
// "…" and the count cut) before the entry is hashed, so the log reloads whole.
TEST(AuditEngine, OverlongTextsAreCutSoTheLogReloads) {
  std::string controls;
  for (int i = 0; i < 65000; ++i) controls += '\x01';
  std::string ordinary;
  while (ordinary.size() < 300000) ordinary += "ab\u20ac";  // "€" is three bytes
  const std::string both(300000, '\x02');
  struct Case {
    const char* name;
    AuditEvent event;
    std::vector<std::string> originals;  // the texts in field order
  };
  const std::vector<Case> cases = {
      {"control characters", E::SessionEnded{sid(), controls}, {controls}},
      {"ordinary characters", E::SessionEnded{sid(), ordinary}, {ordinary}},
      {"two long fields", E::FileRejected{sid(), both, both}, {both, both}},
  };
  TempDir dir;
  const fs::path path = dir.path() / "activity.log";
  auto log = load_activity_log(path);
  ASSERT_TRUE(log.has_value());
  for (const auto& c : cases) {
    ASSERT_TRUE(append_audit_entry(*log, c.event)) << c.name;
    ASSERT_TRUE(append_audit_entry(*log, E::SessionStarted{sid()}));
  }
  for (const auto& line : lines_of(read_text(path))) EXPECT_LE(line.size(), kAuditMaxLine);

  auto reloaded = load_activity_log(path, 99);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().display();
  EXPECT_FALSE(fs::exists(path.string() + ".broken-99"));
  ASSERT_EQ(reloaded->entries().size(), 2 * cases.size());
  EXPECT_TRUE(verify_audit_chain(*reloaded));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& entry = reloaded->entries()[2 * i];
    EXPECT_EQ(entry, log->entries()[2 * i]);
    EXPECT_EQ(entry.event.index(), cases[i].event.index());
    std::vector<std::string> texts;
    std::visit(
        [&](const auto& e) {
          if constexpr (requires { e.reason; }) {
            if constexpr (requires { e.name; }) texts.push_back(e.name);
            texts.push_back(e.reason);
          }
        },
        entry.event.value);
    ASSERT_EQ(texts.size(), cases[i].originals.size());
    for (std::size_t f = 0; f < texts.size(); ++f) {
      const std::string& original = cases[i].originals[f];
      const std::string& text = texts[f];
      const auto mark = text.rfind("\u2026 (");
      ASSERT_NE(mark, std::string::npos) << "field " << f;
      ASSERT_TRUE(text.ends_with(" characters cut)"));
      // What is kept is a start of the original, ending on a whole character.
      const std::string kept = text.substr(0, mark);
      EXPECT_EQ(original.compare(0, kept.size(), kept), 0);
      EXPECT_TRUE(kept.size() == original.size() ||
                  (static_cast<unsigned char>(original[kept.size()]) & 0xC0) != 0x80);
      // The count is the number of characters left out.
      std::size_t characters = 0;
      for (unsigned char ch : original.substr(kept.size())) characters += (ch & 0xC0) != 0x80;
      EXPECT_EQ(text.substr(mark + 4), "(" + std::to_string(characters) + " characters cut)");
      EXPECT_GT(characters, 0u);
    }
  }
}

using qfh::testing::FileSizeLimit;

TEST(AuditEngine, FailedAppendLeavesTheLogUnchanged) {
  TempDir dir;
  const fs::path path = dir.path() / "activity.log";
  auto log = open_audit_log(path);
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(append_audit_entry(*log, E::HostPolicyChanged{"first"}));
  const auto size = fs::file_size(path);
  {
    FileSizeLimit limit(size);
    auto failed = append_audit_entry(*log, E::HostPolicyChanged{"second"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "audit file I/O failed: File too large");
  }
  EXPECT_EQ(log->total(), 1u);
  EXPECT_EQ(log->entries().size(), 1u);
  auto bad_text = append_audit_entry(*log, E::HostPolicyChanged{"\xfe"});
  ASSERT_FALSE(bad_text.has_value());
  EXPECT_EQ(bad_text.error().kind, AuditError::Kind::Serialization);
  EXPECT_EQ(fs::file_size(path), size);
  ASSERT_TRUE(append_audit_entry(*log, E::HostPolicyChanged{"third"}));
  EXPECT_EQ(log->entries().back().seq, 1u);  // the failed appends used no number
}

TEST(AuditEngine, TamperedFilesAreSetAsideWithAResetEntry) {
  struct Case {
    std::string what;
    std::function<void(std::vector<std::string>&)> change;
    std::string reason;  // of the reset entry; a trailing "*" matches a prefix
  };
  const Case cases[] = {
      {"letter changed in line 3", [](auto& l) { l[2].replace(l[2].find("number"), 1, "N"); },
       "line 3: entry hash mismatch"},
      {"lines 2 and 3 swapped", [](auto& l) { std::swap(l[1], l[2]); },
       "line 2: sequence number mismatch"},
      {"line 3 removed", [](auto& l) { l.erase(l.begin() + 2); },
       "line 3: sequence number mismatch"},
      {"prev_hash of line 4 changed",
       [](auto& l) {
         auto at = l[3].find("\"prev_hash\":\"") + 13;
         l[3][at] = l[3][at] == 'a' ? 'b' : 'a';
       },
       "line 4: broken hash chain"},
      {"empty line in the middle", [](auto& l) { l.insert(l.begin() + 2, ""); },
       "line 3: unreadable entry (*"},
      {"overlong line",
       [](auto& l) {
         l.insert(l.begin() + 1, std::string(kAuditMaxLine + 4 * kAuditReadBuffer, 'x'));
       },
       "line 2: entry exceeds 262144 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir.path() / "activity.log";
    write_chain(path, 5);
    auto lines = lines_of(read_text(path));
    c.change(lines);
    const std::string broken = join_lines(lines);
    write_text(path, broken);

    auto opened = open_audit_log(path);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, AuditError::Kind::FileIntegrity);
    if (c.reason.back() != '*') {
      EXPECT_EQ(opened.error().display(), "audit file integrity violation at " + c.reason);
    }

    auto log = load_activity_log(path, 1700000000123);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    const fs::path aside = path.native() + ".broken-1700000000123";
    EXPECT_EQ(read_text(aside), broken);  // nothing is cut or lost
    ASSERT_EQ(log->entries().size(), 1u);
    const auto& first = log->entries().front();
    EXPECT_EQ(first.seq, 0u);
    EXPECT_EQ(first.prev_hash, AuditHash{});
    const auto& reset = std::get<E::AuditLogReset>(first.event.value);
    if (c.reason.back() == '*') {
      EXPECT_EQ(reset.reason.rfind(c.reason.substr(0, c.reason.size() - 1), 0), 0u) << reset.reason;
    } else {
      EXPECT_EQ(reset.reason, c.reason);
    }
    EXPECT_EQ(reset.preserved_as, aside.native());
    auto stored = lines_of(read_text(path));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(parse_audit_entry(stored[0]).value(), first);
  }
}

TEST(AuditEngine, SetAsideNeverReplacesAnEarlierFile) {
  TempDir dir;
  const fs::path path = dir.path() / "activity.log";
  write_text(path, "not an entry\n");
  ASSERT_TRUE(load_activity_log(path, 42).has_value());
  const std::string first_reset = read_text(path);
  // The new file breaks too, within the same millisecond.
  write_text(path, "still not an entry\n");
  auto log = load_activity_log(path, 42);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(read_text(path.native() + ".broken-42"), "not an entry\n");
  EXPECT_EQ(read_text(path.native() + ".broken-42-1"), "still not an entry\n");
  EXPECT_EQ(std::get<E::AuditLogReset>(log->entries()[0].event.value).preserved_as,
            path.native() + ".broken-42-1");
}

TEST(AuditEngine, TornLastLine) {
  TempDir dir;
  const fs::path path = dir.path() / "activity.log";
  write_chain(path, 3);
  const std::string whole = read_text(path);
  auto lines = lines_of(whole);

  struct Case {
    std::string what;
    std::string content;
    std::string after_repair;
  };
  const Case cases[] = {
      {"half a line", whole + lines[0].substr(0, 40), whole},
      {"a complete line of a wrong chain", whole + lines[0], whole},
      {"a sound last line without its line feed", whole.substr(0, whole.size() - 1), whole},
      {"carriage returns before the line feeds",
       lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n",
       lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(path, c.content);
    auto log = load_activity_log(path, 7);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    EXPECT_FALSE(fs::exists(path.native() + ".broken-7"));
    EXPECT_EQ(read_text(path), c.after_repair);
    EXPECT_EQ(log->total(), 3u);
    ASSERT_TRUE(append_audit_entry(*log, E::HostPolicyChanged{"next"}));
    EXPECT_EQ(log->entries().back().seq, 3u);
    auto reopened = open_audit_log(path);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
    EXPECT_EQ(reopened->total(), 4u);
  }

  // A bad line that has its line feed is never cut: the file is set aside whole.
  const std::string bad_inside = lines[0] + "\n" + "garbage\n" + lines[1].substr(0, 10);
  write_text(path, bad_inside);
  auto log = load_activity_log(path, 8);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(read_text(path.native() + ".broken-8"), bad_inside);
  EXPECT_EQ(std::get<E::AuditLogReset>(log->entries()[0].event.value)
                .reason.rfind("line 2: unreadable entry (", 0),
            0u);
}

TEST(AuditEngine, WindowOfAFileBackedLog) {
  // The chain is made in memory (no window, no disk flushes) and stored as a file.
  AuditLog memory;
  for (int i = 0; i < 2001; ++i) ASSERT_TRUE(append_audit_entry(memory, E::HostPolicyChanged{"c"}));
  EXPECT_FALSE(memory.windowed());
  EXPECT_FALSE(memory.has_file());
  EXPECT_EQ(memory.entries().size(), 2001u);
  EXPECT_TRUE(verify_audit_chain(memory));

  TempDir dir;
  struct Case {
    std::size_t lines;
    std::size_t held;
  };
  for (const Case c : {Case{2000, 2000}, Case{2001, 1000}}) {
    SCOPED_TRACE(c.lines);
    std::string text;
    for (std::size_t i = 0; i < c.lines; ++i)
      text += audit_entry_json(memory.entries()[i]).value() + "\n";
    const fs::path path = dir.path() / ("log-" + std::to_string(c.lines));
    write_text(path, text);
    auto log = open_audit_log(path);
    ASSERT_TRUE(log.has_value()) << log.error().display();
    EXPECT_TRUE(log->windowed());
    EXPECT_EQ(log->total(), c.lines);
    ASSERT_EQ(log->entries().size(), c.held);
    EXPECT_EQ(log->entries().front().seq, c.lines - c.held);
    EXPECT_EQ(log->anchor(), log->entries().front().prev_hash);
    EXPECT_EQ(log->last_hash(), memory.entries()[c.lines - 1].hash);
    EXPECT_TRUE(verify_audit_chain(*log));
  }
}

TEST(AuditEngine, OpenFailuresAreIo) {
  TempDir dir;
  // A folder where the file should be: it can be neither read as lines nor appended to.
  const fs::path path = dir.path() / "activity.log";
  fs::create_directories(path / "inside");
  auto log = load_activity_log(path);
  ASSERT_FALSE(log.has_value());
  EXPECT_EQ(log.error().kind, AuditError::Kind::Io);
  EXPECT_EQ(log.error().display().rfind("audit file I/O failed: ", 0), 0u);
  EXPECT_EQ(AuditError::chain("broken hash chain").display(),
            "audit chain integrity violation: broken hash chain");
  EXPECT_EQ(format_audit_error(AuditError::serialization("x")), "audit serialization failed: x");
}

}  // namespace
}  // namespace qfh::audit

namespace qfh::audit {
namespace {

TEST(AuditEngine, LineLimitIsCheckedPerBuffer) {
  struct Case {
    std::size_t length;
    bool returned;
  };
  // The limit is looked at after each 8 KiB read without a line feed: a line whose line feed
  // comes in the read that carries it past the limit still counts.
  const Case cases[] = {{kAuditMaxLine, true},
                        {kAuditMaxLine + 100, true},
                        {kAuditMaxLine + kAuditReadBuffer + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    qfh::testing::TempDir dir;
    auto path = dir.write("lines", std::string(c.length, 'a') + "\nshort");
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    AuditLineReader reader(fd);
    std::string line;
    auto r = reader.next(line);
    if (c.returned) {
      EXPECT_EQ(r.status, AuditLineReader::Status::Line);
      EXPECT_TRUE(r.ended_with_newline);
      EXPECT_EQ(line.size(), c.length);
      r = reader.next(line);
      EXPECT_EQ(r.status, AuditLineReader::Status::Line);
      EXPECT_FALSE(r.ended_with_newline);
      EXPECT_EQ(line, "short");
      EXPECT_EQ(reader.next(line).status, AuditLineReader::Status::End);
    } else {
      EXPECT_EQ(r.status, AuditLineReader::Status::TooLong);
    }
    ::close(fd);
  }
}

}  // namespace
}  // namespace qfh::audit
