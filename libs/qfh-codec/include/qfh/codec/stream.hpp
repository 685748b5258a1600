// The QFHC frame encoder as the host screen loop drives it.
#pragma once
#include "qfh/codec/encoder.hpp"
#include "qfh/media/screen_loop.hpp"

namespace qfh::codec {

// The configuration of a screen stream: automatic threads, zstd level 1, no key frames by
// count, no frame cap, parallel from 262144 pixels, motion at 20 %, refresh budget 1/8,
// wire version 1, still level 0, motion level 2, 32-pixel blocks, palettes in lossy blocks.
QfhcEncoderConfig stream_encoder_config();

// Builds encoders with stream_encoder_config() (`threads` overrides the thread count).
media::QfhcEncoderFactory make_qfhc_stream_factory(std::uint64_t threads = 0);

}  // namespace qfh::codec
