#include "qfh/codec/stream.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "qfh/codec/decoder.hpp"
#include "qfh/media/units.hpp"

namespace qfh::codec {
namespace {

using namespace std::chrono_literals;

// The screen loop on the synthetic screen with the real QFHC encoder: every unit decodes, and
// the decoder's picture matches the unit's source size; wire version 2 is used when asked.
TEST(QfhcStream, ScreenLoopUnitsDecode) {
  base::Runtime rt(2);
  auto units = std::make_shared<media::ScreenUnitQueue>(rt.executor(), 1);
  auto control = std::make_shared<media::ScreenControl>();
  control->stream_mode = 1;
  control->codec_choice = 2;
  control->qfhc_wire_v2 = 1;
  media::ScreenLoopArgs args;
  args.capture_factory = [] { return std::make_unique<media::SyntheticSource>(640, 360); };
  args.frame_rate = 60;
  args.units = units;
  args.control = control;
  args.qfhc = make_qfhc_stream_factory(2);
  std::thread loop(media::run_screen_loop, std::move(args));

  QfhcDecoder decoder(2);
  int decoded = 0;
  for (int polls = 0; polls < 5000 && decoded < 5; ++polls) {
    auto unit = units->try_receive();
    if (!unit) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ASSERT_EQ(unit->kind, media::ScreenUnit::Kind::Qfhc);
    auto split = media::split_qfhc_unit(*unit->bytes);
    ASSERT_TRUE(split) << split.error().display();
    EXPECT_EQ(split->source_width, 640u);
    EXPECT_EQ(split->source_height, 360u);
    auto header = read_header(split->packet);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 2);
    auto r = decoder.decode_packet(split->packet);
    ASSERT_TRUE(r) << r.error().display();
    if (decoded == 0) {
      EXPECT_TRUE(r->keyframe);
    }
    EXPECT_EQ(decoder.width(), 640u);
    ++decoded;
  }
  units->close();
  loop.join();
  EXPECT_EQ(decoded, 5);
  EXPECT_GE(control->frames_encoded.load(), 5u);
}

TEST(QfhcStream, ConfigurationIsValid) {
  EXPECT_TRUE(validate_encoder_config(stream_encoder_config()));
  auto e = make_qfhc_stream_factory()();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->version(), 1);
  EXPECT_TRUE((*e)->set_version(2));
  EXPECT_EQ((*e)->version(), 2);
}

}  // namespace
}  // namespace qfh::codec
