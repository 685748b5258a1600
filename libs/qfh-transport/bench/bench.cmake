# Sealed-frame throughput against raw ChaCha20-Poly1305, handshakes per second, and the channel
# engine over loopback TCP against bare sealed frames.
qfh_benchmark(qfh-transport-bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/sealed_bench.cpp ${CMAKE_CURRENT_SOURCE_DIR}/bench/channel_bench.cpp
  DEPS qfh-transport qfh-test-support OpenSSL::Crypto)
