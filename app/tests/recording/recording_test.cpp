#include "recording/recording.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <glib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "recording/recording_fixture.hpp"

namespace qfh::app {
namespace {

namespace fs = std::filesystem;
using test_support::kSha256Abc;
using test_support::kSha256Empty;
using test_support::read_text;
using test_support::Recording;

TEST(RecordingNames, FileNameFromPeerAndStamp) {
  const std::string long_peer(120, 'p');
  struct Case {
    std::string peer, stamp, ext, name;
  } cases[] = {
      {"198.51.100.7:9000", "2026-12-13 23-44-29", "webm",
       "QuillFernHarbor 198.51.100.7-9000 2026-12-13 23-44-29.webm"},
      // Separators and parent references never leave the folder.
      {"../../etc/passwd", "x", "mp4", "QuillFernHarbor ..-..-etc-passwd x.mp4"},
      {"a\\b", "..", "cast", "QuillFernHarbor a-b .cast"},
      // One "-" per non-ASCII character, not per byte.
      {"Zo\xC3\xAB \xE6\x97\xA5", "s", "avi", "QuillFernHarbor Zo- - s.avi"},
      {long_peer, "s", "webm", "QuillFernHarbor " + std::string(84, 'p') + ".webm"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recording_file_name(c.peer, c.stamp, c.ext), c.name) << c.peer;
}

TEST(RecordingNames, MediaTypeExtensions) {
  struct Case {
    const char* type;
    std::optional<std::string> ext;
  } cases[] = {{"video/mp4;codecs=avc1.640028", "mp4"},
               {" Video/WebM ; codecs=vp9", "webm"},
               {"video/x-msvideo", "avi"},
               {"application/x-asciicast", "cast"},
               {"video/ogg", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(recording_extension(c.type), c.ext) << c.type;
}

TEST(RecordingNames, RequiredHeader) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> n;
  } cases[] = {{"0", 0},
               {"+0", 0},
               {"18446744073709551615", 18446744073709551615ull},
               {"18446744073709551616", std::nullopt},
               {"0 ", std::nullopt},
               {"-0", std::nullopt},
               {"++1", std::nullopt},
               {"", std::nullopt},
               {"+", std::nullopt},
               {"1a", std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    shell::RawBody body;
    if (c.value) body.headers["x-recording-seq"] = *c.value;
    auto got = required_header(body, "x-recording-seq");
    if (c.n) {
      EXPECT_EQ(got, *c.n) << *c.value;
    } else {
      EXPECT_EQ(got ? std::string("(accepted)") : got.error(), "missing x-recording-seq")
          << c.value.value_or("(absent)");
    }
  }
}

TEST(RecordingNames, ElapsedClampsAtZero) {
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(elapsed_ms(t, t - std::chrono::seconds(1)), 0u);
  EXPECT_EQ(elapsed_ms(t, t + std::chrono::milliseconds(1500)), 1500u);
}

TEST_F(Recording, StartNeedsASessionAndAKnownType) {
  EXPECT_EQ(call("recording_start", start_args("video/webm")).error(),
            "there is no session to record");
  open_session();
  EXPECT_EQ(call("recording_start", start_args("video/ogg; x")).error(),
            "cannot record as video/ogg; x");
  Json no_peer = start_args("video/webm");
  no_peer["session"].erase("peer");
  EXPECT_EQ(call("recording_start", no_peer).error(),
            "invalid args `session` for command `recording_start`: missing field `peer`");
  EXPECT_TRUE(folder_names().empty());
}

// Without a home folder there is no Videos folder to name: the path resolver's own text.
TEST_F(Recording, NoVideosFolderIsAnUnknownPath) {
  testing::ScopedEnv relative_home("HOME", "relative/home");
  open_session();
  EXPECT_EQ(call("recording_start", start_args("video/webm")).error(), "unknown path");
  EXPECT_EQ(call("list_recordings", Json::object()).error(), "unknown path");
}

// Recordings hold other people's screens: nobody else may read them, whatever the umask. A
// folder the user made keeps the mode the user gave it; the Videos folder we make is ordinary.
TEST_F(Recording, RecordingsAndManifestsAreTheUsersAlone) {
  struct Restore {
    mode_t old = ::umask(0);
    ~Restore() { ::umask(old); }
  } open_umask;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  struct Case {
    const char* name;
    std::optional<mode_t> made_before;  // the recordings folder made by the user with this mode
    const char* media;
    std::optional<std::string> source;
  } cases[] = {{"made by us, chunks", std::nullopt, "video/webm", std::nullopt},
               {"made by the user, frames", 0750, "video/x-msvideo", "frames"}};
  open_session();
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_.path() / "Videos");
    if (c.made_before) {
      fs::create_directories(folder());
      ASSERT_EQ(::chmod(folder().c_str(), *c.made_before), 0);
    }
    auto started = call("recording_start", start_args(c.media, c.source));
    ASSERT_TRUE(started.ok) << started.payload;
    id = started.value()["id"].get<std::uint64_t>();
    if (!c.source) {
      ASSERT_TRUE(chunk(id, 0, "abc").ok);
    }
    auto stopped = call("recording_stop", Json{{"id", id}, {"reason", "stopped by the user"}});
    ASSERT_TRUE(stopped.ok) << stopped.payload;
    const fs::path file = folder() / stopped.value()["file"].get<std::string>();
    EXPECT_EQ(mode_of(folder()), c.made_before.value_or(0700));
    if (!c.made_before) {
      EXPECT_EQ(mode_of(home_.path() / "Videos"), 0755u);
    }
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(manifest_path(file)), 0600u);
  }
}

TEST_F(Recording, ChunksAreWrittenInOrderAndStopWritesManifestAndActivity) {
  open_session();
  auto started = call("recording_start", start_args("Video/WebM; codecs=vp9"));
  ASSERT_TRUE(started.ok) << started.payload;
  EXPECT_EQ(started.payload,
            R"({"id":1,"file":"QuillFernHarbor 198.51.100.7-9000 2026-12-13 23-44-29.webm"})");

  // A second start fails, leaves no file behind and still uses up its id.
  EXPECT_EQ(call("recording_start", start_args("video/webm")).error(),
            "a recording is already running");
  EXPECT_EQ(folder_names().size(), 1u);

  struct Step {
    shell::Payload payload;
    std::string error;  // empty: accepted
  };
  auto raw = [](std::string id, std::string seq, std::string bytes) {
    shell::RawBody b;
    b.bytes.assign(bytes.begin(), bytes.end());
    if (!id.empty()) b.headers["x-recording-id"] = id;
    if (!seq.empty()) b.headers["x-recording-seq"] = seq;
    return shell::Payload(std::move(b));
  };
  Step steps[] = {
      {shell::Payload(Json::object()), "a recording chunk is sent as raw bytes"},
      {raw("", "0", "x"), "missing x-recording-id"},
      {raw("1", "", "x"), "missing x-recording-seq"},
      {raw("1", "-0", "x"), "missing x-recording-seq"},
      {raw("2", "0", "x"), "no such recording"},
      {raw("1", "1", "x"), "recording chunk 1 out of order (expected 0)"},
      {raw("1", "+0", "ab"), ""},
      {raw("1", "0", "ab"), "recording chunk 0 out of order (expected 1)"},
      {raw("1", "1", ""), ""},
      {raw("1", "3", "zz"), "recording chunk 3 out of order (expected 2)"},
      {raw("1", "2", "c"), ""},
  };
  for (auto& s : steps) {
    auto a = call("recording_chunk", std::move(s.payload));
    if (s.error.empty()) {
      EXPECT_TRUE(a.ok) << a.payload;
      EXPECT_EQ(a.payload, "null");
    } else {
      EXPECT_EQ(a.error(), s.error);
    }
  }

  EXPECT_EQ(call("recording_stop", Json{{"id", 7}, {"reason", "x"}}).error(), "no such recording");
  EXPECT_TRUE(chunk(1, 3, "").ok) << "the running recording goes on";

  auto stopped = call("recording_stop", Json{{"id", 1}, {"reason", "stopped by the user"}});
  ASSERT_TRUE(stopped.ok) << stopped.payload;
  Json r = stopped.value();
  const fs::path file = folder() / "QuillFernHarbor 198.51.100.7-9000 2026-12-13 23-44-29.webm";
  EXPECT_EQ(r["file"], file.filename().string());
  EXPECT_EQ(r["folder"], folder().string());
  EXPECT_EQ(r["bytes"], 3);
  EXPECT_EQ(r["sha256"], kSha256Abc);
  EXPECT_EQ(read_text(file), "abc");
  EXPECT_EQ(chunk(1, 4, "d").error(), "no such recording");

  std::string text = read_text(manifest_path(file));
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("{\n  \"format\": \"quillfernharbor-recording/1\",\n  \"file\": "))
      << text;
  auto m = parse_manifest(text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->media_type, "Video/WebM; codecs=vp9");
  EXPECT_EQ(m->bytes, 3u);
  EXPECT_EQ(m->sha256, kSha256Abc);
  EXPECT_EQ(m->recorded_by, state().identity->device_id().to_hex());
  EXPECT_EQ(m->app_version, "0.2.15");
  EXPECT_EQ(m->session.security, "Noise XX");
  ASSERT_EQ(m->events.size(), 2u);
  EXPECT_EQ(m->events[0].what, "recording started");
  EXPECT_EQ(m->events[1].what, "recording stopped: stopped by the user");

  auto texts = activity_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back().find(std::string("sha256 ") + kSha256Abc), std::string::npos)
      << texts.back();
  EXPECT_NE(texts.back().find("(3 bytes"), std::string::npos) << texts.back();

  // The same label and stamp again: the next free name, and the id after the refused start.
  auto again = call("recording_start", start_args("video/webm", "Frames"));
  ASSERT_TRUE(again.ok) << again.payload;
  EXPECT_EQ(again.value()["id"], 3);
  EXPECT_EQ(again.value()["file"],
            "QuillFernHarbor 198.51.100.7-9000 2026-12-13 23-44-29 (1).webm");
  EXPECT_TRUE(chunk(3, 0, "q").ok) << "only \"frames\" is drawn by the back-end";
}

TEST_F(Recording, DrawnRecordingStoppedBeforeAnyPicture) {
  open_session();
  auto started = call("recording_start", start_args("video/x-msvideo", "frames"));
  ASSERT_TRUE(started.ok) << started.payload;
  EXPECT_EQ(chunk(1, 0, "x").error(), "this recording is drawn by the backend, not sent in chunks");
  state().client_session.record.main_task.reset();  // the session ends; the recording does not
  auto stopped = call("recording_stop", Json{{"id", 1}, {"reason", "the session ended"}});
  ASSERT_TRUE(stopped.ok) << stopped.payload;
  EXPECT_EQ(stopped.value()["bytes"], 0);
  EXPECT_EQ(stopped.value()["sha256"], kSha256Empty);
  auto m = parse_manifest(
      read_text(manifest_path(folder() / started.value()["file"].get<std::string>())));
  ASSERT_TRUE(m);
  std::vector<std::string> whats;
  for (const auto& e : m->events) whats.push_back(e.what);
  EXPECT_EQ(whats,
            (std::vector<std::string>{"recording started", "recording stopped: the session ended",
                                      "no picture was received"}));
}

// A write that fails half-way is cut back off: a re-sent chunk then leaves the file holding
// exactly the bytes the digest covers.
TEST_F(Recording, FailedChunkWriteLeavesNothingBehind) {
  open_session();
  auto started = call("recording_start", start_args("video/mp4"));
  ASSERT_TRUE(started.ok) << started.payload;
  const fs::path file = folder() / started.value()["file"].get<std::string>();
  const std::string a(600, 'a'), b(600, 'b');
  ASSERT_TRUE(chunk(1, 0, a).ok);

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = chunk(1, 1, b);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(failed.error(), "cannot write the recording: File too large");
  EXPECT_EQ(fs::file_size(file), 600u);
  ASSERT_TRUE(chunk(1, 1, b).ok) << "the counters did not move";
  auto stopped = call("recording_stop", Json{{"id", 1}, {"reason", "stopped by the user"}});
  ASSERT_TRUE(stopped.ok) << stopped.payload;
  auto on_disk = hash_recording_file(file);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->bytes, 1200u);
  EXPECT_EQ(stopped.value()["sha256"], on_disk->sha256);
}

TEST_F(Recording, ManifestThatCannotBeWrittenFailsTheStop) {
  open_session();
  auto started = call("recording_start", start_args("video/webm"));
  ASSERT_TRUE(started.ok) << started.payload;
  const fs::path file = folder() / started.value()["file"].get<std::string>();
  fs::create_directory(manifest_path(file));  // a folder in the manifest's place
  ASSERT_TRUE(chunk(1, 0, "abc").ok);
  const auto before = activity_texts().size();
  EXPECT_EQ(call("recording_stop", Json{{"id", 1}, {"reason", "r"}}).error(),
            "cannot write the recording's manifest: Is a directory");
  EXPECT_EQ(activity_texts().size(), before) << "no activity entry without a manifest";
  EXPECT_EQ(chunk(1, 1, "d").error(), "no such recording");
  EXPECT_EQ(read_text(file), "abc");
}

TEST_F(Recording, ListingShowsTheNewestManifests) {
  // No folder yet: its path and no entries.
  auto empty = call("list_recordings", Json::object());
  ASSERT_TRUE(empty.ok) << empty.payload;
  EXPECT_EQ(empty.payload,
            Json({{"folder", folder().string()}, {"entries", Json::array()}}).dump());

  fs::create_directories(folder());
  Manifest m;
  m.format = kManifestFormat;
  m.session = {"qfh", "peer", "id", "sec"};
  for (int i = 0; i < 60; ++i) {
    m.file = "r" + std::to_string(i) + ".webm";
    m.started_ms = static_cast<std::uint64_t>(1000 + i);
    ASSERT_TRUE(write_manifest(folder() / ("r" + std::to_string(i) + ".json"), m));
  }
  m.started_ms = 999999;
  ASSERT_TRUE(write_manifest(folder() / "capital.JSON", m));
  ASSERT_TRUE(write_manifest(folder() / ".json", m));  // only a dot-name: no extension
  m.format = std::string(kManifestFormat) + " ";
  ASSERT_TRUE(write_manifest(folder() / "other.json", m));
  std::ofstream(folder() / "broken.json") << "{";

  auto listed = call("list_recordings", Json::object());
  ASSERT_TRUE(listed.ok) << listed.payload;
  Json entries = listed.value()["entries"];
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries[0]["file"], "r59.webm");
  EXPECT_EQ(entries[49]["file"], "r10.webm");
  EXPECT_EQ(entries[0].dump(), Json({{"file", "r59.webm"},
                                     {"protocol", "qfh"},
                                     {"peer", "peer"},
                                     {"started_ms", 1059},
                                     {"duration_ms", 0},
                                     {"bytes", 0},
                                     {"sha256", ""}})
                                   .dump());
}

// "X.webm" and "X.mp4" share "X.json": a name is taken when its manifest exists too.
TEST(RecordingNames, FreeNameAvoidsAnotherRecordingsManifest) {
  testing::TempDir dir;
  struct Case {
    std::vector<std::string> present;
    std::string wanted, chosen;
  } cases[] = {
      {{"X.mp4", "X.json"}, "X.webm", "X (1).webm"},
      {{"X.json"}, "X.webm", "X (1).webm"},
      {{"X.webm", "X (1).json"}, "X.webm", "X (2).webm"},
      {{"Y.json"}, "X.webm", "X.webm"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path folder = dir.path() / std::to_string(n++);
    fs::create_directories(folder);
    for (const auto& name : c.present) std::ofstream(folder / name) << "x";
    auto path = free_recording_path(folder, c.wanted);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename().string(), c.chosen);
  }
}

TEST(RecordingManifest, ReadingIsStrict) {
  Manifest m;
  m.format = kManifestFormat;
  m.file = "a.webm";
  m.media_type = "video/webm";
  m.bytes = 3;
  m.sha256 = kSha256Abc;
  m.started_ms = 10;
  m.ended_ms = 20;
  m.duration_ms = 9;
  m.recorded_by = "00";
  m.app_version = "0.2.15";
  m.session = {"qfh", "peer", "id", "sec"};
  m.events = {{"recording started", 0}, {"recording stopped: x", 9}};
  const Json good = Json::parse(manifest_text(m));
  ASSERT_TRUE(parse_manifest(good.dump()));
  EXPECT_EQ(parse_manifest(good.dump())->events[1].at_ms, 9u);

  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  auto edit = [&](auto f) {
    Json j = good;
    f(j);
    return j.dump();
  };
  std::string dup = good.dump();
  dup.insert(1, R"("bytes":4,)");
  Case cases[] = {
      {"unknown member", edit([](Json& j) { j["extra"] = 1; }), true},
      {"members reordered", edit([](Json& j) {
         auto f = j["format"];
         j.erase("format");
         j["format"] = f;
       }),
       true},
      {"missing member", edit([](Json& j) { j.erase("ended_ms"); }), false},
      {"missing label member", edit([](Json& j) { j["session"].erase("peer_id"); }), false},
      {"missing event member", edit([](Json& j) { j["events"][0].erase("what"); }), false},
      {"wrong type", edit([](Json& j) { j["bytes"] = "3"; }), false},
      {"negative", edit([](Json& j) { j["bytes"] = -3; }), false},
      {"duplicate member", dup, false},
      {"broken JSON", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.readable) << c.what;
}

}  // namespace
}  // namespace qfh::app
