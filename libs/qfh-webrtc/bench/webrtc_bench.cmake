# Packetising plus SRTP protection of a 1080p x264 stream, beside FFmpeg's SRTP RTP muxer.
qfh_benchmark(qfh-webrtc-bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/webrtc_bench.cpp
  DEPS qfh-webrtc qfh-media)
