#include <gtest/gtest.h>

#include "rfb_script_server.hpp"
#include "qfh/base/bytes.hpp"
#include "qfh/vnc/client.hpp"

namespace qfh::vnc {
namespace {

using namespace qfh::vnc::testing;
using transport::InputEvent;

VncInput in(InputEvent e) { return VncInput{std::move(e)}; }

TEST(VncInputEncoding, PointerWheelKeysAndClipboard) {
  const std::uint64_t size = pack_size(1920, 1080);
  struct Case {
    std::string name;
    VncInput input;
    std::string hex;
  };
  std::vector<Case> cases = {
      {"move clamped", in(InputEvent::MouseMove{-5, 100000}), "050000000437"},
      {"right down", in(InputEvent::MouseButton{InputEvent::Button::Right, true}), "050400000437"},
      {"move holds", in(InputEvent::MouseMove{10, 20}), "0504000a0014"},
      {"wheel up 3", in(InputEvent::Wheel{0, 3}),
       "050c000a0014"
       "0504000a0014"
       "050c000a0014"
       "0504000a0014"
       "050c000a0014"
       "0504000a0014"},
      {"right up", in(InputEvent::MouseButton{InputEvent::Button::Right, false}), "0500000a0014"},
      {"middle", in(InputEvent::MouseButton{InputEvent::Button::Middle, true}), "0502000a0014"},
      {"middle up", in(InputEvent::MouseButton{InputEvent::Button::Middle, false}), "0500000a0014"},
      {"wheel x2 y-1", in(InputEvent::Wheel{2, -1}),
       "0510000a0014"
       "0500000a0014"
       "0540000a0014"
       "0500000a0014"
       "0540000a0014"
       "0500000a0014"},
      {"wheel left", in(InputEvent::Wheel{-1, 0}),
       "0520000a0014"
       "0500000a0014"},
      {"wheel none", in(InputEvent::Wheel{0, 0}), ""},
      // A key sends the character it types with the Shift and Caps Lock state of the keys
      // sent before it; its release repeats the press's keysym (Shift may be up by then).
      {"a", in(InputEvent::Key{65, true}), "0401000000000061"},
      {"a up", in(InputEvent::Key{65, false}), "0400000000000061"},
      {"shift", in(InputEvent::Key{16, true}), "040100000000ffe1"},
      {"shift+a is A", in(InputEvent::Key{65, true}), "0401000000000041"},
      {"shift+4 is dollar", in(InputEvent::Key{52, true}), "0401000000000024"},
      {"shift+/ is question", in(InputEvent::Key{191, true}), "040100000000003f"},
      {"shift+quote is quotedbl", in(InputEvent::Key{222, true}), "0401000000000022"},
      {"shift+keypad 5 keeps its keysym", in(InputEvent::Key{101, true}), "040100000000ffb5"},
      {"shift+F1 keeps its keysym", in(InputEvent::Key{112, true}), "040100000000ffbe"},
      {"shift up", in(InputEvent::Key{16, false}), "040000000000ffe1"},
      {"A up after shift", in(InputEvent::Key{65, false}), "0400000000000041"},
      {"dollar up after shift", in(InputEvent::Key{52, false}), "0400000000000024"},
      {"4 again", in(InputEvent::Key{52, true}), "0401000000000034"},
      {"right shift", in(InputEvent::Key{161, true}), "040100000000ffe2"},
      {"left shift", in(InputEvent::Key{160, true}), "040100000000ffe1"},
      {"right shift up", in(InputEvent::Key{161, false}), "040000000000ffe2"},
      {"left still held: ]", in(InputEvent::Key{221, true}), "040100000000007d"},
      {"left shift up", in(InputEvent::Key{160, false}), "040000000000ffe1"},
      {"caps lock", in(InputEvent::Key{20, true}), "040100000000ffe5"},
      {"caps lock up", in(InputEvent::Key{20, false}), "040000000000ffe5"},
      {"caps: Q", in(InputEvent::Key{81, true}), "0401000000000051"},
      {"caps: 1 stays", in(InputEvent::Key{49, true}), "0401000000000031"},
      {"1 up", in(InputEvent::Key{49, false}), "0400000000000031"},
      {"caps+shift", in(InputEvent::Key{16, true}), "040100000000ffe1"},
      {"caps+shift: w", in(InputEvent::Key{87, true}), "0401000000000077"},
      {"caps+shift: !", in(InputEvent::Key{49, true}), "0401000000000021"},
      {"shift up again", in(InputEvent::Key{16, false}), "040000000000ffe1"},
      {"caps lock off", in(InputEvent::Key{20, true}), "040100000000ffe5"},
      {"e", in(InputEvent::Key{69, true}), "0401000000000065"},
      {"F24 up", in(InputEvent::Key{135, false}), "040000000000ffd5"},
      {"keypad 9", in(InputEvent::Key{105, true}), "040100000000ffb9"},
      {"mute has none", in(InputEvent::Key{173, true}), ""},
      {"clipboard", VncInput{VncInput::ClipboardText{"na\xC3\xAFve \xE2\x82\xAC"}},
       "06000000000000076e61ef7665203f"},
  };
  WriterState st;
  for (const auto& c : cases)
    EXPECT_EQ(base::to_hex(encode_vnc_input(c.input, st, size)), c.hex) << c.name;
  auto many = encode_vnc_input(in(InputEvent::Wheel{0, -40}), st, size);
  EXPECT_EQ(many.size(), 16u * 2 * 6);  // capped at 16 clicks
  EXPECT_EQ(many[1], 16);
  EXPECT_EQ(vnc_keysym(46), 0xFFFFu);
  EXPECT_EQ(vnc_keysym(222), 0x27u);
  EXPECT_EQ(vnc_keysym(0), std::nullopt);
}

// Shift state the writer keeps for choosing keysyms: every Shift press counts until its
// release, and a held key's repeats and release send the keysym of its first press.
TEST(VncInputEncoding, ShiftPressesAreCountedAndHeldKeysKeepTheirKeysym) {
  const std::uint64_t size = pack_size(640, 480);
  struct Step {
    std::string name;
    std::uint32_t vk;
    bool pressed;
    std::string hex;
  };
  const std::vector<std::pair<std::string, std::vector<Step>>> scripts = {
      {"two Shifts with one code",
       {{"first shift", 16, true, "040100000000ffe1"},
        {"second shift", 16, true, "040100000000ffe1"},
        {"one shift up", 16, false, "040000000000ffe1"},
        {"the other still shifts: A", 65, true, "0401000000000041"},
        {"A up", 65, false, "0400000000000041"},
        {"last shift up", 16, false, "040000000000ffe1"},
        {"a", 65, true, "0401000000000061"},
        {"a up", 65, false, "0400000000000061"}}},
      {"a repeat after Shift went down",
       {{"a", 65, true, "0401000000000061"},
        {"shift", 160, true, "040100000000ffe1"},
        {"repeated a stays a", 65, true, "0401000000000061"},
        {"a up", 65, false, "0400000000000061"},
        {"shift up", 160, false, "040000000000ffe1"}}},
      {"a repeat after Shift went up",
       {{"shift", 161, true, "040100000000ffe2"},
        {"4 is dollar", 52, true, "0401000000000024"},
        {"shift up", 161, false, "040000000000ffe2"},
        {"repeated dollar", 52, true, "0401000000000024"},
        {"dollar up", 52, false, "0400000000000024"},
        {"4 again", 52, true, "0401000000000034"}}},
      {"a repeated Caps Lock press toggles once",
       {{"caps lock", 20, true, "040100000000ffe5"},
        {"caps lock repeat", 20, true, "040100000000ffe5"},
        {"caps lock up", 20, false, "040000000000ffe5"},
        {"caps: Q", 81, true, "0401000000000051"}}},
      {"a release of a Shift never pressed does not go below none",
       {{"stray shift up", 160, false, "040000000000ffe1"},
        {"shift", 160, true, "040100000000ffe1"},
        {"B", 66, true, "0401000000000042"},
        {"shift up", 160, false, "040000000000ffe1"},
        {"c", 67, true, "0401000000000063"}}},
  };
  for (const auto& [script, steps] : scripts) {
    WriterState st;
    for (const auto& s : steps)
      EXPECT_EQ(base::to_hex(encode_vnc_input(in(InputEvent::Key{s.vk, s.pressed}), st, size)),
                s.hex)
          << script << ": " << s.name;
  }
}

TEST(VncWriter, OpeningMessagesThenOneRequestPerWakeUp) {
  base::Runtime rt(1, 1);
  FakeServer server(rt.context());
  VncHandshake hs;
  hs.stream = server.take_client();
  hs.width = 300;
  hs.height = 200;
  auto client = run(rt, finish_vnc_connect(std::move(hs)));
  ASSERT_TRUE(client.has_value()) << client.error().display();
  auto opening = server.receive(66);
  EXPECT_EQ(base::to_hex(opening), base::to_hex(set_pixel_format_message()) +
                                       base::to_hex(set_encodings_message()) +
                                       "030000000000012c00c8");
  // An empty update makes the reader ask for an incremental one; a resize for a full one.
  server.send(bytes({0, 0, 0, 0}));
  EXPECT_EQ(base::to_hex(server.receive(10)), "030100000000012c00c8");
  server.send(bytes({0, 0, 0, 1}) + u16(0) + u16(0) + u16(640) + u16(480) +
              u32(static_cast<std::uint32_t>(-223)));
  EXPECT_EQ(base::to_hex(server.receive(10)), "030000000000028001e0");
  ASSERT_TRUE(client->input->try_send(VncInput{InputEvent{InputEvent::MouseMove{1000, 1000}}}));
  EXPECT_EQ(base::to_hex(server.receive(6)), "0500027f01df");
  EXPECT_TRUE(server.drain(100).empty());
}

TEST(VncWriter, ARaisedRequestIsSentOnceAtItsStrongest) {
  base::Runtime rt(1, 1);
  FakeServer server(rt.context());
  auto ex = rt.executor();
  auto request = std::make_shared<UpdateRequest>(ex);
  auto size = std::make_shared<SharedSize>(pack_size(16, 8));
  auto input = std::make_shared<base::BoundedQueue<VncInput>>(ex, 4);
  request->raise(1);
  request->raise(2);
  auto writer = base::spawn(
      ex, run_vnc_writer(std::shared_ptr<ByteStream>(server.take_client()), input, request, size));
  EXPECT_EQ(base::to_hex(server.receive(10)), "03000000000000100008");
  request->wake.notify_one();  // a wake-up whose request was already taken
  EXPECT_TRUE(server.drain(100).empty());
  writer.stop();
  run(rt, writer.join());
}

}  // namespace
}  // namespace qfh::vnc
